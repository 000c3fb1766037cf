/*
 * Checks the cubic spline's reverse-mode gradient pass (propagateGrad) and its energy gradient
 * (getEnergyPartialGrad) against central finite differences, hand-traced values and structural
 * properties. Each test builds a spline and runs a pass into a GradientRecord. The record's inner,
 * times, start and end fields receive the gradients by inner waypoint, by segment duration and for
 * the two boundary blocks. Several tests reuse one spline or one record across passes of different
 * sizes. Those tests rely on every pass overwriting each output and resizing adjoint_rhs to the
 * current segment count.
 */
#include "gradient_harness.hpp"
#include "spline_test_support.hpp"

#include "morvel/spline/cubic_spline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

/// The worked example: waypoints 0, 1, 0 over durations 1 and 2, at rest at
/// both ends.
CubicSplineND<1> workedExample() { return CubicSplineND<1>({0.0, 1.0, 3.0}, rows<1>({{0.0}, {1.0}, {0.0}})); }

}  // namespace

// ---------------------------------------------------------------------------
// Finite-difference agreement, D = 1, 2, 3 and 4.

template <class Spline>
class CubicGradientFiniteDifference : public ::testing::Test {};

using CubicDims = ::testing::Types<CubicSplineND<1>, CubicSplineND<2>, CubicSplineND<3>, CubicSplineND<4>>;
// Every typed test below runs once for each of the four dimensions listed in CubicDims.
TYPED_TEST_SUITE(CubicGradientFiniteDifference, CubicDims);

TYPED_TEST(CubicGradientFiniteDifference, PropagateGradMatchesCentralDifferences) {
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {11u, 12u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            // The seed is offset by 100 per segment count so each (n, seed) pair draws different
            // inputs, e.g. n = 3 with seed 11 uses 311; n = 1 covers a spline with no inner
            // waypoint.
            checkPropagateGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

TYPED_TEST(CubicGradientFiniteDifference, EnergyPartialGradMatchesCentralDifferences) {
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {21u, 22u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            // The same sweep for the energy gradient, with seeds 21 and 22 kept apart from the
            // propagation seeds.
            checkEnergyPartialGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

// ---------------------------------------------------------------------------
// Worked values.

TEST(CubicGradient, WorkedExampleAllOnesCoefficientGradient) {
    CubicSplineND<1> s = workedExample();
    // Two segments give 8 coefficient rows (four per segment), so gc is 8 by 1, gt has one entry
    // per duration and the record gets one inner column.
    RowMatrix<1> gc = RowMatrix<1>::Ones(8, 1);
    Eigen::VectorXd gt = Eigen::VectorXd::Zero(2);
    GradientRecord<1, 2> rec;
    // gt is zero, so the duration gradients here come only from how the coefficients depend on the
    // durations.
    s.propagateGrad(gc, gt, rec.inner, rec.times, rec.start, rec.end);
    ASSERT_EQ(rec.inner.cols(), 1);
    EXPECT_NEAR(rec.inner(0, 0), 1.6875, 1e-12);
    ASSERT_EQ(rec.times.size(), 2);
    EXPECT_NEAR(rec.times[0], -1.125, 1e-12);
    EXPECT_NEAR(rec.times[1], 0.65625, 1e-12);
}

TEST(CubicGradient, WorkedExampleEnergyRecord) {
    const CubicSplineND<1> s = workedExample();
    // The energy traces as the integral of squared acceleration: 4.5 - 7.5t over [0,1] gives 5.25,
    // and -3 + 2.625t over [0,2] gives 4.875, summing to 10.125.
    EXPECT_NEAR(s.getEnergy(), 10.125, 1e-12);
    GradientRecord<1, 2> rec;
    s.getEnergyPartialGrad(rec);
    ASSERT_EQ(rec.inner.cols(), 1);
    EXPECT_NEAR(rec.inner(0, 0), 20.25, 1e-12);
    // Segment coefficients (0, 0, 2.25, -1.25) and (1, 0.75, -1.5, 0.4375):
    // times[i] = 12 c1 c3 - 4 c2^2, which central differences of the energy
    // confirm (checked against the same rebuilt splines below).
    ASSERT_EQ(rec.times.size(), 2);
    // Traced: segment 0 gives 12·0·(-1.25) - 4·2.25² = -20.25; segment 1 gives 12·0.75·0.4375 -
    // 4·(-1.5)² = 3.9375 - 9 = -5.0625.
    EXPECT_NEAR(rec.times[0], -20.25, 1e-12);
    EXPECT_NEAR(rec.times[1], -5.0625, 1e-12);
    EXPECT_NEAR(rec.start.position()[0], -15.0, 1e-12);
    EXPECT_NEAR(rec.start.velocity()[0], -9.0, 1e-12);
    EXPECT_NEAR(rec.end.position()[0], -5.25, 1e-12);
    EXPECT_NEAR(rec.end.velocity()[0], 4.5, 1e-12);

    // The inputs of workedExample are rebuilt as SplineInputs so centralDifference can perturb one
    // duration at a time and rebuild the spline.
    SplineInputs<CubicSplineND<1>> in;
    in.durations = {1.0, 2.0};
    in.waypoints = rows<1>({{0.0}, {1.0}, {0.0}});
    const auto energy = [](const CubicSplineND<1>& sp) { return sp.getEnergy(); };
    // The looser bound allows for the truncation and rounding error of a finite difference.
    EXPECT_NEAR(centralDifference(in, {Param::Duration, 0, 0}, energy), -20.25, 1e-7);
    EXPECT_NEAR(centralDifference(in, {Param::Duration, 1, 0}, energy), -5.0625, 1e-7);
}

// ---------------------------------------------------------------------------
// Record handling: overwritten in full, storage kept when sizes agree.

TEST(CubicGradient, StaleRecordsAndBuffersOfAnotherSizeDoNotMatter) {
    // One spline and one record reused, first for five segments, then rebuilt
    // to two (and one, which has no inner point), so adjoint_rhs and every
    // output hold values and sizes of the larger problem when the call starts.
    for (int small_n : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "n = " << small_n);
        // The arguments are the final and then the initial segment count, so a five-segment spline
        // shrinks to small_n; small_n = 1 also leaves the inner matrix with no columns.
        checkStaleStateDoesNotMatter<CubicSplineND<3>>(small_n, 5, 5u + static_cast<unsigned>(small_n));
    }
}

TEST(CubicGradient, GrowingTheSegmentCountOfOneSplineMatchesAFreshOne) {
    for (int small_n : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "from n = " << small_n);
        // The counts are swapped, so buffers sized for one or two segments must grow to five.
        checkStaleStateDoesNotMatter<CubicSplineND<3>>(5, small_n, 15u + static_cast<unsigned>(small_n));
    }
}

TEST(CubicGradient, RepeatedPassOfTheSameSizeKeepsStorage) {
    std::mt19937 rng(6);
    const auto in = randomInputs<CubicSplineND<2>>(4, rng);
    const auto cost = randomLinearCost<CubicSplineND<2>>(4, rng);
    CubicSplineND<2> s = in.build();
    GradientRecord<2, 2> rec;
    propagateInto(s, cost, rec);
    const double* inner_data = rec.inner.data();
    const double* times_data = rec.times.data();
    const double* adjoint_data = s.adjoint_rhs.data();
    propagateInto(s, cost, rec);
    // Equal data pointers after a second pass of the same size show the record buffers and
    // adjoint_rhs were reused, not reallocated.
    EXPECT_EQ(rec.inner.data(), inner_data);
    EXPECT_EQ(rec.times.data(), times_data);
    EXPECT_EQ(s.adjoint_rhs.data(), adjoint_data);
    // adjoint_rhs has one row per knot: n + 1 = 5 for four segments.
    EXPECT_EQ(s.adjoint_rhs.rows(), 5);
}

TEST(CubicGradient, EnergyRecordIsReplacedInFull) {
    std::mt19937 rng(8);
    const auto in = randomInputs<CubicSplineND<3>>(3, rng);
    const CubicSplineND<3> s = in.build();
    GradientRecord<3, 2> expected;
    s.getEnergyPartialGrad(expected);
    for (int cols : {0, 2, 9}) {
        // The poisoned sizes are too small (0 columns), the correct count for three segments (2
        // inner columns) but filled with junk values, or too large (9). Each must still come out
        // identical to the fresh record.
        GradientRecord<3, 2> rec = poisonedRecord<CubicSplineND<3>>(cols, cols + 1);
        s.getEnergyPartialGrad(rec);
        expectIdenticalRecords<CubicSplineND<3>>(rec, expected);
    }
}

// ---------------------------------------------------------------------------
// Structure of the map (grad_coeffs, grad_times) -> record.

TEST(CubicGradient, OutputsAreLinearInTheInputs) {
    std::mt19937 rng(9);
    const auto in = randomInputs<CubicSplineND<3>>(4, rng);
    const auto a = randomLinearCost<CubicSplineND<3>>(4, rng);
    const auto b = randomLinearCost<CubicSplineND<3>>(4, rng);
    const double alpha = 0.75, beta = -2.5;
    LinearCost<CubicSplineND<3>> combo;
    // combo applies the same linear combination to both cost gradients, so its outputs must equal
    // alpha times those of a plus beta times those of b.
    combo.grad_coeffs = alpha * a.grad_coeffs + beta * b.grad_coeffs;
    combo.grad_times = alpha * a.grad_times + beta * b.grad_times;

    CubicSplineND<3> s = in.build();
    GradientRecord<3, 2> ra, rb, rc;
    propagateInto(s, a, ra);
    propagateInto(s, b, rb);
    propagateInto(s, combo, rc);
    // scale makes the bound relative to the largest output, with 1 added as an absolute floor for
    // small outputs.
    const double scale = 1.0 + rc.inner.cwiseAbs().maxCoeff() + rc.times.cwiseAbs().maxCoeff();
    EXPECT_LT((rc.inner - (alpha * ra.inner + beta * rb.inner)).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LT((rc.times - (alpha * ra.times + beta * rb.times)).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LT((rc.start.rows - (alpha * ra.start.rows + beta * rb.start.rows)).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LT((rc.end.rows - (alpha * ra.end.rows + beta * rb.end.rows)).cwiseAbs().maxCoeff(), 1e-12 * scale);
}

TEST(CubicGradient, ZeroCoefficientGradientPassesDurationGradientThrough) {
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        // With grad_coeffs zero, the helper expects grad_times to reach the duration output
        // unchanged.
        checkZeroCoefficientGradient<CubicSplineND<2>>(n, static_cast<unsigned>(n));
    }
}

// A D-dimensional spline is D independent one-dimensional splines on shared
// durations: per-dimension outputs must not mix, and the duration gradient is
// the sum of the per-dimension ones.
TEST(CubicGradient, DimensionsDoNotMix) {
    const int n = 4;
    std::mt19937 rng(10);
    const auto in = randomInputs<CubicSplineND<3>>(n, rng);
    const auto cost = randomLinearCost<CubicSplineND<3>>(n, rng);
    CubicSplineND<3> s = in.build();
    GradientRecord<3, 2> rec;
    propagateInto(s, cost, rec);

    // times_sum starts from the shared grad_times and each 1-D pass below gets zero grad_times.
    // The direct duration term is therefore counted once, while the coefficient-driven parts add
    // up over the three columns.
    Eigen::VectorXd times_sum = cost.grad_times;
    for (int c = 0; c < 3; ++c) {
        SplineInputs<CubicSplineND<1>> in1;
        in1.durations = in.durations;
        // Each 1-D spline takes column c of the waypoints, boundary velocities and coefficient
        // gradient, on the same durations.
        in1.waypoints = in.waypoints.col(c);
        in1.bc.start_velocity[0] = in.bc.start_velocity[c];
        in1.bc.end_velocity[0] = in.bc.end_velocity[c];
        LinearCost<CubicSplineND<1>> cost1;
        cost1.grad_coeffs = cost.grad_coeffs.col(c);
        cost1.grad_times = Eigen::VectorXd::Zero(n);
        CubicSplineND<1> s1 = in1.build();
        GradientRecord<1, 2> rec1;
        s1.propagateGrad(cost1.grad_coeffs, cost1.grad_times, rec1.inner, rec1.times, rec1.start, rec1.end);
        EXPECT_LT((rec.inner.row(c) - rec1.inner.row(0)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((rec.start.rows.col(c) - rec1.start.rows.col(0)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((rec.end.rows.col(c) - rec1.end.rows.col(0)).cwiseAbs().maxCoeff(), 1e-12);
        times_sum += rec1.times;
    }
    // The bound is looser than the per-column checks because three accumulated sums carry more
    // rounding.
    EXPECT_LT((rec.times - times_sum).cwiseAbs().maxCoeff(), 1e-11);
}

// The adjoint solve must invert exactly the matrix the spline factored.
TEST(CubicGradient, SolveFactoredInvertsTheMomentMatrix) {
    std::mt19937 rng(12);
    const int n = 6;
    const auto in = randomInputs<CubicSplineND<2>>(n, rng);
    const CubicSplineND<2> s = in.build();
    // Each segment of duration T adds the block [[2T, T], [T, 2T]] at knots i and i+1; for
    // durations 1 and 2 this gives [[2,1,0],[1,6,2],[0,2,4]].
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + 1, n + 1);
    for (int i = 0; i < n; ++i) {
        const double T = in.durations[static_cast<std::size_t>(i)];
        A(i, i) += 2.0 * T;
        A(i + 1, i + 1) += 2.0 * T;
        A(i, i + 1) = T;
        A(i + 1, i) = T;
    }
    RowMatrix<2> x(n + 1, 2);
    for (Eigen::Index k = 0; k < x.size(); ++k) x.data()[k] = std::uniform_real_distribution<double>(-1, 1)(rng);
    // Building rhs from a known x makes the exact solution known; solveFactored overwrites rhs in
    // place.
    RowMatrix<2> rhs = A * x;
    s.solveFactored(rhs);
    EXPECT_LT((rhs - x).cwiseAbs().maxCoeff(), 1e-12);
}

// ---------------------------------------------------------------------------
// Edge cases.

TEST(CubicGradient, SingleSegmentRoutesPositionsToBothEnds) {
    // The cost c0 of the only segment is P0 itself: gradient 1 by the start
    // point and exactly nothing elsewhere (no moment is involved).
    CubicSplineND<1> s({0.0, 2.0}, rows<1>({{0.0}, {1.0}}));
    RowMatrix<1> gc = RowMatrix<1>::Zero(4, 1);
    // One segment has four coefficient rows; only the constant term is seeded.
    gc(0, 0) = 1.0;
    Eigen::VectorXd gt = Eigen::VectorXd::Zero(1);
    // The record is poisoned with 3 inner columns and 3 durations, although one segment has none
    // and one, respectively.
    GradientRecord<1, 2> rec = poisonedRecord<CubicSplineND<1>>(3, 3);
    s.propagateGrad(gc, gt, rec.inner, rec.times, rec.start, rec.end);
    EXPECT_EQ(rec.inner.cols(), 0);
    // Exact equality holds because the constant term is the start position itself, with no
    // arithmetic in between.
    EXPECT_EQ(rec.start.position()[0], 1.0);
    EXPECT_EQ(rec.end.position()[0], 0.0);
    EXPECT_EQ(rec.start.velocity()[0], 0.0);
    EXPECT_EQ(rec.end.velocity()[0], 0.0);
    EXPECT_EQ(rec.times[0], 0.0);
    // Even for one segment the pass sizes adjoint_rhs to n + 1 = 2 rows.
    EXPECT_EQ(s.adjoint_rhs.rows(), 2);
}

TEST(CubicGradient, StraightLineHasZeroEnergyRecord) {
    // Velocity (1, -0.5) equals both segment slopes: (1, -0.5) over duration 1 and (2, -1) over
    // duration 2. The spline is therefore one straight line with zero acceleration.
    BoundaryConditions<2> bc(VecD<2>(1.0, -0.5), VecD<2>(1.0, -0.5));
    const CubicSplineND<2> s({0.0, 1.0, 3.0}, rows<2>({{0.0, 0.0}, {1.0, -0.5}, {3.0, -1.5}}), bc);
    // The energy squares accelerations of rounding size, hence the tiny bound.
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-24);
    GradientRecord<2, 2> rec = poisonedRecord<CubicSplineND<2>>(5, 5);
    s.getEnergyPartialGrad(rec);
    // Sizes follow the two segments (one inner column, two durations) and replace the poisoned
    // sizes 5 and 5.
    EXPECT_EQ(rec.inner.cols(), 1);
    EXPECT_EQ(rec.times.size(), 2);
    EXPECT_LT(rec.inner.cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(rec.times.cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(rec.start.rows.cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(rec.end.rows.cwiseAbs().maxCoeff(), 1e-12);
}

TEST(CubicGradient, SplineWithoutSegmentsGivesAClearedRecord) {
    CubicSplineND<3> s;
    GradientRecord<3, 2> energy = poisonedRecord<CubicSplineND<3>>(2, 3);
    s.getEnergyPartialGrad(energy);
    EXPECT_EQ(energy.inner.cols(), 0);
    EXPECT_EQ(energy.times.size(), 0);
    EXPECT_TRUE(energy.start.rows.isZero(0.0));
    EXPECT_TRUE(energy.end.rows.isZero(0.0));
    // The start and end blocks, returned as a pair, must also be zero for an empty spline.
    const auto blocks = s.getEnergyPartialGradByBoundary();
    EXPECT_TRUE(blocks.first.rows.isZero(0.0));
    EXPECT_TRUE(blocks.second.rows.isZero(0.0));

    // No factors to solve with: the pass only clears the record.
    GradientRecord<3, 2> rec = poisonedRecord<CubicSplineND<3>>(2, 3);
    // Zero-sized inputs match the zero segments.
    s.propagateGrad(RowMatrix<3>(0, 3), Eigen::VectorXd(0), rec.inner, rec.times, rec.start, rec.end);
    EXPECT_EQ(rec.inner.cols(), 0);
    EXPECT_EQ(rec.times.size(), 0);
    EXPECT_TRUE(rec.start.rows.isZero(0.0));
    EXPECT_TRUE(rec.end.rows.isZero(0.0));
}

TEST(CubicGradient, EnergyPartsAgreeWithTheCombinedRecord) {
    // Compares the separate energy outputs with the combined record on a four-segment 2-D spline.
    checkEnergyRecordReplaced<CubicSplineND<2>>(4, 13u);
}
