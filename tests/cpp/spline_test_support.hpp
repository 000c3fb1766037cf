// Inline matrices and random spline inputs shared by the spline tests.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/types.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace MorvelTest {

/// A row matrix of D columns from rows written inline: rows<2>({{0, 1}, {2, 3}}).
template <int D>
Morvel::RowMatrix<D> rows(std::initializer_list<std::initializer_list<double>> values) {
    Morvel::RowMatrix<D> m(static_cast<Eigen::Index>(values.size()), D);
    Eigen::Index r = 0;
    for (const auto& row : values) {
        Eigen::Index c = 0;
        for (double v : row) m(r, c++) = v;
        ++r;
    }
    return m;
}

/// The segment that owns time t on non-decreasing breakpoints, by a plain
/// scan: the last segment whose start is at or before t, clamped to the two
/// end segments; NaN goes to the last segment.
inline int referenceSegment(const std::vector<double>& b, double t) {
    const int n = static_cast<int>(b.size()) - 1;
    if (std::isnan(t)) return n - 1;
    if (t <= b[0]) return 0;
    if (t >= b[static_cast<std::size_t>(n)]) return n - 1;
    int seg = 0;
    for (int i = 0; i < n; ++i) {
        if (b[static_cast<std::size_t>(i)] <= t) seg = i;
    }
    return seg;
}

/// All six boundary vectors random in [-2, 2].
template <int D>
Morvel::BoundaryConditions<D> randomBc(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    auto vec = [&] {
        Morvel::VecD<D> v;
        for (int c = 0; c < D; ++c) v[c] = u(rng);
        return v;
    };
    return Morvel::BoundaryConditions<D>(vec(), vec(), vec(), vec(), vec(), vec());
}

/// `count` increasing time points from `start`, steps uniform in [lo, hi].
inline std::vector<double> randomTimes(std::mt19937& rng, int count, double lo = 0.3, double hi = 2.0,
                                       double start = 0.0) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> t{start};
    for (int i = 1; i < count; ++i) t.push_back(t.back() + u(rng));
    return t;
}

/// `count` rows of D values uniform in [-3, 3].
template <int D>
Morvel::RowMatrix<D> randomWaypoints(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    Morvel::RowMatrix<D> w(count, D);
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < D; ++c) w(i, c) = u(rng);
    }
    return w;
}

/// Slot e of a block array as a dense B x B matrix (stored row-major).
template <int B>
Eigen::Matrix<double, B, B> blockOf(const Morvel::BlockArray<B>& arr, int e) {
    Eigen::Matrix<double, B, B> b;
    for (int r = 0; r < B; ++r) {
        for (int c = 0; c < B; ++c) b(r, c) = arr(e, B * r + c);
    }
    return b;
}

/// A^T w = rhs for a spline's inner-knot system, solved the way the gradient
/// pass does it but with plain dense products: forward with the transposed
/// inverses and upper blocks, backward with block_lower_inv as stored.
template <int B, class Spline>
Eigen::MatrixXd transposedSolveWithFactors(const Spline& s, const Eigen::MatrixXd& rhs) {
    const int m = static_cast<int>(s.block_inv.rows());
    Eigen::MatrixXd w = rhs;
    w.middleRows(0, B) = blockOf<B>(s.block_inv, 0).transpose() * w.middleRows(0, B);
    for (int e = 0; e + 1 < m; ++e) {
        w.middleRows(B * (e + 1), B) -= blockOf<B>(s.block_upper, e).transpose() * w.middleRows(B * e, B);
        w.middleRows(B * (e + 1), B) = blockOf<B>(s.block_inv, e + 1).transpose() * w.middleRows(B * (e + 1), B);
    }
    for (int e = m - 2; e >= 0; --e) {
        w.middleRows(B * e, B) -= blockOf<B>(s.block_lower_inv, e) * w.middleRows(B * (e + 1), B);
    }
    return w;
}

/// Integral over [0, T_i] of the squared norm of derivative `deriv` of
/// segment i, by 5-point Gauss-Legendre quadrature (exact up to degree 9,
/// so for the squared snap of a septic and everything below it).
template <class Spline>
double segmentEnergyByQuadrature(const Spline& s, int i, int deriv) {
    static const double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                    0.9061798459386640};
    static const double weights[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                      0.4786286704993665, 0.2369268850561891};
    const double T = s.durations[static_cast<std::size_t>(i)];
    double sum = 0.0;
    for (int q = 0; q < 5; ++q) {
        sum += weights[q] * s.ppoly.evaluateSegment(i, 0.5 * T * (nodes[q] + 1.0), deriv).squaredNorm();
    }
    return 0.5 * T * sum;
}

template <class M>
bool sameBits(const M& a, const M& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

/// The six members that the inner-knot solve of the quintic and septic
/// splines writes: a spline with fewer than three knots has no inner knot,
/// and its build must neither resize nor write any of them.
template <class Spline>
void checkFewKnotsLeaveTheBlockMembersAlone(unsigned seed) {
    constexpr int D = Spline::kDim;
    std::mt19937 rng(seed);
    const Spline fresh(randomTimes(rng, 2), randomWaypoints<D>(rng, 2), randomBc<D>(rng));
    EXPECT_EQ(fresh.block_inv.size(), 0);
    EXPECT_EQ(fresh.block_upper.size(), 0);
    EXPECT_EQ(fresh.block_lower.size(), 0);
    EXPECT_EQ(fresh.block_lower_inv.size(), 0);
    EXPECT_EQ(fresh.block_rhs.size(), 0);
    EXPECT_EQ(fresh.block_solution.size(), 0);

    for (int knots : {2, 1}) {
        SCOPED_TRACE(::testing::Message() << knots << " knot(s) after a build with inner knots");
        Spline s(randomTimes(rng, 5), randomWaypoints<D>(rng, 5), randomBc<D>(rng));
        const Spline before = s;
        const double* storage[6] = {s.block_inv.data(), s.block_upper.data(), s.block_lower.data(),
                                    s.block_lower_inv.data(), s.block_rhs.data(), s.block_solution.data()};
        s.update(std::vector<double>(static_cast<std::size_t>(knots - 1), 0.75), randomWaypoints<D>(rng, knots), 0.5,
                 randomBc<D>(rng));
        ASSERT_EQ(s.getNumSegments(), knots - 1);
        EXPECT_TRUE(sameBits(s.block_inv, before.block_inv));
        EXPECT_TRUE(sameBits(s.block_upper, before.block_upper));
        EXPECT_TRUE(sameBits(s.block_lower, before.block_lower));
        EXPECT_TRUE(sameBits(s.block_lower_inv, before.block_lower_inv));
        EXPECT_TRUE(sameBits(s.block_rhs, before.block_rhs));
        EXPECT_TRUE(sameBits(s.block_solution, before.block_solution));
        const double* after[6] = {s.block_inv.data(), s.block_upper.data(), s.block_lower.data(),
                                  s.block_lower_inv.data(), s.block_rhs.data(), s.block_solution.data()};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(after[k], storage[k]) << "member " << k;
    }
}

/// getEnergy against quadrature of the squared derivative `deriv` (the one
/// the order's energy integrates) over the segments whose duration is
/// positive: a zero or negative duration adds nothing, wherever it stands.
template <class Spline>
void checkEnergySkipsNonPositiveDurations(int deriv, unsigned seed) {
    constexpr int D = Spline::kDim;
    const std::vector<std::vector<double>> cases = {
        {-1.0}, {0.0}, {2.0, -1.0, 0.5}, {-0.5, 1.5}, {1.0, 0.75, -2.0}, {1.25, 0.5}};
    std::mt19937 rng(seed);
    for (const auto& durations : cases) {
        SCOPED_TRACE(::testing::Message() << "durations " << Eigen::Map<const Eigen::RowVectorXd>(
                                                 durations.data(), static_cast<Eigen::Index>(durations.size())));
        Spline s;
        s.update(durations, randomWaypoints<D>(rng, static_cast<int>(durations.size()) + 1), 0.3, randomBc<D>(rng));
        double expected = 0.0;
        for (std::size_t i = 0; i < durations.size(); ++i) {
            if (durations[i] > 0.0) expected += segmentEnergyByQuadrature(s, static_cast<int>(i), deriv);
        }
        EXPECT_NEAR(s.getEnergy(), expected, 1e-10 * (1.0 + expected));
    }
}

}  // namespace MorvelTest
