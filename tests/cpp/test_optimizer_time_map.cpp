// The duration map: forward values, inverse, derivative, overflow at the far
// ends of the variable's range, and smoothness where its two pieces meet.
#include "morvel/optimizer/maps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Morvel::QuadInvTimeMap;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Worked by hand from T = (tau/2 + 1) tau + 1 (tau > 0) and
// T = 1 / ((tau/2 - 1) tau + 1) (tau <= 0):
//   tau = 2: 2*2 + 1 = 5;   tau = -2: 1 / (2*2 + 1) = 0.2
//   tau = 1: 1.5 + 1 = 2.5; tau = -1: 1 / (1.5 + 1) = 0.4
// dT/dtau = tau + 1, or (1 - tau) / q^2 with q the denominator above:
//   tau = -1: 2 / 2.5^2 = 0.32;  tau = -2: 3 / 5^2 = 0.12
TEST(OptimizerTimeMap, WorkedValuesOfMapInverseAndGradient) {
    struct Row {
        double tau, time, slope;
    };
    const Row table[] = {
        {-2.0, 0.2, 0.12}, {-1.0, 0.4, 0.32}, {0.0, 1.0, 1.0}, {1.0, 2.5, 2.0}, {2.0, 5.0, 3.0},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.tau);
        EXPECT_DOUBLE_EQ(QuadInvTimeMap::toTime(r.tau), r.time);
        EXPECT_DOUBLE_EQ(QuadInvTimeMap::gradient(r.tau), r.slope);
        EXPECT_NEAR(QuadInvTimeMap::toVariable(r.time), r.tau, 1e-15);
    }
    // The split points are exact.
    EXPECT_EQ(QuadInvTimeMap::toTime(0.0), 1.0);
    EXPECT_EQ(QuadInvTimeMap::toVariable(1.0), 0.0);
    EXPECT_EQ(QuadInvTimeMap::gradient(0.0), 1.0);
}

TEST(OptimizerTimeMap, InverseOfLongAndShortDurationsMirrorEachOther) {
    // sqrt(2 * 1000 - 1) - 1 = sqrt(1999) - 1
    const double expected = std::sqrt(1999.0) - 1.0;
    EXPECT_NEAR(QuadInvTimeMap::toVariable(1000.0), expected, 1e-12);
    EXPECT_NEAR(QuadInvTimeMap::toVariable(0.001), -expected, 1e-9);
    EXPECT_NEAR(expected, 43.7102, 1e-4);
}

TEST(OptimizerTimeMap, FarEndsOverflowToInfinityAndZero) {
    EXPECT_EQ(QuadInvTimeMap::toTime(1e155), kInf);
    EXPECT_EQ(QuadInvTimeMap::toTime(-1e155), 0.0);
    // Still representable: 1 / (0.5e308 + ...) is about 2e-308, above zero.
    const double tiny = QuadInvTimeMap::toTime(-1e154);
    EXPECT_GT(tiny, 0.0);
    EXPECT_NEAR(tiny, 2e-308, 1e-310);
    EXPECT_GT(QuadInvTimeMap::toTime(-1e150), 0.0);

    EXPECT_EQ(QuadInvTimeMap::toVariable(0.0), -kInf);
    EXPECT_EQ(QuadInvTimeMap::toVariable(kInf), kInf);
    EXPECT_TRUE(std::isnan(QuadInvTimeMap::toVariable(-1.0)));
    EXPECT_TRUE(std::isnan(QuadInvTimeMap::toVariable(kNaN)));
    EXPECT_TRUE(std::isnan(QuadInvTimeMap::toTime(kNaN)));
    EXPECT_TRUE(std::isnan(QuadInvTimeMap::gradient(kNaN)));
}

TEST(OptimizerTimeMap, InverseRoundTripsInBothDirections) {
    for (double tau = -40.0; tau <= 40.0; tau += 0.37) {
        SCOPED_TRACE(tau);
        const double back = QuadInvTimeMap::toVariable(QuadInvTimeMap::toTime(tau));
        EXPECT_NEAR(back, tau, 1e-12 * (1.0 + std::abs(tau) * std::abs(tau)));
    }
    for (double exponent = -12.0; exponent <= 12.0; exponent += 0.25) {
        const double T = std::pow(10.0, exponent);
        SCOPED_TRACE(T);
        EXPECT_NEAR(QuadInvTimeMap::toTime(QuadInvTimeMap::toVariable(T)), T, 1e-13 * T);
    }
    EXPECT_NEAR(QuadInvTimeMap::toTime(QuadInvTimeMap::toVariable(0.5)), 0.5, 1e-15);
}

TEST(OptimizerTimeMap, ReflectionGivesTheReciprocalDuration) {
    for (double tau : {0.1, 0.5, 1.0, 3.0, 17.0, 250.0}) {
        SCOPED_TRACE(tau);
        EXPECT_NEAR(QuadInvTimeMap::toTime(-tau) * QuadInvTimeMap::toTime(tau), 1.0, 1e-14);
    }
}

TEST(OptimizerTimeMap, GradientMatchesCentralDifferences) {
    for (double tau : {-30.0, -5.0, -2.0, -1.0, -0.3, -1e-3, 1e-3, 0.3, 1.0, 2.0, 5.0, 30.0}) {
        SCOPED_TRACE(tau);
        const double h = 1e-6 * (1.0 + std::abs(tau));
        const double fd = (QuadInvTimeMap::toTime(tau + h) - QuadInvTimeMap::toTime(tau - h)) / (2.0 * h);
        EXPECT_NEAR(QuadInvTimeMap::gradient(tau), fd, 1e-7 * (1.0 + std::abs(fd)));
    }
}

// Each side is differentiated on its own (one-sided differences that never
// cross 0), so a mismatch of the pieces in value, slope or curvature shows.
TEST(OptimizerTimeMap, PiecesMeetSmoothlyAtZero) {
    const double h = 1e-4;
    const double T0 = QuadInvTimeMap::toTime(0.0);
    const double right1 = (QuadInvTimeMap::toTime(h) - T0) / h;
    const double left1 = (T0 - QuadInvTimeMap::toTime(-h)) / h;
    const double right2 =
        (QuadInvTimeMap::toTime(2.0 * h) - 2.0 * QuadInvTimeMap::toTime(h) + T0) / (h * h);
    const double left2 =
        (T0 - 2.0 * QuadInvTimeMap::toTime(-h) + QuadInvTimeMap::toTime(-2.0 * h)) / (h * h);

    EXPECT_EQ(T0, 1.0);
    EXPECT_NEAR(QuadInvTimeMap::toTime(1e-12), 1.0, 1e-11);
    EXPECT_NEAR(QuadInvTimeMap::toTime(-1e-12), 1.0, 1e-11);
    EXPECT_NEAR(right1, 1.0, 1e-3);
    EXPECT_NEAR(left1, 1.0, 1e-3);
    EXPECT_NEAR(right2, 1.0, 1e-3);
    EXPECT_NEAR(left2, 1.0, 1e-3);

    // The analytic derivative agrees on both sides of the split.
    EXPECT_NEAR(QuadInvTimeMap::gradient(1e-9), 1.0, 1e-8);
    EXPECT_NEAR(QuadInvTimeMap::gradient(-1e-9), 1.0, 1e-8);
    EXPECT_NEAR((QuadInvTimeMap::gradient(h) - QuadInvTimeMap::gradient(0.0)) / h, 1.0, 1e-3);
    EXPECT_NEAR((QuadInvTimeMap::gradient(0.0) - QuadInvTimeMap::gradient(-h)) / h, 1.0, 1e-3);
}
