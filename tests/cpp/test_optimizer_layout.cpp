// Context preparation: mask resolution, the decision-vector layout, the
// initial guess, decoding, working-state sizing and the optimizer settings.
#include "optimizer_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

// Quiet NaN, used here as a non-finite start time that preparation must report and as an energy
// weight that setConfig still accepts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets a test write its rows as brace lists, one array per row and D columns; kFourRows, for
// example, becomes a 4-by-2 matrix.
template <int D>
RowMatrix<D> rowsOf(const std::vector<std::array<double, D>>& values) {
    RowMatrix<D> m(static_cast<Eigen::Index>(values.size()), D);
    for (std::size_t r = 0; r < values.size(); ++r) {
        for (int c = 0; c < D; ++c) m(static_cast<Eigen::Index>(r), c) = values[r][static_cast<std::size_t>(c)];
    }
    return m;
}

// Turns a fixed array into a VecD so expected boundary vectors can be compared with decoded ones
// through EXPECT_EQ.
template <int D>
VecD<D> vecOf(const std::array<double, D>& v) {
    VecD<D> out;
    for (int c = 0; c < D; ++c) out[c] = v[static_cast<std::size_t>(c)];
    return out;
}

/// Boundary conditions whose six vectors are told apart by their values:
/// vector m (sv, sa, sj, ev, ea, ej) holds base + 10 m + c in component c.
template <int D>
BoundaryConditions<D> distinctBc(double base) {
    // Every component of all six vectors is overwritten, so nothing of the default survives; with
    // base 100 and D = 2 the start velocity is (100, 101) and the end velocity (130, 131).
    BoundaryConditions<D> bc;
    VecD<D>* vectors[6] = {&bc.start_velocity, &bc.start_acceleration, &bc.start_jerk,
                           &bc.end_velocity,   &bc.end_acceleration,   &bc.end_jerk};
    for (int m = 0; m < 6; ++m) {
        for (int c = 0; c < D; ++c) (*vectors[m])[c] = base + 10.0 * m + c;
    }
    return bc;
}

// Boundary flags in the order start velocity, acceleration, jerk, then end velocity, acceleration,
// jerk; all default to false so a test names only what it frees.
struct Flags {
    bool sv = false, sa = false, sj = false, ev = false, ea = false, ej = false;
};

// Empty time or waypoint lists pass through as empty, which preparation reads as "use the
// defaults" rather than "free nothing", as ResolvedMaskFillsOnlyEmptyLists shows.
OptimizationMask maskOf(std::vector<std::uint8_t> time, std::vector<std::uint8_t> waypoints, Flags f = {}) {
    OptimizationMask m;
    m.time = std::move(time);
    m.waypoints = std::move(waypoints);
    m.start = BoundaryDerivativeMask{f.sv, f.sa, f.sj};
    m.end = BoundaryDerivativeMask{f.ev, f.ea, f.ej};
    return m;
}

// One row of a layout table: the problem data, the mask (nullopt means none), and the layout and
// guess preparation must produce for them.
template <int D>
struct LayoutCase {
    const char* name;
    std::vector<double> durations;
    std::vector<std::array<double, D>> waypoints;
    BoundaryConditions<D> bc;
    std::optional<OptimizationMask> mask;
    std::vector<std::pair<int, int>> time_vars;       // {segment, index}
    std::vector<std::array<int, 3>> waypoint_vars;    // {waypoint, index, count}
    // Index of the first boundary variable, placed after every time and waypoint variable; it
    // equals total_dim when no boundary flag is set.
    int bc_offset;
    int total_dim;
    // Expected guess in layout order: the time variables, then each free row's D components, then
    // the free boundary vectors in sv, sa, sj, ev, ea, ej order.
    std::vector<double> guess;
};

/// Prepares the case, then checks the layout, the guess written by hand, and
/// that decoding the guess gives the problem back.
template <class Opt, int D>
void checkLayoutCase(const LayoutCase<D>& c) {
    SCOPED_TRACE(c.name);
    // The start time is 0.75 in every case, so the decode step can show it is copied from the
    // problem and never taken from x.
    typename Opt::ProblemDefinition problem;
    problem.time_segments = c.durations;
    problem.waypoints = rowsOf<D>(c.waypoints);
    problem.start_time = 0.75;
    problem.bc = c.bc;
    problem.mask = c.mask;

    Opt opt;
    typename Opt::OptimizationContext ctx;
    // Every case here is valid, so both the returned status and the copy kept in the context must
    // report success.
    const Status status = opt.prepareContext(problem, ctx);
    ASSERT_TRUE(status.ok) << status.message;
    EXPECT_TRUE(ctx.status.ok);

    ASSERT_EQ(ctx.time_vars.size(), c.time_vars.size());
    for (std::size_t i = 0; i < c.time_vars.size(); ++i) {
        EXPECT_EQ(ctx.time_vars[i].segment, c.time_vars[i].first) << "time var " << i;
        EXPECT_EQ(ctx.time_vars[i].index, c.time_vars[i].second) << "time var " << i;
    }
    ASSERT_EQ(ctx.waypoint_vars.size(), c.waypoint_vars.size());
    for (std::size_t i = 0; i < c.waypoint_vars.size(); ++i) {
        EXPECT_EQ(ctx.waypoint_vars[i].waypoint, c.waypoint_vars[i][0]) << "waypoint var " << i;
        EXPECT_EQ(ctx.waypoint_vars[i].index, c.waypoint_vars[i][1]) << "waypoint var " << i;
        EXPECT_EQ(ctx.waypoint_vars[i].count, c.waypoint_vars[i][2]) << "waypoint var " << i;
    }
    EXPECT_EQ(ctx.bc_offset, c.bc_offset);
    EXPECT_EQ(ctx.total_dim, c.total_dim);
    // No case has auxiliary variables, so the auxiliary block starts exactly where the layout
    // ends.
    EXPECT_EQ(ctx.aux_offset, c.total_dim);

    // The guess is built from the context's own copy of the problem and must match the
    // hand-written guess to 1e-14 per entry.
    const Eigen::VectorXd x =
        opt.generateInitialGuess(ctx, ctx.problem.time_segments, ctx.problem.waypoints, ctx.problem.bc,
                                 Eigen::VectorXd());
    ASSERT_EQ(x.size(), static_cast<Eigen::Index>(c.guess.size()));
    for (std::size_t k = 0; k < c.guess.size(); ++k) {
        EXPECT_NEAR(x[static_cast<Eigen::Index>(k)], c.guess[k], 1e-14) << "guess entry " << k;
    }

    // Decoding the guess must give the problem back: free durations pass through the duration
    // mapping and back, hence a relative tolerance, while rows and boundary vectors must match
    // exactly.
    typename Opt::WorkingState state;
    state.resize(ctx.num_segments);
    opt.decodeWorkingState(ctx, x, state);
    ASSERT_EQ(state.times.size(), c.durations.size());
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
        EXPECT_NEAR(state.times[i], c.durations[i], 1e-14 * c.durations[i]) << "duration " << i;
    }
    EXPECT_EQ(state.waypoints, problem.waypoints);
    EXPECT_EQ(state.bc.start_velocity, problem.bc.start_velocity);
    EXPECT_EQ(state.bc.start_acceleration, problem.bc.start_acceleration);
    EXPECT_EQ(state.bc.start_jerk, problem.bc.start_jerk);
    EXPECT_EQ(state.bc.end_velocity, problem.bc.end_velocity);
    EXPECT_EQ(state.bc.end_acceleration, problem.bc.end_acceleration);
    EXPECT_EQ(state.bc.end_jerk, problem.bc.end_jerk);
    EXPECT_EQ(state.start_time, 0.75);
    // The layout reserves no auxiliary variables, so decoding leaves aux empty.
    EXPECT_EQ(state.aux.size(), 0);
}

// Durations 1, 2.5 and 0.4 map to the variables 0, 1 and -1.
const std::vector<double> kThreeDurations = {1.0, 2.5, 0.4};
// Four 2-D rows for three segments; with no mask rows 1 and 2 are free, so the default guess holds
// (1, 2) and (3, -4) after the three time variables.
const std::vector<std::array<double, 2>> kFourRows = {{{0.0, 0.5}}, {{1.0, 2.0}}, {{3.0, -4.0}}, {{5.5, 6.0}}};

}  // namespace

TEST(OptimizerLayout, CubicPlanarCases) {
    // In the third case only segment 1 (entry 2) and row 1 (entry 255) are free, so the guess is 1
    // for duration 2.5, then (1, 2), then the start velocity (100, 101) and end velocity (130,
    // 131) from bc_offset 3. The last case frees nothing and gives an empty layout and guess.
    const LayoutCase<2> cases[] = {
        {"no mask: every duration and the inner rows", kThreeDurations, kFourRows, distinctBc<2>(100.0),
         std::nullopt, {{0, 0}, {1, 1}, {2, 2}}, {{{1, 3, 2}}, {{2, 5, 2}}}, 7, 7,
         {0.0, 1.0, -1.0, 1.0, 2.0, 3.0, -4.0}},
        {"waypoint mask frees the end rows only", kThreeDurations, kFourRows, distinctBc<2>(100.0),
         maskOf({}, {1, 0, 0, 1}), {{0, 0}, {1, 1}, {2, 2}}, {{{0, 3, 2}}, {{3, 5, 2}}}, 7, 7,
         {0.0, 1.0, -1.0, 0.0, 0.5, 5.5, 6.0}},
        {"entries 2 and 255 free like 1; velocities at both ends", kThreeDurations, kFourRows,
         distinctBc<2>(100.0), maskOf({0, 2, 0}, {0, 255, 0, 0}, Flags{true, false, false, true}), {{1, 0}},
         {{{1, 1, 2}}}, 3, 7, {1.0, 1.0, 2.0, 100.0, 101.0, 130.0, 131.0}},
        {"single segment", {2.5}, {{{0.0, 0.0}}, {{1.0, -1.0}}}, BoundaryConditions<2>(), std::nullopt,
         {{0, 0}}, {}, 1, 1, {1.0}},
        {"a mask that frees nothing", kThreeDurations, kFourRows, distinctBc<2>(100.0),
         maskOf({0, 0, 0}, {0, 0, 0, 0}), {}, {}, 0, 0, {}},
    };
    for (const auto& c : cases) checkLayoutCase<CubicOpt<2>>(c);
}

TEST(OptimizerLayout, QuinticLineCases) {
    // Duration 5 maps to the variable 2; sv, sa, ea are distinctBc's 200, 210, 240.
    const LayoutCase<1> cases[] = {
        {"time mask (0, 1), start velocity and both accelerations", {1.0, 5.0}, {{{0.0}}, {{1.0}}, {{3.0}}},
         distinctBc<1>(200.0), maskOf({0, 1}, {}, Flags{true, true, false, false, true, false}), {{1, 0}},
         {{{1, 1, 1}}}, 2, 5, {2.0, 1.0, 200.0, 210.0, 240.0}},
        {"start acceleration and end velocity", {1.0, 5.0}, {{{0.0}}, {{1.0}}, {{3.0}}}, distinctBc<1>(200.0),
         maskOf({0, 0}, {}, Flags{false, true, false, true, false, false}), {}, {{{1, 0, 1}}}, 1, 3,
         {1.0, 210.0, 230.0}},
    };
    for (const auto& c : cases) checkLayoutCase<QuinticOpt<1>>(c);
}

TEST(OptimizerLayout, SepticCases) {
    // All six flags; the reports tests show only the septic order accepts the jerk flags.
    const Flags all{true, true, true, true, true, true};
    // In the first case the one duration is fixed and the empty waypoint list defaults to both end
    // rows fixed, so the twelve variables are the six boundary vectors from offset 0. In the
    // second, rows 0 to 2 take two slots each from index 2, so bc_offset is 2 + 3 * 2 = 8 and
    // total_dim 8 + 6 * 2 = 20.
    const LayoutCase<2> cases[] = {
        {"all six boundary flags: sv, sa, sj, ev, ea, ej", {2.5}, {{{0.0, 0.0}}, {{1.0, -1.0}}},
         distinctBc<2>(300.0), maskOf({0}, {}, all), {}, {}, 0, 12,
         {300.0, 301.0, 310.0, 311.0, 320.0, 321.0, 330.0, 331.0, 340.0, 341.0, 350.0, 351.0}},
        {"every quantity free", {1.0, 2.5}, {{{0.0, 0.5}}, {{1.0, 2.0}}, {{3.0, -4.0}}}, distinctBc<2>(300.0),
         maskOf({}, {1, 1, 1}, all), {{0, 0}, {1, 1}}, {{{0, 2, 2}}, {{1, 4, 2}}, {{2, 6, 2}}}, 8, 20,
         {0.0, 1.0, 0.0, 0.5, 1.0, 2.0, 3.0, -4.0, 300.0, 301.0, 310.0, 311.0, 320.0, 321.0, 330.0, 331.0, 340.0,
          341.0, 350.0, 351.0}},
    };
    for (const auto& c : cases) checkLayoutCase<SepticOpt<2>>(c);
}

// The context keeps a resolved mask apart from its copy of the problem: only empty lists are
// replaced by defaults (every duration free, inner rows free, end rows fixed), while non-empty
// lists, entries such as 7 included, are kept as given.
TEST(OptimizerLayout, ResolvedMaskFillsOnlyEmptyLists) {
    CubicOpt<1> opt;
    {
        CubicOpt<1>::ProblemDefinition p;
        p.time_segments = {1.0, 1.0, 1.0};
        p.waypoints = rowsOf<1>({{{0.0}}, {{1.0}}, {{2.0}}, {{3.0}}});
        CubicOpt<1>::OptimizationContext ctx;
        ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
        EXPECT_EQ(ctx.mask.time, std::vector<std::uint8_t>({1, 1, 1}));
        EXPECT_EQ(ctx.mask.waypoints, std::vector<std::uint8_t>({0, 1, 1, 0}));
        EXPECT_FALSE(ctx.problem.mask.has_value());  // the copy keeps the caller's (absent) mask
    }
    {
        CubicOpt<1>::ProblemDefinition p;
        p.time_segments = {1.0, 1.0};
        p.waypoints = rowsOf<1>({{{0.0}}, {{1.0}}, {{2.0}}});
        p.mask = maskOf({0, 7}, {}, Flags{true, false, false, false, false, false});
        CubicOpt<1>::OptimizationContext ctx;
        ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
        EXPECT_EQ(ctx.mask.time, std::vector<std::uint8_t>({0, 7}));
        EXPECT_EQ(ctx.mask.waypoints, std::vector<std::uint8_t>({0, 1, 0}));
        EXPECT_TRUE(ctx.mask.start.v);
        ASSERT_TRUE(ctx.problem.mask.has_value());
        // The defaulted waypoint list is written to ctx.mask only; the problem copy keeps the
        // caller's empty list.
        EXPECT_TRUE(ctx.problem.mask->waypoints.empty());
    }
    {
        // No durations: nothing to free, a single fixed row.
        CubicOpt<1>::OptimizationContext ctx;
        // resolveMask works from the context's segment count alone, here 0, so the time list is
        // empty and the single row is fixed.
        opt.resolveMask(ctx);
        EXPECT_TRUE(ctx.mask.time.empty());
        EXPECT_EQ(ctx.mask.waypoints, std::vector<std::uint8_t>({0}));
    }
}

// Configuration errors, here a two-entry time list for three segments, stop before the layout is
// built, so every layout field stays zero. Problem errors, here a NaN start time, come after it,
// so the layout stays whole: 3 time variables, rows 1 and 2, total 3 + 2 * 2 = 7.
TEST(OptimizerLayout, FailedConfigurationLeavesNoLayoutFailedProblemKeepsIt) {
    CubicOpt<2> opt;
    CubicOpt<2>::ProblemDefinition p;
    p.time_segments = kThreeDurations;
    p.waypoints = rowsOf<2>(kFourRows);
    p.mask = maskOf({1, 1}, {}, Flags{true, false, false, true, false, false});  // time list too short
    CubicOpt<2>::OptimizationContext bad_config;
    // Code 1 is the validation-failure code, shared by configuration and problem reports.
    EXPECT_EQ(opt.prepareContext(p, bad_config).code, 1);
    EXPECT_TRUE(bad_config.time_vars.empty());
    EXPECT_TRUE(bad_config.waypoint_vars.empty());
    EXPECT_EQ(bad_config.bc_offset, 0);
    EXPECT_EQ(bad_config.aux_offset, 0);
    EXPECT_EQ(bad_config.total_dim, 0);

    // With the mask removed configuration passes again, so only the problem check can fail.
    p.mask.reset();
    p.start_time = kNaN;
    CubicOpt<2>::OptimizationContext bad_problem;
    EXPECT_EQ(opt.prepareContext(p, bad_problem).code, 1);
    EXPECT_EQ(bad_problem.time_vars.size(), 3u);
    EXPECT_EQ(bad_problem.waypoint_vars.size(), 2u);
    EXPECT_EQ(bad_problem.total_dim, 7);
}

// A context that held a 7-variable layout must lose it when its next preparation fails at
// configuration, so nothing of the previous problem survives.
TEST(OptimizerLayout, ReusedContextDropsTheLayoutOfItsLastProblem) {
    CubicOpt<2> opt;
    CubicOpt<2>::ProblemDefinition p;
    p.time_segments = kThreeDurations;
    p.waypoints = rowsOf<2>(kFourRows);
    CubicOpt<2>::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
    ASSERT_EQ(ctx.total_dim, 7);

    p.mask = maskOf({1}, {});  // wrong length: configuration fails, no layout is built
    EXPECT_FALSE(opt.prepareContext(p, ctx).ok);
    EXPECT_TRUE(ctx.time_vars.empty());
    EXPECT_TRUE(ctx.waypoint_vars.empty());
    EXPECT_EQ(ctx.total_dim, 0);
}

// Copying a problem copies whether it has a mask: a mask-less source leaves
// the target without one, and a masked source replaces the target's whole.
TEST(OptimizerProblem, CopyAssignmentCarriesTheMaskOrItsAbsence) {
    using Opt = QuinticOpt<2>;
    Opt::ProblemDefinition masked;
    masked.time_segments = {1.0, 2.0};
    masked.waypoints = rowsOf<2>({{{0.0, 0.0}}, {{1.0, 1.0}}, {{2.0, 0.0}}});
    masked.start_time = 3.0;
    masked.bc = distinctBc<2>(10.0);
    masked.mask = maskOf({0, 1}, {1, 0, 1}, Flags{true, false, false, false, true, false});

    Opt::ProblemDefinition plain;
    plain.time_segments = {0.5};
    plain.waypoints = rowsOf<2>({{{5.0, 5.0}}, {{6.0, 6.0}}});

    // The target starts as a copy of the masked problem so the assignment below has a mask to
    // remove.
    Opt::ProblemDefinition target = masked;
    target = plain;
    EXPECT_FALSE(target.mask.has_value());
    EXPECT_EQ(target.time_segments, plain.time_segments);
    EXPECT_EQ(target.waypoints, plain.waypoints);
    // plain never set a start time, so assignment brings back the default 0 instead of keeping
    // masked's 3.
    EXPECT_EQ(target.start_time, 0.0);
    EXPECT_EQ(target.bc.end_acceleration, plain.bc.end_acceleration);

    // The reverse, onto a target that holds a different mask.
    target.mask = maskOf({1}, {1, 1}, Flags{false, true, true, true, false, true});
    target = masked;
    ASSERT_TRUE(target.mask.has_value());
    EXPECT_EQ(target.mask->time, std::vector<std::uint8_t>({0, 1}));
    EXPECT_EQ(target.mask->waypoints, std::vector<std::uint8_t>({1, 0, 1}));
    EXPECT_TRUE(target.mask->start.v);
    EXPECT_FALSE(target.mask->start.a);
    EXPECT_FALSE(target.mask->start.j);
    EXPECT_FALSE(target.mask->end.v);
    EXPECT_TRUE(target.mask->end.a);
    EXPECT_FALSE(target.mask->end.j);
    // A change to the source after assignment must not reach the target; the value is put back
    // because masked is prepared below.
    masked.mask->time[0] = 9;
    EXPECT_EQ(target.mask->time[0], 0) << "the lists are copies";
    masked.mask->time[0] = 0;

    // Preparation copy-assigns the problem: a context prepared again from the
    // mask-less problem resolves the defaults, not the earlier mask.
    Opt opt;
    Opt::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(masked, ctx).ok);
    // The masked problem frees segment 1, rows 0 and 2 with two components each, and the start
    // velocity and end acceleration: 1 + 2 * 2 + 2 * 2 = 9.
    ASSERT_EQ(ctx.total_dim, 1 + 2 * 2 + 2 * 2);
    ASSERT_TRUE(opt.prepareContext(plain, ctx).ok);
    EXPECT_FALSE(ctx.problem.mask.has_value());
    // Defaults for one segment free its duration and fix both end rows, so the layout is the
    // single time variable and bc_offset is 1.
    EXPECT_EQ(ctx.mask.time, std::vector<std::uint8_t>({1}));
    EXPECT_EQ(ctx.mask.waypoints, std::vector<std::uint8_t>({0, 0}));
    EXPECT_FALSE(ctx.mask.start.v);
    EXPECT_FALSE(ctx.mask.end.a);
    EXPECT_EQ(ctx.total_dim, 1);
    EXPECT_EQ(ctx.bc_offset, 1);
}

// buildDecisionLayout is called directly on a hand-filled context; with no segments it clears the
// layout, the stale total_dim of 99 included, even though every boundary flag is set.
TEST(OptimizerLayout, ZeroSegmentsGiveAnEmptyLayoutWhateverTheFlags) {
    SepticOpt<1> opt;
    SepticOpt<1>::OptimizationContext ctx;
    ctx.num_segments = 0;
    ctx.mask = maskOf({}, {0}, Flags{true, true, true, true, true, true});
    ctx.total_dim = 99;
    EXPECT_TRUE(opt.buildDecisionLayout(ctx).ok);
    EXPECT_TRUE(ctx.time_vars.empty());
    EXPECT_TRUE(ctx.waypoint_vars.empty());
    EXPECT_EQ(ctx.bc_offset, 0);
    EXPECT_EQ(ctx.aux_offset, 0);
    EXPECT_EQ(ctx.total_dim, 0);
}

// Contexts whose layout does not fit their problem must neither write past
// the guess nor read past the problem's matrices (the sanitizer build checks
// the second half); they give an empty guess.
TEST(OptimizerInitialGuess, RefusesContextsWhosePreparationFailed) {
    // Each refused call returns an empty guess rather than a partial one.
    CubicOpt<2> opt;
    const Eigen::VectorXd none;
    {
        CubicOpt<2>::OptimizationContext fresh;
        // A default context has no layout and a failed status, so even empty inputs give nothing.
        EXPECT_EQ(opt.generateInitialGuess(fresh, {}, RowMatrix<2>(), BoundaryConditions<2>(), none).size(), 0);
    }
    {
        // Configuration failed: no layout, but boundary flags set.
        CubicOpt<2>::ProblemDefinition p;
        p.time_segments = kThreeDurations;
        p.waypoints = rowsOf<2>(kFourRows);
        p.mask = maskOf({1}, {}, Flags{true, false, false, true, false, false});
        CubicOpt<2>::OptimizationContext ctx;
        ASSERT_FALSE(opt.prepareContext(p, ctx).ok);
        const auto x = opt.generateInitialGuess(ctx, ctx.problem.time_segments, ctx.problem.waypoints,
                                                ctx.problem.bc, none);
        EXPECT_EQ(x.size(), 0);
    }
    {
        // Problem check failed after the layout was built: the mask frees the
        // last row, which the problem does not have.
        CubicOpt<2>::ProblemDefinition p;
        p.time_segments = kThreeDurations;
        p.waypoints = rowsOf<2>({{{0.0, 0.0}}, {{1.0, 1.0}}});
        p.mask = maskOf({}, {1, 1, 1, 1});
        CubicOpt<2>::OptimizationContext ctx;
        ASSERT_FALSE(opt.prepareContext(p, ctx).ok);
        // The layout counts 3 time variables and all 4 mask rows, 3 + 4 * 2 = 11, though the
        // problem has only 2 rows, so the guess must not read rows 2 and 3.
        ASSERT_EQ(ctx.total_dim, 11);
        const auto x = opt.generateInitialGuess(ctx, ctx.problem.time_segments, ctx.problem.waypoints,
                                                ctx.problem.bc, none);
        EXPECT_EQ(x.size(), 0);
    }
    {
        // A valid context given inputs smaller than its layout.
        CubicOpt<2>::ProblemDefinition p;
        p.time_segments = kThreeDurations;
        p.waypoints = rowsOf<2>(kFourRows);
        CubicOpt<2>::OptimizationContext ctx;
        ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
        // The context is valid, but one duration for three time variables, or one row for a layout
        // that uses rows 1 and 2, would make the guess read past its inputs, so each call is
        // refused.
        EXPECT_EQ(opt.generateInitialGuess(ctx, {1.0}, ctx.problem.waypoints, ctx.problem.bc, none).size(), 0);
        EXPECT_EQ(opt.generateInitialGuess(ctx, ctx.problem.time_segments, rowsOf<2>({{{0.0, 0.0}}}),
                                           ctx.problem.bc, none)
                      .size(),
                  0);
    }
}

TEST(OptimizerDecode, FreeQuantitiesComeFromXAndFixedOnesFromTheProblem) {
    QuinticOpt<2> opt;
    QuinticOpt<2>::ProblemDefinition p;
    p.time_segments = {1.5, 2.0, 0.7};
    p.waypoints = rowsOf<2>(kFourRows);
    p.start_time = -3.0;
    p.bc = distinctBc<2>(100.0);
    // Durations 0 and 2 free, rows 0 and 2 free, start acceleration and end velocity free.
    p.mask = maskOf({1, 0, 1}, {1, 0, 1, 0}, Flags{false, true, false, true, false, false});
    QuinticOpt<2>::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
    ASSERT_EQ(ctx.total_dim, 2 + 4 + 4);

    // x[0] = 1 decodes to duration 2.5 for segment 0 and x[1] = -2 to 0.2 for segment 2; rows 0
    // and 2 take (7, 8) and (9, 10); the start acceleration and end velocity take (11, 12) and
    // (13, 14).
    Eigen::VectorXd x(10);
    x << 1.0, -2.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0;
    QuinticOpt<2>::WorkingState state;
    state.resize(ctx.num_segments);
    opt.decodeWorkingState(ctx, x, state);

    // The fixed middle duration 2.0 is copied from the problem unchanged, without passing through
    // the mapping.
    EXPECT_EQ(state.times, std::vector<double>({2.5, 2.0, 0.2}));
    EXPECT_EQ(state.waypoints, rowsOf<2>({{{7.0, 8.0}}, {{1.0, 2.0}}, {{9.0, 10.0}}, {{5.5, 6.0}}}));
    EXPECT_EQ(state.bc.start_velocity, p.bc.start_velocity);
    EXPECT_EQ(state.bc.start_acceleration, vecOf<2>({{11.0, 12.0}}));
    EXPECT_EQ(state.bc.start_jerk, p.bc.start_jerk);
    EXPECT_EQ(state.bc.end_velocity, vecOf<2>({{13.0, 14.0}}));
    EXPECT_EQ(state.bc.end_acceleration, p.bc.end_acceleration);
    EXPECT_EQ(state.bc.end_jerk, p.bc.end_jerk);
    EXPECT_EQ(state.start_time, -3.0);

    // Decoding again over the decoded state changes nothing: nothing accumulates.
    const auto times = state.times;
    const RowMatrix<2> rows = state.waypoints;
    opt.decodeWorkingState(ctx, x, state);
    EXPECT_EQ(state.times, times);
    EXPECT_EQ(state.waypoints, rows);
    EXPECT_EQ(state.bc.start_acceleration, vecOf<2>({{11.0, 12.0}}));
}

TEST(OptimizerDecode, EmptyDecisionVectorGivesTheProblemItself) {
    CubicOpt<2> opt;
    CubicOpt<2>::ProblemDefinition p;
    p.time_segments = kThreeDurations;
    p.waypoints = rowsOf<2>(kFourRows);
    p.start_time = 4.0;
    p.bc = distinctBc<2>(1.0);
    p.mask = maskOf({0, 0, 0}, {0, 0, 0, 0});
    CubicOpt<2>::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
    ASSERT_EQ(ctx.total_dim, 0);

    // A state left over from another problem: other sizes, other values.
    CubicOpt<2>::WorkingState state;
    state.times = {9.0};
    state.waypoints = rowsOf<2>({{{9.0, 9.0}}});
    state.bc = distinctBc<2>(-50.0);
    // Decoding must overwrite every field and give times and waypoints the problem's sizes, not
    // just fill the free entries.
    opt.decodeWorkingState(ctx, Eigen::VectorXd(), state);
    EXPECT_EQ(state.times, p.time_segments);
    EXPECT_EQ(state.waypoints, p.waypoints);
    EXPECT_EQ(state.bc.start_velocity, p.bc.start_velocity);
    EXPECT_EQ(state.bc.end_jerk, p.bc.end_jerk);
    EXPECT_EQ(state.start_time, 4.0);
}

// resize(n) sets n durations and n + 1 rows of D columns, starting from zeros for a fresh state.
TEST(OptimizerWorkingState, ResizeSizesOnceAndEmptiesAux) {
    CubicOpt<3>::WorkingState state;
    state.resize(2);
    EXPECT_EQ(state.times, std::vector<double>({0.0, 0.0}));
    EXPECT_EQ(state.waypoints.rows(), 3);
    EXPECT_EQ(state.waypoints.cols(), 3);

    // Same count: nothing changes, not even an odd matrix or a non-empty aux.
    state.times = {4.0, 5.0};
    // An inconsistent row count is set on purpose to show that a call with the same count neither
    // checks nor repairs it.
    state.waypoints.resize(7, 3);
    state.aux = Eigen::VectorXd::Ones(2);
    state.resize(2);
    EXPECT_EQ(state.times, std::vector<double>({4.0, 5.0}));
    EXPECT_EQ(state.waypoints.rows(), 7);
    EXPECT_EQ(state.aux.size(), 2);

    // New count: durations keep their prefix, new ones are zero, aux empties.
    state.resize(4);
    EXPECT_EQ(state.times, std::vector<double>({4.0, 5.0, 0.0, 0.0}));
    // Going from 2 to 4 segments gives 5 rows; only the durations' prefix is checked to survive,
    // not the contents of the rows.
    EXPECT_EQ(state.waypoints.rows(), 5);
    EXPECT_EQ(state.aux.size(), 0);

    state.resize(1);
    EXPECT_EQ(state.times, std::vector<double>({4.0}));
    EXPECT_EQ(state.waypoints.rows(), 2);

    // Zero segments still leave one row, matching num_segments + 1.
    state.resize(0);
    EXPECT_TRUE(state.times.empty());
    EXPECT_EQ(state.waypoints.rows(), 1);
}

// Defaults are a zero energy weight and 64 integration steps. A non-positive step count fails with
// code 3 and leaves both stored values as they were, though the weight 9.0 on its own would pass.
TEST(OptimizerSettings, SetConfigStoresBothOrNeither) {
    CubicOpt<1> opt;
    EXPECT_EQ(opt.rhoEnergy(), 0.0);
    EXPECT_EQ(opt.integralNumSteps(), 64);

    EXPECT_TRUE(opt.setConfig(0.5, 16).ok);
    EXPECT_EQ(opt.rhoEnergy(), 0.5);
    EXPECT_EQ(opt.integralNumSteps(), 16);

    // The smallest int32 value joins 0 and -5 to cover the far end of the range.
    for (std::int32_t steps : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(steps);
        const Status s = opt.setConfig(9.0, steps);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, 3);
        EXPECT_EQ(s.message, "[SplineOptimizer Error] integral_num_steps must be positive.");
        EXPECT_EQ(opt.rhoEnergy(), 0.5);
        EXPECT_EQ(opt.integralNumSteps(), 16);
    }

    // A non-finite weight is stored; the next preparation reports it.
    EXPECT_TRUE(opt.setConfig(kNaN, 1).ok);
    EXPECT_TRUE(std::isnan(opt.rhoEnergy()));
}

// Preparation copies rho_energy and integral_num_steps into the context, so later setConfig calls
// leave a prepared context as it was.
TEST(OptimizerSettings, ContextKeepsTheSettingsOfItsPreparation) {
    CubicOpt<1> opt;
    ASSERT_TRUE(opt.setConfig(2.0, 8).ok);
    CubicOpt<1>::ProblemDefinition p;
    p.time_segments = {1.0};
    p.waypoints = rowsOf<1>({{{0.0}}, {{1.0}}});
    CubicOpt<1>::OptimizationContext ctx;
    ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
    ASSERT_TRUE(opt.setConfig(5.0, 3).ok);
    EXPECT_EQ(ctx.rho_energy, 2.0);
    EXPECT_EQ(ctx.integral_num_steps, 8);
}

TEST(OptimizerSettings, SegmentCountsBeyondThe32BitLayoutAreRefused) {
    // Largest N with N + D (N + 1) + 2 D nb <= 2^31 - 1 (every quantity free):
    //   cubic D = 1 (nb = 1): 2N + 3 <= 2147483647      -> N = 1073741822
    //   septic D = 6 (nb = 3): 7N + 42 <= 2147483647    -> N = 306783372
    EXPECT_EQ(CubicOpt<1>::maxSegmentCount(), 1073741822);
    EXPECT_EQ(SepticOpt<6>::maxSegmentCount(), 306783372);

    struct Row {
        std::size_t count;
        bool accepted;
    };
    // 1073741823 gives 2 * 1073741823 + 3 = 2147483649, past the int32 maximum by 2, so it is the
    // first count refused; 3000000000 does not fit in int32 at all and reaches the check as
    // std::size_t.
    const Row table[] = {{0, true}, {1, true}, {1073741822, true}, {1073741823, false}, {3000000000u, false}};
    for (const Row& r : table) {
        SCOPED_TRACE(r.count);
        std::vector<std::string> errors;
        // A refused count adds exactly one message to errors and an accepted one adds none.
        EXPECT_EQ(CubicOpt<1>::checkSegmentCount(r.count, errors), r.accepted);
        EXPECT_EQ(errors.size(), r.accepted ? 0u : 1u);
    }
    std::vector<std::string> errors;
    CubicOpt<1>::checkSegmentCount(3000000000u, errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Too many time segments: 3000000000 exceeds the supported maximum of 1073741822");
}

// A default context fails with code 0 and an empty message, so its status differs from both
// success and a real report.
TEST(OptimizerContext, FreshContextIsInvalidAndEmpty) {
    SepticOpt<3>::OptimizationContext ctx;
    EXPECT_FALSE(ctx.status.ok);  // the evaluation must refuse a context nobody prepared
    EXPECT_EQ(ctx.status.code, 0);
    EXPECT_EQ(ctx.status.message, "");
    EXPECT_EQ(ctx.num_segments, 0);
    EXPECT_EQ(ctx.total_dim, 0);
    EXPECT_EQ(ctx.integral_num_steps, 0);
    EXPECT_FALSE(ctx.problem.mask.has_value());
    EXPECT_EQ(ctx.problem.waypoints.rows(), 0);
    EXPECT_FALSE(ctx.working.spline.is_initialized);
    EXPECT_EQ(ctx.working.spline.num_segments, 0);
    EXPECT_EQ(ctx.workspace.grad_times.size(), 0);
    EXPECT_EQ(ctx.workspace.grad_coeffs.rows(), 0);
    EXPECT_EQ(ctx.workspace.param_grad.inner.cols(), 0);
    EXPECT_EQ(ctx.workspace.param_grad.times.size(), 0);
    // Before any preparation the boundary gradient blocks of this order and dimension already have
    // 4 rows, all zero, while every other workspace member is empty.
    EXPECT_TRUE(ctx.workspace.param_grad.start.rows.isZero(0.0));
    EXPECT_TRUE(ctx.workspace.energy_grad.end.rows.isZero(0.0));
    EXPECT_EQ(ctx.workspace.param_grad.start.rows.rows(), 4);
}
