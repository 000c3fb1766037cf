/*
 * Tests how QuinticSplineND is built: time powers, coefficients, the block-tridiagonal system for
 * velocity and acceleration at inner knots, its stored factors, and the energy. Worked examples
 * pin exact numbers for two, three and four knots. Random cases check continuity up to the fourth
 * derivative, the boundary values, agreement with a densely assembled system, exact reproduction
 * of a quintic, independence of the columns, and bit-identical results from update. Edge cases
 * cover zero, one and two knots, zero-length and NaN durations, storage reuse, copies and moves.
 */
#include "spline_test_support.hpp"
#include "morvel/spline/quintic_spline.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

// The helper takes the jerks last and defaulted to zero, then reorders its arguments to the
// six-argument constructor's order (velocity, acceleration, jerk at the start, then at the end).
BoundaryConditions<1> bc1(double sv, double sa, double ev, double ea, double sj = 0.0, double ej = 0.0) {
    using V = VecD<1>;
    return BoundaryConditions<1>(V::Constant(sv), V::Constant(sa), V::Constant(sj), V::Constant(ev),
                                 V::Constant(ea), V::Constant(ej));
}

// The four entries of one 2x2 block are stored as one row of the block array and compared in their
// stored order.
void expectBlock(const BlockArray<2>& blocks, int slot, std::initializer_list<double> expected, double tol) {
    int e = 0;
    for (double v : expected) {
        EXPECT_NEAR(blocks(slot, e), v, tol) << "slot " << slot << " element " << e;
        ++e;
    }
}

/// The inner-knot matrix written out densely from the equations' blocks (rows
/// per knot: snap, jerk; columns per knot: velocity, acceleration).
template <int D>
Eigen::MatrixXd denseKnotMatrix(const QuinticSplineND<D>& s) {
    // m = waypoints - 2 inner knots. time_powers p[1], p[2] and p[3] are 1/T, 1/T^2 and 1/T^3, as
    // checked further down, so the blocks match those built from raw durations in the gradient
    // tests.
    const int m = static_cast<int>(s.waypoints.rows()) - 2;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2 * m, 2 * m);
    for (int k = 0; k < m; ++k) {
        const auto& a = s.time_powers[static_cast<std::size_t>(k)].p;
        const auto& b = s.time_powers[static_cast<std::size_t>(k) + 1].p;
        Eigen::Matrix2d L, B, U;
        L << -168 * a[3], -24 * a[2], -24 * a[2], -3 * a[1];
        B << -192 * (a[3] + b[3]), 36 * (a[2] - b[2]), -36 * (a[2] - b[2]), 9 * (a[1] + b[1]);
        U << -168 * b[3], 24 * b[2], 24 * b[2], -3 * b[1];
        if (k > 0) A.block(2 * k, 2 * (k - 1), 2, 2) = L;
        A.block(2 * k, 2 * k, 2, 2) = B;
        if (k + 1 < m) A.block(2 * k, 2 * (k + 1), 2, 2) = U;
    }
    return A;
}

}  // namespace

TEST(QuinticSpline, TwoPointsWorkedValues) {
    QuinticSplineND<1> s({0.0, 1.0}, rows<1>({{0.0}, {1.0}}));
    ASSERT_EQ(s.time_powers.size(), 1u);
    // A duration of 1 makes T and all of its reciprocal powers equal to 1.
    for (double p : s.time_powers[0].p) EXPECT_EQ(p, 1.0);
    // Rest to rest from 0 to 1 is 10 tau^3 - 15 tau^4 + 6 tau^5.
    const double expected[6] = {0.0, 0.0, 0.0, 10.0, -15.0, 6.0};
    ASSERT_EQ(s.coefficients.rows(), 6);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-13) << k;
    // The jerk is 60 - 360 tau + 360 tau^2 = 60 (1 - 6 tau + 6 tau^2). The square of the bracket
    // integrates to 0.2 over [0, 1], so the squared jerk integrates to 3600 * 0.2 = 720.
    EXPECT_NEAR(s.getEnergy(), 720.0, 1e-10);
    EXPECT_EQ(s.getNumSegments(), 1);
    EXPECT_EQ(s.getEndTime(), 1.0);
    // No inner knot: the factors of a fresh spline stay empty.
    EXPECT_EQ(s.block_inv.rows(), 0);
    EXPECT_EQ(s.block_rhs.rows(), 0);
    EXPECT_EQ(s.block_solution.rows(), 0);
    EXPECT_EQ(s.adjoint_inner.rows(), 0);
    EXPECT_EQ(s.adjoint_rhs.rows(), 0);
}

// The products are taken in a fixed order so that the gradient pass sees the
// same values; these durations tell the possible orders apart.
TEST(QuinticSpline, TimePowersAreFormedFromOneReciprocal) {
    const std::vector<double> durations{0.3, 0.37, 0.41, 0.53, 0.7};
    QuinticSplineND<1> s;
    s.update(durations, RowMatrix<1>::Zero(6, 1), 0.0, BoundaryConditions<1>());
    ASSERT_EQ(s.time_powers.size(), durations.size());
    for (std::size_t i = 0; i < durations.size(); ++i) {
        const auto& p = s.time_powers[i].p;
        const double i1 = 1.0 / durations[i], i2 = i1 * i1, i3 = i2 * i1;
        // The layout is T followed by 1/T to 1/T^6, with the higher powers built only from i1, i2
        // and i3 by these exact products. EXPECT_EQ therefore also checks the rounding.
        const double expected[7] = {durations[i], i1, i2, i3, i3 * i1, i3 * i2, i3 * i3};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(p[static_cast<std::size_t>(k)], expected[k]) << i << " " << k;
    }
}

TEST(QuinticSpline, ThreePointsWorkedValues) {
    // Unit durations and waypoints 0, 1, 2 at rest. The snap row is -360 (1 + 1) = -720 and the
    // jerk row is 60 (1 - 1) = 0.
    QuinticSplineND<1> s({0.0, 1.0, 2.0}, rows<1>({{0.0}, {1.0}, {2.0}}));
    ASSERT_EQ(s.block_rhs.rows(), 2);
    EXPECT_NEAR(s.block_rhs(0, 0), -720.0, 1e-12);
    EXPECT_NEAR(s.block_rhs(1, 0), 0.0, 1e-12);
    expectBlock(s.block_lower, 0, {-168, -24, -24, -3}, 0.0);
    expectBlock(s.block_upper, 0, {-168, 24, 24, -3}, 0.0);
    // The diagonal block is diag(-192 * 2, 9 * 2) = diag(-384, 18), with inverse diag(-1/384,
    // 1/18).
    expectBlock(s.block_inv, 0, {-1.0 / 384, 0, 0, 1.0 / 18}, 1e-16);
    // A single inner knot has no sub-diagonal multiplier.
    EXPECT_EQ(s.block_lower_inv.rows(), 0);
    // The inner velocity is -720 * (-1/384) = 1.875 and the acceleration is 0 * (1/18) = 0.
    const double v[3] = {0.0, 1.875, 0.0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s.knot_velocities(i, 0), v[i], 1e-13);
        EXPECT_NEAR(s.knot_accelerations(i, 0), 0.0, 1e-13);
    }
    // Jerk and snap agree on both sides of t = 1.
    for (int d = 3; d <= 4; ++d) {
        EXPECT_NEAR(s.ppoly.evaluateSegment(0, 1.0, d)[0], s.ppoly.evaluateSegment(1, 0.0, d)[0], 1e-10) << d;
    }
}

TEST(QuinticSpline, StartVelocityEntersTheRightHandSide) {
    // With zero waypoints, only the start velocity contributes. Moving the L_0 column to the
    // right-hand side gives 168 and 24.
    QuinticSplineND<1> s({0.0, 1.0, 2.0}, rows<1>({{0.0}, {0.0}, {0.0}}), bc1(1.0, 0.0, 0.0, 0.0));
    EXPECT_NEAR(s.block_rhs(0, 0), 168.0, 1e-12);
    EXPECT_NEAR(s.block_rhs(1, 0), 24.0, 1e-12);
    // The solve gives 168 * (-1/384) = -0.4375 and 24 / 18 = 4/3. The start knot keeps the
    // boundary velocity exactly.
    EXPECT_NEAR(s.knot_velocities(1, 0), -0.4375, 1e-13);
    EXPECT_NEAR(s.knot_accelerations(1, 0), 4.0 / 3.0, 1e-13);
    EXPECT_EQ(s.knot_velocities(0, 0), 1.0);
}

TEST(QuinticSpline, FourPointsWorkedValues) {
    QuinticSplineND<1> s({0.0, 1.0, 2.0, 3.0}, rows<1>({{0.0}, {1.0}, {2.0}, {3.0}}));
    ASSERT_EQ(s.block_lower_inv.rows(), 1);
    // Transpose of L_1 * Binv_0 = [[7/16, -4/3], [1/16, -1/6]].
    expectBlock(s.block_lower_inv, 0, {7.0 / 16, 1.0 / 16, -4.0 / 3, -1.0 / 6}, 1e-14);
    // Equal durations and evenly spaced waypoints at rest give equal inner velocities and
    // accelerations of opposite sign.
    EXPECT_NEAR(s.knot_velocities(1, 0), 70.0 / 51, 1e-13);
    EXPECT_NEAR(s.knot_accelerations(1, 0), -80.0 / 51, 1e-13);
    EXPECT_NEAR(s.knot_velocities(2, 0), 70.0 / 51, 1e-13);
    EXPECT_NEAR(s.knot_accelerations(2, 0), 80.0 / 51, 1e-13);
    ASSERT_EQ(s.block_solution.rows(), 4);
    // block_solution stacks velocity and acceleration per inner knot, so rows 2 and 3 belong to
    // the second inner knot, which is knot index 2.
    EXPECT_EQ(s.block_solution(2, 0), s.knot_velocities(2, 0));
    EXPECT_EQ(s.block_solution(3, 0), s.knot_accelerations(2, 0));
}

TEST(QuinticSpline, ClosedFormInverseOfA2x2Block) {
    Block<2> a;
    // A general, non-symmetric block, checked both against the identity and against Eigen's
    // inverse.
    a << 3.0, -1.5, 0.25, 2.0;
    const Block<2> inv = invertBlock<2>(a);
    EXPECT_LT((inv * a - Block<2>::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((inv - a.inverse()).cwiseAbs().maxCoeff(), 1e-15);
}

// Continuity up to the fourth derivative at every inner knot, boundary
// derivatives at both ends, and the solved states satisfy the dense system.
TEST(QuinticSpline, RandomSplineIsC4AndMeetsItsBoundary) {
    std::mt19937 rng(7);
    const int N = 7;
    const auto t = randomTimes(rng, N, 0.2, 2.5, -0.7);
    const auto w = randomWaypoints<3>(rng, N);
    const auto bc = randomBc<3>(rng);
    QuinticSplineND<3> s(t, w, bc);
    // At each inner knot, the end of segment k - 1 (tau = T) is compared with the start of segment
    // k for orders 0 to 4.
    for (int k = 1; k < N - 1; ++k) {
        const double T = s.durations[static_cast<std::size_t>(k - 1)];
        for (int d = 0; d <= 4; ++d) {
            const VecD<3> left = s.ppoly.evaluateSegment(k - 1, T, d);
            const VecD<3> right = s.ppoly.evaluateSegment(k, 0.0, d);
            EXPECT_LT((left - right).norm(), 1e-9 * (1.0 + right.norm())) << "knot " << k << " deriv " << d;
        }
        EXPECT_LT((s.ppoly.evaluate(t[static_cast<std::size_t>(k)], 0) - w.row(k).transpose()).norm(), 1e-12);
    }
    EXPECT_LT((s.ppoly.evaluate(t.front(), 1) - bc.start_velocity).norm(), 1e-12);
    EXPECT_LT((s.ppoly.evaluate(t.front(), 2) - bc.start_acceleration).norm(), 1e-12);
    // The end is reached through the whole chain of segments, so it gets a looser tolerance than
    // the start.
    EXPECT_LT((s.ppoly.evaluate(t.back(), 1) - bc.end_velocity).norm(), 1e-9);
    EXPECT_LT((s.ppoly.evaluate(t.back(), 2) - bc.end_acceleration).norm(), 1e-9);

    // A x = r - L_0 S - U_{m-1} E, assembled densely.
    const int m = N - 2;
    const Eigen::MatrixXd A = denseKnotMatrix(s);
    Eigen::MatrixXd x(2 * m, 3), r(2 * m, 3);
    for (int k = 0; k < m; ++k) {
        x.row(2 * k) = s.knot_velocities.row(k + 1);
        x.row(2 * k + 1) = s.knot_accelerations.row(k + 1);
        const auto& a = s.time_powers[static_cast<std::size_t>(k)].p;
        const auto& b = s.time_powers[static_cast<std::size_t>(k) + 1].p;
        const auto dPa = w.row(k + 1) - w.row(k);
        const auto dPb = w.row(k + 2) - w.row(k + 1);
        r.row(2 * k) = -360 * (dPb * b[4] + dPa * a[4]);
        r.row(2 * k + 1) = 60 * (dPb * b[3] - dPa * a[3]);
    }
    const auto& a0 = s.time_powers[0].p;
    // The known start state couples through the L_0 block (segment 0 powers) and the end state
    // through the U_{m-1} block, so both are moved to the right-hand side with the signs of those
    // blocks.
    r.row(0) -= -168 * a0[3] * bc.start_velocity.transpose() - 24 * a0[2] * bc.start_acceleration.transpose();
    r.row(1) -= -24 * a0[2] * bc.start_velocity.transpose() - 3 * a0[1] * bc.start_acceleration.transpose();
    const auto& bl = s.time_powers[static_cast<std::size_t>(m)].p;
    r.row(2 * m - 2) -= -168 * bl[3] * bc.end_velocity.transpose() + 24 * bl[2] * bc.end_acceleration.transpose();
    r.row(2 * m - 1) -= 24 * bl[2] * bc.end_velocity.transpose() - 3 * bl[1] * bc.end_acceleration.transpose();
    EXPECT_LT((A * x - r).norm(), 1e-10 * r.norm());
}

// The gradient pass solves A^T w = g with the stored factors; that must agree
// with a dense solve.
TEST(QuinticSpline, StoredFactorsSolveTheTransposedSystem) {
    for (int N : {3, 4, 9}) {
        std::mt19937 rng(static_cast<unsigned>(100 + N));
        const auto t = randomTimes(rng, N, 0.3, 3.0, -0.7);
        QuinticSplineND<2> s(t, randomWaypoints<2>(rng, N), randomBc<2>(rng));
        const int m = N - 2;
        ASSERT_EQ(s.block_inv.rows(), m);
        ASSERT_EQ(s.block_lower_inv.rows(), m - 1);
        const Eigen::MatrixXd A = denseKnotMatrix(s);
        const Eigen::MatrixXd g = Eigen::MatrixXd::Random(2 * m, 2);
        // A dense LU solve of A^T is the reference for the factor-based solve.
        const Eigen::MatrixXd dense = A.transpose().fullPivLu().solve(g);
        const Eigen::MatrixXd viaFactors = transposedSolveWithFactors<2>(s, g);
        EXPECT_LT((viaFactors - dense).norm(), 1e-10 * dense.norm()) << "N = " << N;
        // The stored multipliers are the transposes of L_k * Binv_{k-1}.
        for (int k = 1; k < m; ++k) {
            Eigen::Matrix2d L, W;
            L << s.block_lower(k, 0), s.block_lower(k, 1), s.block_lower(k, 2), s.block_lower(k, 3);
            W << s.block_inv(k - 1, 0), s.block_inv(k - 1, 1), s.block_inv(k - 1, 2), s.block_inv(k - 1, 3);
            const Eigen::Matrix2d M = L * W;
            // Slots 1 and 2 hold M(1, 0) and M(0, 1), so the multiplier is stored transposed.
            EXPECT_NEAR(s.block_lower_inv(k - 1, 1), M(1, 0), 1e-12 * M.norm());
            EXPECT_NEAR(s.block_lower_inv(k - 1, 2), M(0, 1), 1e-12 * M.norm());
        }
    }
}

// A quintic through samples of a polynomial of degree <= 5, with the
// polynomial's end velocity and acceleration, is that polynomial.
TEST(QuinticSpline, ReproducesAQuinticPolynomial) {
    const double c[6] = {0.5, -1.0, 0.75, 2.0, -0.6, 0.09};
    // poly gives the d-th derivative of the polynomial, with the falling factorial k (k - 1) ...
    // (k - d + 1) as factor.
    auto poly = [&](double x, int d) {
        double sum = 0.0;
        for (int k = d; k < 6; ++k) {
            double f = 1.0;
            for (int q = 0; q < d; ++q) f *= static_cast<double>(k - q);
            sum += c[k] * f * std::pow(x, k - d);
        }
        return sum;
    };
    std::mt19937 rng(3);
    const auto t = randomTimes(rng, 6, 0.4, 1.2, -0.7);
    RowMatrix<1> w(6, 1);
    for (int i = 0; i < 6; ++i) w(i, 0) = poly(t[static_cast<std::size_t>(i)], 0);
    // The boundary velocity and acceleration are taken from the polynomial itself, so the exact
    // solution lies in the spline's space.
    QuinticSplineND<1> s(t, w, bc1(poly(t.front(), 1), poly(t.front(), 2), poly(t.back(), 1), poly(t.back(), 2)));
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(s.knot_velocities(i, 0), poly(t[static_cast<std::size_t>(i)], 1), 1e-9);
        EXPECT_NEAR(s.knot_accelerations(i, 0), poly(t[static_cast<std::size_t>(i)], 2), 1e-9);
    }
    // The range reaches 0.5 past both ends, so the extended end segments are checked too, for
    // every order up to 5.
    for (double x = t.front() - 0.5; x <= t.back() + 0.5; x += 0.137) {
        for (int d = 0; d <= 5; ++d) {
            EXPECT_NEAR(s.ppoly.evaluate(x, d)[0], poly(x, d), 1e-8 * (1 + std::abs(poly(x, d)))) << x << " " << d;
        }
    }
}

TEST(QuinticSpline, JerkBoundaryValuesAreIgnored) {
    const auto w = rows<1>({{0.0}, {1.0}, {-1.0}, {0.5}});
    const std::vector<double> t{0.0, 0.7, 1.9, 2.4};
    QuinticSplineND<1> plain(t, w, bc1(0.3, -0.2, 0.1, 0.4));
    // Start and end jerks of 5 and -7 change nothing. The build reads only the velocity and
    // acceleration boundary values.
    QuinticSplineND<1> jerky(t, w, bc1(0.3, -0.2, 0.1, 0.4, 5.0, -7.0));
    EXPECT_TRUE(sameBits(plain.coefficients, jerky.coefficients));
    EXPECT_EQ(plain.getEnergy(), jerky.getEnergy());
}

TEST(QuinticSpline, ColumnsAreIndependentOneDimensionalSplines) {
    std::mt19937 rng(11);
    const auto t = randomTimes(rng, 6, 0.3, 2.0, -0.7);
    const auto w = randomWaypoints<3>(rng, 6);
    const auto bc = randomBc<3>(rng);
    QuinticSplineND<3> s(t, w, bc);
    double energy = 0.0;
    for (int c = 0; c < 3; ++c) {
        RowMatrix<1> col = w.col(c);
        // Each column rebuilt alone with its own boundary values must match, and the energies of
        // the columns add up to the total.
        QuinticSplineND<1> one(t, col,
                               bc1(bc.start_velocity[c], bc.start_acceleration[c], bc.end_velocity[c],
                                   bc.end_acceleration[c]));
        EXPECT_LT((s.coefficients.col(c) - one.coefficients.col(0)).norm(), 1e-12 * one.coefficients.norm());
        EXPECT_LT((s.knot_velocities.col(c) - one.knot_velocities.col(0)).norm(), 1e-12 * one.knot_velocities.norm());
        energy += one.getEnergy();
    }
    EXPECT_NEAR(s.getEnergy(), energy, 1e-12 * energy);
}

TEST(QuinticSpline, UpdateWithTheConstructorsInputsIsBitIdentical) {
    std::mt19937 rng(5);
    const auto t = randomTimes(rng, 8, 0.3, 2.0, -0.7);
    const auto w = randomWaypoints<2>(rng, 8);
    const auto bc = randomBc<2>(rng);
    QuinticSplineND<2> built(t, w, bc);

    QuinticSplineND<2> updated;  // the optimizer's working spline starts empty
    EXPECT_EQ(updated.getEnergy(), 0.0);
    // A first update of a different size leaves stale state that the second update has to
    // overwrite completely.
    updated.update({0.5, 1.0, 0.25}, randomWaypoints<2>(rng, 4), 3.0, randomBc<2>(rng));
    // update takes durations and a start time, not knot times, so built.durations and t.front()
    // describe the same knots.
    updated.update(built.durations, w, t.front(), bc);

    EXPECT_TRUE(sameBits(built.coefficients, updated.coefficients));
    EXPECT_TRUE(sameBits(built.knot_velocities, updated.knot_velocities));
    EXPECT_TRUE(sameBits(built.knot_accelerations, updated.knot_accelerations));
    EXPECT_TRUE(sameBits(built.block_inv, updated.block_inv));
    EXPECT_TRUE(sameBits(built.block_lower, updated.block_lower));
    EXPECT_TRUE(sameBits(built.block_upper, updated.block_upper));
    EXPECT_TRUE(sameBits(built.block_lower_inv, updated.block_lower_inv));
    EXPECT_TRUE(sameBits(built.block_rhs, updated.block_rhs));
    EXPECT_EQ(built.cumulative_times, updated.cumulative_times);
    EXPECT_EQ(built.getEnergy(), updated.getEnergy());
    EXPECT_EQ(built.getEndTime(), updated.getEndTime());
}

TEST(QuinticSpline, RebuildWithTheSameKnotCountReusesStorage) {
    std::mt19937 rng(9);
    QuinticSplineND<2> s(randomTimes(rng, 6, 0.3, 2.0, -0.7), randomWaypoints<2>(rng, 6));
    // Raw pointers are saved so that reuse of the buffers can be checked after an update with the
    // same knot count.
    const double* inv = s.block_inv.data();
    const double* lowerInv = s.block_lower_inv.data();
    const double* rhs = s.block_rhs.data();
    const double* vel = s.knot_velocities.data();
    s.update(std::vector<double>{0.5, 1.0, 0.25, 2.0, 1.5}, randomWaypoints<2>(rng, 6), 0.0, randomBc<2>(rng));
    EXPECT_EQ(s.block_inv.data(), inv);
    EXPECT_EQ(s.block_lower_inv.data(), lowerInv);
    EXPECT_EQ(s.block_rhs.data(), rhs);
    EXPECT_EQ(s.knot_velocities.data(), vel);
    // ...and the rewritten factors describe the new durations only.
    QuinticSplineND<2> fresh({0.0, 0.5, 1.5, 1.75, 3.75, 5.25}, s.waypoints, s.boundary);
    EXPECT_TRUE(sameBits(fresh.block_inv, s.block_inv));
    EXPECT_TRUE(sameBits(fresh.coefficients, s.coefficients));
}

TEST(QuinticSpline, CopiesAreIndependentAndMovesEmptyTheSource) {
    std::mt19937 rng(13);
    QuinticSplineND<2> source(randomTimes(rng, 5, 0.3, 2.0, -0.7), randomWaypoints<2>(rng, 5));
    // Setting a work buffer shows that the copy constructor carries it along.
    source.adjoint_inner = RowMatrix<2>::Ones(6, 2);  // the copy carries the work buffers too
    const RowMatrix<2> coeffs = source.coefficients;
    const double energy = source.getEnergy();

    QuinticSplineND<2> copy(source);
    EXPECT_TRUE(sameBits(copy.adjoint_inner, source.adjoint_inner));
    copy.update(copy.durations, randomWaypoints<2>(rng, 5), 1.0, randomBc<2>(rng));
    EXPECT_TRUE(sameBits(source.coefficients, coeffs));
    EXPECT_EQ(source.getEnergy(), energy);
    // The source was built with start time -0.7. Updating the copy with start 1.0 must not move
    // it.
    EXPECT_EQ(source.getStartTime(), -0.7);
    EXPECT_FALSE(sameBits(copy.coefficients, coeffs));
    const VecD<2> at = source.ppoly.evaluate(0.3, 2);

    QuinticSplineND<2> moved(std::move(source));
    EXPECT_TRUE(sameBits(moved.coefficients, coeffs));
    EXPECT_EQ(moved.ppoly.evaluate(0.3, 2), at);
    EXPECT_EQ(source.coefficients.size(), 0);   // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.block_inv.size(), 0);      // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.durations.empty());      // NOLINT(bugprone-use-after-move)
}

TEST(QuinticSpline, FewerThanThreeKnots) {
    // Two knots: the knot states are the boundary values and a later build
    // without inner knots leaves earlier factors alone.
    QuinticSplineND<1> s({0.0, 1.0, 2.0, 3.0}, rows<1>({{0}, {1}, {2}, {3}}));
    // The four-knot factors are kept so they can be compared after a two-knot update.
    const BlockArray<2> inv = s.block_inv;
    s.update({2.0}, rows<1>({{0.0}, {4.0}}), 0.0, bc1(1.0, 2.0, 3.0, 4.0));
    EXPECT_TRUE(sameBits(s.block_inv, inv));
    ASSERT_EQ(s.knot_velocities.rows(), 2);
    // With two knots, the knot states are the bc1 values: start 1, 2 and end 3, 4.
    EXPECT_EQ(s.knot_velocities(0, 0), 1.0);
    EXPECT_EQ(s.knot_accelerations(0, 0), 2.0);
    EXPECT_EQ(s.knot_velocities(1, 0), 3.0);
    EXPECT_EQ(s.knot_accelerations(1, 0), 4.0);
    EXPECT_NEAR(s.ppoly.evaluate(2.0, 1)[0], 3.0, 1e-12);

    // One knot: built, no segment, the single knot row holds the end values.
    QuinticSplineND<1> one({4.0}, rows<1>({{1.0}}), bc1(1.0, 2.0, 3.0, 4.0));
    EXPECT_TRUE(one.isInitialized());
    EXPECT_EQ(one.getNumSegments(), 0);
    EXPECT_EQ(one.getEnergy(), 0.0);
    EXPECT_EQ(one.getStartTime(), 4.0);
    EXPECT_EQ(one.getEndTime(), 4.0);
    EXPECT_EQ(one.getDuration(), 0.0);
    ASSERT_EQ(one.knot_velocities.rows(), 1);
    EXPECT_EQ(one.knot_velocities(0, 0), 3.0);
    EXPECT_EQ(one.knot_accelerations(0, 0), 4.0);
    // With no segment, evaluate returns zero, as an empty PPoly does.
    EXPECT_EQ(one.ppoly.evaluate(4.0, 0)[0], 0.0);

    // No knot at all must not touch memory it does not have.
    QuinticSplineND<1> none(std::vector<double>{}, RowMatrix<1>(0, 1));
    EXPECT_EQ(none.getNumSegments(), 0);
    EXPECT_EQ(none.knot_velocities.rows(), 0);
}

TEST(QuinticSpline, EnergyRules) {
    // A zero-length segment is left out; a NaN duration poisons the sum.
    QuinticSplineND<1> zero({0.0, 0.0}, rows<1>({{0.0}, {1.0}}));
    // A zero-length segment contributes nothing instead of dividing by zero.
    EXPECT_EQ(zero.getEnergy(), 0.0);
    QuinticSplineND<1> nan({0.0, std::numeric_limits<double>::quiet_NaN()}, rows<1>({{0.0}, {1.0}}));
    EXPECT_TRUE(std::isnan(nan.getEnergy()));
    // Scaling time by 2 divides the jerk energy of a rest-to-rest move by 2^5.
    QuinticSplineND<1> slow({0.0, 2.0}, rows<1>({{0.0}, {1.0}}));
    // The jerk scales by 1/T^3, so its square integrated over T scales by 1/T^5, and 720 / 2^5 =
    // 22.5.
    EXPECT_NEAR(slow.getEnergy(), 720.0 / 32.0, 1e-12);
    checkEnergySkipsNonPositiveDurations<QuinticSplineND<2>>(3, 17);
}

TEST(QuinticSpline, FewKnotsLeaveTheBlockMembersAlone) {
    checkFewKnotsLeaveTheBlockMembersAlone<QuinticSplineND<2>>(18);
}
