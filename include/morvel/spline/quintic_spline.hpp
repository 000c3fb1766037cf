// Minimum-jerk spline (S3-MINCO): quintic segments, C4 at inner knots.
//
// Each segment is the quintic Hermite polynomial fixed by position, velocity
// and acceleration at its two ends.  Velocity and acceleration at the inner
// knots come from a block-tridiagonal system with 2x2 blocks (one snap and one
// jerk continuity equation per knot); its factors stay in the spline because
// the gradient pass solves the transposed system with them.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/spline_frame.hpp"

#include <Eigen/Core>

#include <vector>

namespace Morvel {

template <int D>
class QuinticSplineND : public SplineFrame<QuinticSplineND<D>, D, 6, 6> {
    using Base = SplineFrame<QuinticSplineND<D>, D, 6, 6>;
    friend Base;

public:
    using typename Base::BC;
    using typename Base::Matrix;
    using typename Base::Vec;
    using Blocks = BlockArray<2>;
    /// One row per knot: velocity part (D values), then acceleration part.
    using KnotPairMatrix = Eigen::Matrix<double, Eigen::Dynamic, 2 * D, Eigen::RowMajor>;

    // Factors of the inner-knot system (see solveKnotStates).  In every block
    // row 0 is the snap equation and row 1 the jerk equation; column 0
    // multiplies a velocity and column 1 an acceleration.
    Blocks block_inv;
    Blocks block_upper;
    Blocks block_lower;
    Blocks block_lower_inv;
    /// Velocity and acceleration at every knot; rows 0 and N-1 are the boundary values.
    Matrix knot_velocities;
    Matrix knot_accelerations;
    /// Eliminated right-hand side and solution, two rows per inner knot.
    Matrix block_rhs;
    Matrix block_solution;
    /// Work storage of the gradient pass; the build never touches it.
    Matrix adjoint_inner;
    KnotPairMatrix adjoint_rhs;

    QuinticSplineND() = default;

    QuinticSplineND(const std::vector<double>& time_points, const Matrix& waypoints_in, const BC& bc = BC())
        : Base(waypoints_in, bc) {
        this->setTimePoints(time_points);
        this->rebuild();
    }

    void precomputeTimePowers() {
        this->fillTimePowers([](auto& p) {
            p[2] = p[1] * p[1];
            p[3] = p[2] * p[1];
            p[4] = p[3] * p[1];
            p[5] = p[3] * p[2];
            p[6] = p[3] * p[3];
        });
    }

    Matrix computeCoefficients() {
        const int n = this->num_segments;
        solveKnotStates(this->waypoints, knot_velocities, knot_accelerations);

        Matrix result(6 * n, D);
        for (int i = 0; i < n; ++i) {
            const auto& p = this->time_powers[static_cast<std::size_t>(i)].p;
            const double T = p[0];
            const auto v0 = knot_velocities.row(i);
            const auto v1 = knot_velocities.row(i + 1);
            const auto a0 = knot_accelerations.row(i);
            const auto a1 = knot_accelerations.row(i + 1);
            const Eigen::Matrix<double, 1, D> c2 = 0.5 * a0;
            // Residuals of the end state left after the cubic Taylor part.
            const Eigen::Matrix<double, 1, D> f = (this->waypoint_deltas.row(i) - v0 * T) - (T * T) * c2;
            const Eigen::Matrix<double, 1, D> g = (v1 - v0) - T * a0;
            const Eigen::Matrix<double, 1, D> h = a1 - a0;
            result.row(6 * i) = this->waypoints.row(i);
            result.row(6 * i + 1) = v0;
            result.row(6 * i + 2) = c2;
            result.row(6 * i + 3) = (10.0 * p[3]) * f - (4.0 * p[2]) * g + (0.5 * p[1]) * h;
            result.row(6 * i + 4) = (-15.0 * p[4]) * f + (7.0 * p[3]) * g - p[2] * h;
            result.row(6 * i + 5) = (6.0 * p[5]) * f - (3.0 * p[4]) * g + (0.5 * p[3]) * h;
        }
        return result;
    }

    /// Knot velocities and accelerations.  The outer knots take the boundary
    /// values (the end row written last, so with one knot it wins); the inner
    /// knots solve
    ///   L_k x_{k-1} + B_k x_k + U_k x_{k+1} = r_k,  x_k = (v, a),
    /// whose two rows state that snap and jerk at the end of the left segment
    /// equal those at the start of the right one.  The rows are deliberately
    /// not rescaled: the gradient pass differentiates these same residuals.
    void solveKnotStates(const Matrix& wp, Matrix& velocities, Matrix& accelerations) {
        const int N = static_cast<int>(wp.rows());
        velocities.resize(N, D);
        accelerations.resize(N, D);
        const BC& bc = this->boundary;
        if (N >= 1) {
            velocities.row(0) = bc.start_velocity.transpose();
            accelerations.row(0) = bc.start_acceleration.transpose();
            velocities.row(N - 1) = bc.end_velocity.transpose();
            accelerations.row(N - 1) = bc.end_acceleration.transpose();
        }
        const int m = N - 2;
        if (m <= 0) return;

        BlockRows<2, D> start;
        start.row(0) = bc.start_velocity.transpose();
        start.row(1) = bc.start_acceleration.transpose();
        BlockRows<2, D> end;
        end.row(0) = bc.end_velocity.transpose();
        end.row(1) = bc.end_acceleration.transpose();

        const auto form = [this](int k) {
            const auto& a = this->time_powers[static_cast<std::size_t>(k)].p;
            const auto& b = this->time_powers[static_cast<std::size_t>(k) + 1].p;
            const auto dPa = this->waypoint_deltas.row(k);
            const auto dPb = this->waypoint_deltas.row(k + 1);
            KnotBlockRow<2, D> row;
            row.lower << -168.0 * a[3], -24.0 * a[2],
                         -24.0 * a[2], -3.0 * a[1];
            row.diag << -192.0 * (a[3] + b[3]), 36.0 * (a[2] - b[2]),
                        -36.0 * (a[2] - b[2]), 9.0 * (a[1] + b[1]);
            row.upper << -168.0 * b[3], 24.0 * b[2],
                         24.0 * b[2], -3.0 * b[1];
            row.rhs.row(0) = -360.0 * (dPb * b[4] + dPa * a[4]);
            row.rhs.row(1) = 60.0 * (dPb * b[3] - dPa * a[3]);
            return row;
        };
        solveBlockTridiagonal<2, D>(
            m, form, start, end,
            BlockSolveStorage<2, D>{block_inv, block_upper, block_lower, block_lower_inv, block_rhs, block_solution});

        for (int k = 0; k < m; ++k) {
            velocities.row(k + 1) = block_solution.row(2 * k);
            accelerations.row(k + 1) = block_solution.row(2 * k + 1);
        }
    }

    /// Integral of the squared jerk, in closed form per segment.
    double getEnergy() const {
        if (!this->is_initialized || this->num_segments <= 0) return 0.0;
        double total = 0.0;
        for (int i = 0; i < this->num_segments; ++i) {
            const double T = this->durations[static_cast<std::size_t>(i)];
            if (T <= 0.0) continue;
            const auto c3 = this->coefficients.row(6 * i + 3);
            const auto c4 = this->coefficients.row(6 * i + 4);
            const auto c5 = this->coefficients.row(6 * i + 5);
            const double T2 = T * T;
            const double T3 = T2 * T;
            const double T4 = T3 * T;
            const double T5 = T4 * T;
            const double e = (c3.dot(c3) * 36.0) * T + (c3.dot(c4) * 144.0) * T2 + (c4.dot(c4) * 192.0) * T3 +
                             (c3.dot(c5) * 240.0) * T3 + (c4.dot(c5) * 720.0) * T4 + (c5.dot(c5) * 720.0) * T5;
            total += e;
        }
        return total;
    }
};

}  // namespace Morvel
