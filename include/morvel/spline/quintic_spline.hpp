// Minimum-jerk spline (S3-MINCO): quintic segments, C4 at inner knots.
//
// Each segment is the quintic Hermite polynomial fixed by position, velocity
// and acceleration at its two ends.  Velocity and acceleration at the inner
// knots come from a block-tridiagonal system with 2x2 blocks (one snap and one
// jerk continuity equation per knot); its factors stay in the spline because
// the gradient pass solves the transposed system with them.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/gradient_common.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/spline_frame.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <utility>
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
    using BoundaryGrad = BoundaryStateGradient<D, 3>;
    using Record = GradientRecord<D, 3>;
    using InnerGrad = InnerPointGrad<D>;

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

    /// Carries dCost/dcoefficients and dCost/dT (coefficients held fixed) back
    /// through the construction to the inner waypoints, the durations, the end
    /// points and the end velocities and accelerations.  Reverse mode of the
    /// build: first the Hermite coefficients' direct dependence on the points,
    /// the durations and the knot states, then one transposed solve of the
    /// inner-knot system with the factors the build stored, whose multipliers
    /// carry the knot states' share back to what the system depends on.
    /// Every output is overwritten.
    void propagateGrad(const Matrix& grad_coeffs, const Eigen::VectorXd& grad_times, InnerGrad& inner,
                       Eigen::VectorXd& times, BoundaryGrad& start, BoundaryGrad& end) {
        using Row = Eigen::Matrix<double, 1, D>;
        const int n = this->num_segments;
        beginGradientPass<D, 3>(n, grad_times, inner, times, start, end);
        resizeAndZero(adjoint_rhs, this->waypoints.rows(), 2 * D);
        // Without segments there are no knot states or factors to read; the
        // cleared record (times = grad_times) is the whole answer.
        if (n < 1) return;
        PointGradAccumulator<D, 3> addPointGrad(n, inner, start, end);
        const auto addKnotRhs = [this](int k, const Row& dv, const Row& da) {
            adjoint_rhs.row(k).template head<D>() += dv;
            adjoint_rhs.row(k).template tail<D>() += da;
        };

        // Each segment's c3..c5 depend on the deltas, the durations and the
        // states at both of its knots; c0..c2 are P_i, v_i and a_i / 2.
        for (int i = 0; i < n; ++i) {
            const auto& p = this->time_powers[static_cast<std::size_t>(i)].p;
            const Row g0 = grad_coeffs.row(6 * i);
            const Row g1 = grad_coeffs.row(6 * i + 1);
            const Row g2 = grad_coeffs.row(6 * i + 2);
            const Row g3 = grad_coeffs.row(6 * i + 3);
            const Row g4 = grad_coeffs.row(6 * i + 4);
            const Row g5 = grad_coeffs.row(6 * i + 5);

            const Row q = (10.0 * p[3]) * g3 - (15.0 * p[4]) * g4 + (6.0 * p[5]) * g5;
            addPointGrad(i, g0 - q);
            addPointGrad(i + 1, q);

            addKnotRhs(i, g1 - (6.0 * p[2]) * g3 + (8.0 * p[3]) * g4 - (3.0 * p[4]) * g5,
                       0.5 * g2 - (1.5 * p[1]) * g3 + (1.5 * p[2]) * g4 - (0.5 * p[3]) * g5);
            addKnotRhs(i + 1, -(4.0 * p[2]) * g3 + (7.0 * p[3]) * g4 - (3.0 * p[4]) * g5,
                       (0.5 * p[1]) * g3 - p[2] * g4 + (0.5 * p[3]) * g5);

            const Row dP = this->waypoint_deltas.row(i);
            const Row v0 = knot_velocities.row(i);
            const Row v1 = knot_velocities.row(i + 1);
            const Row a0 = knot_accelerations.row(i);
            const Row a1 = knot_accelerations.row(i + 1);
            const Row dc3 = (-30.0 * p[4]) * dP + (12.0 * p[3]) * v0 + (8.0 * p[3]) * v1 + (1.5 * p[2]) * a0 -
                            (0.5 * p[2]) * a1;
            const Row dc4 = (60.0 * p[5]) * dP - (24.0 * p[4]) * v0 - (21.0 * p[4]) * v1 - (3.0 * p[3]) * a0 +
                            (2.0 * p[3]) * a1;
            const Row dc5 = (-30.0 * p[6]) * dP + (12.0 * p[5]) * v0 + (12.0 * p[5]) * v1 + (1.5 * p[4]) * a0 -
                            (1.5 * p[4]) * a1;
            times[i] += g3.dot(dc3) + g4.dot(dc4) + g5.dot(dc5);
        }

        const int m = n - 1;
        if (m <= 0) {
            // No inner knot: the end states enter the coefficients directly.
            writeEndDerivativeGrads<2, D>(n, m, adjoint_rhs, block_lower, block_upper, adjoint_inner, start, end);
            return;
        }

        // Rows 2e and 2e + 1 become the multipliers of inner knot e + 1's snap
        // and jerk equations.
        solveInnerMultipliers<2, D>(m, adjoint_rhs, block_inv, block_upper, block_lower_inv, adjoint_inner);

        // Through the inner-knot system: minus each multiplier times the
        // partial of its residual by the two durations and three points the
        // knot's equations contain.
        for (int e = 0; e < m; ++e) {
            const int k = e + 1;
            const auto& pa = this->time_powers[static_cast<std::size_t>(k) - 1].p;
            const auto& pb = this->time_powers[static_cast<std::size_t>(k)].p;
            const Row W = adjoint_inner.row(2 * e);
            const Row X = adjoint_inner.row(2 * e + 1);
            const Row dPa = this->waypoint_deltas.row(k - 1);
            const Row dPb = this->waypoint_deltas.row(k);
            const Row vl = knot_velocities.row(k - 1);
            const Row vk = knot_velocities.row(k);
            const Row vr = knot_velocities.row(k + 1);
            const Row al = knot_accelerations.row(k - 1);
            const Row ak = knot_accelerations.row(k);
            const Row ar = knot_accelerations.row(k + 1);

            const Row F = (1440.0 * pa[5]) * dPa - (504.0 * pa[4]) * vl - (576.0 * pa[4]) * vk -
                          (48.0 * pa[3]) * al + (72.0 * pa[3]) * ak;
            const Row I = (180.0 * pa[4]) * dPa - (48.0 * pa[3]) * vl - (72.0 * pa[3]) * vk - (3.0 * pa[2]) * al +
                          (9.0 * pa[2]) * ak;
            times[k - 1] += W.dot(F) + X.dot(I);
            const Row J = (1440.0 * pb[5]) * dPb - (576.0 * pb[4]) * vk - (504.0 * pb[4]) * vr -
                          (72.0 * pb[3]) * ak + (48.0 * pb[3]) * ar;
            const Row K = (-180.0 * pb[4]) * dPb + (72.0 * pb[3]) * vk + (48.0 * pb[3]) * vr + (9.0 * pb[2]) * ak -
                          (3.0 * pb[2]) * ar;
            times[k] += W.dot(J) + X.dot(K);

            addPointGrad(k + 1, (-360.0 * pb[4]) * W + (60.0 * pb[3]) * X);
            addPointGrad(k, (360.0 * (pb[4] - pa[4])) * W - (60.0 * (pa[3] + pb[3])) * X);
            addPointGrad(k - 1, (360.0 * pa[4]) * W + (60.0 * pa[3]) * X);
        }

        writeEndDerivativeGrads<2, D>(n, m, adjoint_rhs, block_lower, block_upper, adjoint_inner, start, end);
    }

    /// dE/dP_j for the inner waypoints: 2 times the jump of the fifth
    /// derivative at knot j, left minus right (the sign alternates with the
    /// order of the energy): 240 (l - r).
    InnerGrad getEnergyPartialGradByInnerPoints() const { return this->topCoefficientJumps(240.0, true); }

    /// dE/dT_i with the waypoints and boundary states fixed.
    Eigen::VectorXd getEnergyPartialGradByTimes() const {
        const int n = this->num_segments;
        Eigen::VectorXd g(n > 0 ? n : 0);
        for (int i = 0; i < n; ++i) {
            const auto c1 = this->coefficients.row(6 * i + 1);
            const auto c2 = this->coefficients.row(6 * i + 2);
            const auto c3 = this->coefficients.row(6 * i + 3);
            const auto c4 = this->coefficients.row(6 * i + 4);
            const auto c5 = this->coefficients.row(6 * i + 5);
            g[i] = 96.0 * c4.dot(c2) - 36.0 * c3.dot(c3) - 240.0 * c5.dot(c1);
        }
        return g;
    }

    /// dE by the first and last waypoint and by the end velocities and
    /// accelerations: each is +-2 times a derivative of the end segment at
    /// that end (crackle, snap, jerk).
    std::pair<BoundaryGrad, BoundaryGrad> getEnergyPartialGradByBoundary() const {
        std::pair<BoundaryGrad, BoundaryGrad> blocks;
        blocks.first.setZero();
        blocks.second.setZero();
        const int n = this->num_segments;
        if (n <= 0) return blocks;
        const auto first_c3 = this->coefficients.row(3);
        const auto first_c4 = this->coefficients.row(4);
        const auto first_c5 = this->coefficients.row(5);
        blocks.first.position() = -240.0 * first_c5;
        blocks.first.velocity() = 48.0 * first_c4;
        blocks.first.acceleration() = -12.0 * first_c3;

        const double T = this->durations[static_cast<std::size_t>(n) - 1];
        const auto last_c3 = this->coefficients.row(6 * (n - 1) + 3);
        const auto last_c4 = this->coefficients.row(6 * (n - 1) + 4);
        const auto last_c5 = this->coefficients.row(6 * (n - 1) + 5);
        blocks.second.position() = 2.0 * (120.0 * last_c5);
        blocks.second.velocity() = -2.0 * (120.0 * last_c5 * T + 24.0 * last_c4);
        blocks.second.acceleration() = 2.0 * (6.0 * last_c3 + 24.0 * last_c4 * T + 60.0 * last_c5 * (T * T));
        return blocks;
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
