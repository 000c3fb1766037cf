// QuinticSpline1D..6D.
#include "registration.hpp"
#include "spline_bindings.hpp"

#include "morvel/spline/quintic_spline.hpp"

namespace Morvel {

// Registers QuinticSpline1D..6D. No boundary-condition classes are bound here: each default `bc`
// needs the BoundaryConditions<D> class that registerCubicSplines registered, which initModule
// calls first.
void registerQuinticSplines(py::module_& module) {
    bindSpline<QuinticSplineND<1>>(module, "QuinticSpline1D");
    bindSpline<QuinticSplineND<2>>(module, "QuinticSpline2D");
    bindSpline<QuinticSplineND<3>>(module, "QuinticSpline3D");
    bindSpline<QuinticSplineND<4>>(module, "QuinticSpline4D");
    bindSpline<QuinticSplineND<5>>(module, "QuinticSpline5D");
    bindSpline<QuinticSplineND<6>>(module, "QuinticSpline6D");
}

}  // namespace Morvel
