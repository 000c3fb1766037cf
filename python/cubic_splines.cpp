// BoundaryConditions1D..6D, then CubicSpline1D..6D.
#include "registration.hpp"
#include "spline_bindings.hpp"

#include "morvel/spline/cubic_spline.hpp"

namespace Morvel {

// Registers the cubic spline classes for dimensions 1 through 6. initModule calls it before the
// quintic and septic registrations.
void registerCubicSplines(py::module_& module) {
    // The boundary-condition classes come first because bindSpline casts a default
    // BoundaryConditions<D> object for each constructor's `bc` argument, and that cast needs the
    // class already known to pybind11.
    bindBoundaryConditions<1>(module, "BoundaryConditions1D");
    bindBoundaryConditions<2>(module, "BoundaryConditions2D");
    bindBoundaryConditions<3>(module, "BoundaryConditions3D");
    bindBoundaryConditions<4>(module, "BoundaryConditions4D");
    bindBoundaryConditions<5>(module, "BoundaryConditions5D");
    bindBoundaryConditions<6>(module, "BoundaryConditions6D");
    bindSpline<CubicSplineND<1>>(module, "CubicSpline1D");
    bindSpline<CubicSplineND<2>>(module, "CubicSpline2D");
    bindSpline<CubicSplineND<3>>(module, "CubicSpline3D");
    bindSpline<CubicSplineND<4>>(module, "CubicSpline4D");
    bindSpline<CubicSplineND<5>>(module, "CubicSpline5D");
    bindSpline<CubicSplineND<6>>(module, "CubicSpline6D");
}

}  // namespace Morvel
