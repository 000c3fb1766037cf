// The optimizers' `evaluate` method: (cost, gradient) at a decision vector,
// with the user's time and integral cost callables.
#pragma once

#include "bindings_common.hpp"
#include "cost_callables.hpp"

#include "morvel/optimizer/evaluation.hpp"
#include "morvel/optimizer/status.hpp"

#include <Eigen/Core>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace Morvel {

/// The decision vector as the binding receives it: any array-like NumPy can
/// cast to float64, with no layout requirement (a float64 view is not copied).
using DecisionArray = py::array_t<double, py::array::forcecast>;

inline constexpr const char* kEvaluateDoc =
    "Evaluate cost and gradient at decision variable x.\n\n"
    "  time_cost: callable(times: ndarray) -> (float, ndarray)\n"
    "  integral_cost: callable(t, t_global, seg, step, p,v,a,j,s)\n"
    "                 -> (cost, gp, gv, ga, gj, gs, gt)\n"
    "Returns (cost: float, grad: ndarray).";

/// Copies a one-dimensional array into a vector, element i at i strides from
/// the first, so strided and reversed views read as Python indexes them.
inline Eigen::VectorXd arrayToVector(const DecisionArray& x) {
    if (x.ndim() != 1) throw std::invalid_argument("Expected 1-D array");
    const py::ssize_t n = x.shape(0);
    const py::ssize_t stride = x.strides(0);
    const char* base = static_cast<const char*>(static_cast<const py::array&>(x).data());
    Eigen::VectorXd out(static_cast<Eigen::Index>(n));
    for (py::ssize_t i = 0; i < n; ++i) std::memcpy(&out[static_cast<Eigen::Index>(i)], base + i * stride, sizeof(double));
    return out;
}

template <class Optimizer, class PyClass>
void defEvaluate(PyClass& cls) {
    using Context = typename Optimizer::OptimizationContext;
    cls.def(
        "evaluate",
        // ctx by shared ownership: the context outlives the call even if a
        // callable drops the last Python reference to it.  x and both
        // callables are held by the argument objects for the whole call.
        [](const Optimizer& self, std::shared_ptr<Context> ctx, const DecisionArray& x, const py::object& time_cost,
           const py::object& integral_cost) {
            Context& context = requireContext(ctx);
            // Copied before any callable runs: writes into the caller's x do
            // not reach the running evaluation.
            const Eigen::VectorXd xv = arrayToVector(x);
            Eigen::VectorXd grad = Eigen::VectorXd::Zero(xv.size());
            EvaluationCallbacks callbacks{time_cost, integral_cost};
            const EvalResult result = self.evaluate(context, xv, grad, callbacks);
            if (!result.ok) throw std::runtime_error(result.message);

            py::array_t<double> out(static_cast<py::ssize_t>(grad.size()));
            if (grad.size() > 0) {
                std::memcpy(out.mutable_data(), grad.data(), static_cast<std::size_t>(grad.size()) * sizeof(double));
            }
            return py::make_tuple(result.cost, std::move(out));
        },
        py::arg("ctx"), py::arg("x"), py::arg("time_cost"), py::arg("integral_cost"), kEvaluateDoc);
}

}  // namespace Morvel
