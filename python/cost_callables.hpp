// Adapters between the evaluation and the user's Python cost callables:
// arguments built as new float64 arrays, results checked and read back.
//
// integral_cost runs once per quadrature node, (steps + 1) times per segment,
// so its adapter talks to CPython and NumPy directly: no argument tuple
// (vectorcall) and no pybind11 wrappers on the hot path, only a small owning
// pointer that keeps every reference balanced when something throws.
#pragma once

// pybind11 first: it includes Python.h, which must precede the standard headers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "morvel/spline/types.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Morvel {
namespace py = pybind11;

namespace detail {

/// Holds the interpreter lock for one call into Python.  The module never
/// releases it, so on the evaluation path this only checks; a thread that
/// does not hold it (a C++ caller on its own thread) acquires it here.
class CallbackLock {
public:
    CallbackLock() {
        if (!PyGILState_Check()) acquired_.emplace();
    }

private:
    std::optional<py::gil_scoped_acquire> acquired_;
};

/// Owns one new reference and drops it on every exit, exceptions included.
class Ref {
public:
    explicit Ref(PyObject* steal) : p_(steal) {}
    ~Ref() { Py_XDECREF(p_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const { return p_; }

private:
    PyObject* p_;
};

/// Throws the pending Python error when `object` is null, else returns it.
inline PyObject* check(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return object;
}

/// A new contiguous, writeable float64 array of n values copied from src.
inline PyObject* newDoubleArray(const py::detail::npy_api& api, Py_intptr_t n, const double* src) {
    PyObject* descr = check(api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_));
    const Py_intptr_t dims[1] = {n};
    // NewFromDescr takes over the descriptor reference, also when it fails.
    PyObject* array = check(api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr));
    if (n > 0) std::memcpy(py::detail::array_proxy(array)->data, src, static_cast<std::size_t>(n) * sizeof(double));
    return array;
}

/// Any iterable as a tuple: tuples (and their subclasses) as they are, other
/// objects through Python's own conversion, whose errors propagate unchanged.
inline PyObject* asTuple(PyObject* result) {
    if (PyTuple_Check(result)) {
        Py_INCREF(result);
        return result;
    }
    return check(PySequence_Tuple(result));
}

/// A cost or gt: a float as it is, anything else through pybind11's double
/// conversion (__float__, __index__, the number protocol), whose failure is a
/// RuntimeError naming the object's type.
inline double toDouble(PyObject* item) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    return py::cast<double>(py::handle(item));
}

/// True for a base-class ndarray of native-endian float64: the conversion
/// below would hand it back unchanged, but only after a costly dtype discovery
/// and cast check, once for each of five items at every node.
inline bool isNativeDoubleArray(const py::detail::npy_api& api, PyObject* item) {
    if (Py_TYPE(item) != api.PyArray_Type_) return false;
    const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(item)->descr);
#if PY_LITTLE_ENDIAN
    constexpr char kSwapped = '>';
#else
    constexpr char kSwapped = '<';
#endif
    return descr->type_num == py::detail::npy_api::NPY_DOUBLE_ && descr->byteorder != kSwapped;
}

/// A gradient item as a float64 array (cast as NumPy would force it); a
/// float64 array comes back as itself.  NumPy's errors propagate unchanged.
inline PyObject* toDoubleArray(const py::detail::npy_api& api, PyObject* item) {
    if (isNativeDoubleArray(api, item)) {
        Py_INCREF(item);
        return item;
    }
    PyObject* descr = check(api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_));
    // FromAny takes over the descriptor reference.
    return check(api.PyArray_FromAny_(item, descr, 0, 0,
                                      py::detail::npy_api::NPY_ARRAY_FORCECAST_ |
                                          py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_,
                                      nullptr));
}

/// Length of a one-dimensional array, -1 for any other shape.
inline Py_intptr_t length1D(PyObject* array) {
    const auto* proxy = py::detail::array_proxy(array);
    return proxy->nd == 1 ? proxy->dimensions[0] : -1;
}

/// Element i of a one-dimensional float64 array, following its stride (views
/// with a step, reversed and broadcast arrays included).  memcpy because
/// NumPy does not promise alignment.
inline double elementAt(PyObject* array, Py_intptr_t i) {
    const auto* proxy = py::detail::array_proxy(array);
    double value;
    std::memcpy(&value, proxy->data + i * proxy->strides[0], sizeof(double));
    return value;
}

}  // namespace detail

/// Calls time_cost(times) and returns its cost; its gradient by the
/// durations goes to time_cost_grad.
inline double callTimeCost(py::handle time_cost, const std::vector<double>& times, Eigen::VectorXd& time_cost_grad) {
    detail::CallbackLock lock;
    const auto& api = py::detail::npy_api::get();
    const Py_intptr_t n = static_cast<Py_intptr_t>(times.size());

    detail::Ref array(detail::newDoubleArray(api, n, times.data()));
    // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* argv[2] = {nullptr, array.get()};
    detail::Ref result(detail::check(
        PyObject_Vectorcall(time_cost.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    detail::Ref tuple(detail::asTuple(result.get()));
    if (PyTuple_GET_SIZE(tuple.get()) != 2) throw std::runtime_error("time_cost must return a 2-tuple (cost, grad)");

    const double cost = detail::toDouble(PyTuple_GET_ITEM(tuple.get(), 0));
    detail::Ref grad(detail::toDoubleArray(api, PyTuple_GET_ITEM(tuple.get(), 1)));
    if (detail::length1D(grad.get()) != n) throw std::runtime_error("time_cost gradient has wrong shape");
    if (time_cost_grad.size() != n) time_cost_grad.resize(n);
    for (Py_intptr_t i = 0; i < n; ++i) time_cost_grad[i] = detail::elementAt(grad.get(), i);
    return cost;
}

/// One gradient item of an integral_cost result into D doubles.
template <int D>
void readIntegralGradient(const py::detail::npy_api& api, PyObject* item, VecD<D>& out) {
    detail::Ref array(detail::toDoubleArray(api, item));
    if (detail::length1D(array.get()) != D) throw std::runtime_error("integral_cost gradient has wrong dimension");
    for (int d = 0; d < D; ++d) out[d] = detail::elementAt(array.get(), d);
}

/// Calls integral_cost(t, t_global, seg, step, p, v, a, j, s) for one node
/// and returns its cost; the partial derivatives go to gp..gs and gt.  Items
/// are read in order and the first bad one ends the call.
template <int D>
double callIntegralCost(py::handle integral_cost, double t, double t_global, std::int32_t seg, std::int32_t step,
                        const VecD<D>& p, const VecD<D>& v, const VecD<D>& a, const VecD<D>& j, const VecD<D>& s,
                        VecD<D>& gp, VecD<D>& gv, VecD<D>& ga, VecD<D>& gj, VecD<D>& gs, double& gt) {
    detail::CallbackLock lock;
    const auto& api = py::detail::npy_api::get();

    detail::Ref t_obj(detail::check(PyFloat_FromDouble(t)));
    detail::Ref t_global_obj(detail::check(PyFloat_FromDouble(t_global)));
    detail::Ref seg_obj(detail::check(PyLong_FromLong(seg)));
    detail::Ref step_obj(detail::check(PyLong_FromLong(step)));
    detail::Ref p_obj(detail::newDoubleArray(api, D, p.data()));
    detail::Ref v_obj(detail::newDoubleArray(api, D, v.data()));
    detail::Ref a_obj(detail::newDoubleArray(api, D, a.data()));
    detail::Ref j_obj(detail::newDoubleArray(api, D, j.data()));
    detail::Ref s_obj(detail::newDoubleArray(api, D, s.data()));

    // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* argv[10] = {nullptr,       t_obj.get(), t_global_obj.get(), seg_obj.get(), step_obj.get(),
                          p_obj.get(),   v_obj.get(), a_obj.get(),        j_obj.get(),   s_obj.get()};
    detail::Ref result(detail::check(
        PyObject_Vectorcall(integral_cost.ptr(), argv + 1, 9 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    detail::Ref tuple(detail::asTuple(result.get()));
    if (PyTuple_GET_SIZE(tuple.get()) != 7) {
        throw std::runtime_error("integral_cost must return a 7-tuple (cost, gp, gv, ga, gj, gs, gt)");
    }
    PyObject* items = tuple.get();
    const double cost = detail::toDouble(PyTuple_GET_ITEM(items, 0));
    readIntegralGradient<D>(api, PyTuple_GET_ITEM(items, 1), gp);
    readIntegralGradient<D>(api, PyTuple_GET_ITEM(items, 2), gv);
    readIntegralGradient<D>(api, PyTuple_GET_ITEM(items, 3), ga);
    readIntegralGradient<D>(api, PyTuple_GET_ITEM(items, 4), gj);
    readIntegralGradient<D>(api, PyTuple_GET_ITEM(items, 5), gs);
    gt = detail::toDouble(PyTuple_GET_ITEM(items, 6));
    return cost;
}

/// The two callables of one evaluate() call, as the evaluation pipeline calls
/// them.  Borrowed: the Python method holds both objects for the whole call.
struct EvaluationCallbacks {
    py::handle time_cost;
    py::handle integral_cost;

    double callTimeCost(const std::vector<double>& times, Eigen::VectorXd& time_cost_grad) const {
        return Morvel::callTimeCost(time_cost, times, time_cost_grad);
    }

    template <int D>
    double callIntegralCost(double t, double t_global, std::int32_t seg, std::int32_t step, const VecD<D>& p,
                            const VecD<D>& v, const VecD<D>& a, const VecD<D>& j, const VecD<D>& s, VecD<D>& gp,
                            VecD<D>& gv, VecD<D>& ga, VecD<D>& gj, VecD<D>& gs, double& gt) const {
        return Morvel::callIntegralCost<D>(integral_cost, t, t_global, seg, step, p, v, a, j, s, gp, gv, ga, gj, gs,
                                           gt);
    }
};

}  // namespace Morvel
