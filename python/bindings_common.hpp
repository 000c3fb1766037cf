// Conversions and helpers shared by the binding sources.
#pragma once

#include "morvel/spline/types.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvel {
namespace py = pybind11;

/// A sequence of times.  Behaves like std::vector<double> taken from any
/// Python sequence, but a 1-D native float64 ndarray (the base class itself,
/// not a subclass) is read directly through its strides instead of one Python
/// float per element.
struct DoubleList {
    std::vector<double> values;
};

/// Reads a 1-D array through its buffer into a D-vector, whatever its strides.
template <int D>
VecD<D> toVector(py::array_t<double> array) {
    const py::buffer_info info = array.request();
    if (info.ndim == 1 && info.shape[0] == D) {
        VecD<D> out;
        const char* base = static_cast<const char*>(info.ptr);
        for (int i = 0; i < D; ++i) {
            double v;
            std::memcpy(&v, base + static_cast<py::ssize_t>(i) * info.strides[0], sizeof(double));
            out[i] = v;
        }
        return out;
    }
    const long long got = info.ndim == 1 ? static_cast<long long>(info.shape[0]) : -1LL;
    throw std::invalid_argument("Expected 1-D array of length " + std::to_string(D) + ", got length " +
                                std::to_string(got));
}

/// New owning float64 array of shape (D,).
template <int D>
py::array_t<double> vectorToArray(const VecD<D>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(D));
    double* data = out.mutable_data();
    for (int i = 0; i < D; ++i) data[i] = v[i];
    return out;
}

/// `__repr__` that prints only the class name in angle brackets.
struct classNameRepr {
    std::string name;
    std::string operator()() const { return "<" + name + ">"; }
};

/// Binds classNameRepr as the `__repr__` of a class of objects of type T.
template <class T, class Cls>
void defClassNameRepr(Cls& cls, const std::string& name) {
    cls.def("__repr__", [repr = classNameRepr{name}](const T&) { return repr(); });
}

/// Methods that take an optimization context receive it through its shared
/// holder, which lets None through as an empty pointer: refuse it before
/// anything dereferences it.
template <class Context>
Context& requireContext(const std::shared_ptr<Context>& ctx) {
    if (!ctx) throw py::type_error("ctx must be an optimization context, not None");
    return *ctx;
}

}  // namespace Morvel

namespace pybind11 {
namespace detail {

template <>
struct type_caster<Morvel::DoubleList> {
    PYBIND11_TYPE_CASTER(Morvel::DoubleList, const_name("list[float]"));

    bool load(handle src, bool convert) {
        // Only the exact ndarray type may be read as raw memory: a subclass can
        // give its items another meaning (a masked array's mask, an overridden
        // __getitem__), so it goes through the sequence protocol like any other
        // input.  Other dtypes and byte orders convert item by item as well.
        if (Py_TYPE(src.ptr()) == npy_api::get().PyArray_Type_) {
            auto arr = reinterpret_borrow<array>(src);
            if (arr.ndim() == 1 && arr.dtype().equal(dtype::of<double>())) {
                const ssize_t n = arr.shape(0);
                const ssize_t stride = arr.strides(0);
                const char* base = static_cast<const char*>(arr.data());
                value.values.resize(static_cast<std::size_t>(n));
                for (ssize_t i = 0; i < n; ++i) {
                    std::memcpy(&value.values[static_cast<std::size_t>(i)], base + i * stride, sizeof(double));
                }
                return true;
            }
        }
        make_caster<std::vector<double>> inner;
        if (!inner.load(src, convert)) return false;
        value.values = cast_op<std::vector<double>&&>(std::move(inner));
        return true;
    }

    static handle cast(const Morvel::DoubleList& src, return_value_policy policy, handle parent) {
        return make_caster<std::vector<double>>::cast(src.values, policy, parent);
    }
};

}  // namespace detail
}  // namespace pybind11
