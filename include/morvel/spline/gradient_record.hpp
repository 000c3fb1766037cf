// Records that the gradient passes write: gradients by the quantities a
// spline is built from.
#pragma once

#include "morvel/spline/types.hpp"

#include <Eigen/Core>

namespace Morvel {

/// Gradient by one end of a spline: K rows of D doubles, in the order
/// position, velocity, acceleration, jerk (K = 2 cubic, 3 quintic, 4 septic).
template <int D, int K>
struct BoundaryStateGradient {
    static constexpr int kRows = K;
    using Rows = Eigen::Matrix<double, K, D, (D == 1 ? Eigen::ColMajor : Eigen::RowMajor)>;

    Rows rows = Rows::Zero();

    auto position() { return rows.row(0); }
    auto position() const { return rows.row(0); }
    auto velocity() { return rows.row(1); }
    auto velocity() const { return rows.row(1); }
    auto acceleration() {
        static_assert(K >= 3, "this order has no acceleration row");
        return rows.row(2);
    }
    auto acceleration() const {
        static_assert(K >= 3, "this order has no acceleration row");
        return rows.row(2);
    }
    auto jerk() {
        static_assert(K >= 4, "this order has no jerk row");
        return rows.row(3);
    }
    auto jerk() const {
        static_assert(K >= 4, "this order has no jerk row");
        return rows.row(3);
    }
    void setZero() { rows.setZero(); }
};

/// Gradient by the inner waypoints (column j-1 = waypoint j, one point's D
/// values contiguous), by each segment duration, and by the two end states.
template <int D, int K>
struct GradientRecord {
    Eigen::Matrix<double, D, Eigen::Dynamic> inner;
    Eigen::VectorXd times;
    BoundaryStateGradient<D, K> start;
    BoundaryStateGradient<D, K> end;
};

}  // namespace Morvel
