/*
 * Checks that a septic spline build solves one block tridiagonal system for velocity, acceleration
 * and jerk at each inner knot, forms eight coefficients per segment from them, and reports an
 * energy equal to the integral of squared snap. Cases solvable by hand, with unit or doubled
 * durations, pin exact numbers. Random cases compare the knot solution, the stored blocks and
 * their factors with a dense matrix assembled here by knotBlocks and denseKnotMatrix, and Poly
 * gives exact reference values for the reproduction test. Further tests cover independence of
 * dimensions, rebuilding through update or rebuild, copy and move, fewer than three knots, and
 * energy for degenerate durations.
 */
#include "spline_test_support.hpp"
#include "morvel/spline/septic_spline.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

// The arguments are start velocity, acceleration and jerk, then end velocity, acceleration and
// jerk, each broadcast to the one coordinate; FewerThanThreeKnots relies on this order.
BoundaryConditions<1> bc1(double sv, double sa, double sj, double ev, double ea, double ej) {
    using V = VecD<1>;
    return BoundaryConditions<1>(V::Constant(sv), V::Constant(sa), V::Constant(sj), V::Constant(ev),
                                 V::Constant(ea), V::Constant(ej));
}

void expectMatrixNear(const Eigen::Matrix3d& got, const Eigen::Matrix3d& expected, double tol) {
    for (int r = 0; r < 3; ++r) {
        // Compares element by element so that a failure names its row and column; a tolerance of 0
        // demands exact equality.
        for (int s = 0; s < 3; ++s) EXPECT_NEAR(got(r, s), expected(r, s), tol) << "(" << r << ", " << s << ")";
    }
}

/// The inner-knot blocks written out from the continuity equations (rows
/// snap, crackle, pop; columns velocity, acceleration, jerk).
struct KnotBlocks {
    Eigen::Matrix3d L, M, U;
};

template <int D>
KnotBlocks knotBlocks(const SepticSplineND<D>& s, int k) {
    // time_powers[k].p holds the duration at index 0 and 1 / T^j at index j (see the TimePowers
    // test), so a and b belong to the segments before and after inner knot k.
    const auto& a = s.time_powers[static_cast<std::size_t>(k)].p;
    const auto& b = s.time_powers[static_cast<std::size_t>(k) + 1].p;
    KnotBlocks kb;
    kb.L << 360 * a[3], 60 * a[2], 4 * a[1], 4680 * a[4], 840 * a[3], 60 * a[2], 24480 * a[5], 4680 * a[4],
        360 * a[3];
    // With a = b = 1 this is [[960, 0, 32], [0, -2400, 0], [51840, 0, 960]].
    kb.M << 480 * (a[3] + b[3]), 120 * (b[2] - a[2]), 16 * (a[1] + b[1]), 5400 * (a[4] - b[4]),
        -1200 * (a[3] + b[3]), 120 * (a[2] - b[2]), 25920 * (a[5] + b[5]), 5400 * (b[4] - a[4]),
        480 * (a[3] + b[3]);
    kb.U << 360 * b[3], -60 * b[2], 4 * b[1], -4680 * b[4], 840 * b[3], -60 * b[2], 24480 * b[5], -4680 * b[4],
        360 * b[3];
    return kb;
}

template <int D>
Eigen::MatrixXd denseKnotMatrix(const SepticSplineND<D>& s) {
    // Waypoint rows count knots; removing the two ends leaves m inner knots, so N = 6 gives a 12
    // by 12 matrix.
    const int m = static_cast<int>(s.waypoints.rows()) - 2;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3 * m, 3 * m);
    for (int k = 0; k < m; ++k) {
        const KnotBlocks kb = knotBlocks(s, k);
        if (k > 0) A.block(3 * k, 3 * (k - 1), 3, 3) = kb.L;
        A.block(3 * k, 3 * k, 3, 3) = kb.M;
        // The first and last rows omit L and U because their neighbours are the fixed boundary
        // states; RandomSplineIsC6 moves those terms to the right-hand side.
        if (k + 1 < m) A.block(3 * k, 3 * (k + 1), 3, 3) = kb.U;
    }
    return A;
}

/// p(x) = sum c_k (x - x0)^k and its derivatives.
struct Poly {
    std::vector<double> c;
    double x0 = 0.0;
    double operator()(double xa, int d) const {
        const double x = xa - x0;
        double sum = 0.0;
        // Horner's scheme from the top degree down: term k carries the falling factorial k (k-1)
        // ... (k-d+1), the d-th derivative factor of (x - x0)^k. For example, c = {1, 2, 3} with d
        // = 1 yields 2 + 6 (x - x0); orders above the degree skip the loop and return 0.
        for (int k = static_cast<int>(c.size()) - 1; k >= d; --k) {
            double f = 1.0;
            for (int q = 0; q < d; ++q) f *= static_cast<double>(k - q);
            sum = sum * x + c[static_cast<std::size_t>(k)] * f;
        }
        return sum;
    }
};

}  // namespace

struct OneSegmentCase {
    // The only segment starts at 0, so this is also its duration.
    double end_time;
    // Expected coefficients of t^0 through t^7 for the path from 0 to 1 at rest at both ends.
    double coefficients[8];
    double energy;
};

class SepticOneSegment : public ::testing::TestWithParam<OneSegmentCase> {};

TEST_P(SepticOneSegment, RestToRestWorkedValues) {
    const auto& c = GetParam();
    // Two knots give no inner knot, so no block system is solved.
    SepticSplineND<1> s({0.0, c.end_time}, rows<1>({{0.0}, {1.0}}));
    ASSERT_EQ(s.coefficients.rows(), 8);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(s.coefficients(k, 0), c.coefficients[k], 1e-12) << k;
    EXPECT_NEAR(s.getEnergy(), c.energy, 1e-9 * c.energy);
    // Without an inner knot the block members stay empty.
    EXPECT_EQ(s.block_inv.rows(), 0);
    EXPECT_EQ(s.block_lower.rows(), 0);
    EXPECT_EQ(s.block_solution.rows(), 0);
}

// At T = 1 the snap is 840 times a shifted degree-3 Legendre polynomial, whose squared integral is
// 1/7, so the energy is 840^2 / 7 = 100800. Doubling T divides coefficient k by 2^k and the energy
// by 2^7, which gives 787.5.
INSTANTIATE_TEST_SUITE_P(
    Septic, SepticOneSegment,
    ::testing::Values(OneSegmentCase{1.0, {0, 0, 0, 0, 35, -84, 70, -20}, 100800.0},
                      OneSegmentCase{2.0, {0, 0, 0, 0, 35.0 / 16, -21.0 / 8, 35.0 / 32, -5.0 / 32}, 787.5}));

// The products are taken in a fixed order so that the gradient pass sees the
// same values; these durations tell the possible orders apart.
TEST(SepticSpline, TimePowersAreFormedFromOneReciprocal) {
    // None of these durations has a neat reciprocal, so different multiplication orders round
    // differently and exact equality tells them apart.
    const std::vector<double> durations{0.3, 0.37, 0.41, 0.53, 0.7};
    SepticSplineND<1> s;
    // Six zero waypoints for five durations with start time 0 are enough to fill time_powers.
    s.update(durations, RowMatrix<1>::Zero(6, 1), 0.0, BoundaryConditions<1>());
    ASSERT_EQ(s.time_powers.size(), durations.size());
    for (std::size_t i = 0; i < durations.size(); ++i) {
        const auto& p = s.time_powers[i].p;
        const double p1 = 1.0 / durations[i], p2 = p1 * p1, p3 = p2 * p1, p4 = p3 * p1;
        // Index 0 is the duration itself, and the high powers reuse p4; for example, p7 = p4 · p3
        // rather than p6 · p1.
        const double expected[8] = {durations[i], p1, p2, p3, p4, p4 * p1, p4 * p2, p4 * p3};
        for (int k = 0; k < 8; ++k) EXPECT_EQ(p[static_cast<std::size_t>(k)], expected[k]) << i << " " << k;
    }
}

TEST(SepticSpline, ThreePointsWorkedValues) {
    // Unit durations going up to 1 and back: the crackle row gets 10080 (dPa - dPb) = 10080 (1 -
    // (-1)) = 20160, while the snap and pop rows cancel.
    SepticSplineND<1> s({0.0, 1.0, 2.0}, rows<1>({{0.0}, {1.0}, {0.0}}));
    ASSERT_EQ(s.block_rhs.rows(), 3);
    EXPECT_NEAR(s.block_rhs(0, 0), 0.0, 1e-10);
    EXPECT_NEAR(s.block_rhs(1, 0), 2 * 10080.0, 1e-10);
    EXPECT_NEAR(s.block_rhs(2, 0), 0.0, 1e-10);
    // With one inner knot the solution is block_inv times block_rhs; the middle row of that
    // inverse is (0, -1/2400, 0), so acceleration = -20160 / 2400 = -8.4 while velocity and jerk
    // stay 0.
    EXPECT_NEAR(s.knot_velocities(1, 0), 0.0, 1e-12);
    EXPECT_NEAR(s.knot_accelerations(1, 0), -8.4, 1e-12);
    EXPECT_NEAR(s.knot_jerks(1, 0), 0.0, 1e-12);
    // Eight coefficients per segment, lowest power first; the second segment opens with position
    // 1, velocity 0 and -8.4 / 2 = -4.2.
    const double expected[16] = {0, 0, 0, 0, 14, -25.2, 15.4, -3.2, 1, 0, -4.2, 0, 7, 0, -7, 3.2};
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-11) << k;
    EXPECT_NEAR(s.getEnergy(), 32256.0, 1e-8);
    // One inner knot leaves nothing to eliminate, so no lower-inverse block is stored.
    EXPECT_EQ(s.block_lower_inv.rows(), 0);
}

// With Ta = Tb = 1 nothing is eliminated at the single inner knot, so the
// stored blocks are the equation blocks and block_inv is the inverse of M.
TEST(SepticSpline, UnitDurationBlocksAndTheirInverse) {
    SepticSplineND<1> s({0.0, 1.0, 2.0}, rows<1>({{0.0}, {0.0}, {0.0}}));
    Eigen::Matrix3d L, U, W;
    L << 360, 60, 4, 4680, 840, 60, 24480, 4680, 360;
    U << 360, -60, 4, -4680, 840, -60, 24480, -4680, 360;
    // Row 0 of M · W: 960 · (-1/768) + 32 · 9/128 = -1.25 + 2.25 = 1.
    W << -1.0 / 768, 0, 1.0 / (24 * 960), 0, -1.0 / 2400, 0, 9.0 / 128, 0, -1.0 / 768;
    // The tolerance is 0 because at unit durations every entry is an exact integer.
    expectMatrixNear(blockOf<3>(s.block_lower, 0), L, 0.0);
    expectMatrixNear(blockOf<3>(s.block_upper, 0), U, 0.0);
    expectMatrixNear(blockOf<3>(s.block_inv, 0), W, 1e-17);

    Block<3> a;
    a << 2.0, -1.0, 0.5, 0.3, 4.0, -2.0, 1.5, 0.25, 3.0;
    // A general non-symmetric matrix checks invertBlock independently of the spline blocks.
    const Block<3> inv = invertBlock<3>(a);
    EXPECT_LT((inv * a - Block<3>::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((inv - a.inverse()).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(SepticSpline, StartVelocityEntersTheRightHandSide) {
    // Only the start velocity is nonzero, so the right-hand side is minus the first column of L at
    // unit duration: -(360, 4680, 24480).
    SepticSplineND<1> s({0.0, 1.0, 2.0}, rows<1>({{0.0}, {0.0}, {0.0}}), bc1(1, 0, 0, 0, 0, 0));
    EXPECT_NEAR(s.block_rhs(0, 0), -360.0, 1e-10);
    EXPECT_NEAR(s.block_rhs(1, 0), -4680.0, 1e-10);
    EXPECT_NEAR(s.block_rhs(2, 0), -24480.0, 1e-10);
    // From the first row of the block inverse: -360 · (-1/768) + (-24480) / 23040 = 0.46875 -
    // 1.0625 = -19/32.
    EXPECT_NEAR(s.knot_velocities(1, 0), -19.0 / 32, 1e-13);
    EXPECT_NEAR(s.knot_accelerations(1, 0), 39.0 / 20, 1e-12);
    EXPECT_NEAR(s.knot_jerks(1, 0), 105.0 / 16, 1e-12);
}

TEST(SepticSpline, FourPointsWorkedValues) {
    // Evenly spaced points on a line, at rest at both ends: two inner knots, so one block is
    // eliminated.
    SepticSplineND<1> s({0.0, 1.0, 2.0, 3.0}, rows<1>({{0.0}, {1.0}, {2.0}, {3.0}}));
    // Zero boundary: the first knot's right-hand side is not changed by elimination.
    EXPECT_NEAR(s.block_rhs(0, 0), 2 * 840.0, 1e-10);
    EXPECT_NEAR(s.block_rhs(1, 0), 0.0, 1e-10);
    // The pop row is 50400 (1 + 1), and the crackle row is 10080 (1 - 1) = 0.
    EXPECT_NEAR(s.block_rhs(2, 0), 2 * 50400.0, 1e-10);
    ASSERT_EQ(s.block_lower_inv.rows(), 1);
    Eigen::Matrix3d expected;
    expected << -3.0 / 16, -15.0 / 8, -105.0 / 16, -1.0 / 40, -7.0 / 20, -39.0 / 20, 1.0 / 96, 1.0 / 8, 19.0 / 32;
    expectMatrixNear(blockOf<3>(s.block_lower_inv, 0), expected, 1e-13);
    // The path is point-symmetric about its midpoint, so both inner knots share velocity and jerk
    // and their accelerations differ only in sign.
    const double v = 3010.0 / 1887, a = 4060.0 / 1887, j = -140.0 / 17;
    EXPECT_NEAR(s.knot_velocities(1, 0), v, 1e-12);
    EXPECT_NEAR(s.knot_accelerations(1, 0), -a, 1e-12);
    EXPECT_NEAR(s.knot_jerks(1, 0), j, 1e-11);
    EXPECT_NEAR(s.knot_velocities(2, 0), v, 1e-12);
    EXPECT_NEAR(s.knot_accelerations(2, 0), a, 1e-12);
    EXPECT_NEAR(s.knot_jerks(2, 0), j, 1e-11);
}

// Samples of a polynomial of degree <= 7, with its end velocity, acceleration
// and jerk, give back that polynomial: every derivative, everywhere.
TEST(SepticSpline, ReproducesASepticPolynomial) {
    // Centred in the knot range so the samples stay of moderate size.
    const Poly cols[2] = {Poly{{0.5, -1.0, 0.75, 2.0, -0.6, 0.09, 0.02, -0.004}, 2.5},
                          Poly{{-2.0, 0.0, 1.0, -0.5}, 2.0}};
    // Each seed draws different knot times; N = 6 gives four inner knots.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const int N = 6;
        const auto t = randomTimes(rng, N, 0.5, 1.3, 0.4);
        RowMatrix<2> w(N, 2);
        BoundaryConditions<2> bc;
        for (int c = 0; c < 2; ++c) {
            // Waypoints and all six boundary vectors are read off the exact polynomials.
            for (int i = 0; i < N; ++i) w(i, c) = cols[c](t[static_cast<std::size_t>(i)], 0);
            bc.start_velocity[c] = cols[c](t.front(), 1);
            bc.start_acceleration[c] = cols[c](t.front(), 2);
            bc.start_jerk[c] = cols[c](t.front(), 3);
            bc.end_velocity[c] = cols[c](t.back(), 1);
            bc.end_acceleration[c] = cols[c](t.back(), 2);
            bc.end_jerk[c] = cols[c](t.back(), 3);
        }
        SepticSplineND<2> s(t, w, bc);
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < N; ++i) {
                const double x = t[static_cast<std::size_t>(i)];
                EXPECT_NEAR(s.knot_velocities(i, c), cols[c](x, 1), 1e-8);
                EXPECT_NEAR(s.knot_accelerations(i, c), cols[c](x, 2), 1e-8);
                EXPECT_NEAR(s.knot_jerks(i, c), cols[c](x, 3), 1e-7);
            }
            // Each derivative order costs about a factor 1/T of accuracy.
            const double shortest = *std::min_element(s.durations.begin(), s.durations.end());
            // Samples start 0.4 before the first knot and end 0.4 after the last, so evaluation
            // outside the knot range must follow the polynomial too.
            for (double x = t.front() - 0.4; x <= t.back() + 0.4; x += 0.093) {
                for (int d = 0; d <= 7; ++d) {
                    const double want = cols[c](x, d);
                    // For example, with a shortest duration of 0.5 the tolerance for d = 7 is 2^7
                    // = 128 times that for d = 0.
                    const double tol = 1e-9 * (1.0 + std::abs(want)) * std::pow(1.0 / shortest, d);
                    EXPECT_NEAR(s.ppoly.evaluate(x, d)[c], want, tol)
                        << "seed " << seed << " col " << c << " x " << x << " d " << d;
                }
            }
        }
    }
}

TEST(SepticSpline, ConstantVelocityAndRestStates) {
    const std::vector<double> t{0.0, 0.5, 1.7, 2.0, 3.1};
    RowMatrix<1> line(5, 1);
    for (int i = 0; i < 5; ++i) line(i, 0) = 1.0 + 0.8 * t[static_cast<std::size_t>(i)];
    SepticSplineND<1> s(t, line, bc1(0.8, 0, 0, 0.8, 0, 0));
    for (int i = 1; i < 4; ++i) {
        EXPECT_NEAR(s.knot_velocities(i, 0), 0.8, 1e-12);
        EXPECT_NEAR(s.knot_accelerations(i, 0), 0.0, 1e-11);
        EXPECT_NEAR(s.knot_jerks(i, 0), 0.0, 1e-10);
    }
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-12);

    // Constant waypoints with the default boundary must give exact zeros, not just small values.
    SepticSplineND<1> still(t, RowMatrix<1>::Constant(5, 1, 2.5));
    EXPECT_EQ(still.knot_velocities.cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(still.knot_jerks.cwiseAbs().maxCoeff(), 0.0);
}

// Continuity up to the sixth derivative at inner knots, the boundary states
// at the ends, and the solution satisfies the dense system.
TEST(SepticSpline, RandomSplineIsC6AndMeetsItsBoundary) {
    std::mt19937 rng(17);
    const int N = 6;
    const auto t = randomTimes(rng, N, 0.4, 2.0, 0.4);
    const auto w = randomWaypoints<2>(rng, N);
    const auto bc = randomBc<2>(rng);
    SepticSplineND<2> s(t, w, bc);
    // Inner knots are 1 through N - 2; segment k - 1 is evaluated at its own end time T and
    // segment k at local time 0, for derivatives 0 through 6.
    for (int k = 1; k < N - 1; ++k) {
        const double T = s.durations[static_cast<std::size_t>(k - 1)];
        for (int d = 0; d <= 6; ++d) {
            const VecD<2> left = s.ppoly.evaluateSegment(k - 1, T, d);
            const VecD<2> right = s.ppoly.evaluateSegment(k, 0.0, d);
            EXPECT_LT((left - right).norm(), 1e-9 * (1.0 + right.norm())) << "knot " << k << " deriv " << d;
        }
    }
    const VecD<2> starts[3] = {bc.start_velocity, bc.start_acceleration, bc.start_jerk};
    const VecD<2> ends[3] = {bc.end_velocity, bc.end_acceleration, bc.end_jerk};
    for (int d = 1; d <= 3; ++d) {
        EXPECT_LT((s.ppoly.evaluate(t.front(), d) - starts[d - 1]).norm(), 1e-10) << d;
        EXPECT_LT((s.ppoly.evaluate(t.back(), d) - ends[d - 1]).norm(), 1e-8) << d;
    }

    const int m = N - 2;
    const Eigen::MatrixXd A = denseKnotMatrix(s);
    Eigen::MatrixXd x(3 * m, 2), r(3 * m, 2);
    // System knot k is spline knot k + 1; x stacks its velocity, acceleration and jerk rows in the
    // order of the matrix columns.
    for (int k = 0; k < m; ++k) {
        x.row(3 * k) = s.knot_velocities.row(k + 1);
        x.row(3 * k + 1) = s.knot_accelerations.row(k + 1);
        x.row(3 * k + 2) = s.knot_jerks.row(k + 1);
        const auto& a = s.time_powers[static_cast<std::size_t>(k)].p;
        const auto& b = s.time_powers[static_cast<std::size_t>(k) + 1].p;
        const auto dPa = w.row(k + 1) - w.row(k);
        const auto dPb = w.row(k + 2) - w.row(k + 1);
        // Each right-hand-side row comes from the position steps on both sides, scaled by 1 / T^4,
        // 1 / T^5 and 1 / T^6; only the crackle row takes their difference.
        r.row(3 * k) = 840 * (dPa * a[4] + dPb * b[4]);
        r.row(3 * k + 1) = 10080 * (dPa * a[5] - dPb * b[5]);
        r.row(3 * k + 2) = 50400 * (dPa * a[6] + dPb * b[6]);
    }
    Eigen::Matrix<double, 3, 2> S, E;
    S << bc.start_velocity.transpose(), bc.start_acceleration.transpose(), bc.start_jerk.transpose();
    E << bc.end_velocity.transpose(), bc.end_acceleration.transpose(), bc.end_jerk.transpose();
    // The boundary states enter through the L of the first inner knot and the U of the last, the
    // blocks that denseKnotMatrix leaves out.
    r.topRows(3) -= knotBlocks(s, 0).L * S;
    r.bottomRows(3) -= knotBlocks(s, m - 1).U * E;
    EXPECT_LT((A * x - r).norm(), 1e-10 * r.norm());
    for (int k = 0; k < m; ++k) {
        // The stored lower and upper blocks must equal the equation blocks, including those two
        // boundary ones.
        expectMatrixNear(blockOf<3>(s.block_lower, k), knotBlocks(s, k).L, 1e-12 * knotBlocks(s, k).L.norm());
        expectMatrixNear(blockOf<3>(s.block_upper, k), knotBlocks(s, k).U, 1e-12 * knotBlocks(s, k).U.norm());
    }
}

TEST(SepticSpline, StoredFactorsSolveTheTransposedSystem) {
    // N = 3 gives one inner knot and no lower-inverse block; N = 8 gives six inner knots.
    for (int N : {3, 4, 8}) {
        std::mt19937 rng(static_cast<unsigned>(200 + N));
        SepticSplineND<3> s(randomTimes(rng, N, 0.5, 2.0, 0.4), randomWaypoints<3>(rng, N), randomBc<3>(rng));
        const int m = N - 2;
        ASSERT_EQ(s.block_inv.rows(), m);
        ASSERT_EQ(s.block_lower_inv.rows(), m - 1);
        const Eigen::MatrixXd A = denseKnotMatrix(s);
        const Eigen::MatrixXd g = Eigen::MatrixXd::Random(3 * m, 3);
        // A full-pivot LU of the dense transpose is the reference for the factored solve.
        const Eigen::MatrixXd dense = A.transpose().fullPivLu().solve(g);
        const Eigen::MatrixXd viaFactors = transposedSolveWithFactors<3>(s, g);
        EXPECT_LT((viaFactors - dense).norm(), 1e-9 * dense.norm()) << "N = " << N;
    }
}

TEST(SepticSpline, EveryBoundaryVectorMatters) {
    const std::vector<double> t{0.0, 0.8, 1.5, 2.6};
    const auto w = rows<1>({{0.0}, {1.0}, {-0.5}, {0.25}});
    SepticSplineND<1> base(t, w);
    for (int which = 0; which < 6; ++which) {
        // One boundary entry at a time is set to 0.5: indices 0 to 2 are start velocity,
        // acceleration and jerk, and 3 to 5 the same at the end.
        double v[6] = {0, 0, 0, 0, 0, 0};
        v[which] = 0.5;
        SepticSplineND<1> changed(t, w, bc1(v[0], v[1], v[2], v[3], v[4], v[5]));
        EXPECT_FALSE(sameBits(base.coefficients, changed.coefficients)) << which;
        // The boundary value reaches the end it belongs to.
        const double at = which < 3 ? t.front() : t.back();
        // which % 3 + 1 maps the index to its derivative order; for example, which = 4 checks
        // acceleration at t.back().
        EXPECT_NEAR(changed.ppoly.evaluate(at, which % 3 + 1)[0], 0.5, 1e-10) << which;
    }
}

TEST(SepticSpline, ColumnsAreIndependentOneDimensionalSplines) {
    std::mt19937 rng(23);
    const auto t = randomTimes(rng, 7, 0.3, 2.0, 0.4);
    const auto w = randomWaypoints<4>(rng, 7);
    const auto bc = randomBc<4>(rng);
    SepticSplineND<4> s(t, w, bc);
    double energy = 0.0;
    for (int c = 0; c < 4; ++c) {
        // Column c of the waypoints, together with column c of each boundary vector, forms a
        // one-dimensional problem.
        RowMatrix<1> col = w.col(c);
        SepticSplineND<1> one(t, col,
                              bc1(bc.start_velocity[c], bc.start_acceleration[c], bc.start_jerk[c],
                                  bc.end_velocity[c], bc.end_acceleration[c], bc.end_jerk[c]));
        EXPECT_LT((s.coefficients.col(c) - one.coefficients.col(0)).norm(), 1e-12 * one.coefficients.norm());
        EXPECT_LT((s.knot_jerks.col(c) - one.knot_jerks.col(0)).norm(), 1e-12 * (1 + one.knot_jerks.norm()));
        energy += one.getEnergy();
    }
    // The energy of the multi-dimensional spline is the sum over its columns.
    EXPECT_NEAR(s.getEnergy(), energy, 1e-12 * energy);
}

TEST(SepticSpline, UpdateWithTheConstructorsInputsIsBitIdentical) {
    std::mt19937 rng(29);
    const auto t = randomTimes(rng, 9, 0.3, 2.0, 0.4);
    const auto w = randomWaypoints<3>(rng, 9);
    const auto bc = randomBc<3>(rng);
    SepticSplineND<3> built(t, w, bc);

    SepticSplineND<3> updated;
    // Before any update the spline is not initialized and reports zero energy.
    EXPECT_FALSE(updated.isInitialized());
    EXPECT_EQ(updated.getEnergy(), 0.0);
    // A first update with two segments and start time -1 leaves buffers of another size, which the
    // second update must replace down to the last bit.
    updated.update({1.0, 2.0}, randomWaypoints<3>(rng, 3), -1.0, randomBc<3>(rng));
    updated.update(built.durations, w, t.front(), bc);

    EXPECT_TRUE(sameBits(built.coefficients, updated.coefficients));
    EXPECT_TRUE(sameBits(built.knot_velocities, updated.knot_velocities));
    EXPECT_TRUE(sameBits(built.knot_accelerations, updated.knot_accelerations));
    EXPECT_TRUE(sameBits(built.knot_jerks, updated.knot_jerks));
    EXPECT_TRUE(sameBits(built.block_inv, updated.block_inv));
    EXPECT_TRUE(sameBits(built.block_lower, updated.block_lower));
    EXPECT_TRUE(sameBits(built.block_upper, updated.block_upper));
    EXPECT_TRUE(sameBits(built.block_lower_inv, updated.block_lower_inv));
    EXPECT_TRUE(sameBits(built.block_solution, updated.block_solution));
    EXPECT_EQ(built.getEnergy(), updated.getEnergy());

    // Rebuilding in place with its own inputs changes nothing either.
    const RowMatrix<3> before = updated.coefficients;
    // The pointer is kept to show that rebuild reuses the block_inv storage instead of
    // reallocating it.
    const double* inv = updated.block_inv.data();
    updated.rebuild();
    EXPECT_TRUE(sameBits(before, updated.coefficients));
    EXPECT_EQ(updated.block_inv.data(), inv);
}

TEST(SepticSpline, CopiesAreIndependentAndMovesEmptyTheSource) {
    std::mt19937 rng(31);
    SepticSplineND<2> source(randomTimes(rng, 5, 0.3, 2.0, 0.4), randomWaypoints<2>(rng, 5));
    // adjoint_rhs is set by hand so that the copy can be checked to carry it as well.
    source.adjoint_rhs = SepticSplineND<2>::KnotTripleMatrix::Ones(5, 6);
    const RowMatrix<2> coeffs = source.coefficients;
    const VecD<2> at = source.ppoly.evaluate(1.1, 3);

    SepticSplineND<2> copy(source);
    EXPECT_TRUE(sameBits(copy.adjoint_rhs, source.adjoint_rhs));
    EXPECT_EQ(copy.ppoly.evaluate(1.1, 3), at);
    // Changing the copy must leave the source's coefficients and evaluations unchanged.
    copy.update(copy.durations, randomWaypoints<2>(rng, 5), 0.0, randomBc<2>(rng));
    EXPECT_TRUE(sameBits(source.coefficients, coeffs));
    EXPECT_EQ(source.ppoly.evaluate(1.1, 3), at);
    EXPECT_EQ(source.getStartTime(), 0.4);

    SepticSplineND<2> moved(std::move(source));
    EXPECT_TRUE(sameBits(moved.coefficients, coeffs));
    EXPECT_EQ(moved.ppoly.evaluate(1.1, 3), at);
    // After the move the source's buffers are empty.
    EXPECT_EQ(source.knot_jerks.size(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.block_inv.size(), 0);   // NOLINT(bugprone-use-after-move)
}

TEST(SepticSpline, FewerThanThreeKnots) {
    // With two knots both knot states are the boundary states, so under bc1(1, ..., 6) derivative
    // d reads d at the start and d + 3 at the end.
    SepticSplineND<1> two({0.0, 1.0}, rows<1>({{0.0}, {1.0}}), bc1(1, 2, 3, 4, 5, 6));
    ASSERT_EQ(two.knot_jerks.rows(), 2);
    EXPECT_EQ(two.knot_velocities(0, 0), 1.0);
    EXPECT_EQ(two.knot_accelerations(0, 0), 2.0);
    EXPECT_EQ(two.knot_jerks(0, 0), 3.0);
    EXPECT_EQ(two.knot_velocities(1, 0), 4.0);
    EXPECT_EQ(two.knot_accelerations(1, 0), 5.0);
    EXPECT_EQ(two.knot_jerks(1, 0), 6.0);
    for (int d = 1; d <= 3; ++d) {
        EXPECT_NEAR(two.ppoly.evaluate(0.0, d)[0], d, 1e-12);
        EXPECT_NEAR(two.ppoly.evaluate(1.0, d)[0], d + 3, 1e-9);
    }

    // A single knot at time 2 has no segments and zero energy, and its jerk row holds the end jerk
    // 6 rather than the start jerk 3.
    SepticSplineND<1> one({2.0}, rows<1>({{1.0}}), bc1(1, 2, 3, 4, 5, 6));
    EXPECT_TRUE(one.isInitialized());
    EXPECT_EQ(one.getNumSegments(), 0);
    EXPECT_EQ(one.getEnergy(), 0.0);
    EXPECT_EQ(one.getEndTime(), 2.0);
    ASSERT_EQ(one.knot_jerks.rows(), 1);
    EXPECT_EQ(one.knot_jerks(0, 0), 6.0);

    // With no knots at all, evaluation returns zeros.
    SepticSplineND<2> none(std::vector<double>{}, RowMatrix<2>(0, 2));
    EXPECT_EQ(none.getNumSegments(), 0);
    EXPECT_EQ(none.ppoly.evaluate(0.0, 0), VecD<2>::Zero());
}

TEST(SepticSpline, EnergyRules) {
    // A zero duration contributes no energy, while a NaN duration makes the energy NaN.
    SepticSplineND<1> zero({0.0, 0.0}, rows<1>({{0.0}, {1.0}}));
    EXPECT_EQ(zero.getEnergy(), 0.0);
    SepticSplineND<1> nan({0.0, std::numeric_limits<double>::quiet_NaN()}, rows<1>({{0.0}, {1.0}}));
    EXPECT_TRUE(std::isnan(nan.getEnergy()));
    checkEnergySkipsNonPositiveDurations<SepticSplineND<2>>(4, 37);
}

TEST(SepticSpline, FewKnotsLeaveTheBlockMembersAlone) {
    checkFewKnotsLeaveTheBlockMembersAlone<SepticSplineND<2>>(38);
}
