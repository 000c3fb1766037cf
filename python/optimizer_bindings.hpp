// One template registers an optimizer class with its problem and context
// classes, for any spline order and D.  Each order instantiates it in its own
// source file so that the three orders compile in parallel.
#pragma once

#include "bindings_common.hpp"
#include "optimizer_evaluate.hpp"

#include "morvel/optimizer/mask.hpp"
#include "morvel/optimizer/spline_optimizer.hpp"
#include "morvel/optimizer/status.hpp"
#include "morvel/spline/boundary_conditions.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Morvel {

/// Waypoints as the optimizer bindings take them: NumPy converts any
/// array-like (nested lists, integer arrays, column-major or strided views)
/// into a row-major float64 array first, so its rows can be copied in one block.
using ProblemWaypointArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

/// Copies a converted (N, D) array into a waypoint matrix, or throws before
/// touching the matrix when the shape is wrong.
template <int D>
void copyWaypoints(const ProblemWaypointArray& array, RowMatrix<D>& waypoints) {
    const py::buffer_info info = array.request();
    if (info.ndim != 2 || info.shape[1] != D) {
        throw std::invalid_argument("waypoints must be shape (N, " + std::to_string(D) + ")");
    }
    const Eigen::Index rows = static_cast<Eigen::Index>(info.shape[0]);
    const std::size_t count = static_cast<std::size_t>(rows) * D;
    if (rows != waypoints.rows()) {
        // New storage is filled aside and swapped in: Eigen's own resize frees
        // the old block before allocating, and a failed allocation would leave
        // the matrix pointing at freed memory.
        RowMatrix<D> fresh(rows, D);
        if (count > 0) std::memcpy(fresh.data(), info.ptr, count * sizeof(double));
        waypoints.swap(fresh);
        return;
    }
    // Same shape: the rows are overwritten in place, no allocation.
    if (count > 0) std::memcpy(waypoints.data(), info.ptr, count * sizeof(double));
}

/// A new (rows, D) float64 array holding the matrix's rows.  For D = 1 the
/// matrix is column-major, which for one column is the same memory layout.
template <int D>
py::array_t<double> waypointsToArray(const RowMatrix<D>& waypoints) {
    const py::ssize_t rows = static_cast<py::ssize_t>(waypoints.rows());
    py::array_t<double> out({rows, static_cast<py::ssize_t>(D)});
    double* data = out.mutable_data();
    const std::size_t count = static_cast<std::size_t>(rows) * D;
    if (count > 0) std::memcpy(data, waypoints.data(), count * sizeof(double));
    return out;
}

template <int D>
void setWaypointsFromArray(RowMatrix<D>& waypoints, const ProblemWaypointArray& array) {
    copyWaypoints<D>(array, waypoints);
}

/// The mask argument of the keyword overload and the `mask` property take any
/// object: None means no mask, anything but an OptimizationMask is a cast
/// error (RuntimeError), and an OptimizationMask is copied so that later edits
/// of the Python object do not reach the problem.
inline std::optional<OptimizationMask> maskFromObject(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<OptimizationMask>();
}

/// Turns a failed preparation into RuntimeError with the report as its text.
/// The context is dropped by the caller's unwinding, so a context that failed
/// never reaches Python.
template <class Optimizer>
std::shared_ptr<typename Optimizer::OptimizationContext> prepareOrThrow(
    const Optimizer& optimizer, const typename Optimizer::ProblemDefinition& problem) {
    auto context = std::make_shared<typename Optimizer::OptimizationContext>();
    const Status status = optimizer.prepareContext(problem, *context);
    if (!status.ok) throw std::runtime_error(status.message);
    return context;
}

template <class Optimizer>
void bindSplineOptimizer(py::module_& module, const std::string& name) {
    constexpr int D = Optimizer::kDim;
    using Problem = typename Optimizer::ProblemDefinition;
    using Context = typename Optimizer::OptimizationContext;
    using Spline = typename Optimizer::SplineType;
    using BC = BoundaryConditions<D>;

    // ---- problem ----------------------------------------------------------
    py::class_<Problem, std::shared_ptr<Problem>> problem_cls(module, (name + "_Problem").c_str());
    problem_cls.def(py::init<>());
    problem_cls.def_readwrite("time_segments", &Problem::time_segments,
                              "list[float]: initial duration for each segment");
    problem_cls.def_property(
        "waypoints", [](const Problem& p) { return waypointsToArray<D>(p.waypoints); },
        [](Problem& p, const ProblemWaypointArray& value) { setWaypointsFromArray<D>(p.waypoints, value); });
    problem_cls.def_readwrite("start_time", &Problem::start_time);
    // The getter hands out a view of the problem's own member that keeps the
    // problem alive; the setter copies the six vectors in.
    problem_cls.def_readwrite("bc", &Problem::bc);
    // Reads give an independent copy: a view into the optional would dangle
    // once the problem's mask is replaced or removed.
    problem_cls.def_property(
        "mask",
        [](const Problem& p) -> py::object {
            if (!p.mask) return py::none();
            return py::cast(OptimizationMask(*p.mask), py::return_value_policy::move);
        },
        [](Problem& p, const py::object& value) { p.mask = maskFromObject(value); });

    // ---- context ----------------------------------------------------------
    py::class_<Context, std::shared_ptr<Context>> context_cls(module, (name + "_Context").c_str());
    context_cls.def_property_readonly("is_valid", [](const Context& c) { return c.status.ok; });
    context_cls.def_property_readonly("num_segments", [](const Context& c) { return c.num_segments; });
    context_cls.def_property_readonly("bc_offset", [](const Context& c) { return c.bc_offset; });
    context_cls.def_property_readonly("n_bc_vars", [](const Context& c) { return c.total_dim - c.bc_offset; });
    context_cls.def_property_readonly("total_dim", [](const Context& c) { return c.total_dim; });

    // ---- optimizer --------------------------------------------------------
    py::class_<Optimizer> cls(module, name.c_str());
    cls.def(py::init<>());
    cls.def(
        "set_config",
        [](Optimizer& self, double rho_energy, std::int32_t integral_num_steps) {
            const Status status = self.setConfig(rho_energy, integral_num_steps);
            if (!status.ok) throw std::runtime_error(status.message);
        },
        py::arg("rho_energy") = 0.0, py::arg("integral_num_steps") = 64,
        "Configure the optimizer.\n\n"
        "  rho_energy: weight for the integrated energy (jerk/snap) regularization term.\n"
        "  integral_num_steps: number of trapezoidal integration steps per segment.");
    cls.def(
        "prepare_context",
        [](const Optimizer& self, const Problem& problem) { return prepareOrThrow(self, problem); },
        py::arg("problem"),
        "Prepare an optimization context from a ProblemDefinition.\n"
        "Returns an OptimizationContext. Raises RuntimeError on invalid input.");

    // The default `bc` is one zero object per class, shared by every call that
    // omits it; the prepared problem copies its vectors and never writes it.
    py::object default_bc = py::cast(BC(), py::return_value_policy::move);
    cls.def(
        "prepare_context",
        [](const Optimizer& self, std::vector<double> time_segments, const ProblemWaypointArray& waypoints,
           const BC& bc, const py::object& mask) {
            Problem problem;
            // Shape first: a bad array is reported before a bad mask.
            copyWaypoints<D>(waypoints, problem.waypoints);
            problem.mask = maskFromObject(mask);
            problem.time_segments = std::move(time_segments);
            problem.start_time = 0.0;
            problem.bc = bc;
            return prepareOrThrow(self, problem);
        },
        py::arg("time_segments"), py::arg("waypoints"), py::arg("bc") = default_bc, py::arg("mask") = py::none(),
        "Prepare a context from keyword arguments (convenience overload).\n"
        "Returns an OptimizationContext.");

    cls.def(
        "generate_initial_guess",
        [](const Optimizer& self, const std::shared_ptr<Context>& ctx_ptr) {
            const Context& ctx = requireContext(ctx_ptr);
            const Eigen::VectorXd x = self.generateInitialGuess(ctx, ctx.problem.time_segments,
                                                                ctx.problem.waypoints, ctx.problem.bc,
                                                                Eigen::VectorXd());
            // Sized from what came back, not from total_dim: the library
            // answers an unusable context with an empty vector.
            py::array_t<double> out(static_cast<py::ssize_t>(x.size()));
            if (x.size() > 0) {
                std::memcpy(out.mutable_data(), x.data(), static_cast<std::size_t>(x.size()) * sizeof(double));
            }
            return out;
        },
        py::arg("ctx"),
        "Generate a default initial decision-variable vector for the optimizer.\n"
        "Returns ndarray of shape (D,).");

    defEvaluate<Optimizer>(cls);

    cls.def(
        "get_working_spline",
        [](const Optimizer&, const std::shared_ptr<Context>& ctx_ptr) {
            const Context& ctx = requireContext(ctx_ptr);
            // A deep copy, moved into the new Python object: later evaluations
            // of the context do not reach it.
            return Spline(ctx.working.spline);
        },
        py::arg("ctx"), "Return the current spline from the optimization context (copy).");

    defClassNameRepr<Optimizer>(cls, name);

    cls.attr("Problem") = problem_cls;
    cls.attr("Context") = context_cls;
}

}  // namespace Morvel
