// CubicOptimizer1D..6D, each with its _Problem and _Context classes.
#include "optimizer_bindings.hpp"
#include "registration.hpp"

#include "morvel/spline/cubic_spline.hpp"

namespace Morvel {
namespace Cubic {
namespace {

// Pairs the generic optimizer with the cubic spline of dimension D, so each dimension below uses
// the same binding code.
template <int D>
using Optimizer = SplineOptimizer<D, CubicSplineND<D>>;

}  // namespace

// Registers one optimizer binding for each dimension from 1 to 6, named by its dimension.
void registerOptimizers(py::module_& module) {
    bindSplineOptimizer<Optimizer<1>>(module, "CubicOptimizer1D");
    bindSplineOptimizer<Optimizer<2>>(module, "CubicOptimizer2D");
    bindSplineOptimizer<Optimizer<3>>(module, "CubicOptimizer3D");
    bindSplineOptimizer<Optimizer<4>>(module, "CubicOptimizer4D");
    bindSplineOptimizer<Optimizer<5>>(module, "CubicOptimizer5D");
    bindSplineOptimizer<Optimizer<6>>(module, "CubicOptimizer6D");
}

}  // namespace Cubic
}  // namespace Morvel
