// Policies that give the entries of a decision vector their meaning: the
// duration map, the waypoint map and the (empty) auxiliary-state map.
#pragma once

#include <Eigen/Core>

#include <cmath>

namespace Morvel {

/// Smooth one-to-one map from the whole real line onto the positive
/// durations, so that a minimiser can move a duration variable freely:
///   T = (tau/2 + 1) tau + 1          for tau > 0   (onto (1, inf))
///   T = 1 / ((tau/2 - 1) tau + 1)    otherwise     (onto (0, 1])
/// The pieces meet at tau = 0 with value, slope and curvature 1, and
/// toTime(-tau) = 1 / toTime(tau).  Nothing is clamped: the arithmetic
/// overflows to +inf above about 1.9e154 and to exactly 0 below -1.9e154,
/// which the working-state check then refuses.
struct QuadInvTimeMap {
    static double toTime(double tau) {
        if (tau > 0.0) return (0.5 * tau + 1.0) * tau + 1.0;
        return 1.0 / ((0.5 * tau - 1.0) * tau + 1.0);
    }

    /// Inverse of toTime on the positive durations.  toVariable(0) = -inf,
    /// toVariable(+inf) = +inf, and a negative or NaN duration gives NaN.
    static double toVariable(double T) {
        if (T > 1.0) return std::sqrt((T + T) - 1.0) - 1.0;
        return 1.0 - std::sqrt(2.0 / T - 1.0);
    }

    /// dT/dtau.
    static double gradient(double tau) {
        if (tau > 0.0) return tau + 1.0;
        const double q = (0.5 * tau - 1.0) * tau + 1.0;
        return (1.0 - tau) / (q * q);
    }
};

/// A free waypoint row stands in the decision vector as its coordinates,
/// column 0 first, unchanged.
template <int D>
struct IdentitySpatialMap {
    /// x[index + c] := row(c) for c < count.
    template <class Row>
    static void encode(const Row& row, Eigen::VectorXd& x, int index, int count) {
        for (int c = 0; c < count; ++c) x[index + c] = row(c);
    }

    /// row(c) := x[index + c] for c < count.  Row may be a temporary block.
    template <class Row>
    static void decode(const Eigen::VectorXd& x, int index, int count, Row&& row) {
        for (int c = 0; c < count; ++c) row(c) = x[index + c];
    }
};

/// No auxiliary state: adds no decision variables, so the auxiliary block of
/// the decision vector is always empty.
template <int D, class Spline>
struct VoidAuxiliaryStateMap {
    static constexpr int kNumVariables = 0;
};

}  // namespace Morvel
