/*
 * Tests the cubic spline's forward construction: knot times, duration powers, waypoint
 * differences, second-derivative moments, the Thomas factors of the tridiagonal moment system and
 * the segment coefficients. It also checks interpolation, C2 continuity, energy, resizing through
 * update, copying and the time getters shared with the quintic and septic splines. Constructors
 * take knot times, waypoints and optional boundary velocities. update takes durations and a start
 * time instead, and must leave the spline exactly as a fresh build from the same inputs would.
 */
#include "spline_test_support.hpp"

#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Morvel;
using namespace MorvelTest;

TEST(CubicSpline, TwoPointsWorkedValues) {
    // One segment of duration 1 from 0 to 1 at rest: p(t) = 3t² - 2t³, so p(1) = 1 and p'(0) =
    // p'(1) = 0.
    CubicSplineND<1> s({0.0, 1.0}, rows<1>({{0.0}, {1.0}}));
    ASSERT_EQ(s.durations, std::vector<double>({1.0}));
    EXPECT_EQ(s.cumulative_times, std::vector<double>({0.0, 1.0}));
    ASSERT_EQ(s.time_powers.size(), 1u);
    // All powers of the duration are 1 when T = 1.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.time_powers[0].p[static_cast<std::size_t>(k)], 1.0);
    EXPECT_EQ(s.waypoint_deltas(0, 0), 1.0);
    // Moments are second derivatives at the knots: 2·3 = 6 at t = 0 and 6 - 12 = -6 at t = 1.
    EXPECT_DOUBLE_EQ(s.moments(0, 0), 6.0);
    EXPECT_DOUBLE_EQ(s.moments(1, 0), -6.0);
    ASSERT_EQ(s.thomas_upper.size(), 1);
    // Thomas elimination of [[2,1],[1,2]] gives inverse pivot 1/2 and upper factor 1·(1/2) = 0.5;
    // the next pivot 2 - 0.5 = 1.5 has inverse 2/3.
    EXPECT_DOUBLE_EQ(s.thomas_upper[0], 0.5);
    ASSERT_EQ(s.thomas_inv_diag.size(), 2);
    EXPECT_DOUBLE_EQ(s.thomas_inv_diag[0], 0.5);
    EXPECT_DOUBLE_EQ(s.thomas_inv_diag[1], 2.0 / 3.0);
    const double expected[4] = {0.0, 0.0, 3.0, -2.0};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-14);
    // (6 - 12t)² integrated over [0,1] gives 36 - 72 + 48 = 12.
    EXPECT_NEAR(s.getEnergy(), 12.0, 1e-12);
    EXPECT_EQ(s.getStartTime(), 0.0);
    EXPECT_EQ(s.getEndTime(), 1.0);
    EXPECT_EQ(s.getDuration(), 1.0);
    EXPECT_EQ(s.getNumSegments(), 1);
    EXPECT_TRUE(s.isInitialized());
    // adjoint_rhs stays empty until a gradient pass sizes it.
    EXPECT_EQ(s.adjoint_rhs.rows(), 0);
}

TEST(CubicSpline, ThreePointsWorkedValues) {
    CubicSplineND<1> s({0.0, 1.0, 3.0}, rows<1>({{0.0}, {1.0}, {0.0}}));
    // The moments match the coefficients below: 2·2.25 = 4.5, then 4.5 - 7.5 = -3 at the shared
    // knot, and -3 + 2·2.625 = 2.25 at the end.
    EXPECT_NEAR(s.moments(0, 0), 4.5, 1e-13);
    EXPECT_NEAR(s.moments(1, 0), -3.0, 1e-13);
    EXPECT_NEAR(s.moments(2, 0), 2.25, 1e-13);
    EXPECT_NEAR(s.thomas_upper[0], 0.5, 1e-15);
    // For [[2,1,0],[1,6,2],[0,2,4]], the second pivot 6 - 0.5 = 5.5 gives 2/11 and the upper
    // factor 2·(2/11) = 4/11. The third pivot 4 - 2·(4/11) = 36/11 gives 11/36.
    EXPECT_NEAR(s.thomas_upper[1], 4.0 / 11.0, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[0], 0.5, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[1], 2.0 / 11.0, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[2], 11.0 / 36.0, 1e-15);
    // Four coefficients per segment, lowest power first, segment 0 then segment 1.
    const double expected[8] = {0.0, 0.0, 2.25, -1.25, 1.0, 0.75, -1.5, 0.4375};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-13) << k;
    EXPECT_NEAR(s.getEnergy(), 10.125, 1e-12);
}

TEST(CubicSpline, MatchingBoundaryVelocitiesGiveAStraightLine) {
    BoundaryConditions<1> bc(VecD<1>::Constant(1.0), VecD<1>::Constant(1.0));
    CubicSplineND<1> s({0.0, 2.0}, rows<1>({{0.0}, {2.0}}), bc);
    // Velocity 1 at both ends equals the slope of 0 to 2 over duration 2, so every moment vanishes
    // and p(t) = t.
    EXPECT_NEAR(s.moments.cwiseAbs().maxCoeff(), 0.0, 1e-14);
    const double expected[4] = {0.0, 1.0, 0.0, 0.0};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-14);
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-14);
}

TEST(CubicSpline, DefaultConstructedIsEmpty) {
    CubicSplineND<3> s;
    EXPECT_FALSE(s.isInitialized());
    EXPECT_EQ(s.getNumSegments(), 0);
    EXPECT_EQ(s.getEnergy(), 0.0);
    EXPECT_EQ(s.getStartTime(), 0.0);
    EXPECT_EQ(s.getEndTime(), 0.0);
    EXPECT_EQ(s.getDuration(), 0.0);
    // Evaluating the empty piecewise polynomial returns zero.
    EXPECT_EQ(s.ppoly.evaluate(0.5, 0), VecD<3>::Zero());
}

namespace {

struct RandomCubic {
    std::vector<double> t;
    RowMatrix<3> W;
    BoundaryConditions<3> bc;
};

RandomCubic randomCubic(int n, unsigned seed) {
    std::mt19937 rng(seed);
    // Durations drawn from [0.2, 2.0] keep knot times strictly increasing from a random start;
    // waypoints and velocities come from [-3, 3].
    std::uniform_real_distribution<double> dur(0.2, 2.0), val(-3.0, 3.0);
    RandomCubic r;
    r.t.push_back(val(rng));
    for (int i = 0; i < n; ++i) r.t.push_back(r.t.back() + dur(rng));
    r.W.resize(n + 1, 3);
    for (Eigen::Index i = 0; i < r.W.size(); ++i) r.W.data()[i] = val(rng);
    for (int c = 0; c < 3; ++c) {
        r.bc.start_velocity[c] = val(rng);
        r.bc.end_velocity[c] = val(rng);
    }
    return r;
}

}  // namespace

TEST(CubicSpline, InterpolatesMeetsEndVelocitiesAndIsC2) {
    for (int n : {1, 2, 5, 40}) {
        const auto r = randomCubic(n, 100u + static_cast<unsigned>(n));
        CubicSplineND<3> s(r.t, r.W, r.bc);
        // scale makes the bounds relative to the largest waypoint magnitude.
        const double scale = 1.0 + r.W.cwiseAbs().maxCoeff();
        for (int i = 0; i <= n; ++i) {
            EXPECT_LT((s.ppoly.evaluate(r.t[static_cast<std::size_t>(i)], 0) - r.W.row(i).transpose()).norm(),
                      1e-12 * scale);
        }
        EXPECT_LT((s.ppoly.evaluate(r.t.front(), 1) - r.bc.start_velocity).norm(), 1e-11 * scale);
        EXPECT_LT((s.ppoly.evaluate(r.t.back(), 1) - r.bc.end_velocity).norm(), 1e-11 * scale);
        // Continuity is checked only at inner knots, for derivative orders 0, 1 and 2.
        for (int i = 1; i < n; ++i) {
            // Left-hand limit: the previous segment evaluated at its full length.
            const double T = s.durations[static_cast<std::size_t>(i) - 1];
            for (int d = 0; d < 3; ++d) {
                const auto left = s.ppoly.evaluateSegment(i - 1, T, d);
                const auto right = s.ppoly.evaluateSegment(i, 0.0, d);
                // The tolerance grows with derivative order, by factors 1, 11 and 21 for d = 0, 1
                // and 2.
                EXPECT_LT((left - right).norm(), 1e-10 * scale * (1 + d * 10)) << "n=" << n << " knot " << i;
            }
        }
    }
}

TEST(CubicSpline, ColumnsAreIndependentOneDimensionalSplines) {
    const auto r = randomCubic(6, 7u);
    CubicSplineND<3> s(r.t, r.W, r.bc);
    double energy_sum = 0.0;
    for (int c = 0; c < 3; ++c) {
        BoundaryConditions<1> bc1(VecD<1>::Constant(r.bc.start_velocity[c]), VecD<1>::Constant(r.bc.end_velocity[c]));
        CubicSplineND<1> s1(r.t, r.W.col(c), bc1);
        // Each column must match a 1-D spline built from that column and its own boundary
        // velocities, and the energies must add across columns.
        EXPECT_LT((s.moments.col(c) - s1.moments.col(0)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((s.coefficients.col(c) - s1.coefficients.col(0)).cwiseAbs().maxCoeff(), 1e-12);
        energy_sum += s1.getEnergy();
    }
    EXPECT_NEAR(s.getEnergy(), energy_sum, 1e-10 * energy_sum);
}

TEST(CubicSpline, UpdateResizesEverythingAndDependsOnlyOnNewInputs) {
    const auto big = randomCubic(7, 1u);
    const auto small = randomCubic(2, 2u);
    CubicSplineND<3> s(big.t, big.W, big.bc);
    const CubicSplineND<3> fresh(small.t, small.W, small.bc);
    std::vector<double> durations;
    // update takes durations instead of knot times, so they are recovered here as differences.
    for (std::size_t i = 0; i + 1 < small.t.size(); ++i) durations.push_back(small.t[i + 1] - small.t[i]);
    s.update(durations, small.W, small.t.front(), small.bc);
    // Sizes for two segments: n + 1 = 3 moments, inverse pivots and knot times; n = 2 deltas,
    // upper factors and time powers; 4n = 8 coefficient rows.
    EXPECT_EQ(s.num_segments, 2);
    EXPECT_EQ(s.moments.rows(), 3);
    EXPECT_EQ(s.waypoint_deltas.rows(), 2);
    EXPECT_EQ(s.thomas_upper.size(), 2);
    EXPECT_EQ(s.thomas_inv_diag.size(), 3);
    EXPECT_EQ(s.time_powers.size(), 2u);
    EXPECT_EQ(s.coefficients.rows(), 8);
    EXPECT_EQ(s.cumulative_times.size(), 3u);
    // Exact equality: the update must match a fresh build bit for bit, carrying nothing over from
    // the seven-segment build.
    EXPECT_EQ(s.coefficients, fresh.coefficients);
    EXPECT_EQ(s.moments, fresh.moments);
    EXPECT_EQ(s.getEnergy(), fresh.getEnergy());
}

TEST(CubicSpline, CopyIsIndependentOfItsSource) {
    const auto a = randomCubic(4, 3u);
    const auto b = randomCubic(4, 4u);
    CubicSplineND<3> s(a.t, a.W, a.bc);
    (void)s.ppoly.evaluate(0.3, 0);
    const CubicSplineND<3> copy = s;
    const auto before = copy.ppoly.evaluate(a.t[2] + 0.1, 1);
    std::vector<double> durations(4, 0.5);
    s.update(durations, b.W, 0.0, b.bc);
    // The copy must keep its values after its source is rebuilt.
    EXPECT_EQ(copy.ppoly.evaluate(a.t[2] + 0.1, 1), before);
    EXPECT_EQ(copy.getEndTime(), a.t.back());
    CubicSplineND<3> moved = std::move(s);
    // After the update the source spans 0 to 4·0.5 = 2, and the move carries that end time over.
    EXPECT_EQ(moved.getEndTime(), 2.0);
}

TEST(CubicSpline, NonPositiveDurationsAddNoEnergy) {
    CubicSplineND<1> s({0.0, 1.0}, rows<1>({{0.0}, {1.0}}));
    // Zero and negative durations contribute no energy.
    s.update({0.0}, rows<1>({{0.0}, {1.0}}), 0.0, BoundaryConditions<1>());
    EXPECT_EQ(s.getEnergy(), 0.0);
    s.update({-1.0}, rows<1>({{0.0}, {1.0}}), 0.0, BoundaryConditions<1>());
    EXPECT_EQ(s.getEnergy(), 0.0);
    // A NaN duration is not treated as non-positive: the energy comes out NaN.
    s.update({std::nan("")}, rows<1>({{0.0}, {1.0}}), 0.0, BoundaryConditions<1>());
    EXPECT_TRUE(std::isnan(s.getEnergy()));
    checkEnergySkipsNonPositiveDurations<CubicSplineND<2>>(2, 27);
}

// The frame the three orders share.
template <class Spline>
class SplineFrameGetters : public ::testing::Test {};

using FrameOrders = ::testing::Types<CubicSplineND<2>, QuinticSplineND<2>, SepticSplineND<2>>;
// The getter tests run for all three spline orders.
TYPED_TEST_SUITE(SplineFrameGetters, FrameOrders);

// End time is the running sum of the durations from the start time, and the
// duration is that end time minus the start time: with inexact sums neither
// equals the plain sum of the durations (0.1 + 0.2 = 0.30000000000000004).
TYPED_TEST(SplineFrameGetters, DurationIsTheLastKnotTimeMinusTheStartTime) {
    for (double start : {10.0, 1000.0, -0.35}) {
        SCOPED_TRACE(::testing::Message() << "start " << start);
        TypeParam s;
        s.update({0.1, 0.2}, RowMatrix<2>::Ones(3, 2), start, BoundaryConditions<2>());
        // The exact comparisons below use this order of additions.
        const double end = (start + 0.1) + 0.2;
        EXPECT_EQ(s.cumulative_times, std::vector<double>({start, start + 0.1, end}));
        EXPECT_EQ(s.getStartTime(), start);
        EXPECT_EQ(s.getEndTime(), end);
        EXPECT_EQ(s.getDuration(), end - start);
        // Each case separates the rule from the plain sum or the sum added to the start.
        EXPECT_TRUE(end - start != 0.1 + 0.2 || end != start + (0.1 + 0.2));
    }
    // From time points: the durations are their differences, the end time
    // the running sum again, not the last time point.
    const TypeParam built({10.0, 10.1, 10.3}, RowMatrix<2>::Ones(3, 2));
    // Differences of the given time points are inexact, so d0 need not be exactly 0.1, and the end
    // time is rebuilt from these differences instead of being read from 10.3.
    const double d0 = 10.1 - 10.0, d1 = 10.3 - 10.1;
    EXPECT_EQ(built.durations, std::vector<double>({d0, d1}));
    EXPECT_EQ(built.getEndTime(), (10.0 + d0) + d1);
    EXPECT_EQ(built.getDuration(), ((10.0 + d0) + d1) - 10.0);
}
