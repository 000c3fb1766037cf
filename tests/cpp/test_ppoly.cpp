/*
 * Tests the piecewise-polynomial evaluator PPoly and the constructors of BoundaryConditions. Most
 * PPoly tests build a one-dimensional cubic with taggedCubic, whose coefficients encode the
 * segment index, so a single evaluated number shows both the segment that findSegment chose and
 * the coefficient row that was read. The cases cover lookup at knots, outside the knots, over
 * zero-length segments, for NaN and for unsorted breakpoints. They also check derivative orders
 * out of range, refused init, and the batch paths evaluateBatch and evaluateInto against evaluate.
 * The last group checks how copying, moving and re-initialising affect the derivative cache and
 * storage.
 */
#include "morvel/spline/ppoly.hpp"
#include "morvel/spline/boundary_conditions.hpp"

#include "spline_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Morvel;

namespace {

// Segment i of a D = 1 cubic evaluator holds the polynomial whose
// coefficients are (i, 10 + i, 20 + i, 30 + i), so a result names its segment.
PPoly<1, 4> taggedCubic(const std::vector<double>& bps) {
    // n is the segment count. init with order 4 needs exactly 4 n rows, since a wrong row count is
    // refused further down. Row 4 i + k holds the tau^k coefficient of segment i, with tau
    // measured from the segment's start. For example, segment 1 gets the rows 1, 11, 21, 31.
    const int n = static_cast<int>(bps.size()) - 1;
    RowMatrix<1> c(4 * n, 1);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) c(4 * i + k, 0) = 10.0 * k + i;
    }
    PPoly<1, 4> p;
    p.init(bps, c, 4);
    return p;
}


}  // namespace

TEST(PPoly, InnerKnotBelongsToTheSegmentItStarts) {
    auto p = taggedCubic({0.0, 1.0, 3.0});
    // t = 1 is an inner knot, so segment 1 is used with tau = 0 and the value is its constant row.
    // The first derivative at tau = 0 is then the linear row.
    EXPECT_EQ(p.evaluate(1.0, 0)[0], 1.0);   // segment 1 constant row, tau = 0
    EXPECT_EQ(p.evaluate(1.0, 1)[0], 11.0);  // segment 1 tau row
    EXPECT_EQ(p.findSegment(0.0), 0);
    // The final knot stays in the last real segment instead of running past it.
    EXPECT_EQ(p.findSegment(3.0), 1);
    // At the last knot tau is the segment length: 1 + 11*2 + 21*4 + 31*8.
    EXPECT_DOUBLE_EQ(p.evaluate(3.0, 0)[0], 1.0 + 22.0 + 84.0 + 248.0);
}

TEST(PPoly, OutsideTheKnotsExtendsTheEndSegments) {
    auto p = taggedCubic({0.0, 1.0, 3.0});
    const double before = -0.5, after = 4.0;
    // Before the first knot, segment 0 is extended with tau = -0.5. Its constant row is 0, so only
    // the three higher terms remain.
    EXPECT_DOUBLE_EQ(p.evaluate(before, 0)[0], 10.0 * before + 20.0 * before * before + 30.0 * std::pow(before, 3));
    // Past the end, tau is measured from the start of segment 1 at 1.0, so tau = 3.
    const double tau = after - 1.0;
    EXPECT_DOUBLE_EQ(p.evaluate(after, 0)[0], 1.0 + 11.0 * tau + 21.0 * tau * tau + 31.0 * tau * tau * tau);
}

TEST(PPoly, HighestDerivativeIsConstantAndHigherOnesAreZero) {
    auto p = taggedCubic({0.0, 1.0, 3.0});
    // The third derivative of a cubic is 6 times its cubic coefficient: 6 * 30 anywhere in segment
    // 0 and 6 * 31 in segment 1.
    EXPECT_EQ(p.evaluate(0.2, 3)[0], 6.0 * 30.0);
    EXPECT_EQ(p.evaluate(0.9, 3)[0], 6.0 * 30.0);
    EXPECT_EQ(p.evaluate(2.0, 3)[0], 6.0 * 31.0);
    // Orders above the polynomial degree and every negative order give zero, not an error.
    for (int d : {4, 5, 6, 7, -1, -100}) EXPECT_EQ(p.evaluate(0.5, d)[0], 0.0) << d;
}

TEST(PPoly, ZeroLengthSegmentsArePassedOver) {
    // Knots 0, 1, 1, 2 make segment 1 zero-length. t = 1 must land in segment 2, whose constant
    // row is 2.
    auto p = taggedCubic({0.0, 1.0, 1.0, 2.0});
    EXPECT_EQ(p.findSegment(1.0), 2);
    EXPECT_EQ(p.evaluate(1.0, 0)[0], 2.0);
}

// Uneven, increasing knots for several sizes, including 31 to 33. Every knot and every midpoint is
// compared with referenceSegment.
TEST(PPoly, BinarySearchAgreesWithTheLinearRule) {
    for (int n : {5, 31, 32, 33, 100}) {
        std::vector<double> b(static_cast<std::size_t>(n) + 1);
        for (int i = 0; i <= n; ++i) b[static_cast<std::size_t>(i)] = 0.37 * i + 0.01 * (i % 3);
        auto p = taggedCubic(b);
        for (int i = 0; i <= n; ++i) {
            const double knot = b[static_cast<std::size_t>(i)];
            EXPECT_EQ(p.findSegment(knot), MorvelTest::referenceSegment(b, knot)) << "n=" << n << " knot " << i;
            if (i < n) {
                const double mid = 0.5 * (knot + b[static_cast<std::size_t>(i) + 1]);
                EXPECT_EQ(p.findSegment(mid), MorvelTest::referenceSegment(b, mid)) << "n=" << n << " mid " << i;
            }
        }
    }
}

TEST(PPoly, NaNTimeSelectsTheLastSegment) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {5, 40}) {
        std::vector<double> b(static_cast<std::size_t>(n) + 1);
        for (int i = 0; i <= n; ++i) b[static_cast<std::size_t>(i)] = i;
        auto p = taggedCubic(b);
        // A NaN time falls through every comparison and selects the last segment, n - 1. Its value
        // is NaN, but the constant third derivative, 6 * (30 + n - 1), is still finite.
        EXPECT_EQ(p.findSegment(nan), n - 1);
        EXPECT_TRUE(std::isnan(p.evaluate(nan, 0)[0]));
        EXPECT_EQ(p.evaluate(nan, 3)[0], 6.0 * (30.0 + n - 1));
    }
}

TEST(PPoly, DecreasingBreakpointsStayInRange) {
    std::vector<double> b(41);
    // The breakpoints alternate 0, -1, 2, -3, ..., so they are not sorted. The only requirement is
    // that the returned index stays in [0, 40).
    for (int i = 0; i <= 40; ++i) b[static_cast<std::size_t>(i)] = (i % 2 == 0) ? i : -i;
    auto p = taggedCubic(b);
    for (double t : {-50.0, -3.0, 0.5, 7.0, 39.5, 100.0}) {
        const int s = p.findSegment(t);
        EXPECT_GE(s, 0);
        EXPECT_LT(s, 40);
    }
}

TEST(PPoly, RefusedInitLeavesAnEmptyEvaluator) {
    struct Case {
        std::vector<double> bps;
        int rows;
        int order;
    };
    // Each case breaks one precondition of init.
    const Case cases[] = {
        {{0.0}, 0, 4},            // one breakpoint
        {{0.0, 1.0}, 3, 4},       // wrong row count
        {{0.0, 1.0}, 0, 0},       // order 0
        {{0.0, 1.0}, 4, -1},      // negative order
        {{0.0, 1.0}, 5, 5},       // above MaxOrder
    };
    for (const auto& c : cases) {
        // Each case starts from a valid evaluator with a filled cache, so the refusal has to clear
        // the earlier state as well.
        auto p = taggedCubic({0.0, 1.0, 2.0});
        (void)p.evaluate(0.5, 0);  // filled cache must go too
        RowMatrix<1> coeffs = RowMatrix<1>::Ones(c.rows, 1);
        p.init(c.bps, coeffs, c.order);
        EXPECT_EQ(p.num_segments, 0);
        EXPECT_EQ(p.order, 0);
        EXPECT_TRUE(p.breakpoints.empty());
        EXPECT_EQ(p.coefficients.rows(), 0);
        EXPECT_FALSE(p.cache_valid);
        // After the refusal, every order evaluates to zero and evaluateBatch still returns one
        // entry per time.
        for (int d = 0; d < 4; ++d) EXPECT_EQ(p.evaluate(0.5, d)[0], 0.0);
        EXPECT_EQ(p.evaluateBatch({0.0, 1.0}, 0).size(), 2u);
    }
}

TEST(PPoly, LowerOrderEvaluatesLinearPieces) {
    PPoly<2, 4> p;
    // With order 2 there are two rows per segment, so 4 rows for 2 segments and one column per
    // dimension.
    RowMatrix<2> c(4, 2);
    c << 1, 2, 3, 4,   // segment 0: (1 + 3 tau, 2 + 4 tau)
        5, 6, -1, 0;   // segment 1: (5 - tau, 6)
    p.init({0.0, 1.0, 2.0}, c, 2);
    EXPECT_EQ(p.order, 2);
    // At t = 0.5, segment 0 gives (1 + 3 * 0.5, 2 + 4 * 0.5) = (2.5, 4).
    EXPECT_EQ(p.evaluate(0.5, 0), (VecD<2>() << 2.5, 4.0).finished());
    // At 1.5, segment 1 with tau = 0.5 has the derivative (-1, 0). The second derivative of a
    // linear piece is zero.
    EXPECT_EQ(p.evaluate(1.5, 1), (VecD<2>() << -1.0, 0.0).finished());
    EXPECT_EQ(p.evaluate(1.5, 2), VecD<2>::Zero());
}

TEST(PPoly, ReinitDiscardsTheCacheAndCopiesAreIndependent) {
    auto p = taggedCubic({0.0, 1.0});
    EXPECT_EQ(p.evaluate(0.0, 0)[0], 0.0);
    // The copy is taken after an evaluation, so it carries a valid cache. Re-initialising p must
    // then return 7, not the cached 0, while the copy keeps its own 0.
    PPoly<1, 4> copy = p;
    EXPECT_TRUE(copy.cache_valid);
    RowMatrix<1> c(4, 1);
    c << 7, 0, 0, 0;
    p.init({0.0, 1.0}, c, 4);
    EXPECT_EQ(p.evaluate(0.0, 0)[0], 7.0);
    EXPECT_EQ(copy.evaluate(0.0, 0)[0], 0.0);
    // Re-initialising the copy must leave p untouched.
    copy.init({0.0, 2.0}, c * 2.0, 4);
    EXPECT_EQ(p.evaluate(0.0, 0)[0], 7.0);
}

TEST(PPoly, BatchMatchesSingleEvaluationInOrder) {
    auto p = taggedCubic({0.0, 1.0, 3.0});
    // The times are unsorted and include a duplicate, a time before the knots and an inner knot.
    // Entry k of each batch path must equal evaluate at times[k].
    const std::vector<double> times = {2.5, -1.0, 0.5, 2.5, 1.0};
    const auto batch = p.evaluateBatch(times, 1);
    ASSERT_EQ(batch.size(), times.size());
    std::vector<double> flat(times.size());
    p.evaluateInto(times.data(), times.size(), 1, flat.data());
    for (std::size_t k = 0; k < times.size(); ++k) {
        EXPECT_EQ(batch[k][0], p.evaluate(times[k], 1)[0]);
        EXPECT_EQ(flat[k], batch[k][0]);
    }
    // An empty input gives an empty result.
    EXPECT_TRUE(p.evaluateBatch({}, 0).empty());
}

TEST(BoundaryConditions, ConstructorsFillTheirMembersAndZeroTheRest) {
    using BC = BoundaryConditions<2>;
    // The argument orders are (start velocity, end velocity), (start velocity, start acceleration,
    // end velocity, end acceleration) and (start velocity, start acceleration, start jerk, end
    // velocity, end acceleration, end jerk). Members without an argument are zero.
    const VecD<2> a(1, 2), b(3, 4), c(5, 6), d(7, 8), e(9, 10), f(11, 12);
    const BC zero;
    for (const auto* v : {&zero.start_velocity, &zero.start_acceleration, &zero.start_jerk, &zero.end_velocity,
                          &zero.end_acceleration, &zero.end_jerk}) {
        EXPECT_EQ(*v, VecD<2>::Zero());
    }
    const BC two(a, b);
    EXPECT_EQ(two.start_velocity, a);
    EXPECT_EQ(two.end_velocity, b);
    EXPECT_EQ(two.start_acceleration, VecD<2>::Zero());
    EXPECT_EQ(two.end_jerk, VecD<2>::Zero());
    const BC four(a, b, c, d);
    EXPECT_EQ(four.start_acceleration, b);
    EXPECT_EQ(four.end_velocity, c);
    EXPECT_EQ(four.end_acceleration, d);
    EXPECT_EQ(four.start_jerk, VecD<2>::Zero());
    const BC six(a, b, c, d, e, f);
    EXPECT_EQ(six.start_jerk, c);
    EXPECT_EQ(six.end_velocity, d);
    EXPECT_EQ(six.end_jerk, f);
    BC target = six;
    // Assigning from the two-argument value must also zero the jerk that six had set.
    target = two;
    EXPECT_EQ(target.start_jerk, VecD<2>::Zero());
    BC moved_from = six;
    BC moved_to = std::move(moved_from);
    EXPECT_EQ(moved_to.end_jerk, f);
    EXPECT_EQ(moved_from.end_jerk, f);  // a move is a copy: the source keeps its values
}

TEST(PPoly, BatchLookupWithHintsMatchesTheRules) {
    // Zero-length segments at the start, inside and at the end; knots,
    // midpoints and times outside, sorted and unsorted.
    for (int n : {4, 40}) {
        // Duplicated first and last knots, plus a zero step at every fifth index, give zero-length
        // segments at the start, inside and at the end. For n = 4 this is 1, 1, 1.5, 2, 2.
        std::vector<double> b = {1.0, 1.0};
        for (int i = 2; i < n; ++i) b.push_back(b.back() + ((i % 5 == 0) ? 0.0 : 0.5));
        b.push_back(b.back());
        auto p = taggedCubic(b);
        // Time 0 lies before the first knot. NaN selects the last segment.
        std::vector<double> times = {0.0, std::nan("")};
        for (std::size_t i = 0; i < b.size(); ++i) {
            times.push_back(b[i]);
            times.push_back(b[i] + 0.25);
        }
        // The reversed order makes each lookup move backwards from the previous one.
        std::vector<double> reversed(times.rbegin(), times.rend());
        for (const auto& ts : {times, reversed}) {
            std::vector<double> out(ts.size());
            p.evaluateInto(ts.data(), ts.size(), 0, out.data());
            for (std::size_t k = 0; k < ts.size(); ++k) {
                const double expected = p.evaluate(ts[k], 0)[0];
                // NaN never compares equal, so a NaN result is only checked for being NaN.
                if (std::isnan(expected)) {
                    EXPECT_TRUE(std::isnan(out[k]));
                } else {
                    EXPECT_EQ(out[k], expected) << "n=" << n << " t=" << ts[k];
                }
            }
        }
    }
}

TEST(PPoly, OutOfRangeDerivativeBuildsNoCache) {
    // Orders 4, 5 and -1 are outside [0, 3]. None of the four evaluation paths may build the cache
    // for them.
    for (int d : {4, 5, -1}) {
        auto p = taggedCubic({0.0, 1.0, 3.0});
        const double times[] = {0.5, 2.0};
        double out[2] = {1.0, 1.0};
        EXPECT_EQ(p.evaluate(0.5, d)[0], 0.0);
        EXPECT_EQ(p.evaluateSegment(1, 0.5, d)[0], 0.0);
        EXPECT_EQ(p.evaluateBatch({0.5, 2.0}, d)[1][0], 0.0);
        p.evaluateInto(times, 2, d, out);
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], 0.0);
        EXPECT_FALSE(p.cache_valid) << d;
        EXPECT_TRUE(p.derivative_cache.empty()) << d;
        // The first order in range builds it, all orders at once.
        EXPECT_EQ(p.evaluate(0.5, 3)[0], 6.0 * 30.0);
        EXPECT_TRUE(p.cache_valid);
        EXPECT_EQ(p.derivative_cache.size(), 4u);
    }
}

TEST(PPoly, MoveTakesTheStorageAndLeavesTheSourceEmpty) {
    // The move is checked both without a cache and with a filled one.
    for (bool evaluated : {false, true}) {
        auto source = taggedCubic({0.0, 1.0, 3.0});
        if (evaluated) (void)source.evaluate(2.0, 1);
        const PPoly<1, 4> reference = source;
        const double* coefficient_storage = source.coefficients.data();
        PPoly<1, 4> target(std::move(source));
        // The moved-to object owns the same coefficient buffer, so no copy was made.
        EXPECT_EQ(target.coefficients.data(), coefficient_storage);
        EXPECT_EQ(target.cache_valid, evaluated);
        EXPECT_EQ(target.num_segments, 2);
        EXPECT_EQ(target.order, 4);
        // The reference is a copy taken before the move, so it shows the values the target must
        // still give.
        for (double t : {-0.5, 0.5, 1.0, 2.5, 4.0}) EXPECT_EQ(target.evaluate(t, 1), reference.evaluate(t, 1)) << t;
        // NOLINTBEGIN(bugprone-use-after-move)
        EXPECT_TRUE(source.breakpoints.empty());
        // Capacity 0 and a null data pointer show the source gave up its storage instead of only
        // clearing it.
        EXPECT_EQ(source.breakpoints.capacity(), 0u);
        EXPECT_EQ(source.coefficients.size(), 0);
        EXPECT_EQ(source.coefficients.data(), nullptr);
        EXPECT_TRUE(source.derivative_cache.empty());
        EXPECT_EQ(source.derivative_cache.capacity(), 0u);
        // NOLINTEND(bugprone-use-after-move)
    }
}
