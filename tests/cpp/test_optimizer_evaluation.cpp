// Evaluation internals that Python cannot observe: status codes, the state of
// the context and its buffers after refused, failed and interrupted calls,
// storage reuse, refusal of re-entrant evaluation, and step counts at the
// 32-bit limit.  Values and gradients are tested from Python.
#include "morvel/optimizer/evaluation.hpp"
#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include "optimizer_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvel;
using MorvelTest::threeSegmentProblem;
using MorvelTest::guessFor;

namespace {

// Every test in this file uses two-dimensional splines, so every Vec holds two coordinates.
constexpr int kD = 2;
using Opt = SplineOptimizer<kD, CubicSplineND<kD>>;
using Vec = VecD<kD>;
using Context = Opt::OptimizationContext;
using AllOrders = ::testing::Types<SplineOptimizer<kD, CubicSplineND<kD>>, SplineOptimizer<kD, QuinticSplineND<kD>>,
                                   SplineOptimizer<kD, SepticSplineND<kD>>>;

/// What one node hands to the integral callable.
struct Node {
    // Local time inside the segment. The quadrature tests expect it to be (q*R)*T for node q, with
    // R = 1/steps and segment duration T.
    double t;
    // The local time plus the segment's start time. For segment 0 of the three-segment problem,
    // that start is 0.25.
    double t_global;
    std::int32_t seg;
    // Node index within the segment, running from 0 through the step count inclusive. So 8 steps
    // give 9 nodes.
    std::int32_t step;
    // Position, velocity, acceleration, jerk and snap at the node. For a cubic, the snap is all
    // zeros.
    Vec p, v, a, j, s;
};

/// Callbacks made of two std::functions.  The defaults give a smooth,
/// non-trivial cost on every channel, so buffers left over from an earlier
/// call would show in the results.
struct FnCallbacks {
    // The default time cost is the sum of squared durations, with gradient 2*t. It writes into
    // grad without resizing it, so the caller must pass grad already sized to times.size().
    std::function<double(const std::vector<double>&, Eigen::VectorXd&)> time =
        [](const std::vector<double>& times, Eigen::VectorXd& grad) {
            double c = 0.0;
            for (std::size_t i = 0; i < times.size(); ++i) {
                c += times[i] * times[i];
                grad[static_cast<Eigen::Index>(i)] = 2.0 * times[i];
            }
            return c;
        };
    // Each gradient output is the exact derivative of the returned cost. For example, 0.05*|j|^2
    // gives 0.1*j, and 0.3*t_global gives gt = 0.3. The snap output is left untouched.
    std::function<double(const Node&, Vec&, Vec&, Vec&, Vec&, Vec&, double&)> integral =
        [](const Node& n, Vec& gp, Vec& gv, Vec& ga, Vec& gj, Vec&, double& gt) {
            gp = n.p;
            gv = 2.0 * n.v;
            ga = n.a;
            gj = 0.1 * n.j;
            gt = 0.3;
            return 0.5 * n.p.squaredNorm() + n.v.squaredNorm() + 0.5 * n.a.squaredNorm() +
                   0.05 * n.j.squaredNorm() + 0.3 * n.t_global;
        };
    // Counted by the two call wrappers. This is how the tests prove that a refused call runs no
    // callable and that only one of two contexts ran.
    int time_calls = 0;
    int integral_calls = 0;

    // The evaluator invokes these two members on the callbacks object, as the changing counters
    // show. Each one counts and then forwards to the replaceable std::function.
    double callTimeCost(const std::vector<double>& times, Eigen::VectorXd& grad) {
        ++time_calls;
        return time(times, grad);
    }
    double callIntegralCost(double t, double t_global, std::int32_t seg, std::int32_t step, const Vec& p,
                            const Vec& v, const Vec& a, const Vec& j, const Vec& s, Vec& gp, Vec& gv, Vec& ga,
                            Vec& gj, Vec& gs, double& gt) {
        ++integral_calls;
        // Packs the node data into a Node by value, so test lambdas take a single struct and can
        // store it after the call returns.
        return integral(Node{t, t_global, seg, step, p, v, a, j, s}, gp, gv, ga, gj, gs, gt);
    }
};


// With the defaults, 8 steps give 9 nodes per segment on the three-segment problem. An ASSERT
// failure here leaves only this helper, not the calling test.
template <class O>
void prepare(O& opt, typename O::OptimizationContext& ctx, double rho = 0.5, std::int32_t steps = 8) {
    ASSERT_TRUE(opt.setConfig(rho, steps).ok);
    ASSERT_TRUE(opt.prepareContext(threeSegmentProblem<O>(), ctx).ok);
}

/// Everything an evaluation leaves in the context, for bitwise comparison.
struct Snapshot {
    std::vector<double> times;
    Eigen::MatrixXd waypoints;
    Eigen::MatrixXd coefficients;
    bool initialized = false;
    Eigen::VectorXd grad_times, time_cost_grad, grad_abs_time, param_times;
    Eigen::MatrixXd grad_coeffs, param_inner, param_start, param_end;
    std::vector<double> segment_start, segment_cost;

    // Copies every output buffer and the decoded working state, so a later evaluation cannot alter
    // the saved values.
    template <class C>
    static Snapshot of(const C& c) {
        Snapshot s;
        s.times = c.working.times;
        s.waypoints = c.working.waypoints;
        s.coefficients = c.working.spline.coefficients;
        s.initialized = c.working.spline.is_initialized;
        const auto& ws = c.workspace;
        s.grad_times = ws.grad_times;
        s.time_cost_grad = ws.time_cost_grad;
        s.grad_abs_time = ws.grad_abs_time;
        s.param_times = ws.param_grad.times;
        s.grad_coeffs = ws.grad_coeffs;
        s.param_inner = ws.param_grad.inner;
        s.param_start = ws.param_grad.start.rows;
        s.param_end = ws.param_grad.end.rows;
        s.segment_start = ws.segment_start;
        s.segment_cost = ws.segment_cost;
        return s;
    }

    // Eigen's == compares coefficient by coefficient with exact double equality. Any rounding
    // difference from leftover state would therefore show.
    bool operator==(const Snapshot& o) const {
        return times == o.times && waypoints == o.waypoints && coefficients == o.coefficients &&
               initialized == o.initialized && grad_times == o.grad_times && time_cost_grad == o.time_cost_grad &&
               grad_abs_time == o.grad_abs_time && param_times == o.param_times && grad_coeffs == o.grad_coeffs &&
               param_inner == o.param_inner && param_start == o.param_start && param_end == o.param_end &&
               segment_start == o.segment_start && segment_cost == o.segment_cost;
    }
};

// spoil breaks either the context or the decision vector. code and message_start are compared for
// exact equality with the result.
struct Rejection {
    const char* name;
    std::function<void(Context&, Eigen::VectorXd&)> spoil;
    std::int32_t code;
    std::string message_start;
};

// Each case first runs an accepted evaluation, so the context holds built state that a refused
// call could damage. The paired cases fix the order of checks: an invalid context (code 2) is
// reported before a non-positive step count (3), which comes before a wrong length (4), which
// comes before NaN/Inf and decoding checks (2).
TEST(EvaluateInputChecks, RefusedCallsReportTheFirstFailureAndChangeNothing) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Rejection> cases = {
        {"invalid context", [](Context& c, Eigen::VectorXd&) { c.status.ok = false; }, 2,
         "[SplineOptimizer Error] evaluate() called on an invalid optimization context."},
        {"invalid context before bad length",
         [](Context& c, Eigen::VectorXd& x) {
             c.status.ok = false;
             // conservativeResize keeps the old entries and appends one more. The length is wrong,
             // yet the invalid-context refusal is still the one reported.
             x.conservativeResize(x.size() + 1);
         },
         2, "[SplineOptimizer Error] evaluate() called on an invalid optimization context."},
        {"zero steps", [](Context& c, Eigen::VectorXd&) { c.integral_num_steps = 0; }, 3,
         "[SplineOptimizer Error] integral_num_steps must be positive."},
        {"negative steps before bad length",
         [](Context& c, Eigen::VectorXd& x) {
             c.integral_num_steps = -4;
             // An empty x together with a negative step count still reports the step count.
             x.resize(0);
         },
         3, "[SplineOptimizer Error] integral_num_steps must be positive."},
        {"too short", [](Context&, Eigen::VectorXd& x) { x.conservativeResize(x.size() - 1); }, 4,
         "[SplineOptimizer Error] Input dimension mismatch in evaluate()."},
        {"too long and NaN",
         [kNaN](Context&, Eigen::VectorXd& x) {
             x.conservativeResize(x.size() + 1);
             // The extra entry is NaN, but the wrong length is reported instead.
             x[x.size() - 1] = kNaN;
         },
         4, "[SplineOptimizer Error] Input dimension mismatch in evaluate()."},
        {"NaN", [kNaN](Context&, Eigen::VectorXd& x) { x[4] = kNaN; }, 2,
         "[SplineOptimizer Error] Decision vector contains NaN or Inf."},
        {"infinity", [](Context&, Eigen::VectorXd& x) { x[10] = -std::numeric_limits<double>::infinity(); }, 2,
         "[SplineOptimizer Error] Decision vector contains NaN or Inf."},
        {"duration overflows", [](Context&, Eigen::VectorXd& x) { x[1] = 1e200; }, 2,
         "[SplineOptimizer Error] Invalid decoded working state:\n"
         "  [1] WorkingState time segment [1] is not finite.\n"},
        {"duration underflows", [](Context&, Eigen::VectorXd& x) { x[2] = -1e200; }, 2,
         "[SplineOptimizer Error] Invalid decoded working state:\n"
         "  [1] WorkingState time segment [2] must stay positive during evaluation, got 0.000000\n"},
    };

    for (const Rejection& rc : cases) {
        SCOPED_TRACE(rc.name);
        Opt opt;
        Context ctx;
        prepare(opt, ctx);
        FnCallbacks cb;
        Eigen::VectorXd accepted = guessFor(opt, ctx);
        Eigen::VectorXd grad;
        ASSERT_TRUE(opt.evaluate(ctx, accepted, grad, cb).ok);
        const Snapshot before = Snapshot::of(ctx);
        const Status status_before = ctx.status;
        const int calls_before = cb.time_calls + cb.integral_calls;

        Eigen::VectorXd x = accepted;
        rc.spoil(ctx, x);
        // Starts with seven entries of 5.0, so both the resize to x's length and the zeroing are
        // observable.
        Eigen::VectorXd out = Eigen::VectorXd::Constant(7, 5.0);
        const EvalResult r = opt.evaluate(ctx, x, out, cb);

        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, rc.code);
        EXPECT_EQ(r.message, rc.message_start);
        EXPECT_EQ(r.cost, 0.0);
        // The output takes x's length even when that length is the refused one, as in the "too
        // short" case.
        ASSERT_EQ(out.size(), x.size());
        EXPECT_TRUE((out.array() == 0.0).all());
        EXPECT_EQ(cb.time_calls + cb.integral_calls, calls_before) << "no callable may run";
        EXPECT_TRUE(Snapshot::of(ctx) == before) << "a refused call must leave the context as it was";
        EXPECT_EQ(ctx.status.message, status_before.message);
    }
}

// Refusing the very first call must neither decode nor size any buffers. grad_times and the
// working times stay empty.
TEST(EvaluateInputChecks, RefusalBeforeAnyAcceptedCallLeavesTheContextUnbuilt) {
    Opt opt;
    Context ctx;
    prepare(opt, ctx);
    FnCallbacks cb;
    Eigen::VectorXd x = guessFor(opt, ctx);
    x[0] = std::numeric_limits<double>::infinity();
    Eigen::VectorXd grad;
    EXPECT_FALSE(opt.evaluate(ctx, x, grad, cb).ok);
    EXPECT_FALSE(ctx.working.spline.is_initialized);
    EXPECT_EQ(ctx.workspace.grad_times.size(), 0);
    EXPECT_TRUE(ctx.working.times.empty());
}

// Typed suite, run once each for the cubic, quintic and septic optimizers.
template <class O>
class EvaluationWorkspace : public ::testing::Test {};
TYPED_TEST_SUITE(EvaluationWorkspace, AllOrders);

TYPED_TEST(EvaluationWorkspace, LaterEvaluationsReuseTheStorageOfTheFirst) {
    TypeParam opt;
    typename TypeParam::OptimizationContext ctx;
    prepare(opt, ctx);
    FnCallbacks cb;
    const Eigen::VectorXd x = guessFor(opt, ctx);
    Eigen::VectorXd grad;
    const EvalResult first = opt.evaluate(ctx, x, grad, cb);
    ASSERT_TRUE(first.ok);
    const Eigen::VectorXd first_grad = grad;
    const Snapshot first_state = Snapshot::of(ctx);

    auto& ws = ctx.workspace;
    // Buffer addresses after the first evaluation. If they are equal later, no buffer was
    // reallocated.
    const void* pointers[] = {ws.grad_times.data(),    ws.grad_coeffs.data(),   ws.time_cost_grad.data(),
                              ws.grad_abs_time.data(), ws.segment_start.data(), ws.segment_cost.data(),
                              ws.param_grad.inner.data(), ws.param_grad.times.data()};
    // kCoeffsPerSegment rows for each of the three segments.
    EXPECT_EQ(ws.grad_coeffs.rows(), TypeParam::kCoeffsPerSegment * 3);
    // One column per interior waypoint: 4 waypoints leave 2.
    EXPECT_EQ(ws.param_grad.inner.cols(), 2);

    // An evaluation at a different point in between, so any state it left behind would change the
    // repeated result.
    Eigen::VectorXd other = x;
    other[0] += 0.3;
    other[5] -= 0.2;
    ASSERT_TRUE(opt.evaluate(ctx, other, grad, cb).ok);
    const EvalResult again = opt.evaluate(ctx, x, grad, cb);
    ASSERT_TRUE(again.ok);

    const void* after[] = {ws.grad_times.data(),    ws.grad_coeffs.data(),   ws.time_cost_grad.data(),
                           ws.grad_abs_time.data(), ws.segment_start.data(), ws.segment_cost.data(),
                           ws.param_grad.inner.data(), ws.param_grad.times.data()};
    for (std::size_t k = 0; k < std::size(pointers); ++k) EXPECT_EQ(pointers[k], after[k]) << "buffer " << k;

    // Nothing of the intermediate evaluation shows: bit for bit the same.
    EXPECT_EQ(again.cost, first.cost);
    // The gradient must match exactly, not approximately.
    EXPECT_TRUE(grad == first_grad);
    EXPECT_TRUE(Snapshot::of(ctx) == first_state);
}

// Calling resetEvaluationBuffers directly sizes the workspace for n segments. It resizes and
// zeroes grad to the length passed (5), whatever its old size (3).
TYPED_TEST(EvaluationWorkspace, ResetSizesEveryBufferForTheSegmentCount) {
    struct Case {
        std::vector<double> durations;
        Eigen::Index inner_cols;
    };
    // The interior-waypoint column count is n-1: 1, 2 and 4 segments give 0, 1 and 3 columns.
    for (const Case& c : {Case{{1.0}, 0}, Case{{1.0, 2.0}, 1}, Case{{0.5, 0.5, 0.5, 0.5}, 3}}) {
        const std::int32_t n = static_cast<std::int32_t>(c.durations.size());
        TypeParam opt;
        typename TypeParam::OptimizationContext ctx;
        typename TypeParam::ProblemDefinition p;
        p.time_segments = c.durations;
        // The waypoints have n+1 rows, one more than the number of durations.
        p.waypoints = RowMatrix<kD>::Ones(n + 1, kD);
        ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
        Eigen::VectorXd grad = Eigen::VectorXd::Constant(3, 9.0);
        opt.resetEvaluationBuffers(ctx, 5, grad);
        const auto& ws = ctx.workspace;
        EXPECT_EQ(grad, Eigen::VectorXd::Zero(5));
        MorvelTest::expectWorkspaceSizedFor<TypeParam>(ws, n);
        // param_grad and energy_grad must both have the same shape and be zeroed: n-1 inner
        // columns, n times and kBoundaryRows boundary rows.
        for (const auto* record : {&ws.param_grad, &ws.energy_grad}) {
            EXPECT_EQ(record->inner.cols(), c.inner_cols);
            EXPECT_EQ(record->times, Eigen::VectorXd::Zero(n));
            EXPECT_EQ(record->start.rows.rows(), TypeParam::kBoundaryRows);
            EXPECT_TRUE((record->start.rows.array() == 0.0).all());
            EXPECT_TRUE((record->end.rows.array() == 0.0).all());
        }
        EXPECT_EQ(ctx.working.times.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(ctx.working.waypoints.rows(), n + 1);
    }
}

TEST(ReentrantEvaluation, IsRefusedAndTheOuterResultIsUnaffected) {
    Opt opt;
    Context ctx;
    prepare(opt, ctx);
    // A second context prepared by the same optimizer, used to show that the busy mark belongs to
    // each context.
    Context other;
    prepare(opt, other);
    const Eigen::VectorXd x = guessFor(opt, ctx);
    Eigen::VectorXd shifted = x;
    shifted[0] += 0.4;
    shifted[3] += 0.4;

    // Reference result of an undisturbed evaluation at x, to compare against the outer call.
    FnCallbacks plain;
    Eigen::VectorXd expected_grad;
    const EvalResult expected = opt.evaluate(ctx, x, expected_grad, plain);
    ASSERT_TRUE(expected.ok);

    // The outer evaluation's callable evaluates the same context at another
    // point in the middle of the quadrature, and an unrelated context too.
    EvalResult inner{};
    EvalResult inner_other{};
    Eigen::VectorXd inner_grad;
    Eigen::VectorXd other_grad;
    FnCallbacks nested;
    FnCallbacks inside;
    // base captures a copy of the default integral before it is replaced, so the wrapper still
    // returns the default cost.
    nested.integral = [&, base = nested.integral](const Node& n, Vec& gp, Vec& gv, Vec& ga, Vec& gj, Vec& gs,
                                                   double& gt) {
        // Fires in the middle of the quadrature, at node 3 of segment 1, while ctx is still being
        // evaluated.
        if (n.seg == 1 && n.step == 3) {
            // Preset to two sevens, so a refusal that resizes to shifted.size() and zeroes can be
            // seen.
            inner_grad = Eigen::VectorXd::Constant(2, 7.0);
            inner = opt.evaluate(ctx, shifted, inner_grad, inside);
            inner_other = opt.evaluate(other, shifted, other_grad, inside);
        }
        return base(n, gp, gv, ga, gj, gs, gt);
    };
    Eigen::VectorXd nested_grad;
    const EvalResult outer = opt.evaluate(ctx, x, nested_grad, nested);

    ASSERT_TRUE(outer.ok);
    EXPECT_FALSE(inner.ok);
    EXPECT_EQ(inner.code, 2);
    EXPECT_EQ(inner.message, detail::kContextBusyMessage);
    EXPECT_EQ(inner.cost, 0.0);
    EXPECT_EQ(inner_grad, Eigen::VectorXd::Zero(shifted.size()));
    // The refused inner call ran nothing. The other context ran one time call plus 9 nodes in each
    // of 3 segments, which makes 28.
    EXPECT_EQ(inside.time_calls + inside.integral_calls, 1 + 3 * 9) << "only the other context ran";
    EXPECT_TRUE(inner_other.ok) << "another context is independent";

    // Exact equality: the nested evaluation of the other context does not disturb the outer one's
    // partial sums.
    EXPECT_EQ(outer.cost, expected.cost);
    EXPECT_TRUE(nested_grad == expected_grad);
    // The working state is the outer call's, not the refused inner one's.
    EXPECT_EQ(ctx.working.times[0], QuadInvTimeMap::toTime(x[0]));
    EXPECT_EQ(ctx.working.waypoints(1, 0), x[3]);

    // The mark is gone once the outer call returned.
    Eigen::VectorXd g2;
    // Succeeds only if the busy mark was cleared when the outer call returned.
    EXPECT_TRUE(opt.evaluate(ctx, shifted, g2, plain).ok);
}

// The exceptions pass out of evaluate unchanged. A later call on the same context must still be
// accepted, so the busy mark must be released on the way out.
TEST(ReentrantEvaluation, MarkIsClearedWhenACallableThrows) {
    Opt opt;
    Context ctx;
    prepare(opt, ctx);
    const Eigen::VectorXd x = guessFor(opt, ctx);
    FnCallbacks throwing_time;
    throwing_time.time = [](const std::vector<double>&, Eigen::VectorXd&) -> double {
        throw std::domain_error("time");
    };
    FnCallbacks throwing_node;
    throwing_node.integral = [](const Node& n, Vec&, Vec&, Vec&, Vec&, Vec&, double&) -> double {
        // Throws only in segment 2, after every node of segments 0 and 1 has already run.
        if (n.seg == 2) throw std::logic_error("node");
        return 1.0;
    };
    Eigen::VectorXd grad;
    EXPECT_THROW(opt.evaluate(ctx, x, grad, throwing_time), std::domain_error);
    EXPECT_THROW(opt.evaluate(ctx, x, grad, throwing_node), std::logic_error);
    FnCallbacks plain;
    EXPECT_TRUE(opt.evaluate(ctx, x, grad, plain).ok);
}

template <class O>
class InterruptedEvaluation : public ::testing::Test {};
TYPED_TEST_SUITE(InterruptedEvaluation, AllOrders);

TYPED_TEST(InterruptedEvaluation, NextEvaluationEqualsOneOnAFreshContext) {
    struct Interrupt {
        const char* name;
        std::int32_t seg;
        std::int32_t step;
    };
    // The interruption points are the first node, a middle node and node 8. With 8 steps, node 8
    // is the last node of the last segment.
    for (const Interrupt& it : {Interrupt{"first node", 0, 0}, Interrupt{"middle", 1, 4}, Interrupt{"last", 2, 8}}) {
        SCOPED_TRACE(it.name);
        TypeParam opt;
        typename TypeParam::OptimizationContext used;
        prepare(opt, used);
        typename TypeParam::OptimizationContext fresh;
        prepare(opt, fresh);
        const Eigen::VectorXd x = guessFor(opt, used);
        Eigen::VectorXd y = x;
        y[0] -= 0.5;
        y[4] += 0.25;

        FnCallbacks failing;
        failing.integral = [it, base = failing.integral](const Node& n, Vec& gp, Vec& gv, Vec& ga, Vec& gj,
                                                          Vec& gs, double& gt) {
            // The node's cost and gradients are written before the throw, so partial sums are left
            // in the workspace.
            const double c = base(n, gp, gv, ga, gj, gs, gt);
            if (n.seg == it.seg && n.step == it.step) throw std::runtime_error("stop");
            return c;
        };
        Eigen::VectorXd grad;
        EXPECT_THROW(opt.evaluate(used, y, grad, failing), std::runtime_error);
        // The accepted y stays decoded although its evaluation failed.
        EXPECT_TRUE(used.working.spline.is_initialized);
        EXPECT_DOUBLE_EQ(used.working.times[0], QuadInvTimeMap::toTime(y[0]));

        FnCallbacks plain;
        Eigen::VectorXd used_grad, fresh_grad;
        // After an interrupted call, the used context must give bit-identical results to a
        // never-used one. Every leftover partial sum must be cleared on entry.
        const EvalResult a = opt.evaluate(used, x, used_grad, plain);
        const EvalResult b = opt.evaluate(fresh, x, fresh_grad, plain);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(a.cost, b.cost);
        EXPECT_TRUE(used_grad == fresh_grad);
        EXPECT_TRUE(Snapshot::of(used) == Snapshot::of(fresh));
    }
}

TEST(IntegralQuadrature, AcceptsTheLargestStepCount) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    Opt opt;
    Context ctx;
    // rho 0 and the largest int32 step count, which is 2^31 - 1.
    prepare(opt, ctx, 0.0, kMax);
    ASSERT_EQ(ctx.integral_num_steps, kMax);
    const Eigen::VectorXd x = guessFor(opt, ctx);

    // Thrown after three nodes, so the test never runs 2^31 callbacks.
    struct Stop {};
    std::vector<Node> seen;
    FnCallbacks cb;
    cb.integral = [&seen](const Node& n, Vec&, Vec&, Vec&, Vec&, Vec&, double&) -> double {
        seen.push_back(n);
        if (seen.size() == 3) throw Stop{};
        return 1.0;
    };
    Eigen::VectorXd grad;
    EXPECT_THROW(opt.evaluate(ctx, x, grad, cb), Stop);
    ASSERT_EQ(seen.size(), 3u);
    // Node times must be computed as (q*R)*T in exactly this order, because the comparison is
    // exact.
    const double R = 1.0 / static_cast<double>(kMax);
    const double T = ctx.working.times[0];
    for (std::int32_t q = 0; q < 3; ++q) {
        EXPECT_EQ(seen[static_cast<std::size_t>(q)].seg, 0);
        EXPECT_EQ(seen[static_cast<std::size_t>(q)].step, q);
        EXPECT_EQ(seen[static_cast<std::size_t>(q)].t, (static_cast<double>(q) * R) * T);
        EXPECT_EQ(seen[static_cast<std::size_t>(q)].t_global, (static_cast<double>(q) * R) * T + 0.25);
    }
}

// The last nodes of a segment, integrated on their own so that the loop can be
// watched at the top of the 32-bit range without 2^31 callbacks.  A node
// counter that cannot step past INT32_MAX wraps around instead of stopping;
// the callable's guard turns that into a failure instead of a hang.
TEST(IntegralQuadrature, NodeLoopStopsAfterItsLastNodeAtTheTopOfTheRange) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Row {
        std::int32_t steps;
        std::int32_t first;
    };
    // Each row gives a step count and the first node to integrate. {kMax, kMax-2} integrates the
    // three top nodes, {kMax, kMax} only the last node, {kMax-1, kMax-3} four nodes just below the
    // top, and {4, 0} an ordinary full segment of five nodes.
    const Row table[] = {{kMax, kMax - 2}, {kMax, kMax}, {kMax - 1, kMax - 3}, {4, 0}};
    for (const Row& r : table) {
        SCOPED_TRACE(r.first);
        SCOPED_TRACE(r.steps);
        Opt opt;
        Context ctx;
        prepare(opt, ctx, 0.0, r.steps);
        const Eigen::VectorXd x = guessFor(opt, ctx);
        Eigen::VectorXd grad;
        // Repeats the preparation evaluate does before its quadrature, so that
        // integrateSegmentCost can be called on its own for segment 1.
        opt.resetEvaluationBuffers(ctx, x.size(), grad);
        ASSERT_TRUE(opt.decodeAndRebuild(ctx, x).ok);
        auto& ws = ctx.workspace;
        // Start time of segment 1, chosen by hand so that t_global can be checked as alpha*T +
        // 1.75.
        const double s0 = 1.75;
        ws.segment_start[1] = s0;

        struct Runaway {};
        std::vector<Node> seen;
        FnCallbacks cb;
        cb.integral = [&seen](const Node& n, Vec&, Vec&, Vec&, Vec&, Vec&, double& gt) -> double {
            seen.push_back(n);
            // More than 16 nodes can only mean the node index went past the step count.
            if (seen.size() > 16) throw Runaway{};
            // gt = 1 makes the time-derivative terms visible in grad_times and grad_abs_time.
            gt = 1.0;
            return 1.0;
        };
        const double R = 1.0 / static_cast<double>(r.steps);
        try {
            // Integrates segment 1 from node r.first through r.steps, adding into segment_cost,
            // grad_times and grad_abs_time.
            opt.integrateSegmentCost(ctx, 1, r.steps, R, ws.grad_coeffs, ws.grad_times, cb, r.first);
        } catch (const Runaway&) {
            FAIL() << "the node loop ran past node " << r.steps;
        }

        // For example, kMax - (kMax-2) + 1 = 3 nodes.
        const std::size_t expected = static_cast<std::size_t>(r.steps - r.first) + 1;
        ASSERT_EQ(seen.size(), expected);
        const double T = ctx.working.times[1];
        const double dt = T * R;
        // Recomputes the expected sums, adding terms in the same order, so that exact equality
        // holds.
        double J = 0.0, gT = 0.0, gA = 0.0;
        for (std::size_t k = 0; k < expected; ++k) {
            const std::int32_t q = r.first + static_cast<std::int32_t>(k);
            const Node& n = seen[k];
            EXPECT_EQ(n.seg, 1);
            EXPECT_EQ(n.step, q);
            const double alpha = static_cast<double>(q) * R;
            EXPECT_EQ(n.t, alpha * T);
            EXPECT_EQ(n.t_global, alpha * T + s0);
            // Trapezoid weights: 1/2 at nodes 0 and steps, 1 elsewhere. For the {4, 0} row, R =
            // 0.25 and the weights sum to 4, so J = 4*0.25*T = T.
            const double w = (q == 0 || q == r.steps) ? 0.5 : 1.0;
            J = J + 1.0 * (w * dt);
            // With cost 1, w*dt = w*R*T contributes w*R to dT. t_global = alpha*T + s0 contributes
            // gt*alpha*w*dt. The zero term is kept only to match the addition order.
            gT = (0.0 * alpha * (w * dt)) + ((1.0 * w * R) + gT) + (1.0 * alpha * (w * dt));
            // t_global moves one for one with the segment start, so each node adds gt*w*dt.
            gA = gA + 1.0 * (w * dt);
        }
        // The node weights at the top of the range: 1/2 only for node `steps`.
        EXPECT_EQ(ws.segment_cost[1], J);
        EXPECT_EQ(ws.grad_times[1], gT);
        EXPECT_EQ(ws.grad_abs_time[1], gA);
    }
}

TEST(IntegralQuadrature, EveryNodeOfEverySegmentInOrder) {
    Opt opt;
    Context ctx;
    // 5 steps give 6 nodes per segment.
    prepare(opt, ctx, 0.0, 5);
    const Eigen::VectorXd x = guessFor(opt, ctx);
    std::vector<std::pair<std::int32_t, std::int32_t>> order;
    bool time_first = false;
    FnCallbacks cb;
    // Records whether the time cost ran before any node. It also checks that the spline durations
    // already equal the times it receives.
    cb.time = [&](const std::vector<double>& times, Eigen::VectorXd&) {
        time_first = order.empty();
        // The spline is already rebuilt from x when time_cost runs.
        EXPECT_EQ(ctx.working.spline.durations, times);
        return 0.0;
    };
    cb.integral = [&order](const Node& n, Vec&, Vec&, Vec&, Vec&, Vec& gs, double&) {
        order.emplace_back(n.seg, n.step);
        EXPECT_TRUE((n.s.array() == 0.0).all()) << "a cubic has no snap";
        // The check at the end expects all coefficient gradients to be zero. Neither this 1e6 snap
        // gradient nor the outputs left unwritten here may reach them.
        gs.setConstant(1e6);  // the cubic's zero snap row absorbs it
        return 0.0;
    };
    Eigen::VectorXd grad;
    ASSERT_TRUE(opt.evaluate(ctx, x, grad, cb).ok);
    EXPECT_TRUE(time_first);
    // 3 segments times 6 nodes.
    ASSERT_EQ(order.size(), 3u * 6u);
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Segment-major order: k/6 is the segment and k%6 is the node.
        EXPECT_EQ(order[k].first, static_cast<std::int32_t>(k / 6));
        EXPECT_EQ(order[k].second, static_cast<std::int32_t>(k % 6));
    }
    EXPECT_TRUE((ctx.workspace.grad_coeffs.array() == 0.0).all());
}

TEST(EvaluatePipeline, ContextWithoutVariablesEvaluatesItsOwnProblem) {
    Opt opt;
    Context ctx;
    Opt::ProblemDefinition p = threeSegmentProblem<Opt>();
    // With every duration and waypoint fixed, the decision vector is empty.
    OptimizationMask none;
    none.time = {0, 0, 0};
    none.waypoints = {0, 0, 0, 0};
    p.mask = none;
    ASSERT_TRUE(opt.setConfig(1.0, 4).ok);
    ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
    ASSERT_EQ(ctx.total_dim, 0);
    FnCallbacks cb;
    cb.integral = [](const Node&, Vec&, Vec&, Vec&, Vec&, Vec&, double&) { return 0.0; };
    cb.time = [](const std::vector<double>&, Eigen::VectorXd&) { return 0.0; };
    // Starts with three ones and must end up with zero length.
    Eigen::VectorXd grad = Eigen::VectorXd::Ones(3);
    const EvalResult r = opt.evaluate(ctx, Eigen::VectorXd(), grad, cb);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(grad.size(), 0);
    // Reference spline built directly from the problem's own durations and waypoints. Both
    // callables return 0 here, so the cost must equal its energy exactly.
    CubicSplineND<kD> reference;
    reference.update(p.time_segments, p.waypoints, p.start_time, p.bc);
    EXPECT_EQ(r.cost, reference.getEnergy());
    // The time callable still runs once, even though no duration is free.
    EXPECT_EQ(cb.time_calls, 1) << "time_cost runs although no duration is free";
}

}  // namespace
