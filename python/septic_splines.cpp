// SepticSpline1D..6D.
#include "registration.hpp"
#include "spline_bindings.hpp"

#include "morvel/spline/septic_spline.hpp"

namespace Morvel {

// Registers SepticSpline1D..6D. The default `bc` of each constructor relies on
// BoundaryConditions<D> already registered by registerCubicSplines, so this must run after it.
void registerSepticSplines(py::module_& module) {
    bindSpline<SepticSplineND<1>>(module, "SepticSpline1D");
    bindSpline<SepticSplineND<2>>(module, "SepticSpline2D");
    bindSpline<SepticSplineND<3>>(module, "SepticSpline3D");
    bindSpline<SepticSplineND<4>>(module, "SepticSpline4D");
    bindSpline<SepticSplineND<5>>(module, "SepticSpline5D");
    bindSpline<SepticSplineND<6>>(module, "SepticSpline6D");
}

}  // namespace Morvel
