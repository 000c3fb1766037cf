// Report texts of preparation and of the decoded-state check, exactly as the
// user reads them.
#include "optimizer_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Morvel;
using namespace MorvelTest;

namespace {

// Infinities and a quiet NaN feed the start time, durations, rows, boundary vectors and energy
// weight whose reports are checked below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixed pieces of the expected text; the reports are compared whole, so their wording and order
// are part of what is checked.
const std::string kValidationHeader = "[SplineOptimizer Validation Failed] Found ";
const std::string kAccelerationMessage =
    "OptimizationMask requests acceleration optimization, but this spline order does not expose acceleration "
    "boundary variables.";
const std::string kJerkMessage =
    "OptimizationMask requests jerk optimization, but this spline order does not expose jerk boundary "
    "variables.";

/// The report as the user reads it, assembled independently of the library.
std::string report(const std::vector<std::string>& lines) {
    // For lines {a, b} this gives "Found 2 error(s):", then "  [1] a" and "  [2] b", each line
    // ending in a newline.
    std::string out = kValidationHeader + std::to_string(lines.size()) + " error(s):\n";
    for (std::size_t k = 0; k < lines.size(); ++k) {
        out += "  [" + std::to_string(k + 1) + "] " + lines[k] + "\n";
    }
    return out;
}

template <int D>
RowMatrix<D> constantRows(Eigen::Index rows, double value) {
    return RowMatrix<D>::Constant(rows, D, value);
}

/// A problem of n segments of duration 1 whose data pass every check.
template <class Opt>
typename Opt::ProblemDefinition soundProblem(int n) {
    typename Opt::ProblemDefinition p;
    p.time_segments.assign(static_cast<std::size_t>(n), 1.0);
    // n + 1 rows of 0.5 for n unit durations, with no mask and default boundary conditions; n = 0
    // still gives one row.
    p.waypoints = constantRows<Opt::kDim>(n + 1, 0.5);
    return p;
}

// Prepares p on a fresh optimizer with the given weight and 64 steps, and requires the status kept
// in the context to equal the returned one field by field, so every report test also checks that
// copy.
template <class Opt>
Status prepare(const typename Opt::ProblemDefinition& p, double rho = 0.0) {
    Opt opt;
    EXPECT_TRUE(opt.setConfig(rho, 64).ok);
    typename Opt::OptimizationContext ctx;
    const Status s = opt.prepareContext(p, ctx);
    EXPECT_EQ(ctx.status.ok, s.ok);
    EXPECT_EQ(ctx.status.code, s.code);
    EXPECT_EQ(ctx.status.message, s.message);
    return s;
}

// An empty list means success with code 0 and no message; otherwise the status must fail with code
// 1 and the exact report text.
void expectReport(const Status& s, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.code, 0);
        EXPECT_EQ(s.message, "");
        return;
    }
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 1);
    EXPECT_EQ(s.message, report(lines));
}

// A mask with boundary flags only; its empty lists are filled from defaults, so only the flag
// checks can fail.
OptimizationMask flagsMask(BoundaryDerivativeMask start, BoundaryDerivativeMask end) {
    OptimizationMask m;
    m.start = start;
    m.end = end;
    return m;
}

}  // namespace

// ---- Status and the numbered report ----------------------------------------

TEST(OptimizerValidationReport, HeaderCountsAndLinesAreNumberedFromOne) {
    // An empty list gives the ok status with no header at all.
    const Status empty = buildValidationStatus({});
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.message, "");

    const Status one = buildValidationStatus({"Start time is not finite (NaN or Inf)"});
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.code, 1);
    EXPECT_EQ(one.message,
              "[SplineOptimizer Validation Failed] Found 1 error(s):\n"
              "  [1] Start time is not finite (NaN or Inf)\n");

    const Status two = buildValidationStatus(
        {"Start time is not finite (NaN or Inf)", "Start velocity contains NaN or Inf"});
    EXPECT_EQ(two.message,
              "[SplineOptimizer Validation Failed] Found 2 error(s):\n"
              "  [1] Start time is not finite (NaN or Inf)\n"
              "  [2] Start velocity contains NaN or Inf\n");

    // Past nine the numbers simply grow; an empty message still gets its line.
    std::vector<std::string> eleven;
    // Eleven messages, the last one empty, show the numbering is not padded to a fixed width and
    // that an empty text still gets its numbered line.
    for (int k = 1; k <= 10; ++k) eleven.push_back("m" + std::to_string(k));
    eleven.push_back("");
    const Status many = buildValidationStatus(eleven);
    EXPECT_EQ(many.message, report(eleven));
    EXPECT_NE(many.message.find(" error(s):\n  [1] m1\n"), std::string::npos);
    EXPECT_NE(many.message.find("\n  [9] m9\n  [10] m10\n  [11] \n"), std::string::npos);
}

// Status::error takes its message as an rvalue; the test checks that the source string ends up
// empty, for the long text here and for the one-character text below.
TEST(OptimizerValidationReport, StatusErrorTakesTheMessageOver) {
    std::string text = "[SplineOptimizer Error] something";
    const Status s = Status::error(4, std::move(text));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 4);
    EXPECT_EQ(s.message, "[SplineOptimizer Error] something");
    EXPECT_TRUE(text.empty());

    std::string short_text = "x";  // fits the small-string buffer
    Status::error(2, std::move(short_text));
    EXPECT_TRUE(short_text.empty());
}

// The exact value of DBL_MAX written out by hand (309 integer digits), as
// "%f" prints it in the C locale.
const std::string kMostNegativeFixed =
    "-179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171"
    "540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508"
    "455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858"
    "368.000000";

// formatFixed follows "%f": six decimals with rounding, so 0.0009999 becomes 0.001000, a kept sign
// on negative zero, and lowercase inf and nan with their sign, including a NaN whose sign bit is
// set.
TEST(OptimizerValidationReport, FixedFormatWritesSixDecimalsAndSpellsOutNonFiniteValues) {
    EXPECT_EQ(formatFixed(0.001), "0.001000");
    EXPECT_EQ(formatFixed(0.0009999), "0.001000");
    EXPECT_EQ(formatFixed(-2.0), "-2.000000");
    EXPECT_EQ(formatFixed(0.0), "0.000000");
    EXPECT_EQ(formatFixed(-0.0), "-0.000000");
    EXPECT_EQ(formatFixed(kInf), "inf");
    EXPECT_EQ(formatFixed(-kInf), "-inf");
    EXPECT_EQ(formatFixed(kNaN), "nan");
    EXPECT_EQ(formatFixed(std::copysign(kNaN, -1.0)), "-nan");
    // No fixed buffer may cut the longest finite value short.
    EXPECT_EQ(kMostNegativeFixed.size(), 317u);
    EXPECT_EQ(formatFixed(-DBL_MAX), kMostNegativeFixed);
}

namespace {

/// "%f" in the C locale, the text the formatter must reproduce.  The locale is
/// set for this thread only, so the comparison holds whatever the process has.
class CLocalePrintf {
public:
    // c_ is declared before previous_, so it exists before uselocale installs it; the destructor
    // puts the earlier locale back before freeing c_, as POSIX leaves freeing a locale in use
    // undefined.
    CLocalePrintf() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))), previous_(uselocale(c_)) {}
    ~CLocalePrintf() {
        uselocale(previous_);
        freelocale(c_);
    }
    CLocalePrintf(const CLocalePrintf&) = delete;
    CLocalePrintf& operator=(const CLocalePrintf&) = delete;

    std::string operator()(double value) const {
        // The first call only measures; the buffer gets one extra byte for the terminating NUL
        // snprintf writes, and pop_back removes it.
        const int length = std::snprintf(nullptr, 0, "%f", value);
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(&text[0], text.size(), "%f", value);
        text.pop_back();
        return text;
    }

private:
    locale_t c_;
    locale_t previous_;
};

/// value and its neighbours up to `ulps` units in the last place either side.
std::vector<double> withNeighbours(double value, int ulps) {
    // Steps outward with nextafter, so ulps = 3 yields 7 values: the value, then a pair above and
    // below for each step.
    std::vector<double> out{value};
    double up = value, down = value;
    for (int k = 0; k < ulps; ++k) {
        up = std::nextafter(up, kInf);
        down = std::nextafter(down, -kInf);
        out.push_back(up);
        out.push_back(down);
    }
    return out;
}

void expectSameAsPrintf(const CLocalePrintf& printf_c, const std::vector<double>& values) {
    for (double v : values) {
        for (double signed_value : {v, -v}) {
            // Each value is checked with both signs; on failure the hex-float form shows the exact
            // bits that were formatted.
            EXPECT_EQ(formatFixed(signed_value), printf_c(signed_value)) << std::hexfloat << signed_value;
        }
    }
}

}  // namespace

// A seventh decimal of exactly 5 is where formatters part ways ("%f" rounds
// the exact binary value, an exact tie to even); decimal ties such as 5e-7
// are not exact in binary and must follow the side the binary value lies on.
TEST(OptimizerValidationReport, FixedFormatRoundsTiesAtTheSixthDecimalAsPrintfDoes) {
    // Confirms the reference prints six decimals before it is used.
    const CLocalePrintf printf_c;
    ASSERT_EQ(printf_c(0.5), "0.500000");
    // Each tie and its neighbours within three units in the last place are compared, so whichever
    // side of the half the binary value lies on is covered.
    for (double tie : {5e-7, 1.0000005, 123456.7890125, 2.5e-7, 1.5e-6, 0.0000015, 2.0000025, 999999.9999995}) {
        SCOPED_TRACE(tie);
        expectSameAsPrintf(printf_c, withNeighbours(tie, 3));
    }
    // Exact binary ties: k / 2^7 has exactly seven decimals, the last a 5.
    // Ties to even go down for 0.0078125 and up for 0.0234375.
    EXPECT_EQ(formatFixed(0.0078125), "0.007812");
    EXPECT_EQ(formatFixed(0.0234375), "0.023438");
    // Odd k keeps k/128 a seven-decimal tie. The largest whole part is 2^52 / 2^12 = 2^40, where
    // doubles are spaced 2^-12 apart, still fine enough to hold k/128 exactly.
    for (int k = 1; k < 256; k += 2) {
        for (double whole : {0.0, 1.0, 2.0, 1024.0, 123456.0, 4503599627370496.0 / 4096.0}) {
            SCOPED_TRACE(k);
            expectSameAsPrintf(printf_c, withNeighbours(whole + k / 128.0, 1));
        }
    }
}

TEST(OptimizerValidationReport, FixedFormatMatchesPrintfOverMagnitudesAndSigns) {
    const CLocalePrintf printf_c;
    // A fixed seed keeps the generated values the same on every run.
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 22);
    std::vector<double> values;
    // Mantissas in [1, 10) times powers of ten from 10^-12 to 10^22, so values run from far below
    // what six decimals show to far above 2^53.
    for (int k = 0; k < 20000; ++k) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    // Values a hair from a rounding boundary: a whole number of millionths
    // plus half a millionth, then shifted by a few units in the last place.
    std::uniform_int_distribution<std::int64_t> millionths(0, 1000000000000LL);
    for (int k = 0; k < 5000; ++k) {
        // Millionth counts up to 10^12 put these half-millionth points anywhere up to about 10^6.
        const double boundary = (static_cast<double>(millionths(rng)) + 0.5) / 1e6;
        for (double v : withNeighbours(boundary, 2)) values.push_back(v);
    }
    // Any bit pattern: subnormals, the largest magnitudes, NaNs with any
    // payload and sign.
    std::uniform_int_distribution<std::uint64_t> bits;
    // memcpy turns 64 random bits into a double without breaking aliasing rules.
    for (int k = 0; k < 2000; ++k) {
        const std::uint64_t pattern = bits(rng);
        double v;
        std::memcpy(&v, &pattern, sizeof v);
        values.push_back(v);
    }
    // The smallest normal and subnormal magnitudes, the largest finite value, the largest double
    // below 0.5 and infinity, besides zero, 0.1 and 1e-6.
    for (double v : {0.0, DBL_MIN, DBL_TRUE_MIN, DBL_MAX, 0.1, 0.49999999999999994, 1e-6, 5e-324, kInf}) {
        values.push_back(v);
    }
    expectSameAsPrintf(printf_c, values);
}

// ---- configuration report --------------------------------------------------

TEST(OptimizerConfigurationReport, EveryErrorOfEachOrderInItsOrder) {
    // The data are faulty too (NaN start time): a failed configuration stops
    // preparation, so those faults must not appear.
    const std::string time_size = "OptimizationMask.time size mismatch: 2 != num_segments = 3";
    const std::string waypoint_size = "OptimizationMask.waypoints size mismatch: 3 != num_segments + 1 = 4";
    // Takes the problem by value and returns the altered copy, so each call starts from a fresh
    // sound problem.
    auto faulty = [](auto problem) {
        problem.start_time = kNaN;
        OptimizationMask m;
        m.time = {1, 1};
        m.waypoints = {1, 1, 1};
        m.start = BoundaryDerivativeMask{true, true, false};
        m.end = BoundaryDerivativeMask{true, true, true};
        problem.mask = m;
        return problem;
    };
    // Cubic rejects both the acceleration and jerk flags, quintic only jerk, septic neither; then
    // come the energy weight and the two list sizes, 2 entries against 3 segments and 3 against 4
    // rows.
    expectReport(prepare<CubicOpt<2>>(faulty(soundProblem<CubicOpt<2>>(3)), kNaN),
                 {kAccelerationMessage, kJerkMessage, "rho_energy is not finite.", time_size, waypoint_size});
    // The same inputs give the same report in every dimension.
    expectReport(prepare<CubicOpt<5>>(faulty(soundProblem<CubicOpt<5>>(3)), kNaN),
                 {kAccelerationMessage, kJerkMessage, "rho_energy is not finite.", time_size, waypoint_size});
    expectReport(prepare<QuinticOpt<1>>(faulty(soundProblem<QuinticOpt<1>>(3)), kInf),
                 {kJerkMessage, "rho_energy is not finite.", time_size, waypoint_size});
    expectReport(prepare<SepticOpt<3>>(faulty(soundProblem<SepticOpt<3>>(3)), -kInf),
                 {"rho_energy is not finite.", time_size, waypoint_size});
}

TEST(OptimizerConfigurationReport, BoundaryFlagsByOrder) {
    // Each flag message appears at most once, whichever end sets it, and acceleration comes before
    // jerk even when jerk is asked at the start and acceleration only at the end.
    const BoundaryDerivativeMask none{}, v{true, false, false}, a{false, true, false}, j{false, false, true},
        all{true, true, true};
    struct Row {
        const char* name;
        BoundaryDerivativeMask start, end;
        std::vector<std::string> cubic, quintic;  // the septic order accepts every flag
    };
    const Row table[] = {
        {"velocities", v, v, {}, {}},
        {"acceleration at both ends counts once", a, a, {kAccelerationMessage}, {}},
        {"end acceleration and start jerk", j, a, {kAccelerationMessage, kJerkMessage}, {kJerkMessage}},
        {"jerk at both ends counts once", j, j, {kJerkMessage}, {kJerkMessage}},
        {"jerk at the end only", none, j, {kJerkMessage}, {kJerkMessage}},
        {"everything", all, all, {kAccelerationMessage, kJerkMessage}, {kJerkMessage}},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        auto cubic = soundProblem<CubicOpt<2>>(2);
        cubic.mask = flagsMask(r.start, r.end);
        expectReport(prepare<CubicOpt<2>>(cubic), r.cubic);
        auto quintic = soundProblem<QuinticOpt<2>>(2);
        quintic.mask = flagsMask(r.start, r.end);
        expectReport(prepare<QuinticOpt<2>>(quintic), r.quintic);
        auto septic = soundProblem<SepticOpt<2>>(2);
        septic.mask = flagsMask(r.start, r.end);
        expectReport(prepare<SepticOpt<2>>(septic), {});
    }
}

TEST(OptimizerConfigurationReport, EnergyWeightMustBeFinite) {
    struct Row {
        double rho;
        bool ok;
    };
    // Only finiteness is checked, so a negative weight and 1e300 pass.
    const Row table[] = {{kNaN, false}, {kInf, false}, {-kInf, false}, {-1.0, true}, {0.0, true}, {1e300, true}};
    for (const Row& r : table) {
        SCOPED_TRACE(r.rho);
        const Status s = prepare<CubicOpt<1>>(soundProblem<CubicOpt<1>>(2), r.rho);
        if (r.ok) {
            expectReport(s, {});
        } else {
            expectReport(s, {"rho_energy is not finite."});
        }
    }
}

// A one-entry time list against zero segments fails configuration, so the segment-count message of
// the problem check never appears.
TEST(OptimizerConfigurationReport, ZeroSegmentsWithATimeListStopAtConfiguration) {
    auto p = soundProblem<CubicOpt<1>>(0);
    OptimizationMask m;
    m.time = {1};
    p.mask = m;
    expectReport(prepare<CubicOpt<1>>(p), {"OptimizationMask.time size mismatch: 1 != num_segments = 0"});
}

// ---- problem report --------------------------------------------------------

TEST(OptimizerProblemReport, EveryFaultInCheckOrder) {
    // Cubic: NaN start time, a zero second duration, inf in row 2 and in the
    // start velocity.  Accelerations and jerks are not the cubic's business.
    auto p = soundProblem<CubicOpt<2>>(3);
    p.start_time = kNaN;
    p.time_segments[1] = 0.0;
    p.waypoints(2, 1) = kInf;
    p.bc.start_velocity[0] = kInf;
    p.bc.start_acceleration[0] = kNaN;
    p.bc.end_jerk[1] = kNaN;
    // Order is start time, durations, rows, then boundary vectors, with one line for each fault.
    expectReport(prepare<CubicOpt<2>>(p),
                 {"Start time is not finite (NaN or Inf)", "Time segment [1] is too small: 0.000000 < 0.001000",
                  "Waypoint row [2] contains NaN or Inf", "Start velocity contains NaN or Inf"});
}

TEST(OptimizerProblemReport, DurationsFormattedAsTheUserReadsThem) {
    struct Row {
        double duration;
        std::string line;  // empty: the duration passes
    };
    const std::string& big = kMostNegativeFixed;
    // The bound is inclusive at 0.001. 0.0009999 fails yet prints as 0.001000 after rounding to
    // six decimals, giving "0.001000 < 0.001000"; non-finite durations get the "not finite"
    // message instead of the size one.
    const Row table[] = {
        {0.001, ""},
        {1e300, ""},
        {0.0005, "Time segment [0] is too small: 0.000500 < 0.001000"},
        {0.0009999, "Time segment [0] is too small: 0.001000 < 0.001000"},
        {-2.0, "Time segment [0] is too small: -2.000000 < 0.001000"},
        {-DBL_MAX, "Time segment [0] is too small: " + big + " < 0.001000"},
        {kInf, "Time segment [0] is not finite: inf"},
        {-kInf, "Time segment [0] is not finite: -inf"},
        {kNaN, "Time segment [0] is not finite: nan"},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.duration);
        auto p = soundProblem<CubicOpt<1>>(1);
        p.time_segments[0] = r.duration;
        expectReport(prepare<CubicOpt<1>>(p), r.line.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{r.line});
    }
}

// The start-time message sits after the segment-count and row-count messages
// and before the waypoint-mask message and every per-duration message.
TEST(OptimizerProblemReport, SegmentAndRowCountsAndTheStartTimeAmongThem) {
    struct Row {
        const char* name;
        int durations;
        Eigen::Index rows;
        double start_time;
        std::vector<std::string> lines;
    };
    // Order is segment count, row count, start time, then the unsized-waypoint message, which
    // appears only with zero durations; there one row matches num_segments + 1 = 1 and gives no
    // size line.
    const std::string no_segments = "Invalid segment count: num_segments <= 0";
    const std::string unsized =
        "OptimizationMask.waypoints can only be sized after prepareContext() establishes segment count.";
    const std::string start = "Start time is not finite (NaN or Inf)";
    const std::string three_for_one = "Size mismatch: problem.waypoints.rows() = 3 != num_segments + 1 = 1";
    const std::string two_for_three = "Size mismatch: problem.waypoints.rows() = 2 != num_segments + 1 = 3";
    const Row table[] = {
        {"no durations, one row", 0, 1, 0.0, {no_segments, unsized}},
        {"no durations, three rows", 0, 3, 0.0, {no_segments, three_for_one, unsized}},
        {"two durations, two rows", 2, 2, 0.0, {two_for_three}},
        {"one duration, no rows", 1, 0, 0.0, {"Size mismatch: problem.waypoints.rows() = 0 != num_segments + 1 = 2"}},
        {"no durations, one row, NaN start", 0, 1, kNaN, {no_segments, start, unsized}},
        {"no durations, three rows, inf start", 0, 3, -kInf, {no_segments, three_for_one, start, unsized}},
        {"two durations, two rows, NaN start", 2, 2, kNaN, {two_for_three, start}},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        auto p = soundProblem<CubicOpt<2>>(r.durations);
        // The rows of the sound problem are replaced by the row count under test.
        p.waypoints = constantRows<2>(r.rows, 1.0);
        p.start_time = r.start_time;
        expectReport(prepare<CubicOpt<2>>(p), r.lines);
    }

    // With faulty durations and rows too: the start time still comes before them.
    auto p = soundProblem<QuinticOpt<1>>(2);
    // Four rows for two segments: the extra row 3 is still checked, and its NaN is reported after
    // the zero first duration.
    p.waypoints = constantRows<1>(4, 1.0);
    p.waypoints(3, 0) = kNaN;
    p.time_segments[0] = 0.0;
    p.start_time = kInf;
    expectReport(prepare<QuinticOpt<1>>(p),
                 {"Size mismatch: problem.waypoints.rows() = 4 != num_segments + 1 = 3", start,
                  "Time segment [0] is too small: 0.000000 < 0.001000", "Waypoint row [3] contains NaN or Inf"});
}

TEST(OptimizerProblemReport, EveryRowPresentIsCheckedOnceEvenWhenTheCountIsWrong) {
    // Two rows for two segments fail the count, yet both rows present are still checked.
    auto p = soundProblem<CubicOpt<2>>(2);
    p.waypoints = constantRows<2>(2, 1.0);
    p.waypoints(0, 1) = kNaN;             // second column only
    p.waypoints.row(1).setConstant(kNaN);  // both columns: still one line
    expectReport(prepare<CubicOpt<2>>(p), {"Size mismatch: problem.waypoints.rows() = 2 != num_segments + 1 = 3",
                                           "Waypoint row [0] contains NaN or Inf",
                                           "Waypoint row [1] contains NaN or Inf"});
}

// ---- boundary conditions ---------------------------------------------------

TEST(OptimizerBoundaryReport, VectorsCheckedByOrderVelocitiesFirst) {
    const std::vector<std::string> sv_ev = {"Start velocity contains NaN or Inf", "End velocity contains NaN or Inf"};
    const std::vector<std::string> accelerations = {"Start acceleration contains NaN or Inf",
                                                    "End acceleration contains NaN or Inf"};
    const std::vector<std::string> jerks = {"Start jerk contains NaN or Inf", "End jerk contains NaN or Inf"};

    // Some vectors are spoiled in one component only, which is enough for their message.
    auto allBad = [](auto bc) {
        bc.start_velocity.setConstant(kInf);
        bc.start_acceleration[0] = -kInf;
        bc.start_jerk.setConstant(kNaN);
        bc.end_velocity[0] = kNaN;
        bc.end_acceleration.setConstant(kInf);
        bc.end_jerk[0] = kInf;
        return bc;
    };
    // The leading "earlier message" shows validation appends after existing entries and leaves
    // them in place.
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out = {"earlier message"};
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };

    std::vector<std::string> errors = {"earlier message"};
    // Cubic reports only the velocities, quintic adds the accelerations and septic the jerks, each
    // pair as start then end.
    CubicOpt<2>().validateBoundaryConditions(allBad(BoundaryConditions<2>()), errors);
    EXPECT_EQ(errors, join({sv_ev}));

    errors = {"earlier message"};
    QuinticOpt<2>().validateBoundaryConditions(allBad(BoundaryConditions<2>()), errors);
    EXPECT_EQ(errors, join({sv_ev, accelerations}));

    errors = {"earlier message"};
    SepticOpt<2>().validateBoundaryConditions(allBad(BoundaryConditions<2>()), errors);
    EXPECT_EQ(errors, join({sv_ev, accelerations, jerks}));

    // Through preparation the messages come last in the problem report.
    auto p = soundProblem<SepticOpt<2>>(1);
    p.bc = allBad(BoundaryConditions<2>());
    p.start_time = kInf;
    std::vector<std::string> lines = {"Start time is not finite (NaN or Inf)"};
    lines.insert(lines.end(), sv_ev.begin(), sv_ev.end());
    lines.insert(lines.end(), accelerations.begin(), accelerations.end());
    lines.insert(lines.end(), jerks.begin(), jerks.end());
    expectReport(prepare<SepticOpt<2>>(p), lines);
}

TEST(OptimizerBoundaryReport, VectorsTheOrderDoesNotUseAreIgnoredAndTinyValuesPass) {
    // Negative zero, a subnormal such as 1e-310 and magnitudes near the largest finite value are
    // all finite and pass.
    BoundaryConditions<3> bc;
    bc.start_velocity << -0.0, 1e-310, -1e308;
    bc.end_velocity << 0.0, -1e-310, 1e308;
    bc.start_acceleration[1] = kNaN;
    bc.end_acceleration[2] = kInf;
    bc.start_jerk[0] = kNaN;
    bc.end_jerk[1] = -kInf;

    // The same list is reused across the three calls, so it being empty before the septic call
    // shows nothing was appended before.
    std::vector<std::string> errors;
    CubicOpt<3>().validateBoundaryConditions(bc, errors);
    EXPECT_TRUE(errors.empty());

    // The accelerations are made finite because the quintic order checks them; the jerks stay bad
    // for the septic call.
    bc.start_acceleration[1] = 2.0;
    bc.end_acceleration[2] = 3.0;
    QuinticOpt<3>().validateBoundaryConditions(bc, errors);
    EXPECT_TRUE(errors.empty());

    SepticOpt<3>().validateBoundaryConditions(bc, errors);
    EXPECT_EQ(errors, std::vector<std::string>({"Start jerk contains NaN or Inf", "End jerk contains NaN or Inf"}));
}

// ---- decoded working state -------------------------------------------------

TEST(OptimizerWorkingStateReport, DurationsThatDecodeOutOfRange) {
    // Decoded-state failures use code 2 and their own header, with numbered lines in segment
    // order. 1e155 decodes to inf and -1e155 to zero, while -1e150 gives a positive value too
    // small to show in six decimals, which still passes.
    const std::string header = "[SplineOptimizer Error] Invalid decoded working state:\n";
    const std::string not_finite = "  [1] WorkingState time segment [0] is not finite.\n";
    struct Row {
        const char* name;
        std::vector<std::uint8_t> time_mask;
        std::vector<double> x;  // the time variables; every row and boundary vector is fixed
        std::string message;    // empty: the state passes
    };
    const Row table[] = {
        {"first duration decodes to inf", {1, 0, 0}, {1e155}, header + not_finite},
        {"third duration decodes to zero",
         {0, 0, 1},
         {-1e155},
         header + "  [1] WorkingState time segment [2] must stay positive during evaluation, got 0.000000\n"},
        {"both, in segment order",
         {1, 0, 1},
         {1e155, -1e155},
         header + not_finite +
             "  [2] WorkingState time segment [2] must stay positive during evaluation, got 0.000000\n"},
        {"too small to print is still positive", {0, 1, 0}, {-1e150}, ""},
        {"every duration fixed", {0, 0, 0}, {}, ""},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        CubicOpt<2> opt;
        auto p = soundProblem<CubicOpt<2>>(3);
        OptimizationMask m;
        m.time = r.time_mask;
        // Every row is fixed, so total_dim equals the number of free durations and x holds just
        // their variables.
        m.waypoints = {0, 0, 0, 0};
        p.mask = m;
        CubicOpt<2>::OptimizationContext ctx;
        ASSERT_TRUE(opt.prepareContext(p, ctx).ok);
        ASSERT_EQ(ctx.total_dim, static_cast<std::int32_t>(r.x.size()));

        // Eigen::Map views the std::vector's storage, and the VectorXd built from it owns a copy.
        const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(r.x.data(), static_cast<Eigen::Index>(r.x.size()));
        CubicOpt<2>::WorkingState state;
        state.resize(ctx.num_segments);
        opt.decodeWorkingState(ctx, x, state);
        const Status s = opt.validateWorkingState(state);
        if (r.message.empty()) {
            EXPECT_TRUE(s.ok);
            EXPECT_EQ(s.code, 0);
            EXPECT_EQ(s.message, "");
        } else {
            EXPECT_FALSE(s.ok);
            EXPECT_EQ(s.code, 2);
            EXPECT_EQ(s.message, r.message);
        }
        // The evaluation's form of the call gives the same verdict.
        const Status same = opt.validateWorkingState(ctx, x, state);
        EXPECT_EQ(same.ok, s.ok);
        EXPECT_EQ(same.code, s.code);
        EXPECT_EQ(same.message, s.message);
    }
}

TEST(OptimizerWorkingStateReport, NaNAndHugeNegativeDurations) {
    CubicOpt<1>::WorkingState state;
    // -0.0 fails the positivity check yet prints with its sign; 2.0 passes and makes no line, so
    // the numbering counts only failures while the bracket after "segment" keeps each segment's
    // index.
    state.times = {kNaN, -DBL_MAX, 2.0, -0.0};
    const Status s = CubicOpt<1>().validateWorkingState(state);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "[SplineOptimizer Error] Invalid decoded working state:\n"
                         "  [1] WorkingState time segment [0] is not finite.\n"
                         "  [2] WorkingState time segment [1] must stay positive during evaluation, got " +
                             kMostNegativeFixed +
                             "\n"
                             "  [3] WorkingState time segment [3] must stay positive during evaluation, got "
                             "-0.000000\n");
}
