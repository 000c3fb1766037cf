// QuinticOptimizer1D..6D, each with its _Problem and _Context classes.
#include "optimizer_bindings.hpp"
#include "registration.hpp"

#include "morvel/spline/quintic_spline.hpp"

namespace Morvel {
namespace Quintic {
namespace {

// The optimizer over quintic splines of dimension D. The anonymous namespace keeps this alias
// local to this file.
template <int D>
using Optimizer = SplineOptimizer<D, QuinticSplineND<D>>;

}  // namespace

// Registers QuinticOptimizer1D..6D. Each call also creates that optimizer's _Problem and _Context
// classes and attaches them to it as its Problem and Context attributes.
void registerOptimizers(py::module_& module) {
    bindSplineOptimizer<Optimizer<1>>(module, "QuinticOptimizer1D");
    bindSplineOptimizer<Optimizer<2>>(module, "QuinticOptimizer2D");
    bindSplineOptimizer<Optimizer<3>>(module, "QuinticOptimizer3D");
    bindSplineOptimizer<Optimizer<4>>(module, "QuinticOptimizer4D");
    bindSplineOptimizer<Optimizer<5>>(module, "QuinticOptimizer5D");
    bindSplineOptimizer<Optimizer<6>>(module, "QuinticOptimizer6D");
}

}  // namespace Quintic
}  // namespace Morvel
