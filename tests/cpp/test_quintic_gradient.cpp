/*
 * Tests the gradient passes of QuinticSplineND. propagateGrad maps a gradient with respect to
 * coefficients and durations onto a record of gradients for inner waypoints, durations and start
 * and end states. getEnergyPartialGrad fills the same kind of record for the energy. The results
 * are compared with central finite differences from the harness for D = 1, 2, 3 and 6, with worked
 * values, and with a dense transposed solve of the inner-knot matrix. Further harness checks cover
 * stale records and factors, storage reuse, linearity, zero inputs and splines without segments.
 */
#include "gradient_harness.hpp"
#include "spline_test_support.hpp"

#include "morvel/spline/quintic_spline.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

/// Waypoints 0, 1, 0 over durations 1 and 2, at rest at both ends.
SplineInputs<QuinticSplineND<1>> workedInputs() {
    // No boundary argument is set, so the default, zero boundary state is used.
    SplineInputs<QuinticSplineND<1>> in;
    in.durations = {1.0, 2.0};
    in.waypoints = rows<1>({{0.0}, {1.0}, {0.0}});
    return in;
}

/// The inner-knot matrix written out from its equations: per knot a snap row
/// and a jerk row, per knot a velocity and an acceleration column.
Eigen::MatrixXd denseKnotMatrix(const std::vector<double>& durations) {
    // There are m inner knots and 2 m unknowns, a velocity and an acceleration per knot. A is
    // block-tridiagonal with 2x2 blocks. ia and ib are the reciprocal durations of the segments
    // before and after knot e. M depends on both segments, L links to the previous knot and U to
    // the next.
    const int m = static_cast<int>(durations.size()) - 1;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2 * m, 2 * m);
    for (int e = 0; e < m; ++e) {
        const double ia = 1.0 / durations[static_cast<std::size_t>(e)];
        const double ib = 1.0 / durations[static_cast<std::size_t>(e) + 1];
        Eigen::Matrix2d L, M, U;
        L << -168 * std::pow(ia, 3), -24 * ia * ia, -24 * ia * ia, -3 * ia;
        M << -192 * (std::pow(ia, 3) + std::pow(ib, 3)), 36 * (ia * ia - ib * ib), -36 * (ia * ia - ib * ib),
            9 * (ia + ib);
        U << -168 * std::pow(ib, 3), 24 * ib * ib, 24 * ib * ib, -3 * ib;
        A.block<2, 2>(2 * e, 2 * e) = M;
        if (e > 0) A.block<2, 2>(2 * e, 2 * (e - 1)) = L;
        if (e + 1 < m) A.block<2, 2>(2 * e, 2 * (e + 1)) = U;
    }
    return A;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finite-difference agreement, D = 1, 2, 3 and 6.

template <class Spline>
class QuinticGradientFiniteDifference : public ::testing::Test {};

using QuinticDims = ::testing::Types<QuinticSplineND<1>, QuinticSplineND<2>, QuinticSplineND<3>, QuinticSplineND<6>>;
// Each typed test runs once for every dimension listed in QuinticDims.
TYPED_TEST_SUITE(QuinticGradientFiniteDifference, QuinticDims);

TYPED_TEST(QuinticGradientFiniteDifference, PropagateGradMatchesCentralDifferences) {
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {31u, 32u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            // The seed also depends on n, so each pair gets its own random inputs. For example, n
            // = 3 with seed 32 uses 332.
            checkPropagateGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

TYPED_TEST(QuinticGradientFiniteDifference, EnergyPartialGradMatchesCentralDifferences) {
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {41u, 42u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            checkEnergyPartialGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

// ---------------------------------------------------------------------------
// Worked values.

TEST(QuinticGradient, WorkedExampleAllOnesCoefficientGradient) {
    const auto in = workedInputs();
    QuinticSplineND<1> s = in.build();
    LinearCost<QuinticSplineND<1>> cost;
    // Two segments times 6 coefficients give 12 rows. Only the coefficient part of the gradient is
    // non-zero.
    cost.grad_coeffs = RowMatrix<1>::Ones(12, 1);
    cost.grad_times = Eigen::VectorXd::Zero(2);
    GradientRecord<1, 3> rec;
    propagateInto(s, cost, rec);
    // Three waypoints have one inner knot, so the record has one inner column.
    ASSERT_EQ(rec.inner.cols(), 1);
    EXPECT_NEAR(rec.inner(0, 0), 1.734375, 1e-12);
    ASSERT_EQ(rec.times.size(), 2);
    EXPECT_NEAR(rec.times[0], -2.03125, 1e-12);
    EXPECT_NEAR(rec.times[1], 1.0546875, 1e-12);
    // The end points and boundary derivatives of the same record.
    expectRecordMatchesFiniteDifferences(in, rec, cost);
}

TEST(QuinticGradient, WorkedExampleEnergyRecord) {
    const auto in = workedInputs();
    const QuinticSplineND<1> s = in.build();
    // The energy here is 151.875, and the inner gradient below, 303.75, is exactly twice that.
    EXPECT_NEAR(s.getEnergy(), 151.875, 1e-10);
    GradientRecord<1, 3> rec;
    s.getEnergyPartialGrad(rec);
    ASSERT_EQ(rec.inner.cols(), 1);
    EXPECT_NEAR(rec.inner(0, 0), 303.75, 1e-10);
    expectRecordMatchesFiniteDifferences(in, rec, [](const QuinticSplineND<1>& sp) { return sp.getEnergy(); });
}

// One segment of duration 2 from 0 to 1 at rest: c5 = 6 dP / T^5 - 3 (v0 + v1) / T^4
// + (a1 - a0) / (2 T^3), so a cost on c5 alone has closed-form derivatives.
TEST(QuinticGradient, SingleSegmentFollowsTheHermiteFormula) {
    // With dP = 1, T = 2 and rest ends, c5 = 6 / 32. Each partial derivative follows from the
    // formula above: +-6 / T^5 for the end positions, -3 / T^4 for both velocities and +-1 / (2
    // T^3) for the accelerations.
    QuinticSplineND<1> s({0.0, 2.0}, rows<1>({{0.0}, {1.0}}));
    RowMatrix<1> gc = RowMatrix<1>::Zero(6, 1);
    gc(5, 0) = 1.0;
    Eigen::VectorXd gt = Eigen::VectorXd::Constant(1, 0.25);
    // A poisoned record must be overwritten in full. One segment has no inner knot, so inner ends
    // with zero columns.
    auto rec = poisonedRecord<QuinticSplineND<1>>(2, 2);
    s.propagateGrad(gc, gt, rec.inner, rec.times, rec.start, rec.end);
    EXPECT_EQ(rec.inner.cols(), 0);
    const double tol = 1e-15;
    EXPECT_NEAR(rec.start.position()[0], -6.0 / 32, tol);
    EXPECT_NEAR(rec.end.position()[0], 6.0 / 32, tol);
    EXPECT_NEAR(rec.start.velocity()[0], -3.0 / 16, tol);
    EXPECT_NEAR(rec.end.velocity()[0], -3.0 / 16, tol);
    EXPECT_NEAR(rec.start.acceleration()[0], -0.5 / 8, tol);
    EXPECT_NEAR(rec.end.acceleration()[0], 0.5 / 8, tol);
    // dc5/dT = -30 dP / T^6 with the end states at rest.
    EXPECT_NEAR(rec.times[0], 0.25 - 30.0 / 64, tol);
}

// ---------------------------------------------------------------------------
// The transposed solve and its kernels.

TEST(QuinticGradient, TransposedSolveInvertsTheKnotMatrixTransposed) {
    for (int n : {2, 3, 6}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        std::mt19937 rng(static_cast<unsigned>(50 + n));
        const auto in = randomInputs<QuinticSplineND<2>>(n, rng);
        const QuinticSplineND<2> s = in.build();
        const int m = n - 1;
        const Eigen::MatrixXd A = denseKnotMatrix(in.durations);
        // z is built as A^T lambda, so solving with the stored factors must give lambda back.
        Eigen::MatrixXd lambda = Eigen::MatrixXd::Random(2 * m, 2);
        RowMatrix<2> z = A.transpose() * lambda;
        solveTransposedFactored<2, 2>(m, s.block_inv, s.block_upper, s.block_lower_inv, z);
        EXPECT_LT((Eigen::MatrixXd(z) - lambda).cwiseAbs().maxCoeff(), 1e-10 * (1.0 + lambda.norm()));
    }
}

TEST(QuinticGradient, BlockKernelsMatchDenseProducts) {
    checkBlockKernels<QuinticSplineND<1>, 2>(60);
    checkBlockKernels<QuinticSplineND<3>, 2>(61);
}

// ---------------------------------------------------------------------------
// Record handling and the structure of the map.

TEST(QuinticGradient, StaleRecordsBuffersAndFactorsDoNotMatter) {
    // Down to one segment (no inner knot: the stale factors of the larger
    // build must not be read), two (one inner knot) and four.
    for (int small_n : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "n = " << small_n);
        // Together with the next test, the same helper is called with the two segment counts in
        // opposite order, covering a shrinking and a growing rebuild.
        checkStaleStateDoesNotMatter<QuinticSplineND<3>>(small_n, 6, 70u + static_cast<unsigned>(small_n));
        checkStaleStateDoesNotMatter<QuinticSplineND<1>>(small_n, 6, 80u + static_cast<unsigned>(small_n));
    }
}

TEST(QuinticGradient, GrowingTheSegmentCountOfOneSplineMatchesAFreshOne) {
    // From one segment (empty inner work buffer), two and four up to six.
    for (int small_n : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "from n = " << small_n);
        checkStaleStateDoesNotMatter<QuinticSplineND<3>>(6, small_n, 75u + static_cast<unsigned>(small_n));
        checkStaleStateDoesNotMatter<QuinticSplineND<1>>(6, small_n, 85u + static_cast<unsigned>(small_n));
    }
}

TEST(QuinticGradient, RepeatedPassOfTheSameSizeKeepsStorage) {
    checkRepeatedPassKeepsStorage<QuinticSplineND<2>>(4, 90);
}

TEST(QuinticGradient, OutputsAreLinearInTheInputs) {
    for (int n : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        checkLinearInInputs<QuinticSplineND<3>>(n, 100u + static_cast<unsigned>(n));
    }
}

TEST(QuinticGradient, ZeroCoefficientGradientPassesDurationGradientThrough) {
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        checkZeroCoefficientGradient<QuinticSplineND<2>>(n, 110u + static_cast<unsigned>(n));
    }
}

TEST(QuinticGradient, EnergyRecordIsReplacedInFull) {
    for (int n : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        checkEnergyRecordReplaced<QuinticSplineND<3>>(n, 120u + static_cast<unsigned>(n));
    }
}

TEST(QuinticGradient, SplineWithoutSegmentsGivesAClearedRecord) { checkSplineWithoutSegments<QuinticSplineND<3>>(); }

// The waypoints lie exactly on the line with velocity (1, -0.5) at times 0, 1, 3 and 3.5, and both
// end velocities match it. The interpolant is therefore that line, with zero jerk and zero energy.
TEST(QuinticGradient, StraightLineHasZeroEnergyRecord) {
    BoundaryConditions<2> bc;
    bc.start_velocity = VecD<2>(1.0, -0.5);
    bc.end_velocity = VecD<2>(1.0, -0.5);
    const QuinticSplineND<2> s({0.0, 1.0, 3.0, 3.5}, rows<2>({{0.0, 0.0}, {1.0, -0.5}, {3.0, -1.5}, {3.5, -1.75}}),
                               bc);
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-20);
    auto rec = poisonedRecord<QuinticSplineND<2>>(5, 5);
    s.getEnergyPartialGrad(rec);
    // Four waypoints give two inner knots and three durations.
    EXPECT_EQ(rec.inner.cols(), 2);
    EXPECT_EQ(rec.times.size(), 3);
    EXPECT_LT(rec.inner.cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT(rec.times.cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT(rec.start.rows.cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT(rec.end.rows.cwiseAbs().maxCoeff(), 1e-9);
}

// A knot without a jump of the fifth-degree coefficient gives +0.0, as
// 240 (l - r) does; -240 (r - l) would give -0.0 there.
TEST(QuinticGradient, ZeroJumpGivesPositiveZeroInnerGradient) {
    // All waypoints and boundary values are zero, so the spline is identically zero and every
    // coefficient jump vanishes.
    const QuinticSplineND<2> s({0.0, 1.0, 2.5, 3.0}, RowMatrix<2>::Zero(4, 2), BoundaryConditions<2>());
    auto rec = poisonedRecord<QuinticSplineND<2>>(3, 3);
    s.getEnergyPartialGrad(rec);
    ASSERT_EQ(rec.inner.cols(), 2);
    for (Eigen::Index c = 0; c < rec.inner.cols(); ++c) {
        for (int d = 0; d < 2; ++d) {
            EXPECT_EQ(rec.inner(d, c), 0.0);
            // EXPECT_EQ accepts -0.0 as equal to 0.0, so the sign bit is checked separately.
            EXPECT_FALSE(std::signbit(rec.inner(d, c))) << "knot " << c + 1 << ", column " << d;
        }
    }
}
