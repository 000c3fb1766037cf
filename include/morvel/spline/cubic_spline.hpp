// Minimum-acceleration spline (S2-MINCO): cubic segments, C2 at inner knots.
#pragma once

#include "morvel/spline/spline_frame.hpp"

#include <Eigen/Core>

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
        moments.resize(n + 1, D);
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
        if (thomas_inv_diag.size() != n + 1) thomas_inv_diag.resize(n + 1);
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
};

}  // namespace Morvel
