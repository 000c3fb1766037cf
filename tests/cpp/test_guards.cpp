// Checks that refuse or redirect input, driven from both sides of each
// comparison the way a C++ caller reaches them: the exact boundary accepted
// and the first value past it refused, lists one short and one long, fast
// lookups against the plain rule on the inputs that pick between them.
#include "morvel/optimizer/evaluation.hpp"
#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/ppoly.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include "optimizer_test_support.hpp"
#include "spline_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <int D>
RowMatrix<D> randomCoefficients(int rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    RowMatrix<D> c(rows, D);
    for (Eigen::Index i = 0; i < c.size(); ++i) c.data()[i] = u(rng);
    return c;
}

/// Derivative `deriv` of the polynomial with ascending coefficients `c` at tau,
/// summed term by term (no Horner, no cached derivative coefficients).
double polynomialDerivative(const std::vector<double>& c, double tau, int deriv) {
    double sum = 0.0;
    for (int k = deriv; k < static_cast<int>(c.size()); ++k) {
        double factor = 1.0;
        for (int q = 0; q < deriv; ++q) factor *= static_cast<double>(k - q);
        sum += factor * c[static_cast<std::size_t>(k)] * std::pow(tau, k - deriv);
    }
    return sum;
}

}  // namespace

// ===========================================================================
// PPoly: what init accepts.

TEST(PPolyInitGuard, AcceptsExactlyOrderTimesSegmentsRowsForEveryOrderFromOneToTheMaximum) {
    struct Case {
        const char* name;
        std::vector<double> bps;
        int rows;
        int order;
        bool accepted;
    };
    const Case cases[] = {
        {"no breakpoint", {}, 0, 4, false},
        {"two breakpoints, order 1", {0.0, 2.0}, 1, 1, true},
        {"three breakpoints, order 1", {0.0, 1.0, 2.0}, 2, 1, true},
        {"order 1, one row too many", {0.0, 1.0, 2.0}, 3, 1, false},
        {"order 1, one row too few", {0.0, 1.0, 2.0}, 1, 1, false},
        {"maximum order, exact rows", {0.0, 1.0, 2.0}, 8, 4, true},
        {"maximum order, one row too many", {0.0, 1.0, 2.0}, 9, 4, false},
        {"maximum order, one row too few", {0.0, 1.0, 2.0}, 7, 4, false},
        {"above the maximum with matching rows", {0.0, 1.0, 2.0}, 10, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PPoly<1, 4> p;
        p.init({-5.0, 5.0}, RowMatrix<1>::Constant(4, 1, 3.0), 4);  // an accepted curve to be replaced
        ASSERT_EQ(p.num_segments, 1);
        const RowMatrix<1> coeffs = randomCoefficients<1>(c.rows, 11);
        p.init(c.bps, coeffs, c.order);
        if (!c.accepted) {
            EXPECT_EQ(p.num_segments, 0);
            EXPECT_EQ(p.order, 0);
            EXPECT_TRUE(p.breakpoints.empty());
            EXPECT_EQ(p.findSegment(0.5), 0);
            EXPECT_EQ(p.findSegment(kNaN), 0);
            for (int d = -1; d <= 4; ++d) EXPECT_EQ(p.evaluate(0.5, d)[0], 0.0) << d;
            continue;
        }
        const int n = static_cast<int>(c.bps.size()) - 1;
        EXPECT_EQ(p.num_segments, n);
        EXPECT_EQ(p.order, c.order);
        // Segment 0 at tau = 0.5 term by term, every derivative the order has.
        std::vector<double> first(static_cast<std::size_t>(c.order));
        for (int k = 0; k < c.order; ++k) first[static_cast<std::size_t>(k)] = coeffs(k, 0);
        for (int d = 0; d < c.order; ++d) {
            EXPECT_NEAR(p.evaluate(c.bps[0] + 0.5, d)[0], polynomialDerivative(first, 0.5, d), 1e-12) << d;
        }
        EXPECT_EQ(p.evaluate(c.bps[0] + 0.5, c.order)[0], 0.0);
        // The last segment is there too: its constant term at its own start.
        EXPECT_EQ(p.evaluate(c.bps[static_cast<std::size_t>(n - 1)], 0)[0], coeffs(c.order * (n - 1), 0));
    }
}

// ===========================================================================
// PPoly: the derivative range of every evaluation entry point.

namespace {

/// Every entry point at derivative `deriv`, checked against the term-by-term
/// value of the segment that owns t (zero outside 0..order-1).
template <int D, int MaxOrder>
void checkDerivativeAtEveryEntryPoint(const PPoly<D, MaxOrder>& proto, const RowMatrix<D>& coeffs, int deriv) {
    SCOPED_TRACE(::testing::Message() << "deriv " << deriv << " order " << proto.order << " MaxOrder " << MaxOrder);
    const int order = proto.order;
    const bool in_range = deriv >= 0 && deriv < order;
    // Times inside segment 0, at knot 1 (owned by segment 1), inside segment 2.
    const std::vector<double> times = {0.25, 1.0, 2.75};
    const std::vector<int> owner = {0, 1, 2};
    auto expected = [&](std::size_t k, int c) {
        if (!in_range) return 0.0;
        const int seg = owner[k];
        std::vector<double> poly(static_cast<std::size_t>(order));
        for (int j = 0; j < order; ++j) poly[static_cast<std::size_t>(j)] = coeffs(order * seg + j, c);
        return polynomialDerivative(poly, times[k] - proto.breakpoints[static_cast<std::size_t>(seg)], deriv);
    };

    // A fresh copy per entry point, so each one meets an unbuilt cache.
    const PPoly<D, MaxOrder> single = proto;
    const PPoly<D, MaxOrder> batch_source = proto;
    const PPoly<D, MaxOrder> into_source = proto;
    const PPoly<D, MaxOrder> segment_source = proto;
    const auto batch = batch_source.evaluateBatch(times, deriv);
    std::vector<double> flat(times.size() * D, -99.0);
    into_source.evaluateInto(times.data(), times.size(), deriv, flat.data());
    ASSERT_EQ(batch.size(), times.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
        const VecD<D> one = single.evaluate(times[k], deriv);
        const double tau = times[k] - proto.breakpoints[static_cast<std::size_t>(owner[k])];
        const VecD<D> seg = segment_source.evaluateSegment(owner[k], tau, deriv);
        for (int c = 0; c < D; ++c) {
            const double want = expected(k, c);
            EXPECT_NEAR(one[c], want, 1e-12) << "evaluate, time " << k << " column " << c;
            EXPECT_NEAR(batch[k][c], want, 1e-12) << "evaluateBatch, time " << k << " column " << c;
            EXPECT_NEAR(flat[k * D + static_cast<std::size_t>(c)], want, 1e-12)
                << "evaluateInto, time " << k << " column " << c;
            EXPECT_NEAR(seg[c], want, 1e-12) << "evaluateSegment, time " << k << " column " << c;
        }
    }
}

}  // namespace

TEST(PPolyDerivativeGuard, MinusOneZeroOrderMinusOneAndOrderAtEveryEntryPoint) {
    const std::vector<double> bps = {0.0, 1.0, 2.0, 3.0};
    {
        // Order at the maximum.
        const RowMatrix<2> c = randomCoefficients<2>(4 * 3, 21);
        PPoly<2, 4> p;
        p.init(bps, c, 4);
        for (int d : {-1, 0, 3, 4}) checkDerivativeAtEveryEntryPoint(p, c, d);
    }
    {
        // Order below the maximum: the range ends at the curve's order, not
        // at the largest the type could hold.
        const RowMatrix<2> c = randomCoefficients<2>(3 * 3, 22);
        PPoly<2, 8> p;
        p.init(bps, c, 3);
        for (int d : {-1, 0, 2, 3, 7}) checkDerivativeAtEveryEntryPoint(p, c, d);
    }
}

// ===========================================================================
// PPoly: segment lookup.  Every entry point against a plain scan on sorted
// breakpoints, below and above the segment count where the lookup switches
// to a binary search, with queries in every order the hint window can meet.

namespace {


struct BreakpointSet {
    std::string name;
    std::vector<double> b;
};

/// Sorted sets of 1 to 70 segments, with zero-length segments at the start,
/// inside and at the end, on both sides of the 32-segment switch.
std::vector<BreakpointSet> sortedSets() {
    std::vector<BreakpointSet> sets;
    sets.push_back({"one segment", {0.0, 1.0}});
    sets.push_back({"three, first has zero length", {1.0, 1.0, 2.0, 3.5}});
    sets.push_back({"three, last has zero length", {0.0, 0.5, 2.0, 2.0}});
    for (int n : {31, 32, 33, 70}) {
        std::vector<double> b = {-3.0};
        for (int i = 1; i <= n; ++i) {
            // Zero length for segments 0, 7, 14, ... and the last one.
            const bool empty = (i - 1) % 7 == 0 || i == n;
            b.push_back(b.back() + (empty ? 0.0 : 0.25 + 0.01 * (i % 4)));
        }
        sets.push_back({std::to_string(n) + " segments with zero-length ones", b});
    }
    return sets;
}

/// Knots, midpoints, points outside both ends, the infinities and NaN.
std::vector<double> queriesFor(const std::vector<double>& b) {
    std::vector<double> q;
    for (std::size_t i = 0; i < b.size(); ++i) {
        q.push_back(b[i]);
        if (i + 1 < b.size()) q.push_back(0.5 * (b[i] + b[i + 1]));
    }
    const auto [lo, hi] = std::minmax_element(b.begin(), b.end());
    q.push_back(*lo - 1.0);
    q.push_back(*hi + 1.0);
    q.push_back(-kInf);
    q.push_back(kInf);
    return q;
}

/// The query orders that select between the hinted and the plain lookup.
std::vector<std::pair<std::string, std::vector<double>>> queryOrders(std::vector<double> q) {
    std::sort(q.begin(), q.end());
    std::vector<std::pair<std::string, std::vector<double>>> orders;
    std::vector<double> ascending = q;
    ascending.push_back(kNaN);
    orders.push_back({"ascending", ascending});
    orders.push_back({"descending", std::vector<double>(ascending.rbegin(), ascending.rend())});
    std::vector<double> repeated;
    for (double t : ascending) {
        repeated.push_back(t);
        repeated.push_back(t);
    }
    orders.push_back({"each twice", repeated});
    std::vector<double> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    orders.push_back({"shuffled", shuffled});
    // From the last segment past the end, back to the first, past the start.
    std::vector<double> jumps = {q[q.size() - 3], q.back(), q.front(), q[1], q.back(), kNaN, q[q.size() / 2]};
    orders.push_back({"jumps", jumps});
    return orders;
}

/// Every entry point on one query list: evaluate, evaluateBatch, evaluateInto,
/// and evaluateSegment on findSegment's index.  `rule` gives the owning
/// segment, or -1 where only "some segment in range" is promised.
template <class Rule>
void checkLookups(const std::vector<double>& b, const std::vector<double>& times, Rule rule) {
    constexpr int D = 2;
    const int n = static_cast<int>(b.size()) - 1;
    const RowMatrix<D> c = randomCoefficients<D>(4 * n, 31 + static_cast<unsigned>(n));
    PPoly<D, 4> p;
    p.init(b, c, 4);
    ASSERT_EQ(p.num_segments, n);
    // Derivative 3 is the segment's constant 6 c3, so it names the segment
    // even where tau is infinite or NaN.
    for (int deriv : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << "deriv " << deriv);
        const auto batch = p.evaluateBatch(times, deriv);
        std::vector<double> flat(times.size() * D);
        p.evaluateInto(times.data(), times.size(), deriv, flat.data());
        for (std::size_t k = 0; k < times.size(); ++k) {
            const double t = times[k];
            SCOPED_TRACE(::testing::Message() << "query " << k << " t = " << t);
            const int seg = p.findSegment(t);
            ASSERT_GE(seg, 0);
            ASSERT_LT(seg, n);
            const int expected = rule(t);
            if (expected >= 0) {
                EXPECT_EQ(seg, expected);
            }
            const VecD<D> via_segment = p.evaluateSegment(seg, t - b[static_cast<std::size_t>(seg)], deriv);
            const VecD<D> single = p.evaluate(t, deriv);
            for (int col = 0; col < D; ++col) {
                EXPECT_PRED2(sameValue, single[col], via_segment[col]) << "evaluate, column " << col;
                EXPECT_PRED2(sameValue, batch[k][col], via_segment[col]) << "evaluateBatch, column " << col;
                EXPECT_PRED2(sameValue, flat[k * D + static_cast<std::size_t>(col)], via_segment[col])
                    << "evaluateInto, column " << col;
            }
            if (deriv == 3 && expected >= 0) {
                for (int col = 0; col < D; ++col) EXPECT_EQ(via_segment[col], 6.0 * c(4 * expected + 3, col));
            }
        }
    }
}

}  // namespace

TEST(PPolyLookupGuard, SortedBreakpointsEveryEntryPointFindsTheScannedSegment) {
    for (const BreakpointSet& set : sortedSets()) {
        SCOPED_TRACE(set.name);
        for (const auto& [order_name, times] : queryOrders(queriesFor(set.b))) {
            SCOPED_TRACE(order_name);
            checkLookups(set.b, times, [&](double t) { return MorvelTest::referenceSegment(set.b, t); });
        }
    }
}

TEST(PPolyLookupGuard, UnsortedBreakpointsStayInRangeAndEveryEntryPointAgrees) {
    std::vector<BreakpointSet> sets = {{"five, zigzag", {0.0, 3.0, 1.0, 4.0, 2.0, 5.0}},
                                       {"four, last below the first", {2.0, 0.5, 3.0, 1.0, 1.5}},
                                       {"two, last between the others", {0.0, 5.0, 1.0}}};
    std::vector<double> zigzag;
    for (int i = 0; i <= 40; ++i) zigzag.push_back((i % 2 == 0) ? 0.1 * i : 4.0 - 0.1 * i);
    sets.push_back({"forty, zigzag", zigzag});
    for (const BreakpointSet& set : sets) {
        SCOPED_TRACE(set.name);
        PPoly<1, 4> probe;
        probe.init(set.b, RowMatrix<1>::Zero(4 * (static_cast<int>(set.b.size()) - 1), 1), 4);
        ASSERT_FALSE(probe.breakpoints_sorted);
        const double first = set.b.front();
        const double last = set.b.back();
        const int n = static_cast<int>(set.b.size()) - 1;
        // Only the clamps at the two ends (and NaN) name a segment here.
        auto rule = [&](double t) {
            if (std::isnan(t)) return n - 1;
            if (t <= first) return 0;
            if (t >= last) return n - 1;
            return -1;
        };
        for (const auto& [order_name, times] : queryOrders(queriesFor(set.b))) {
            SCOPED_TRACE(order_name);
            checkLookups(set.b, times, rule);
        }
    }
}

TEST(PPolyLookupGuard, SortednessIsJudgedOnTheAcceptedBreakpoints) {
    PPoly<1, 4> p;
    p.init({0.0, 1.0, 1.0, 2.0}, RowMatrix<1>::Zero(12, 1), 4);
    EXPECT_TRUE(p.breakpoints_sorted) << "repeated breakpoints are still non-decreasing";
    p.init({0.0, 2.0, 1.0}, RowMatrix<1>::Zero(8, 1), 4);
    EXPECT_FALSE(p.breakpoints_sorted);
    p.init({0.0, 1.0}, RowMatrix<1>::Zero(4, 1), 4);
    EXPECT_TRUE(p.breakpoints_sorted);
    p.init({0.0, 1.0}, RowMatrix<1>::Zero(5, 1), 4);  // refused
    EXPECT_FALSE(p.breakpoints_sorted);
}

// ===========================================================================
// Splines: what a build accepts.

template <class Spline>
class SplineBuildGuard : public ::testing::Test {};
using AllSplines = ::testing::Types<CubicSplineND<2>, QuinticSplineND<2>, SepticSplineND<2>>;
TYPED_TEST_SUITE(SplineBuildGuard, AllSplines);

// A spline rebuilt without segments ends where it starts, whatever it was
// built from before.
TYPED_TEST(SplineBuildGuard, RebuildWithoutSegmentsForgetsTheEarlierKnotTimes) {
    for (int knots : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << knots << " knot(s)");
        TypeParam s({0.0, 1.0, 2.5, 4.0}, RowMatrix<2>::Ones(4, 2));
        ASSERT_EQ(s.getEndTime(), 4.0);
        s.update({}, RowMatrix<2>::Ones(knots, 2), 7.0, BoundaryConditions<2>());
        EXPECT_EQ(s.getNumSegments(), 0);
        EXPECT_EQ(s.getStartTime(), 7.0);
        EXPECT_EQ(s.getEndTime(), 7.0);
        EXPECT_EQ(s.getDuration(), 0.0);
        EXPECT_EQ(s.ppoly.num_segments, 0);

        // The same from one time point.
        TypeParam from_points({0.0, 1.0, 2.5, 4.0}, RowMatrix<2>::Ones(4, 2));
        from_points.setTimePoints({7.0});
        from_points.waypoints = RowMatrix<2>::Ones(knots, 2);
        from_points.rebuild();
        EXPECT_EQ(from_points.getEndTime(), 7.0);
        EXPECT_EQ(from_points.getDuration(), 0.0);
    }
}

// The cubic's moment solve with no segment: nothing to factor, nothing read.
TEST(CubicSingleKnotGuard, BuildFromOneKnotHasNoSegmentAndAClearedGradient) {
    CubicSplineND<2> rebuilt({0.0, 1.0, 2.5, 4.0}, RowMatrix<2>::Ones(4, 2));
    CubicSplineND<2> from_point({3.0}, RowMatrix<2>::Constant(1, 2, 2.0));
    rebuilt.update({}, RowMatrix<2>::Constant(1, 2, 2.0), 3.0, BoundaryConditions<2>());
    for (CubicSplineND<2>* s : {&from_point, &rebuilt}) {
        EXPECT_TRUE(s->isInitialized());
        EXPECT_EQ(s->getNumSegments(), 0);
        EXPECT_EQ(s->getStartTime(), 3.0);
        EXPECT_EQ(s->coefficients.rows(), 0);
        EXPECT_EQ(s->thomas_upper.size(), 0);
        EXPECT_EQ(s->getEnergy(), 0.0);
        EXPECT_EQ(s->ppoly.num_segments, 0);
        EXPECT_EQ(s->ppoly.evaluate(3.0, 0), VecD<2>::Zero());
        CubicSplineND<2>::Record rec;
        rec.times = Eigen::VectorXd::Constant(3, 7.0);
        rec.start.rows.setConstant(7.0);
        s->propagateGrad(RowMatrix<2>(0, 2), Eigen::VectorXd(0), rec.inner, rec.times, rec.start, rec.end);
        EXPECT_EQ(rec.inner.cols(), 0);
        EXPECT_EQ(rec.times.size(), 0);
        EXPECT_TRUE(rec.start.rows.isZero(0.0));
    }
}

// Without segments the build leaves no factors, so the factored solve must
// have none to apply either.
TEST(CubicSingleKnotGuard, FactoredSolveWithoutSegmentsAppliesNoFactor) {
    CubicSplineND<1> s({0.0, 1.0, 2.0}, RowMatrix<1>::Ones(3, 1));
    s.update({}, RowMatrix<1>::Ones(1, 1), 0.0, BoundaryConditions<1>());
    EXPECT_EQ(s.thomas_inv_diag.size(), 0);
    RowMatrix<1> rhs = RowMatrix<1>::Constant(1, 1, 5.0);
    s.solveFactored(rhs);
    EXPECT_EQ(rhs(0, 0), 5.0);
}

// Without segments there is no moment either: a row kept from the sizing but
// never solved would hand uninitialised memory to whoever reads or copies it.
TEST(CubicSingleKnotGuard, BuildWithoutSegmentsLeavesNoUnsolvedMoment) {
    CubicSplineND<2> fresh;
    fresh.update({}, RowMatrix<2>::Ones(1, 2), 0.0, BoundaryConditions<2>());
    EXPECT_EQ(fresh.moments.rows(), 0);

    CubicSplineND<2> shrunk({0.0, 1.0, 2.0, 3.0}, RowMatrix<2>::Ones(4, 2));
    ASSERT_EQ(shrunk.moments.rows(), 4);
    shrunk.update({}, RowMatrix<2>::Ones(1, 2), 0.0, BoundaryConditions<2>());
    EXPECT_EQ(shrunk.moments.rows(), 0);

    // Growing back solves every moment again, as a fresh build does.
    RowMatrix<2> points(3, 2);
    points << 0.0, 1.0, 2.0, -1.0, 3.0, 0.5;
    shrunk.update({0.5, 2.0}, points, 1.0, BoundaryConditions<2>());
    const CubicSplineND<2> built({1.0, 1.5, 3.5}, points);
    ASSERT_EQ(shrunk.moments.rows(), 3);
    EXPECT_EQ(shrunk.moments, built.moments);
    EXPECT_EQ(shrunk.coefficients, built.coefficients);
}

// ===========================================================================
// Optimizer: the C++ callback's time-cost gradient.

namespace {

constexpr int kD = 2;
using AllOptimizers = ::testing::Types<CubicOpt<kD>, QuinticOpt<kD>, SepticOpt<kD>>;

/// Callbacks as a C++ caller writes them: the time cost fills the buffer it
/// is handed, after giving it `extra` more (or fewer) entries when asked to.
/// A trusting one writes one entry per duration without looking at the
/// buffer's length, as the interface allows.
struct ShapeCallbacks {
    using Vec = VecD<kD>;
    bool resize = false;
    bool trusting = false;
    Eigen::Index extra = 0;

    /// One that resizes the buffer to the segment count plus `extra`.
    static ShapeCallbacks resizing(Eigen::Index extra) {
        ShapeCallbacks cb;
        cb.resize = true;
        cb.extra = extra;
        return cb;
    }

    double callTimeCost(const std::vector<double>& times, Eigen::VectorXd& grad) {
        const Eigen::Index n = static_cast<Eigen::Index>(times.size());
        if (resize) grad.resize(n + extra);
        double cost = 0.0;
        for (Eigen::Index i = 0; i < (trusting ? n : std::min(n, grad.size())); ++i) {
            const double t = times[static_cast<std::size_t>(i)];
            cost += 0.5 * t * t;
            grad[i] = t;
        }
        return cost;
    }
    double callIntegralCost(double, double, std::int32_t, std::int32_t, const Vec& p, const Vec& v, const Vec&,
                            const Vec&, const Vec&, Vec& gp, Vec& gv, Vec&, Vec&, Vec&, double&) {
        gp = p;
        gv = 0.5 * v;
        return 0.5 * p.squaredNorm() + 0.25 * v.squaredNorm();
    }
};

/// n segments in two dimensions; every duration, the inner rows and the
/// start velocity free.
template <class O>
typename O::ProblemDefinition problemOf(int n) {
    typename O::ProblemDefinition p;
    for (int i = 0; i < n; ++i) p.time_segments.push_back(0.6 + 0.15 * i);
    p.waypoints.resize(n + 1, kD);
    for (int i = 0; i <= n; ++i) p.waypoints.row(i) << 0.5 * i, (i % 2 == 0 ? 1.0 : -0.5) + 0.1 * i;
    p.bc.start_velocity << 0.2, -0.1;
    OptimizationMask m;
    m.start.v = true;
    p.mask = m;
    return p;
}

}  // namespace

template <class O>
class TimeCostShapeGuard : public ::testing::Test {};
TYPED_TEST_SUITE(TimeCostShapeGuard, AllOptimizers);

TYPED_TEST(TimeCostShapeGuard, OneEntryShortOrLongIsRefusedAndTheContextStaysUsable) {
    TypeParam opt;
    ASSERT_TRUE(opt.setConfig(0.3, 4).ok);
    typename TypeParam::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(threeSegmentProblem<TypeParam>(), ctx).ok);
    const Eigen::VectorXd x = guessFor(opt, ctx);

    ShapeCallbacks same = ShapeCallbacks::resizing(0);  // to the length it already has
    Eigen::VectorXd expected_grad;
    const EvalResult expected = opt.evaluate(ctx, x, expected_grad, same);
    ASSERT_TRUE(expected.ok);

    for (Eigen::Index extra : {Eigen::Index{-1}, Eigen::Index{1}, Eigen::Index{-3}}) {
        SCOPED_TRACE(::testing::Message() << "gradient of n " << (extra < 0 ? "- " : "+ ") << std::abs(extra));
        ShapeCallbacks bad = ShapeCallbacks::resizing(extra);
        Eigen::VectorXd grad;
        try {
            opt.evaluate(ctx, x, grad, bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "time_cost gradient has wrong shape");
        }
        // The refusal released the context, and a callback that resizes to
        // the right length gets the very same answer as before.
        Eigen::VectorXd again_grad;
        const EvalResult again = opt.evaluate(ctx, x, again_grad, same);
        ASSERT_TRUE(again.ok) << again.message;
        EXPECT_EQ(again.cost, expected.cost);
        EXPECT_TRUE(again_grad == expected_grad);
    }
}

// A callback that fills the buffer it is handed without resizing it must be
// handed n entries again after an earlier callback resized it.
TYPED_TEST(TimeCostShapeGuard, BufferHandedToTheNextCallbackHasTheSegmentCountAgain) {
    TypeParam opt;
    ASSERT_TRUE(opt.setConfig(0.3, 4).ok);
    typename TypeParam::OptimizationContext ctx;
    typename TypeParam::OptimizationContext fresh;
    ASSERT_TRUE(opt.prepareContext(threeSegmentProblem<TypeParam>(), ctx).ok);
    ASSERT_TRUE(opt.prepareContext(threeSegmentProblem<TypeParam>(), fresh).ok);
    const Eigen::VectorXd x = guessFor(opt, ctx);
    ShapeCallbacks trusting;
    trusting.trusting = true;
    Eigen::VectorXd expected_grad;
    const EvalResult expected = opt.evaluate(fresh, x, expected_grad, trusting);
    ASSERT_TRUE(expected.ok);

    // One short first: a trusting callback would then write past the buffer.
    for (Eigen::Index extra : {Eigen::Index{-1}, Eigen::Index{1}}) {
        SCOPED_TRACE(extra);
        ShapeCallbacks bad = ShapeCallbacks::resizing(extra);
        Eigen::VectorXd grad;
        EXPECT_THROW(opt.evaluate(ctx, x, grad, bad), std::runtime_error);
        const EvalResult r = opt.evaluate(ctx, x, grad, trusting);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.cost, expected.cost);
        EXPECT_TRUE(grad == expected_grad);
    }
}

// ===========================================================================
// Optimizer: buffers sized by the segment count, from both directions.

template <class O>
class BufferSizeGuard : public ::testing::Test {};
TYPED_TEST_SUITE(BufferSizeGuard, AllOptimizers);

// A context prepared again for fewer, then more segments evaluates exactly
// like a fresh one: no buffer keeps the length of the earlier problem.
TYPED_TEST(BufferSizeGuard, ContextPreparedAgainForAnotherSegmentCountMatchesAFreshOne) {
    TypeParam opt;
    ASSERT_TRUE(opt.setConfig(0.4, 3).ok);
    typename TypeParam::OptimizationContext reused;
    for (int n : {4, 2, 1, 5, 5, 3}) {
        SCOPED_TRACE(::testing::Message() << n << " segments");
        const auto problem = problemOf<TypeParam>(n);
        ASSERT_TRUE(opt.prepareContext(problem, reused).ok);
        typename TypeParam::OptimizationContext fresh;
        ASSERT_TRUE(opt.prepareContext(problem, fresh).ok);
        Eigen::VectorXd x = guessFor(opt, fresh);
        x[0] += 0.1;  // not the problem's own durations
        ShapeCallbacks cb;
        Eigen::VectorXd g_reused = Eigen::VectorXd::Constant(9, 4.0), g_fresh;
        const EvalResult a = opt.evaluate(reused, x, g_reused, cb);
        const EvalResult b = opt.evaluate(fresh, x, g_fresh, cb);
        ASSERT_TRUE(a.ok) << a.message;
        ASSERT_TRUE(b.ok) << b.message;
        EXPECT_EQ(a.cost, b.cost);
        EXPECT_TRUE(g_reused == g_fresh);
        const auto& ws = reused.workspace;
        expectWorkspaceSizedFor<TypeParam>(ws, n);
        EXPECT_EQ(ws.param_grad.inner.cols(), n - 1);
        EXPECT_EQ(reused.working.times.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(reused.working.waypoints.rows(), n + 1);
    }
}

TYPED_TEST(BufferSizeGuard, WorkspaceAndRecordsFollowTheCountDownToZeroAndBelow) {
    using O = TypeParam;
    typename O::EvaluationWorkspace ws;
    typename O::Gradient record;
    record.start.rows.setConstant(3.0);
    record.end.rows.setConstant(-3.0);
    for (std::int32_t n : {3, 1, 3, 0, 2, -1, -7, 1}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const Eigen::Index count = std::max<std::int32_t>(n, 0);
        record.inner.setConstant(5.0);
        record.times.setConstant(5.0);
        O::resizeWorkspace(ws, n);
        EXPECT_EQ(ws.grad_times.size(), count);
        EXPECT_EQ(ws.time_cost_grad.size(), count);
        EXPECT_EQ(ws.grad_abs_time.size(), count);
        EXPECT_EQ(ws.grad_coeffs.rows(), O::kCoeffsPerSegment * count);
        EXPECT_EQ(ws.grad_coeffs.cols(), kD);
        EXPECT_EQ(ws.segment_start.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(ws.segment_cost.size(), static_cast<std::size_t>(count));

        O::resetGradient(record, n);
        EXPECT_EQ(record.inner.rows(), kD);
        EXPECT_EQ(record.inner.cols(), std::max<Eigen::Index>(count - 1, 0));
        EXPECT_EQ(record.times.size(), count);
        EXPECT_TRUE((record.inner.array() == 0.0).all());
        EXPECT_TRUE((record.times.array() == 0.0).all());
        EXPECT_TRUE((record.start.rows.array() == 0.0).all());
        EXPECT_TRUE((record.end.rows.array() == 0.0).all());
        record.start.rows.setConstant(3.0);
        record.end.rows.setConstant(-3.0);

        typename O::WorkingState state;
        state.times = {9.0, 9.0};
        state.waypoints = RowMatrix<kD>::Ones(3, kD);
        state.resize(n);
        EXPECT_EQ(state.times.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(state.waypoints.rows(), n >= 0 ? Eigen::Index{n} + 1 : 0);
    }
}

// ===========================================================================
// Optimizer: mask lists of the wrong length.

namespace {

template <class O>
void fillContext(typename O::OptimizationContext& ctx, int n, std::vector<std::uint8_t> time,
                 std::vector<std::uint8_t> rows) {
    ctx.problem = problemOf<O>(n);
    ctx.problem.mask->time = std::move(time);
    ctx.problem.mask->waypoints = std::move(rows);
    ctx.num_segments = n;
}

}  // namespace

TEST(MaskLengthGuard, ConfigurationRefusesEachListOneShortAndOneLongAndAcceptsTheExactLength) {
    using O = QuinticOpt<kD>;
    const O opt;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> time, rows;
        std::vector<std::string> errors;
    };
    const std::string time3 = "OptimizationMask.time size mismatch: ";
    const std::string rows3 = "OptimizationMask.waypoints size mismatch: ";
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"both exact", {1, 0, 1}, {0, 1, 1, 0}, {}},
        {"time one short", {1, 1}, {}, {time3 + "2 != num_segments = 3"}},
        {"time one long", {1, 1, 1, 1}, {}, {time3 + "4 != num_segments = 3"}},
        {"rows one short", {}, {1, 1, 1}, {rows3 + "3 != num_segments + 1 = 4"}},
        {"rows one long", {}, {1, 1, 1, 1, 1}, {rows3 + "5 != num_segments + 1 = 4"}},
        {"rows as long as the durations", {1, 1, 1}, {0, 1, 0}, {rows3 + "3 != num_segments + 1 = 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typename O::OptimizationContext ctx;
        fillContext<O>(ctx, 3, c.time, c.rows);
        opt.resolveMask(ctx);
        // Lists the caller gave are kept as given, whatever their length.
        if (!c.time.empty()) {
            EXPECT_EQ(ctx.mask.time, c.time);
        }
        if (!c.rows.empty()) {
            EXPECT_EQ(ctx.mask.waypoints, c.rows);
        }
        const Status s = opt.validateConfig(ctx);
        EXPECT_EQ(s.ok, c.errors.empty());
        EXPECT_EQ(s.message, buildValidationStatus(c.errors).message);
    }
}

TEST(MaskLengthGuard, ResolveMaskWithoutSegmentsOrWithACorruptCountFillsNothingItCannotSize) {
    const CubicOpt<kD> opt;
    for (std::int32_t n : {-1, -2, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(n);
        CubicOpt<kD>::OptimizationContext ctx;
        ctx.num_segments = n;
        EXPECT_NO_THROW(opt.resolveMask(ctx));
        EXPECT_TRUE(ctx.mask.time.empty());
        EXPECT_TRUE(ctx.mask.waypoints.empty());
        EXPECT_TRUE(opt.buildDecisionLayout(ctx).ok);
        EXPECT_EQ(ctx.total_dim, 0);
    }
}

// The layout reads a list only as far as it goes and only as far as the
// problem goes: entries past a short list are fixed, entries past the
// problem are ignored.  The guess and the decoding follow the same layout.
TEST(MaskLengthGuard, LayoutOfShortAndLongListsReadsNeitherPastTheListNorPastTheProblem) {
    using O = CubicOpt<kD>;
    const O opt;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> time, rows;
        std::vector<int> time_segments;  // segments of the time variables
        std::vector<int> free_rows;      // waypoint rows of the waypoint variables
    };
    const Case cases[] = {
        {"one entry each", {1}, {1}, {0}, {0}},
        {"one short each", {0, 1}, {0, 0, 1}, {1}, {2}},
        {"one long each", {0, 1, 1, 1}, {0, 0, 1, 0, 1}, {1, 2}, {2}},
        {"far too long", std::vector<std::uint8_t>(40, 1), std::vector<std::uint8_t>(40, 1), {0, 1, 2}, {0, 1, 2, 3}},
        {"empty lists after resolution are not refilled", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typename O::OptimizationContext ctx;
        fillContext<O>(ctx, 3, {}, {});
        ctx.mask.time = c.time;  // laid out directly, as a C++ caller may
        ctx.mask.waypoints = c.rows;
        ctx.mask.start.v = true;
        ASSERT_TRUE(opt.buildDecisionLayout(ctx).ok);
        ASSERT_EQ(ctx.time_vars.size(), c.time_segments.size());
        for (std::size_t i = 0; i < c.time_segments.size(); ++i) {
            EXPECT_EQ(ctx.time_vars[i].segment, c.time_segments[i]);
            EXPECT_EQ(ctx.time_vars[i].index, static_cast<std::int32_t>(i));
        }
        ASSERT_EQ(ctx.waypoint_vars.size(), c.free_rows.size());
        for (std::size_t i = 0; i < c.free_rows.size(); ++i) EXPECT_EQ(ctx.waypoint_vars[i].waypoint, c.free_rows[i]);
        const std::int32_t expected_dim =
            static_cast<std::int32_t>(c.time_segments.size() + kD * c.free_rows.size() + kD);
        EXPECT_EQ(ctx.total_dim, expected_dim);

        ctx.status = Status::success();
        const Eigen::VectorXd x = guessFor(opt, ctx);
        ASSERT_EQ(x.size(), expected_dim);
        O::WorkingState state;
        state.resize(3);
        opt.decodeWorkingState(ctx, x, state);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(state.times[i], ctx.problem.time_segments[i], 1e-14);
        }
        EXPECT_EQ(state.waypoints, ctx.problem.waypoints);
        EXPECT_EQ(state.bc.start_velocity, ctx.problem.bc.start_velocity);
    }
}

TEST(InitialGuessGuard, TimesAndRowsOneShortAreRefusedExactAndLongerAreEncoded) {
    using O = SepticOpt<kD>;
    const O opt;
    O::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(problemOf<O>(3), ctx).ok);
    const std::vector<double> times = {0.5, 2.0, 1.0};
    const RowMatrix<kD> rows = (RowMatrix<kD>(4, kD) << 0, 1, 2, 3, 4, 5, 6, 7).finished();
    const Eigen::VectorXd exact = opt.generateInitialGuess(ctx, times, rows, ctx.problem.bc, Eigen::VectorXd());
    ASSERT_EQ(exact.size(), ctx.total_dim);
    EXPECT_EQ(exact[0], QuadInvTimeMap::toVariable(0.5));
    EXPECT_EQ(exact[2], QuadInvTimeMap::toVariable(1.0));
    EXPECT_EQ(exact[3], 2.0);  // row 1, the first free one
    EXPECT_EQ(exact[6], 5.0);

    std::vector<double> one_short(times.begin(), times.end() - 1);
    EXPECT_EQ(opt.generateInitialGuess(ctx, one_short, rows, ctx.problem.bc, Eigen::VectorXd()).size(), 0);
    const RowMatrix<kD> rows_short = rows.topRows(3);
    EXPECT_EQ(opt.generateInitialGuess(ctx, times, rows_short, ctx.problem.bc, Eigen::VectorXd()).size(), 0);

    // Longer inputs: the layout reads their leading entries only.
    std::vector<double> longer = times;
    longer.push_back(kNaN);
    RowMatrix<kD> rows_long(5, kD);
    rows_long << rows, RowMatrix<kD>::Constant(1, kD, kNaN);
    const Eigen::VectorXd x = opt.generateInitialGuess(ctx, longer, rows_long, ctx.problem.bc, Eigen::VectorXd());
    EXPECT_TRUE(x == exact);
}

// ===========================================================================
// Optimizer: boundary derivatives the order does not have.

template <class O>
class BoundarySlotGuard : public ::testing::Test {};
using LowOrders = ::testing::Types<CubicOpt<kD>, QuinticOpt<kD>>;
TYPED_TEST_SUITE(BoundarySlotGuard, LowOrders);

// Built directly (the configuration check that refuses such flags skipped),
// a layout still has no variable for a derivative the order lacks, and the
// guess and the decoding neither write nor read one.
TYPED_TEST(BoundarySlotGuard, FlagsBeyondTheOrderAddNoVariables) {
    using O = TypeParam;
    const O opt;
    typename O::OptimizationContext ctx;
    fillContext<O>(ctx, 2, {1, 1}, {0, 1, 0});
    ctx.problem.bc.start_acceleration << 11.0, 12.0;
    ctx.problem.bc.end_acceleration << 13.0, 14.0;
    ctx.problem.bc.start_jerk << 15.0, 16.0;
    ctx.problem.bc.end_jerk << 17.0, 18.0;
    opt.resolveMask(ctx);
    ctx.mask.start = BoundaryDerivativeMask{true, false, false};
    ctx.mask.end = BoundaryDerivativeMask{true, false, false};
    ASSERT_TRUE(opt.buildDecisionLayout(ctx).ok);
    const std::int32_t plain_dim = ctx.total_dim;
    const std::int32_t plain_offset = ctx.bc_offset;
    const int nb = O::kBoundaryDerivatives;
    ASSERT_EQ(plain_dim, 2 + kD + 2 * kD);

    // Every flag set: only the order's own derivatives become variables.
    ctx.mask.start = BoundaryDerivativeMask{true, true, true};
    ctx.mask.end = BoundaryDerivativeMask{true, true, true};
    ASSERT_TRUE(opt.buildDecisionLayout(ctx).ok);
    EXPECT_EQ(ctx.bc_offset, plain_offset);
    EXPECT_EQ(ctx.total_dim, plain_offset + 2 * kD * nb);
    EXPECT_EQ(ctx.aux_offset, ctx.total_dim);

    ctx.status = Status::success();
    const Eigen::VectorXd x = guessFor(opt, ctx);
    ASSERT_EQ(x.size(), ctx.total_dim);
    typename O::WorkingState state;
    state.resize(2);
    Eigen::VectorXd shifted = x;
    for (Eigen::Index k = ctx.bc_offset; k < shifted.size(); ++k) shifted[k] += 100.0;
    opt.decodeWorkingState(ctx, shifted, state);
    EXPECT_EQ(state.bc.start_velocity, ctx.problem.bc.start_velocity + VecD<kD>::Constant(100.0));
    EXPECT_EQ(state.bc.end_velocity, ctx.problem.bc.end_velocity + VecD<kD>::Constant(100.0));
    if (nb >= 2) {
        EXPECT_EQ(state.bc.start_acceleration, ctx.problem.bc.start_acceleration + VecD<kD>::Constant(100.0));
    } else {
        EXPECT_EQ(state.bc.start_acceleration, ctx.problem.bc.start_acceleration);
        EXPECT_EQ(state.bc.end_acceleration, ctx.problem.bc.end_acceleration);
    }
    EXPECT_EQ(state.bc.start_jerk, ctx.problem.bc.start_jerk);
    EXPECT_EQ(state.bc.end_jerk, ctx.problem.bc.end_jerk);

    // The evaluation's gradient has one entry per variable and no more.
    ShapeCallbacks cb;
    ctx.integral_num_steps = 2;
    Eigen::VectorXd grad;
    const EvalResult r = opt.evaluate(ctx, x, grad, cb);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(grad.size(), ctx.total_dim);
}

// ===========================================================================
// Optimizer: the segment-count limit of every order.

template <class O>
class SegmentCountGuard : public ::testing::Test {};
using LimitOrders = ::testing::Types<CubicOpt<6>, QuinticOpt<1>, QuinticOpt<3>, SepticOpt<1>, SepticOpt<4>>;
TYPED_TEST_SUITE(SegmentCountGuard, LimitOrders);

// The largest count whose complete layout (every duration, every row, both
// ends' boundary vectors) has its last index in 32 bits is accepted, the
// next one refused.
TYPED_TEST(SegmentCountGuard, LargestCountWithA32BitLayoutIsAcceptedAndTheNextRefused) {
    using O = TypeParam;
    constexpr std::int64_t D = O::kDim;
    const std::int64_t nb = O::kBoundaryDerivatives;
    auto fullLayout = [&](std::int64_t n) { return n + D * (n + 1) + 2 * D * nb; };
    const std::int64_t max = O::maxSegmentCount();
    EXPECT_LE(fullLayout(max), std::numeric_limits<std::int32_t>::max());
    EXPECT_GT(fullLayout(max + 1), std::numeric_limits<std::int32_t>::max());

    std::vector<std::string> errors;
    EXPECT_TRUE(O::checkSegmentCount(static_cast<std::size_t>(max), errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(O::checkSegmentCount(static_cast<std::size_t>(max + 1), errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Too many time segments: " + std::to_string(max + 1) +
                             " exceeds the supported maximum of " + std::to_string(max));
}
