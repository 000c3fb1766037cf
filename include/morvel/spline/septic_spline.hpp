// Minimum-snap spline (S4-MINCO): septic segments, C6 at inner knots.
//
// Each segment is the septic Hermite polynomial fixed by position, velocity,
// acceleration and jerk at its two ends.  Velocity, acceleration and jerk at
// the inner knots come from a block-tridiagonal system with 3x3 blocks (snap,
// crackle and pop continuity per knot); its factors stay in the spline for the
// gradient pass's transposed solve.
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
    using BoundaryGrad = BoundaryStateGradient<D, 4>;
    using Record = GradientRecord<D, 4>;
    using InnerGrad = InnerPointGrad<D>;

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

    /// Carries dCost/dcoefficients and dCost/dT (coefficients held fixed) back
    /// through the construction to the inner waypoints, the durations, the end
    /// points and the end velocities, accelerations and jerks.  Reverse mode
    /// of the build: first the Hermite coefficients' direct dependence on the
    /// points, the durations and the knot states, then one transposed solve of
    /// the inner-knot system with the factors the build stored, whose
    /// multipliers carry the knot states' share back to what the system
    /// depends on.  Every output is overwritten.
    void propagateGrad(const Matrix& grad_coeffs, const Eigen::VectorXd& grad_times, InnerGrad& inner,
                       Eigen::VectorXd& times, BoundaryGrad& start, BoundaryGrad& end) {
        using Row = Eigen::Matrix<double, 1, D>;
        const int n = this->num_segments;
        beginGradientPass<D, 4>(n, grad_times, inner, times, start, end);
        resizeAndZero(adjoint_rhs, this->waypoints.rows(), 3 * D);
        // Without segments there are no knot states or factors to read; the
        // cleared record (times = grad_times) is the whole answer.
        if (n < 1) return;
        PointGradAccumulator<D, 4> addPointGrad(n, inner, start, end);
        const auto addKnotRhs = [this](int k, const Row& dv, const Row& da, const Row& dj) {
            adjoint_rhs.row(k).template head<D>() += dv;
            adjoint_rhs.row(k).template segment<D>(D) += da;
            adjoint_rhs.row(k).template tail<D>() += dj;
        };
        constexpr double kSixth = 1.0 / 6.0;
        constexpr double kTwoThirds = 2.0 / 3.0;

        // Each segment's c4..c7 depend on the points, the durations and the
        // states at both of its knots; c0..c3 are P_i, v_i, a_i / 2, j_i / 6.
        for (int i = 0; i < n; ++i) {
            const auto& p = this->time_powers[static_cast<std::size_t>(i)].p;
            const double p8 = p[7] * p[1];
            const Row g0 = grad_coeffs.row(8 * i);
            const Row g1 = grad_coeffs.row(8 * i + 1);
            const Row g2 = grad_coeffs.row(8 * i + 2);
            const Row g3 = grad_coeffs.row(8 * i + 3);
            const Row g4 = grad_coeffs.row(8 * i + 4);
            const Row g5 = grad_coeffs.row(8 * i + 5);
            const Row g6 = grad_coeffs.row(8 * i + 6);
            const Row g7 = grad_coeffs.row(8 * i + 7);

            // dc4..dc7 / dP_i; P_{i+1} enters with the opposite sign.
            const Row q = (-(210.0 * p[4]) / 6.0) * g4 + ((168.0 * p[5]) * 0.5) * g5 + (-(420.0 * p[6]) / 6.0) * g6 +
                          ((120.0 * p[7]) / 6.0) * g7;
            addPointGrad(i, g0 + q);
            addPointGrad(i + 1, -q);

            addKnotRhs(i, g1, 0.5 * g2, kSixth * g3);
            addKnotRhs(i, (-20.0 * p[3]) * g4 + (45.0 * p[4]) * g5 - (36.0 * p[5]) * g6 + (10.0 * p[6]) * g7,
                       (-5.0 * p[2]) * g4 + (10.0 * p[3]) * g5 - (7.5 * p[4]) * g6 + (2.0 * p[5]) * g7,
                       (-kTwoThirds * p[1]) * g4 + p[2] * g5 - (kTwoThirds * p[3]) * g6 + (kSixth * p[4]) * g7);
            addKnotRhs(i + 1, (-15.0 * p[3]) * g4 + (39.0 * p[4]) * g5 - (34.0 * p[5]) * g6 + (10.0 * p[6]) * g7,
                       (2.5 * p[2]) * g4 - (7.0 * p[3]) * g5 + (6.5 * p[4]) * g6 - (2.0 * p[5]) * g7,
                       (-kSixth * p[1]) * g4 + (0.5 * p[2]) * g5 - (0.5 * p[3]) * g6 + (kSixth * p[4]) * g7);

            const Row dP = this->waypoints.row(i + 1) - this->waypoints.row(i);
            const Row v0 = knot_velocities.row(i);
            const Row v1 = knot_velocities.row(i + 1);
            const Row a0 = knot_accelerations.row(i);
            const Row a1 = knot_accelerations.row(i + 1);
            const Row j0 = knot_jerks.row(i);
            const Row j1 = knot_jerks.row(i + 1);
            const Row dc4 = ((-840.0 * p[5]) * dP + (360.0 * p[4]) * v0 + (270.0 * p[4]) * v1 + (60.0 * p[3]) * a0 -
                             (30.0 * p[3]) * a1 + (4.0 * p[2]) * j0 + p[2] * j1) /
                            6.0;
            const Row dc5 = ((840.0 * p[6]) * dP - (360.0 * p[5]) * v0 - (312.0 * p[5]) * v1 - (60.0 * p[4]) * a0 +
                             (42.0 * p[4]) * a1 - (4.0 * p[3]) * j0 - (2.0 * p[3]) * j1) *
                            0.5;
            const Row dc6 = ((-2520.0 * p[7]) * dP + (1080.0 * p[6]) * v0 + (1020.0 * p[6]) * v1 +
                             (180.0 * p[5]) * a0 - (156.0 * p[5]) * a1 + (12.0 * p[4]) * j0 + (9.0 * p[4]) * j1) /
                            6.0;
            const Row dc7 = ((840.0 * p8) * dP - (360.0 * p[7]) * v0 - (360.0 * p[7]) * v1 - (60.0 * p[6]) * a0 +
                             (60.0 * p[6]) * a1 - (4.0 * p[5]) * j0 - (4.0 * p[5]) * j1) /
                            6.0;
            times[i] += g4.dot(dc4) + g5.dot(dc5) + g6.dot(dc6) + g7.dot(dc7);
        }

        const int m = n - 1;
        if (m <= 0) {
            // No inner knot: the end states enter the coefficients directly.
            writeEndDerivativeGrads<3, D>(n, m, adjoint_rhs, block_lower, block_upper, adjoint_inner, start, end);
            return;
        }

        // Rows 3e, 3e + 1, 3e + 2 become the multipliers of inner knot e + 1's
        // snap, crackle and pop equations.
        solveInnerMultipliers<3, D>(m, adjoint_rhs, block_inv, block_upper, block_lower_inv, adjoint_inner);

        // Through the inner-knot system: minus each multiplier times the
        // partial of its residual by the two durations and three points the
        // knot's equations contain.
        for (int e = 0; e < m; ++e) {
            const int k = e + 1;
            const auto& pa = this->time_powers[static_cast<std::size_t>(k) - 1].p;
            const auto& pb = this->time_powers[static_cast<std::size_t>(k)].p;
            const Row Ms = adjoint_inner.row(3 * e);
            const Row Mc = adjoint_inner.row(3 * e + 1);
            const Row Mp = adjoint_inner.row(3 * e + 2);
            const Row dPa = this->waypoints.row(k) - this->waypoints.row(k - 1);
            const Row dPb = this->waypoints.row(k + 1) - this->waypoints.row(k);
            const Row vl = knot_velocities.row(k - 1);
            const Row vk = knot_velocities.row(k);
            const Row vr = knot_velocities.row(k + 1);
            const Row al = knot_accelerations.row(k - 1);
            const Row ak = knot_accelerations.row(k);
            const Row ar = knot_accelerations.row(k + 1);
            const Row jl = knot_jerks.row(k - 1);
            const Row jk = knot_jerks.row(k);
            const Row jr = knot_jerks.row(k + 1);

            const Row Fs = (-3360.0 * pa[5]) * dPa + (1080.0 * pa[4]) * vl + (1440.0 * pa[4]) * vk +
                           (120.0 * pa[3]) * al - (240.0 * pa[3]) * ak + (4.0 * pa[2]) * jl + (16.0 * pa[2]) * jk;
            const Row Fc = (-50400.0 * pa[6]) * dPa + (18720.0 * pa[5]) * vl + (21600.0 * pa[5]) * vk +
                           (2520.0 * pa[4]) * al - (3600.0 * pa[4]) * ak + (120.0 * pa[3]) * jl +
                           (240.0 * pa[3]) * jk;
            const Row Fp = (-302400.0 * pa[7]) * dPa + (122400.0 * pa[6]) * vl + (129600.0 * pa[6]) * vk +
                           (18720.0 * pa[5]) * al - (21600.0 * pa[5]) * ak + (1080.0 * pa[4]) * jl +
                           (1440.0 * pa[4]) * jk;
            times[k - 1] += Ms.dot(Fs) + Mc.dot(Fc) + Mp.dot(Fp);

            const Row Gs = (-3360.0 * pb[5]) * dPb + (1440.0 * pb[4]) * vk + (1080.0 * pb[4]) * vr +
                           (240.0 * pb[3]) * ak - (120.0 * pb[3]) * ar + (16.0 * pb[2]) * jk + (4.0 * pb[2]) * jr;
            const Row Gc = (50400.0 * pb[6]) * dPb - (21600.0 * pb[5]) * vk - (18720.0 * pb[5]) * vr -
                           (3600.0 * pb[4]) * ak + (2520.0 * pb[4]) * ar - (240.0 * pb[3]) * jk -
                           (120.0 * pb[3]) * jr;
            const Row Gp = (-302400.0 * pb[7]) * dPb + (129600.0 * pb[6]) * vk + (122400.0 * pb[6]) * vr +
                           (21600.0 * pb[5]) * ak - (18720.0 * pb[5]) * ar + (1440.0 * pb[4]) * jk +
                           (1080.0 * pb[4]) * jr;
            times[k] += Ms.dot(Gs) + Mc.dot(Gc) + Mp.dot(Gp);

            addPointGrad(k + 1, (840.0 * pb[4]) * Ms - (10080.0 * pb[5]) * Mc + (50400.0 * pb[6]) * Mp);
            addPointGrad(k, (840.0 * (pa[4] - pb[4])) * Ms + (10080.0 * (pa[5] + pb[5])) * Mc +
                                (50400.0 * (pa[6] - pb[6])) * Mp);
            addPointGrad(k - 1, (-840.0 * pa[4]) * Ms - (10080.0 * pa[5]) * Mc - (50400.0 * pa[6]) * Mp);
        }

        writeEndDerivativeGrads<3, D>(n, m, adjoint_rhs, block_lower, block_upper, adjoint_inner, start, end);
    }

    /// dE/dP_j for the inner waypoints: 2 times the jump of the seventh
    /// derivative at knot j, right minus left.
    InnerGrad getEnergyPartialGradByInnerPoints() const { return this->topCoefficientJumps(10080.0); }

    /// dE/dT_i with the waypoints and boundary states fixed.
    Eigen::VectorXd getEnergyPartialGradByTimes() const {
        const int n = this->num_segments;
        Eigen::VectorXd g(n > 0 ? n : 0);
        for (int i = 0; i < n; ++i) {
            const auto c1 = this->coefficients.row(8 * i + 1);
            const auto c2 = this->coefficients.row(8 * i + 2);
            const auto c3 = this->coefficients.row(8 * i + 3);
            const auto c4 = this->coefficients.row(8 * i + 4);
            const auto c5 = this->coefficients.row(8 * i + 5);
            const auto c6 = this->coefficients.row(8 * i + 6);
            const auto c7 = this->coefficients.row(8 * i + 7);
            g[i] = 1440.0 * c5.dot(c3) - 576.0 * c4.dot(c4) - 2880.0 * c6.dot(c2) + 10080.0 * c7.dot(c1);
        }
        return g;
    }

    /// dE by the first and last waypoint and by the end velocities,
    /// accelerations and jerks: each is +-2 times a derivative of the end
    /// segment at that end (seventh derivative, pop, crackle, snap).
    std::pair<BoundaryGrad, BoundaryGrad> getEnergyPartialGradByBoundary() const {
        std::pair<BoundaryGrad, BoundaryGrad> blocks;
        blocks.first.setZero();
        blocks.second.setZero();
        const int n = this->num_segments;
        if (n <= 0) return blocks;
        const auto first_c4 = this->coefficients.row(4);
        const auto first_c5 = this->coefficients.row(5);
        const auto first_c6 = this->coefficients.row(6);
        const auto first_c7 = this->coefficients.row(7);
        blocks.first.position() = 10080.0 * first_c7;
        blocks.first.velocity() = -1440.0 * first_c6;
        blocks.first.acceleration() = 240.0 * first_c5;
        blocks.first.jerk() = -48.0 * first_c4;

        const double T = this->durations[static_cast<std::size_t>(n) - 1];
        const double T2 = T * T;
        const double T3 = T2 * T;
        const auto last_c4 = this->coefficients.row(8 * (n - 1) + 4);
        const auto last_c5 = this->coefficients.row(8 * (n - 1) + 5);
        const auto last_c6 = this->coefficients.row(8 * (n - 1) + 6);
        const auto last_c7 = this->coefficients.row(8 * (n - 1) + 7);
        blocks.second.position() = -2.0 * (5040.0 * last_c7);
        blocks.second.velocity() = 2.0 * (5040.0 * last_c7 * T + 720.0 * last_c6);
        blocks.second.acceleration() = -2.0 * (720.0 * last_c6 * T + 120.0 * last_c5 + 2520.0 * last_c7 * T2);
        blocks.second.jerk() =
            2.0 * (24.0 * last_c4 + 120.0 * last_c5 * T + 360.0 * last_c6 * T2 + 840.0 * last_c7 * T3);
        return blocks;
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
