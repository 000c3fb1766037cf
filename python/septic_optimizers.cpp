// SepticOptimizer1D..6D, each with its _Problem and _Context classes.
#include "optimizer_bindings.hpp"
#include "registration.hpp"

#include "morvel/spline/septic_spline.hpp"

namespace Morvel {
namespace Septic {
namespace {

// The optimizer over septic splines of dimension D, kept local to this file.
template <int D>
using Optimizer = SplineOptimizer<D, SepticSplineND<D>>;

}  // namespace

// Registers SepticOptimizer1D..6D with their _Problem and _Context classes. Instantiating the
// shared template in this file lets the septic order compile apart from the other orders.
void registerOptimizers(py::module_& module) {
    bindSplineOptimizer<Optimizer<1>>(module, "SepticOptimizer1D");
    bindSplineOptimizer<Optimizer<2>>(module, "SepticOptimizer2D");
    bindSplineOptimizer<Optimizer<3>>(module, "SepticOptimizer3D");
    bindSplineOptimizer<Optimizer<4>>(module, "SepticOptimizer4D");
    bindSplineOptimizer<Optimizer<5>>(module, "SepticOptimizer5D");
    bindSplineOptimizer<Optimizer<6>>(module, "SepticOptimizer6D");
}

}  // namespace Septic
}  // namespace Morvel
