// Minimum-acceleration spline (S2-MINCO): cubic segments, C2 at inner knots.
#pragma once

#include "morvel/spline/gradient_common.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/spline_frame.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <utility>
#include <vector>

namespace Morvel {

template <int D>
class CubicSplineND : public SplineFrame<CubicSplineND<D>, D, 4, 3> {
    using Base = SplineFrame<CubicSplineND<D>, D, 4, 3>;
    friend Base;

public:
    using typename Base::BC;
    using typename Base::Matrix;
    using typename Base::Vec;
    using BoundaryGrad = BoundaryStateGradient<D, 2>;
    using Record = GradientRecord<D, 2>;
    using InnerGrad = InnerPointGrad<D>;

    /// Second derivatives M_0..M_n at the knots (solved in place).
    Matrix moments;
    /// Thomas sweep of the (unscaled) moment system: modified super-diagonal
    /// u_i and reciprocal pivots w_i.  Kept for the adjoint solve.
    Eigen::VectorXd thomas_upper;
    Eigen::VectorXd thomas_inv_diag;
    /// Work storage of the gradient pass.
    Matrix adjoint_rhs;

    CubicSplineND() = default;

    CubicSplineND(const std::vector<double>& time_points, const Matrix& waypoints_in,
                  const BC& bc = BC())
        : Base(waypoints_in, bc) {
        this->setTimePoints(time_points);
        this->rebuild();
    }

    void precomputeTimePowers() {
        this->fillTimePowers([](auto& p) {
            p[2] = p[1] * p[1];
            p[3] = p[2] * p[1];
        });
    }

    Matrix computeCoefficients() {
        const int n = this->num_segments;
        Matrix slopes(n, D);
        for (int i = 0; i < n; ++i) {
            slopes.row(i) = this->waypoint_deltas.row(i) * this->time_powers[static_cast<std::size_t>(i)].p[1];
        }
        // No segment, no moment: a row left unwritten would be read by
        // anyone copying or inspecting the spline.
        moments.resize(n > 0 ? n + 1 : 0, D);
        if (n > 0) {
            moments.row(0) = (slopes.row(0) - this->boundary.start_velocity.transpose()) * 6.0;
            for (int i = 1; i < n; ++i) moments.row(i) = (slopes.row(i) - slopes.row(i - 1)) * 6.0;
            moments.row(n) = (this->boundary.end_velocity.transpose() - slopes.row(n - 1)) * 6.0;
        }
        solveTridiagonal(moments);

        Matrix result(4 * n, D);
        for (int i = 0; i < n; ++i) {
            const auto& tp = this->time_powers[static_cast<std::size_t>(i)];
            const double T = tp.p[0];
            const double invT = tp.p[1];
            result.row(4 * i) = this->waypoints.row(i);
            result.row(4 * i + 1) =
                slopes.row(i) - (T / 6.0) * ((moments.row(i) + moments.row(i)) + moments.row(i + 1));
            result.row(4 * i + 2) = moments.row(i) * 0.5;
            result.row(4 * i + 3) = (moments.row(i + 1) - moments.row(i)) * (invT / 6.0);
        }
        return result;
    }

    /// Thomas sweep of the symmetric tridiagonal moment matrix; r (n + 1 rows)
    /// becomes the solution.  No pivoting: the matrix is diagonally dominant
    /// for positive durations.
    void solveTridiagonal(Matrix& r) {
        const int n = this->num_segments;
        if (thomas_upper.size() != n) thomas_upper.resize(n);
        // No segment, no system: leave no factor that solveFactored could apply.
        const Eigen::Index factors = n > 0 ? static_cast<Eigen::Index>(n) + 1 : 0;
        if (thomas_inv_diag.size() != factors) thomas_inv_diag.resize(factors);
        if (n < 1) return;
        auto T = [this](int i) { return this->time_powers[static_cast<std::size_t>(i)].p[0]; };

        double w = 1.0 / (T(0) + T(0));
        thomas_inv_diag[0] = w;
        thomas_upper[0] = w * T(0);
        r.row(0) *= w;
        for (int i = 1; i < n; ++i) {
            w = 1.0 / ((T(i) + T(i - 1)) * 2.0 - T(i - 1) * thomas_upper[i - 1]);
            thomas_inv_diag[i] = w;
            thomas_upper[i] = T(i) * w;
            r.row(i) -= T(i - 1) * r.row(i - 1);
            r.row(i) *= w;
        }
        w = 1.0 / ((T(n - 1) + T(n - 1)) - T(n - 1) * thomas_upper[n - 1]);
        thomas_inv_diag[n] = w;
        r.row(n) -= T(n - 1) * r.row(n - 1);
        r.row(n) *= w;
        for (int i = n - 1; i >= 0; --i) r.row(i) -= thomas_upper[i] * r.row(i + 1);
    }

    /// Integral of the squared acceleration over all segments.
    double getEnergy() const {
        if (!this->is_initialized || this->num_segments <= 0) return 0.0;
        double total = 0.0;
        for (int i = 0; i < this->num_segments; ++i) {
            const double T = this->time_powers[static_cast<std::size_t>(i)].p[0];
            if (T <= 0.0) continue;
            const auto c2 = this->coefficients.row(4 * i + 2);
            const auto c3 = this->coefficients.row(4 * i + 3);
            total += ((12.0 * c3.squaredNorm()) * ((T * T) * T) + (12.0 * c2.dot(c3)) * (T * T)) +
                     (4.0 * c2.squaredNorm()) * T;
        }
        return total;
    }

    /// Carries dCost/dcoefficients and dCost/dT (coefficients held fixed) back
    /// through the construction to the inner waypoints, the durations, the end
    /// points and the end velocities.  Reverse mode of computeCoefficients:
    /// the coefficients' direct dependence first, then one solve with the
    /// moment system's stored factors for the part that flows through the
    /// moments.  Every output is overwritten.
    void propagateGrad(const Matrix& grad_coeffs, const Eigen::VectorXd& grad_times, InnerGrad& inner,
                       Eigen::VectorXd& times, BoundaryGrad& start, BoundaryGrad& end) {
        using Row = Eigen::Matrix<double, 1, D>;
        const int n = this->num_segments;
        beginGradientPass<D, 2>(n, grad_times, inner, times, start, end);
        resizeAndZero(adjoint_rhs, n + 1, D);
        // A spline without segments has no factors; its gradient is the
        // cleared record (times keep the caller's values).
        if (n < 1) return;
        PointGradAccumulator<D, 2> addPointGrad(n, inner, start, end);

        // Direct dependence of c0..c3 on the points and T; the parts that
        // depend on the moments are gathered into adjoint_rhs.
        for (int i = 0; i < n; ++i) {
            const auto& tp = this->time_powers[static_cast<std::size_t>(i)];
            const double T = tp.p[0];
            const double invT = tp.p[1];
            const double invT2 = tp.p[2];
            const Row g0 = grad_coeffs.row(4 * i);
            const Row g1 = grad_coeffs.row(4 * i + 1);
            const Row g2 = grad_coeffs.row(4 * i + 2);
            const Row g3 = grad_coeffs.row(4 * i + 3);

            addPointGrad(i, g0 - invT * g1);
            addPointGrad(i + 1, invT * g1);

            adjoint_rhs.row(i) -= (T / 3.0) * g1;
            adjoint_rhs.row(i + 1) -= (T / 6.0) * g1;
            adjoint_rhs.row(i) += 0.5 * g2;
            adjoint_rhs.row(i) -= (invT / 6.0) * g3;
            adjoint_rhs.row(i + 1) += (invT / 6.0) * g3;

            const Row m0 = moments.row(i);
            const Row m1 = moments.row(i + 1);
            const Row d = this->waypoint_deltas.row(i);
            const Row dc1_dT = -d * invT2 - ((m0 + m0) + m1) / 6.0;
            const Row dc3_dT = (m1 - m0) * invT2 / 6.0;
            times[i] += g1.dot(dc1_dT) - g3.dot(dc3_dT);
        }

        // The moment matrix is symmetric, so its factors solve the adjoint
        // system too: row i becomes the adjoint of moment-system row i.
        solveFactored(adjoint_rhs);

        // Through the moment system: its right-hand side 6(s_i - s_{i-1})
        // carries the slopes s_l = d_l / T_l, and its matrix carries T_l.
        for (int l = 0; l < n; ++l) {
            const auto& tp = this->time_powers[static_cast<std::size_t>(l)];
            const double invT = tp.p[1];
            const double invT2 = tp.p[2];
            const Row lam0 = adjoint_rhs.row(l);
            const Row lam1 = adjoint_rhs.row(l + 1);
            const Row lam_diff = lam0 - lam1;
            // dCost/ds_l = 6 (lam_l - lam_{l+1}); ds_l/dP = +-1/T_l.
            const Row s = (6.0 * invT) * lam_diff;
            addPointGrad(l + 1, s);
            addPointGrad(l, -s);

            const Row m0 = moments.row(l);
            const Row m1 = moments.row(l + 1);
            times[l] += (this->waypoint_deltas.row(l) * (-6.0 * invT2)).dot(lam_diff);
            times[l] -= ((m0 + m0) + m1).dot(lam0);
            times[l] -= (m0 + (m1 + m1)).dot(lam1);
        }

        // The end velocities enter the right-hand side as -6 v_start (row 0)
        // and +6 v_end (row n).
        start.velocity() = -6.0 * adjoint_rhs.row(0);
        end.velocity() = 6.0 * adjoint_rhs.row(n);
    }

    /// Solves A x = rhs in place (rhs: n + 1 rows) with the factors the last
    /// build left in thomas_upper / thomas_inv_diag; no pivot is recomputed.
    void solveFactored(Matrix& rhs) const {
        const Eigen::Index m = thomas_inv_diag.size();
        if (m == 0) return;
        rhs.row(0) *= thomas_inv_diag[0];
        for (Eigen::Index i = 1; i < m; ++i) {
            const double sub = this->time_powers[static_cast<std::size_t>(i - 1)].p[0];
            rhs.row(i) -= sub * rhs.row(i - 1);
            rhs.row(i) *= thomas_inv_diag[i];
        }
        for (Eigen::Index i = m - 2; i >= 0; --i) rhs.row(i) -= thomas_upper[i] * rhs.row(i + 1);
    }

    /// dE/dP_j for the inner waypoints: 2 times the jump of the third
    /// derivative at knot j (right minus left).
    InnerGrad getEnergyPartialGradByInnerPoints() const { return this->topCoefficientJumps(12.0); }

    /// dE/dT_i with the waypoints and end velocities fixed.
    Eigen::VectorXd getEnergyPartialGradByTimes() const {
        const int n = this->num_segments;
        Eigen::VectorXd g(n > 0 ? n : 0);
        for (int i = 0; i < n; ++i) {
            const auto c1 = this->coefficients.row(4 * i + 1);
            const auto c2 = this->coefficients.row(4 * i + 2);
            const auto c3 = this->coefficients.row(4 * i + 3);
            g[i] = 12.0 * c3.dot(c1) - 4.0 * c2.dot(c2);
        }
        return g;
    }

    /// dE by the first and last waypoint and by the end velocities: each is
    /// +-2 times a derivative of the end segment at that end.
    std::pair<BoundaryGrad, BoundaryGrad> getEnergyPartialGradByBoundary() const {
        std::pair<BoundaryGrad, BoundaryGrad> blocks;
        blocks.first.setZero();
        blocks.second.setZero();
        const int n = this->num_segments;
        if (n <= 0) return blocks;
        const auto first_c2 = this->coefficients.row(2);
        const auto first_c3 = this->coefficients.row(3);
        blocks.first.position() = 12.0 * first_c3;
        blocks.first.velocity() = -4.0 * first_c2;

        const double T = this->durations[static_cast<std::size_t>(n) - 1];
        const auto last_c2 = this->coefficients.row(4 * (n - 1) + 2);
        const auto last_c3 = this->coefficients.row(4 * (n - 1) + 3);
        blocks.second.position() = -2.0 * (6.0 * last_c3);
        blocks.second.velocity() = 2.0 * (6.0 * last_c3 * T + 2.0 * last_c2);
        return blocks;
    }
};

}  // namespace Morvel
