/*
 * Checks the reverse gradient pass of septic splines, which maps a gradient on the polynomial
 * coefficients and segment durations back onto inner waypoints, durations and the start and end
 * states. Most tests pass a spline type and a seed to shared harness checks. The rest pin exact
 * numbers for small cases solvable by hand, including the closed form of the highest coefficient
 * of one segment. The transposed block solve is checked against a dense knot matrix assembled here
 * from the continuity equations, using the factors that a build stores on the spline.
 */
#include "gradient_harness.hpp"
#include "spline_test_support.hpp"

#include "morvel/spline/septic_spline.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

/// Waypoints 0, 1, 0 over durations 1 and 2, at rest at both ends.
SplineInputs<SepticSplineND<1>> workedInputs() {
    // Two segments give one inner knot (waypoint 1) and 16 coefficients; the end waypoints are
    // zero and the boundary is left at its defaults.
    SplineInputs<SepticSplineND<1>> in;
    in.durations = {1.0, 2.0};
    in.waypoints = rows<1>({{0.0}, {1.0}, {0.0}});
    return in;
}

/// The inner-knot matrix written out from its equations: per knot a snap,
/// a crackle and a pop row, per knot a velocity, acceleration and jerk column.
Eigen::MatrixXd denseKnotMatrix(const std::vector<double>& durations) {
    // There are m inner knots for m + 1 durations, each with three unknowns, so A is 3m by 3m and
    // block tridiagonal; durations 1 and 2 give m = 1, and only M is written.
    const int m = static_cast<int>(durations.size()) - 1;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3 * m, 3 * m);
    for (int e = 0; e < m; ++e) {
        // ia and ib are the reciprocals of the durations before and after inner knot e, and their
        // powers supply the 1 / T^k factors of the equations.
        const double ia = 1.0 / durations[static_cast<std::size_t>(e)];
        const double ib = 1.0 / durations[static_cast<std::size_t>(e) + 1];
        const auto a = [ia](int k) { return std::pow(ia, k); };
        const auto b = [ib](int k) { return std::pow(ib, k); };
        Eigen::Matrix3d L, M, U;
        L << 360 * a(3), 60 * a(2), 4 * a(1),
             4680 * a(4), 840 * a(3), 60 * a(2),
             24480 * a(5), 4680 * a(4), 360 * a(3);
        // With ia = ib = 1 this becomes [[960, 0, 32], [0, -2400, 0], [51840, 0, 960]], the matrix
        // whose inverse the spline tests compare with block_inv.
        M << 480 * (a(3) + b(3)), 120 * (b(2) - a(2)), 16 * (a(1) + b(1)),
             5400 * (a(4) - b(4)), -1200 * (a(3) + b(3)), 120 * (a(2) - b(2)),
             25920 * (a(5) + b(5)), 5400 * (b(4) - a(4)), 480 * (a(3) + b(3));
        U << 360 * b(3), -60 * b(2), 4 * b(1),
             -4680 * b(4), 840 * b(3), -60 * b(2),
             24480 * b(5), -4680 * b(4), 360 * b(3);
        A.block<3, 3>(3 * e, 3 * e) = M;
        // L couples knot e to the previous inner knot and U to the next; at the first and last
        // inner knots that neighbour is a boundary state, whose terms belong on the right-hand
        // side, so the block is left out.
        if (e > 0) A.block<3, 3>(3 * e, 3 * (e - 1)) = L;
        if (e + 1 < m) A.block<3, 3>(3 * e, 3 * (e + 1)) = U;
    }
    return A;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finite-difference agreement, D = 1, 2, 3 and 6.

template <class Spline>
class SepticGradientFiniteDifference : public ::testing::Test {};

using SepticDims = ::testing::Types<SepticSplineND<1>, SepticSplineND<2>, SepticSplineND<3>, SepticSplineND<6>>;
TYPED_TEST_SUITE(SepticGradientFiniteDifference, SepticDims);

TYPED_TEST(SepticGradientFiniteDifference, PropagateGradMatchesCentralDifferences) {
    // Adding 100 n gives each pair its own seed; for example, n = 2 with seed 31 uses 231.
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {31u, 32u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            checkPropagateGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

// Seeds 41 and 42 keep these inputs apart from those of the propagation test.
TYPED_TEST(SepticGradientFiniteDifference, EnergyPartialGradMatchesCentralDifferences) {
    for (int n : {1, 2, 3, 5}) {
        for (unsigned seed : {41u, 42u}) {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", seed = " << seed);
            checkEnergyPartialGrad<TypeParam>(n, seed + 100u * static_cast<unsigned>(n));
        }
    }
}

// ---------------------------------------------------------------------------
// Worked values.

TEST(SepticGradient, WorkedExampleAllOnesCoefficientGradient) {
    const auto in = workedInputs();
    SepticSplineND<1> s = in.build();
    LinearCost<SepticSplineND<1>> cost;
    // Two segments of eight coefficients in one column for D = 1; every coefficient gets weight 1
    // and the durations get none, so rec.times holds only what flows back through the
    // coefficients.
    cost.grad_coeffs = RowMatrix<1>::Ones(16, 1);
    cost.grad_times = Eigen::VectorXd::Zero(2);
    GradientRecord<1, 4> rec;
    propagateInto(s, cost, rec);
    // The single inner knot gives one entry of inner, and each of the two segments one duration
    // entry.
    ASSERT_EQ(rec.inner.cols(), 1);
    EXPECT_NEAR(rec.inner(0, 0), 1.754296875, 1e-12);
    ASSERT_EQ(rec.times.size(), 2);
    EXPECT_NEAR(rec.times[0], -2.93671875, 1e-12);
    EXPECT_NEAR(rec.times[1], 1.4533203125, 1e-12);
    // The end points and boundary derivatives of the same record.
    expectRecordMatchesFiniteDifferences(in, rec, cost);
}

TEST(SepticGradient, WorkedExampleEnergyRecord) {
    const auto in = workedInputs();
    const SepticSplineND<1> s = in.build();
    EXPECT_NEAR(s.getEnergy(), 4305.65625, 1e-9);
    GradientRecord<1, 4> rec;
    s.getEnergyPartialGrad(rec);
    ASSERT_EQ(rec.inner.cols(), 1);
    // All other waypoints and the boundary states are zero, so the energy is a pure quadratic in
    // the inner waypoint and its derivative at value 1 is twice the energy: 2 × 4305.65625 =
    // 8611.3125.
    EXPECT_NEAR(rec.inner(0, 0), 8611.3125, 1e-9);
    // Here the energy itself is the scalar cost, in place of the linear cost of the previous test.
    expectRecordMatchesFiniteDifferences(in, rec, [](const SepticSplineND<1>& sp) { return sp.getEnergy(); });
}

// One segment of duration 2 from 0 to 1 at rest: c7 = -20 dP / T^7
// + 10 (v0 + v1) / T^6 + 2 (a0 - a1) / T^5 + (j0 + j1) / (6 T^4), so a cost on
// c7 alone has closed-form derivatives.
TEST(SepticGradient, SingleSegmentFollowsTheHermiteFormula) {
    // Default boundary: rest at both ends, so with dP = 1 and T = 2 only the position term is left
    // in dc7/dT.
    SepticSplineND<1> s({0.0, 2.0}, rows<1>({{0.0}, {1.0}}));
    RowMatrix<1> gc = RowMatrix<1>::Zero(8, 1);
    gc(7, 0) = 1.0;
    // Only c7 is weighted, and the duration gradient of 0.25 must appear in rec.times next to the
    // chain-rule term.
    Eigen::VectorXd gt = Eigen::VectorXd::Constant(1, 0.25);
    // The record starts at sizes this spline does not have; the pass must resize inner to zero
    // columns because there is no inner knot.
    auto rec = poisonedRecord<SepticSplineND<1>>(2, 2);
    s.propagateGrad(gc, gt, rec.inner, rec.times, rec.start, rec.end);
    EXPECT_EQ(rec.inner.cols(), 0);
    const double tol = 1e-15;
    // dc7/dP0 = 20 / T^7 = 20 / 128, because dP = P1 - P0, and the end position takes the opposite
    // sign; the rows below follow the same way: 10 / 2^6, ±2 / 2^5 and 1 / (6 · 2^4) = 1 / 96.
    EXPECT_NEAR(rec.start.position()[0], 20.0 / 128, tol);
    EXPECT_NEAR(rec.end.position()[0], -20.0 / 128, tol);
    EXPECT_NEAR(rec.start.velocity()[0], 10.0 / 64, tol);
    EXPECT_NEAR(rec.end.velocity()[0], 10.0 / 64, tol);
    EXPECT_NEAR(rec.start.acceleration()[0], 2.0 / 32, tol);
    EXPECT_NEAR(rec.end.acceleration()[0], -2.0 / 32, tol);
    EXPECT_NEAR(rec.start.jerk()[0], 1.0 / 96, tol);
    EXPECT_NEAR(rec.end.jerk()[0], 1.0 / 96, tol);
    // dc7/dT = 140 dP / T^8 with the end states at rest.
    EXPECT_NEAR(rec.times[0], 0.25 + 140.0 / 256, tol);
}

// ---------------------------------------------------------------------------
// The transposed solve and its kernels.

TEST(SepticGradient, TransposedSolveInvertsTheKnotMatrixTransposed) {
    // m = n - 1 inner knots; n = 2 gives a single 3 by 3 block with no off-diagonal blocks.
    for (int n : {2, 3, 6}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        std::mt19937 rng(static_cast<unsigned>(50 + n));
        const auto in = randomInputs<SepticSplineND<2>>(n, rng);
        const SepticSplineND<2> s = in.build();
        const int m = n - 1;
        const Eigen::MatrixXd A = denseKnotMatrix(in.durations);
        Eigen::MatrixXd lambda = Eigen::MatrixXd::Random(3 * m, 2);
        // Building z from a known lambda makes lambda the exact answer, so no dense reference
        // solve is needed.
        RowMatrix<2> z = A.transpose() * lambda;
        solveTransposedFactored<3, 2>(m, s.block_inv, s.block_upper, s.block_lower_inv, z);
        // The tolerance scales with the size of lambda, whose entries Eigen's Random draws in [-1,
        // 1].
        EXPECT_LT((Eigen::MatrixXd(z) - lambda).cwiseAbs().maxCoeff(), 1e-10 * (1.0 + lambda.norm()));
    }
}

TEST(SepticGradient, BlockKernelsMatchDenseProducts) {
    checkBlockKernels<SepticSplineND<1>, 3>(60);
    checkBlockKernels<SepticSplineND<3>, 3>(61);
}

// ---------------------------------------------------------------------------
// Record handling and the structure of the map.

TEST(SepticGradient, StaleRecordsBuffersAndFactorsDoNotMatter) {
    // Down to one segment (no inner knot: the stale factors of the larger
    // build must not be read), two (one inner knot) and four.
    for (int small_n : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "n = " << small_n);
        // The two segment counts are passed in the opposite order in the next test; D = 3 and D =
        // 1 use separate seed ranges.
        checkStaleStateDoesNotMatter<SepticSplineND<3>>(small_n, 6, 70u + static_cast<unsigned>(small_n));
        checkStaleStateDoesNotMatter<SepticSplineND<1>>(small_n, 6, 80u + static_cast<unsigned>(small_n));
    }
}

TEST(SepticGradient, GrowingTheSegmentCountOfOneSplineMatchesAFreshOne) {
    // From one segment (empty inner work buffer), two and four up to six.
    for (int small_n : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "from n = " << small_n);
        checkStaleStateDoesNotMatter<SepticSplineND<3>>(6, small_n, 75u + static_cast<unsigned>(small_n));
        checkStaleStateDoesNotMatter<SepticSplineND<1>>(6, small_n, 85u + static_cast<unsigned>(small_n));
    }
}

TEST(SepticGradient, RepeatedPassOfTheSameSizeKeepsStorage) {
    checkRepeatedPassKeepsStorage<SepticSplineND<2>>(4, 90);
}

TEST(SepticGradient, OutputsAreLinearInTheInputs) {
    for (int n : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        // n = 1 has no inner knot and n = 4 has three, so both the case without a block system and
        // the one with it are covered.
        checkLinearInInputs<SepticSplineND<3>>(n, 100u + static_cast<unsigned>(n));
    }
}

TEST(SepticGradient, ZeroCoefficientGradientPassesDurationGradientThrough) {
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        // n = 1, 2 and 5 give zero, one and four inner knots.
        checkZeroCoefficientGradient<SepticSplineND<2>>(n, 110u + static_cast<unsigned>(n));
    }
}

TEST(SepticGradient, EnergyRecordIsReplacedInFull) {
    for (int n : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        checkEnergyRecordReplaced<SepticSplineND<3>>(n, 120u + static_cast<unsigned>(n));
    }
}

TEST(SepticGradient, SplineWithoutSegmentsGivesAClearedRecord) { checkSplineWithoutSegments<SepticSplineND<3>>(); }

TEST(SepticGradient, StraightLineHasZeroEnergyRecord) {
    BoundaryConditions<2> bc;
    bc.start_velocity = VecD<2>(1.0, -0.5);
    bc.end_velocity = VecD<2>(1.0, -0.5);
    // Every waypoint lies on the line (t, -0.5 t) at its knot time, and both boundary velocities
    // equal that line's slope, so the line itself fits every condition and has zero snap.
    const SepticSplineND<2> s({0.0, 1.0, 3.0, 3.5}, rows<2>({{0.0, 0.0}, {1.0, -0.5}, {3.0, -1.5}, {3.5, -1.75}}),
                               bc);
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-16);
    auto rec = poisonedRecord<SepticSplineND<2>>(5, 5);
    s.getEnergyPartialGrad(rec);
    // Three segments give three duration entries and two inner knots.
    EXPECT_EQ(rec.inner.cols(), 2);
    EXPECT_EQ(rec.times.size(), 3);
    // The high coefficients are rounding noise of order 1e-12 here, and the
    // record multiplies them by up to 10080.
    const double tol = 1e-6;
    EXPECT_LT(rec.inner.cwiseAbs().maxCoeff(), tol);
    EXPECT_LT(rec.times.cwiseAbs().maxCoeff(), tol);
    EXPECT_LT(rec.start.rows.cwiseAbs().maxCoeff(), tol);
    EXPECT_LT(rec.end.rows.cwiseAbs().maxCoeff(), tol);
}
