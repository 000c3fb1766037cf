// Minimum-snap spline (S4-MINCO): septic segments, C6 at inner knots.
//
// Each segment is the septic Hermite polynomial fixed by position, velocity,
// acceleration and jerk at its two ends.  Velocity, acceleration and jerk at
// the inner knots come from a block-tridiagonal system with 3x3 blocks (snap,
// crackle and pop continuity per knot); its factors stay in the spline for the
// gradient pass's transposed solve.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/spline_frame.hpp"

#include <Eigen/Core>

#include <vector>

namespace Morvel {

template <int D>
class SepticSplineND : public SplineFrame<SepticSplineND<D>, D, 8, 7> {
    using Base = SplineFrame<SepticSplineND<D>, D, 8, 7>;
    friend Base;

public:
    using typename Base::BC;
    using typename Base::Matrix;
    using typename Base::Vec;
    using Blocks = BlockArray<3>;
    /// One row per knot: velocity, acceleration and jerk parts side by side.
    using KnotTripleMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3 * D, Eigen::RowMajor>;

    // Factors of the inner-knot system (see solveKnotStates).  Block rows are
    // the snap, crackle and pop equations; block columns multiply velocity,
    // acceleration and jerk.
    Blocks block_inv;
    Blocks block_upper;
    Blocks block_lower;
    Blocks block_lower_inv;
    /// Eliminated right-hand side and solution, three rows per inner knot.
    Matrix block_rhs;
    Matrix block_solution;
    /// Work storage of the gradient pass; the build never touches it.
    Matrix adjoint_inner;
    KnotTripleMatrix adjoint_rhs;
    /// Velocity, acceleration and jerk at every knot; rows 0 and N-1 are the boundary values.
    Matrix knot_velocities;
    Matrix knot_accelerations;
    Matrix knot_jerks;

    SepticSplineND() = default;

    SepticSplineND(const std::vector<double>& time_points, const Matrix& waypoints_in, const BC& bc = BC())
        : Base(waypoints_in, bc) {
        this->setTimePoints(time_points);
        this->rebuild();
    }

    void precomputeTimePowers() {
        this->fillTimePowers([](auto& p) {
            p[2] = p[1] * p[1];
            p[3] = p[2] * p[1];
            p[4] = p[3] * p[1];
            p[5] = p[4] * p[1];
            p[6] = p[4] * p[2];
            p[7] = p[4] * p[3];
        });
    }

    Matrix computeCoefficients() {
        const int n = this->num_segments;
        solveKnotStates(this->waypoints, knot_velocities, knot_accelerations, knot_jerks);

        Matrix result(8 * n, D);
        for (int i = 0; i < n; ++i) {
            const auto& p = this->time_powers[static_cast<std::size_t>(i)].p;
            const auto dP = this->waypoint_deltas.row(i);
            const auto V0 = knot_velocities.row(i);
            const auto V1 = knot_velocities.row(i + 1);
            const auto A0 = knot_accelerations.row(i);
            const auto A1 = knot_accelerations.row(i + 1);
            const auto J0 = knot_jerks.row(i);
            const auto J1 = knot_jerks.row(i + 1);
            result.row(8 * i) = this->waypoints.row(i);
            result.row(8 * i + 1) = V0;
            result.row(8 * i + 2) = 0.5 * A0;
            result.row(8 * i + 3) = J0 / 6.0;
            result.row(8 * i + 4) = ((210.0 * dP) * p[4] - (120.0 * V0) * p[3] - (90.0 * V1) * p[3] -
                                     (30.0 * A0) * p[2] + (15.0 * A1) * p[2] - (4.0 * J0) * p[1] - J1 * p[1]) /
                                    6.0;
            result.row(8 * i + 5) = ((-168.0 * dP) * p[5] + (90.0 * V0) * p[4] + (78.0 * V1) * p[4] +
                                     (20.0 * A0) * p[3] - (14.0 * A1) * p[3] + (2.0 * J0) * p[2] + J1 * p[2]) *
                                    0.5;
            result.row(8 * i + 6) = ((420.0 * dP) * p[6] - (216.0 * V0) * p[5] - (204.0 * V1) * p[5] -
                                     (45.0 * A0) * p[4] + (39.0 * A1) * p[4] - (4.0 * J0) * p[3] - (3.0 * J1) * p[3]) /
                                    6.0;
            result.row(8 * i + 7) = ((-120.0 * dP) * p[7] + (60.0 * V0) * p[6] + (60.0 * V1) * p[6] +
                                     (12.0 * A0) * p[5] - (12.0 * A1) * p[5] + J0 * p[4] + J1 * p[4]) /
                                    6.0;
        }
        return result;
    }

    /// Knot velocities, accelerations and jerks.  The outer knots take the
    /// boundary values (the end row written last, so with one knot it wins);
    /// the inner knots solve
    ///   L_k x_{k-1} + M_k x_k + U_k x_{k+1} = r_k,  x_k = (v, a, j),
    /// whose rows state that snap, crackle and pop at the end of the left
    /// segment equal those at the start of the right one.  The rows are not
    /// rescaled: the gradient pass differentiates these same residuals.
    void solveKnotStates(const Matrix& wp, Matrix& velocities, Matrix& accelerations, Matrix& jerks) {
        const int N = static_cast<int>(wp.rows());
        velocities.resize(N, D);
        accelerations.resize(N, D);
        jerks.resize(N, D);
        const BC& bc = this->boundary;
        if (N >= 1) {
            velocities.row(0) = bc.start_velocity.transpose();
            accelerations.row(0) = bc.start_acceleration.transpose();
            jerks.row(0) = bc.start_jerk.transpose();
            velocities.row(N - 1) = bc.end_velocity.transpose();
            accelerations.row(N - 1) = bc.end_acceleration.transpose();
            jerks.row(N - 1) = bc.end_jerk.transpose();
        }
        const int m = N - 2;
        if (m <= 0) return;

        BlockRows<3, D> start;
        start.row(0) = bc.start_velocity.transpose();
        start.row(1) = bc.start_acceleration.transpose();
        start.row(2) = bc.start_jerk.transpose();
        BlockRows<3, D> end;
        end.row(0) = bc.end_velocity.transpose();
        end.row(1) = bc.end_acceleration.transpose();
        end.row(2) = bc.end_jerk.transpose();

        const auto form = [this, &wp](int k) {
            const auto& a = this->time_powers[static_cast<std::size_t>(k)].p;
            const auto& b = this->time_powers[static_cast<std::size_t>(k) + 1].p;
            const Eigen::Matrix<double, 1, D> dPa = wp.row(k + 1) - wp.row(k);
            const Eigen::Matrix<double, 1, D> dPb = wp.row(k + 2) - wp.row(k + 1);
            const double S1 = a[1] + b[1];
            const double S3 = a[3] + b[3];
            const double S5 = a[5] + b[5];
            KnotBlockRow<3, D> row;
            row.lower << 360.0 * a[3], 60.0 * a[2], 4.0 * a[1],
                         4680.0 * a[4], 840.0 * a[3], 60.0 * a[2],
                         24480.0 * a[5], 4680.0 * a[4], 360.0 * a[3];
            row.diag << 480.0 * S3, 120.0 * (b[2] - a[2]), 16.0 * S1,
                        5400.0 * (a[4] - b[4]), -1200.0 * S3, 120.0 * (a[2] - b[2]),
                        25920.0 * S5, 5400.0 * (b[4] - a[4]), 480.0 * S3;
            row.upper << 360.0 * b[3], -60.0 * b[2], 4.0 * b[1],
                         -4680.0 * b[4], 840.0 * b[3], -60.0 * b[2],
                         24480.0 * b[5], -4680.0 * b[4], 360.0 * b[3];
            row.rhs.row(0) = 840.0 * (dPa * a[4] + dPb * b[4]);
            row.rhs.row(1) = 10080.0 * (dPa * a[5] - dPb * b[5]);
            row.rhs.row(2) = 50400.0 * (dPa * a[6] + dPb * b[6]);
            return row;
        };
        solveBlockTridiagonal<3, D>(
            m, form, start, end,
            BlockSolveStorage<3, D>{block_inv, block_upper, block_lower, block_lower_inv, block_rhs, block_solution});

        for (int k = 0; k < m; ++k) {
            velocities.row(k + 1) = block_solution.row(3 * k);
            accelerations.row(k + 1) = block_solution.row(3 * k + 1);
            jerks.row(k + 1) = block_solution.row(3 * k + 2);
        }
    }

    /// Integral of the squared snap, in closed form per segment.
    double getEnergy() const {
        if (!this->is_initialized || this->num_segments <= 0) return 0.0;
        double total = 0.0;
        for (int i = 0; i < this->num_segments; ++i) {
            const double T = this->durations[static_cast<std::size_t>(i)];
            if (T <= 0.0) continue;
            const auto c4 = this->coefficients.row(8 * i + 4);
            const auto c5 = this->coefficients.row(8 * i + 5);
            const auto c6 = this->coefficients.row(8 * i + 6);
            const auto c7 = this->coefficients.row(8 * i + 7);
            const double T2 = T * T;
            const double T3 = T2 * T;
            const double T4 = T3 * T;
            const double T5 = T4 * T;
            const double T6 = T4 * T2;
            const double T7 = T4 * T3;
            const double e = (c4.dot(c4) * 576.0) * T + (c4.dot(c5) * 2880.0) * T2 + (c5.dot(c5) * 4800.0) * T3 +
                             (c4.dot(c6) * 5760.0) * T3 + (c5.dot(c6) * 21600.0) * T4 +
                             (c4.dot(c7) * 10080.0) * T4 + (c6.dot(c6) * 25920.0) * T5 +
                             (c5.dot(c7) * 40320.0) * T5 + (c6.dot(c7) * 100800.0) * T6 +
                             (c7.dot(c7) * 100800.0) * T7;
            total += e;
        }
        return total;
    }
};

}  // namespace Morvel
