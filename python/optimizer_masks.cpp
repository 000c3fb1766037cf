// BoundaryDerivativeMask and OptimizationMask: one pair serves every
// optimizer class, whatever its order or dimension.
#include "registration.hpp"

#include "morvel/optimizer/mask.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace Morvel {

void registerOptimizationMasks(py::module_& module) {
    // Registered first so that the signatures of `start` and `end` below can
    // name it.
    py::class_<BoundaryDerivativeMask> boundary(module, "BoundaryDerivativeMask");
    boundary.def(py::init<>())
        .def_readwrite("v", &BoundaryDerivativeMask::v, "Optimize start/end velocity boundary condition")
        .def_readwrite("a", &BoundaryDerivativeMask::a, "Optimize start/end acceleration boundary condition")
        .def_readwrite("j", &BoundaryDerivativeMask::j, "Optimize start/end jerk boundary condition");

    // The list setters go through the standard sequence conversion of
    // std::vector<std::uint8_t>: floats and values outside 0..255 are refused
    // item by item, and a refused value leaves the field as it was.  `start`
    // and `end` read back as views into this mask (reference_internal keeps
    // the mask alive), so flags set through them land in the mask itself.
    py::class_<OptimizationMask> mask(module, "OptimizationMask");
    mask.def(py::init<>())
        .def_readwrite("time", &OptimizationMask::time, "list[int]: 1 = optimize this segment duration, 0 = fix it")
        .def_readwrite("waypoints", &OptimizationMask::waypoints, "list[int]: 1 = optimize this waypoint, 0 = fix it")
        .def_readwrite("start", &OptimizationMask::start,
                       "BoundaryDerivativeMask: which start BC derivatives to optimize")
        .def_readwrite("end", &OptimizationMask::end, "BoundaryDerivativeMask: which end BC derivatives to optimize");
}

}  // namespace Morvel
