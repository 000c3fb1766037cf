// Registration functions called, in this order, by the module body.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace Morvel {

template <int D>
void bindBoundaryConditions(pybind11::module_& module, const std::string& name);

void registerCubicSplines(pybind11::module_& module);
void registerQuinticSplines(pybind11::module_& module);
void registerSepticSplines(pybind11::module_& module);

void registerOptimizationMasks(pybind11::module_& module);

// One registerOptimizers per spline order, each in a namespace named after
// its order so that the module body reads in the order of registration.
namespace Cubic {
void registerOptimizers(pybind11::module_& module);
}
namespace Quintic {
void registerOptimizers(pybind11::module_& module);
}
namespace Septic {
void registerOptimizers(pybind11::module_& module);
}

}  // namespace Morvel
