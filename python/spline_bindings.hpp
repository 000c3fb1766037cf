// One template registers every spline class (any order, any D).
#pragma once

#include "bindings_common.hpp"

#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/number_format.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace Morvel {

using WaypointArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

/// Time points a spline can be built from: at least two, finite, strictly
/// increasing.  The spline library itself trusts its caller.
inline void checkTimePoints(const std::vector<double>& t) {
    // Fewer than two points give no interval to build a segment on, so an empty or single-entry
    // list is refused before the values are looked at.
    if (t.size() < 2) throw std::invalid_argument("time_points must contain at least 2 entries");
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The negated comparison makes equal neighbours fail as well as decreasing ones. For
        // example, [0, 1, 1] is refused at i = 2, and an infinity is refused by isfinite.
        if (!std::isfinite(t[i]) || (i > 0 && !(t[i] > t[i - 1]))) {
            throw std::invalid_argument("time_points must be finite and strictly increasing");
        }
    }
}

// Checks run from array rank to column count to row count to time values. A wrong-shaped array is
// reported before bad times, and the spline is built only after every check passes.
template <class Spline>
Spline makeSplineFromArrays(const DoubleList& time_points, WaypointArray waypoints,
                            const BoundaryConditions<Spline::kDim>& bc) {
    constexpr int D = Spline::kDim;
    const py::buffer_info info = waypoints.request();
    if (info.ndim != 2) throw std::invalid_argument("waypoints must be a 2-D array");
    if (info.shape[1] != D) {
        throw std::invalid_argument("waypoints second dimension must be " + std::to_string(D) + ", got " +
                                    std::to_string(info.shape[1]));
    }
    // Each waypoint row needs exactly one time point. For example, 4 times with 5 rows are refused
    // here.
    if (static_cast<std::size_t>(info.shape[0]) != time_points.values.size()) {
        throw std::invalid_argument("len(time_points) must equal number of waypoint rows");
    }
    checkTimePoints(time_points.values);
    using Matrix = typename Spline::Matrix;
    // The mapped NumPy buffer is copied into an owned Matrix before construction, so the spline
    // never points into the array's memory.
    const Matrix matrix = Eigen::Map<const Matrix>(static_cast<const double*>(info.ptr), info.shape[0], D);
    return Spline(time_points.values, matrix, bc);
}

template <class Spline>
void requireInitialized(const Spline& spline) {
    // Both evaluation functions call this first, so an unbuilt spline raises RuntimeError before
    // its piecewise polynomial is touched.
    if (!spline.is_initialized) throw std::runtime_error("Spline is not initialized");
}

template <class Spline>
py::array_t<double> splineEvaluate(const Spline& spline, double t, Deriv deriv) {
    requireInitialized(spline);
    // The Deriv value is passed as its integer order, and the returned D-vector becomes a new (D,)
    // array.
    return vectorToArray<Spline::kDim>(spline.ppoly.evaluate(t, static_cast<int>(deriv)));
}

template <class Spline>
py::array_t<double> splineEvaluateBatch(const Spline& spline, const DoubleList& times, Deriv deriv) {
    requireInitialized(spline);
    constexpr int D = Spline::kDim;
    const std::size_t count = times.values.size();
    // The (count, D) output is allocated first and filled in place by evaluateInto. An empty times
    // list gives a (0, D) array.
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(D)});
    spline.ppoly.evaluateInto(times.values.data(), count, static_cast<int>(deriv), out.mutable_data());
    return out;
}

template <class Spline>
struct splineRepr {
    std::string name;
    std::string operator()(const Spline& spline) const {
        // An unbuilt spline is reported as such without calling getStartTime or getEndTime.
        if (!spline.is_initialized) return "<" + name + " (uninitialized)>";
        return "<" + name + " segments=" + std::to_string(spline.num_segments) + " t=[" +
               formatFixed(spline.getStartTime()) + "," + formatFixed(spline.getEndTime()) + "]>";
    }
};

template <class Spline>
void bindSpline(py::module_& module, const std::string& name) {
    constexpr int D = Spline::kDim;
    py::class_<Spline> cls(module, name.c_str());
    // One default BoundaryConditions<D> object per class, built here and shared by every
    // constructor call that omits `bc`.
    py::object default_bc = py::cast(BoundaryConditions<D>());
    PyErr_Clear();
    // The factory validates its input and returns the Spline by value for pybind11 to place in the
    // new instance. Its std::invalid_argument exceptions reach Python as ValueError.
    cls.def(py::init(&makeSplineFromArrays<Spline>), py::arg("time_points"), py::arg("waypoints"),
            py::arg("bc") = default_bc,
            "Construct from time_points (N,), waypoints (N, DIM), optional boundary conditions.");
    // Because deriv defaults to Deriv::Pos, evaluate(t) alone returns the position.
    cls.def("evaluate", &splineEvaluate<Spline>, py::arg("t"), py::arg("deriv") = Deriv::Pos,
            "Evaluate the spline at time t. Returns ndarray of shape (DIM,).");
    cls.def("evaluate_batch", &splineEvaluateBatch<Spline>, py::arg("times"), py::arg("deriv") = Deriv::Pos,
            "Evaluate the spline at multiple times. Returns ndarray of shape (N, DIM).");
    // These properties go straight to the spline's getters, without the is_initialized check that
    // evaluate and evaluate_batch make.
    cls.def_property_readonly("start_time", &Spline::getStartTime);
    cls.def_property_readonly("end_time", &Spline::getEndTime);
    cls.def_property_readonly("duration", &Spline::getDuration);
    cls.def_property_readonly("num_segments", &Spline::getNumSegments);
    cls.def_property_readonly("energy", &Spline::getEnergy);
    cls.def_property_readonly("is_initialized", &Spline::isInitialized);
    cls.def("__repr__", splineRepr<Spline>{name});
}

}  // namespace Morvel
