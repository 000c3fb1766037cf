// The duration map: forward values, inverse, derivative, overflow at the far
// ends of the variable's range, smoothness where its two pieces meet, and the
// exact rounding of every operation, in the map and in the evaluation's chain
// rule through it.
#include "morvel/optimizer/evaluation.hpp"
#include "morvel/optimizer/maps.hpp"
#include "morvel/spline/cubic_spline.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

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

// ---- bit-exact operation order ----------------------------------------------
//
// The decoded durations feed the spline, and a minimiser compares costs of
// nearby points, so the map must round exactly as its formulas are written:
// the references below evaluate them one operation at a time in plain double
// arithmetic, and every result must agree bit for bit.

namespace {

double refToTime(double tau) {
    if (tau > 0.0) {
        const double half = 0.5 * tau;
        const double inner = half + 1.0;
        const double scaled = inner * tau;
        return scaled + 1.0;
    }
    const double half = 0.5 * tau;
    const double inner = half - 1.0;
    const double scaled = inner * tau;
    const double denominator = scaled + 1.0;
    return 1.0 / denominator;
}

double refToVariable(double T) {
    if (T > 1.0) {
        const double twice = T + T;
        const double radicand = twice - 1.0;
        const double root = std::sqrt(radicand);
        return root - 1.0;
    }
    const double ratio = 2.0 / T;
    const double radicand = ratio - 1.0;
    const double root = std::sqrt(radicand);
    return 1.0 - root;
}

double refDenominator(double tau) {
    const double half = 0.5 * tau;
    const double inner = half - 1.0;
    const double scaled = inner * tau;
    return scaled + 1.0;
}

double refGradient(double tau) {
    if (tau > 0.0) return tau + 1.0;
    const double q = refDenominator(tau);
    const double numerator = 1.0 - tau;
    const double square = q * q;
    return numerator / square;
}

/// Gradient entry of a time variable: (tau + 1) g, or ((1 - tau) g) / (q q).
double refChain(double tau, double g) {
    if (tau > 0.0) {
        const double slope = tau + 1.0;
        return slope * g;
    }
    const double q = refDenominator(tau);
    const double one_minus = 1.0 - tau;
    const double numerator = one_minus * g;
    const double square = q * q;
    return numerator / square;
}

/// Same bits, or NaN on both sides (NaN payloads carry no meaning here).
bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof a);
    std::memcpy(&ub, &b, sizeof b);
    return ua == ub;
}

/// Edge values and many random ones: every bit pattern (NaNs, infinities and
/// subnormals included), magnitudes spread over the whole exponent range,
/// ordinary values, and values crowding both switch points (0 and 1).
std::vector<double> mapInputs() {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> v = {0.0,   -0.0,   1.0,     -1.0,   2.0,    -2.0,    0.5,    0.4,    2.5,   5.0,
                             0.2,   0.001,  1000.0,  1e-300, -1e-300, tiny,   -tiny,  DBL_MIN, -DBL_MIN,
                             1e154, -1e154, 1.9e154, -1.9e154, 1e155, -1e155, DBL_MAX, -DBL_MAX, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN()};
    for (double x : {0.0, 1.0, -1.0}) {
        double up = x, down = x;
        for (int k = 0; k < 8; ++k) {
            up = std::nextafter(up, inf);
            down = std::nextafter(down, -inf);
            v.push_back(up);
            v.push_back(down);
        }
    }
    std::mt19937_64 gen(0x5eedu);
    std::uniform_real_distribution<double> exponent(-320.0, 310.0), ordinary(-60.0, 60.0), near(-1e-7, 1e-7);
    std::bernoulli_distribution negative(0.5);
    for (int k = 0; k < 20000; ++k) {
        const std::uint64_t bits = gen();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        v.push_back(x);
        const double magnitude = std::pow(10.0, exponent(gen));
        v.push_back(negative(gen) ? -magnitude : magnitude);
        v.push_back(ordinary(gen));
        v.push_back(near(gen));
        v.push_back(1.0 + near(gen));
    }
    return v;
}

template <class Actual, class Reference>
void expectBitExact(const char* name, const std::vector<double>& inputs, Actual actual, Reference reference) {
    std::size_t mismatches = 0;
    std::ostringstream first;
    first.precision(17);
    for (double x : inputs) {
        const double got = actual(x);
        const double want = reference(x);
        if (sameBits(got, want)) continue;
        if (mismatches++ < 5) first << "  " << name << "(" << x << ") = " << got << ", expected " << want << "\n";
    }
    EXPECT_EQ(mismatches, 0u) << "of " << inputs.size() << " inputs; first ones:\n" << first.str();
}

}  // namespace

TEST(OptimizerTimeMap, EveryOperationRoundsInTheStatedOrder) {
    const std::vector<double> inputs = mapInputs();
    expectBitExact("toTime", inputs, QuadInvTimeMap::toTime, refToTime);
    expectBitExact("toVariable", inputs, QuadInvTimeMap::toVariable, refToVariable);
    expectBitExact("gradient", inputs, QuadInvTimeMap::gradient, refGradient);
}

// The evaluation multiplies a duration's gradient by the map's slope with the
// division last, not as slope(tau) * g: the two round differently.
TEST(OptimizerTimeMap, ChainRuleEntryRoundsInTheStatedOrder) {
    using Opt = Morvel::SplineOptimizer<1, Morvel::CubicSplineND<1>>;
    Opt opt;
    Opt::OptimizationContext ctx;
    ctx.num_segments = 1;
    ctx.time_vars = {Morvel::TimeVariable{0, 0}};
    ctx.bc_offset = 1;
    ctx.aux_offset = 1;
    ctx.total_dim = 1;
    ctx.workspace.param_grad.times = Eigen::VectorXd::Zero(1);

    const std::vector<double> taus = mapInputs();
    std::mt19937_64 gen(0xc4a1u);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    std::bernoulli_distribution negative(0.5);
    Eigen::VectorXd x(1), grad(1);
    std::size_t mismatches = 0;
    std::ostringstream first;
    first.precision(17);
    for (double tau : taus) {
        if (!std::isfinite(tau)) continue;  // evaluate refuses such x before the chain
        const double magnitude = std::pow(10.0, exponent(gen));
        const double g = negative(gen) ? -magnitude : magnitude;
        ctx.workspace.param_grad.times[0] = g;
        x[0] = tau;
        grad[0] = 0.0;
        opt.chainGradient(x, grad, ctx);
        const double want = refChain(tau, g);
        if (sameBits(grad[0], want)) continue;
        if (mismatches++ < 5) first << "  tau " << tau << ", g " << g << ": " << grad[0] << " != " << want << "\n";
    }
    EXPECT_EQ(mismatches, 0u) << first.str();
}
