// Derivatives a spline must have at its first and last time point.
#pragma once

#include "morvel/spline/types.hpp"

namespace Morvel {

// Every derivative defaults to zero, so each constructor sets only the leading ones; the cubic
// spline reads only the two velocities.
template <int D>
struct BoundaryConditions {
    using Vec = VecD<D>;

    Vec start_velocity = Vec::Zero();
    Vec start_acceleration = Vec::Zero();
    Vec start_jerk = Vec::Zero();
    Vec end_velocity = Vec::Zero();
    Vec end_acceleration = Vec::Zero();
    Vec end_jerk = Vec::Zero();

    BoundaryConditions() = default;

    // Accelerations and jerks stay zero.
    BoundaryConditions(const Vec& sv, const Vec& ev) : start_velocity(sv), end_velocity(ev) {}

    // Both jerks stay zero.
    BoundaryConditions(const Vec& sv, const Vec& sa, const Vec& ev, const Vec& ea)
        : start_velocity(sv), start_acceleration(sa), end_velocity(ev), end_acceleration(ea) {}

    // Arguments run start velocity, acceleration, jerk, then the end ones in the same order.
    BoundaryConditions(const Vec& sv, const Vec& sa, const Vec& sj, const Vec& ev, const Vec& ea,
                       const Vec& ej)
        : start_velocity(sv),
          start_acceleration(sa),
          start_jerk(sj),
          end_velocity(ev),
          end_acceleration(ea),
          end_jerk(ej) {}
};

}  // namespace Morvel
