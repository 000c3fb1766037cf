// Which quantities of a problem the optimizer may change.
#pragma once

#include <cstdint>
#include <vector>

namespace Morvel {

/// Derivatives at one end of the trajectory that are decision variables.
struct BoundaryDerivativeMask {
    bool v = false;
    bool a = false;
    bool j = false;
};

/// Free durations, free waypoint rows and free boundary derivatives.  Any
/// non-zero list entry frees its quantity.  Empty lists stand for the
/// defaults that context preparation fills in (every duration free, every
/// inner row free); non-empty lists are used as given and their lengths are
/// checked at preparation, not here.
struct OptimizationMask {
    std::vector<std::uint8_t> time;
    std::vector<std::uint8_t> waypoints;
    BoundaryDerivativeMask start;
    BoundaryDerivativeMask end;
};

}  // namespace Morvel
