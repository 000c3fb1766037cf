// Heap allocations of the operations that promise to reuse their storage: a
// rebuild with an unchanged knot count, the knot solves, the evaluator's
// init and cache, repeated gradient passes, and the optimizer's evaluation of
// an already sized context.
//
// Comparing data pointers cannot show a reuse: glibc hands a freed block of
// the same size straight back, so a free followed by a malloc keeps the
// address.  These tests count calls instead.  Eigen allocates with
// std::malloc, not operator new, so the count is taken at the malloc level
// (operator new ends there too):
//  - with glibc, by replacing malloc and its relatives in this executable and
//    forwarding to glibc's own entry points;
//  - under AddressSanitizer, which owns malloc, through its allocation hooks.
// Other C libraries offer neither (their internal entry points are not
// exported), so there every test here skips with the reason.
#include "gradient_harness.hpp"

#include "morvel/optimizer/evaluation.hpp"
#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/ppoly.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include "optimizer_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

inline void countAllocation() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_COUNT_WITH_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif

#ifdef MORVEL_COUNT_WITH_SANITIZER_HOOKS

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));

namespace {
void onSanitizerMalloc(const volatile void*, std::size_t) { countAllocation(); }
void onSanitizerFree(const volatile void*) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree);
}  // namespace

#elif defined(__GLIBC__)

// glibc supports replacing its allocator; these forward to its own
// implementation and count every call that hands out memory.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);

void* malloc(std::size_t size) noexcept {
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) noexcept {
    countAllocation();
    return __libc_realloc(ptr, size);
}
void free(void* ptr) noexcept { __libc_free(ptr); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    countAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {
const int g_hooks_installed = 1;
}  // namespace

#else
#define MORVEL_NO_ALLOCATION_COUNTER 1
#endif

namespace {

/// Base of every test here: skips, with the reason, where no counter could be
/// installed, rather than asserting counts that nothing measured.
class CountingTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef MORVEL_NO_ALLOCATION_COUNTER
        GTEST_SKIP() << "allocation counting needs glibc's allocator entry points or AddressSanitizer's hooks";
#endif
    }
};

using AllocationCounter = CountingTest;
using EvaluatorAllocations = CountingTest;

}  // namespace

using namespace Morvel;
using namespace MorvelTest;

namespace {

/// Number of heap allocations that f makes.
template <class F>
long allocationsDuring(F&& f) {
    g_allocations.store(0);
    g_counting.store(true);
    f();
    g_counting.store(false);
    return g_allocations.load();
}

/// What a rebuild with an unchanged knot count allocates: the coefficient
/// matrix that computeCoefficients returns by value, and for the cubic also
/// its temporary slopes.  Every other buffer (knot states, factors, time
/// powers, the evaluator's copies) keeps its storage.
template <class Spline>
constexpr long kRebuildAllocations = Spline::kOrder == 4 ? 2 : 1;

/// Stores through this keep the compiler from eliding an allocation whose
/// memory is never used.
void* volatile g_sink = nullptr;

}  // namespace

// Without this the zero counts below would prove nothing.
TEST_F(AllocationCounter, SeesMallocNewAndEigen) {
#ifndef MORVEL_NO_ALLOCATION_COUNTER
    ASSERT_NE(g_hooks_installed, 0);
#endif
    EXPECT_EQ(allocationsDuring([] { g_sink = std::malloc(24); }), 1);
    std::free(g_sink);
    EXPECT_EQ(allocationsDuring([] { g_sink = new double(1.0); }), 1);
    delete static_cast<double*>(g_sink);
    EXPECT_EQ(allocationsDuring([] {
                  Eigen::VectorXd v(16);
                  g_sink = v.data();
              }),
              1);
    EXPECT_EQ(allocationsDuring([] {
                  std::vector<double> v;
                  v.reserve(8);
                  g_sink = v.data();
              }),
              1);
    EXPECT_EQ(allocationsDuring([] {}), 0);
}

// ---------------------------------------------------------------------------
// Evaluator.

TEST_F(EvaluatorAllocations, InitKeepsStorageAndTheCacheIsBuiltOnlyOnDemand) {
    constexpr int kOrder = 6;
    const std::vector<double> bps = {0.0, 0.5, 1.25, 2.0};
    const RowMatrix<2> a = RowMatrix<2>::Random(kOrder * 3, 2);
    const RowMatrix<2> b = RowMatrix<2>::Random(kOrder * 3, 2);
    PPoly<2, kOrder> p;
    p.init(bps, a, kOrder);
    // First evaluation: the list of cache entries and one matrix per order.
    EXPECT_EQ(allocationsDuring([&] { (void)p.evaluate(0.7, 1); }), kOrder + 1);
    // Cached: a lookup and Horner, nothing on the heap.
    EXPECT_EQ(allocationsDuring([&] {
                  for (int d = 0; d < kOrder; ++d) (void)p.evaluate(1.5, d);
                  (void)p.evaluateSegment(2, 0.1, 3);
              }),
              0);
    // Same shape again: breakpoints and coefficients are copied in place and
    // the cache is dropped; the entry list keeps its capacity.
    EXPECT_EQ(allocationsDuring([&] { p.init(bps, b, kOrder); }), 0);
    EXPECT_EQ(allocationsDuring([&] { (void)p.evaluate(0.7, 0); }), kOrder);
    // Out-of-range orders build nothing.
    p.init(bps, a, kOrder);
    EXPECT_EQ(allocationsDuring([&] {
                  (void)p.evaluate(0.7, kOrder);
                  (void)p.evaluate(0.7, -1);
              }),
              0);
    EXPECT_FALSE(p.cache_valid);
}

TEST_F(EvaluatorAllocations, BatchReservesItsResultOnce) {
    PPoly<3, 8> p;
    p.init({0.0, 1.0, 2.0}, RowMatrix<3>::Random(16, 3), 8);
    (void)p.evaluate(0.0, 0);
    const std::vector<double> times = {0.1, 0.4, 0.9, 1.2, 1.7, 1.9, 2.5, -0.3, 0.6};
    EXPECT_EQ(allocationsDuring([&] { (void)p.evaluateBatch(times, 2); }), 1);
    EXPECT_EQ(allocationsDuring([&] { (void)p.evaluateBatch({}, 2); }), 0);
    std::vector<double> out(times.size() * 3);
    EXPECT_EQ(allocationsDuring([&] { p.evaluateInto(times.data(), times.size(), 4, out.data()); }), 0);
}

// ---------------------------------------------------------------------------
// Splines: rebuild and knot solve.

template <class Spline>
class SplineAllocations : public CountingTest {};

using AllSplines = ::testing::Types<CubicSplineND<1>, CubicSplineND<3>, QuinticSplineND<1>, QuinticSplineND<3>,
                                    SepticSplineND<1>, SepticSplineND<3>>;
TYPED_TEST_SUITE(SplineAllocations, AllSplines);

TYPED_TEST(SplineAllocations, RebuildWithAnUnchangedKnotCountAllocatesOnlyTheCoefficients) {
    std::mt19937 rng(7);
    for (int n : {1, 2, 6}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const auto first = randomInputs<TypeParam>(n, rng);
        const auto second = randomInputs<TypeParam>(n, rng);
        TypeParam s = first.build();
        (void)s.ppoly.evaluate(first.start_time + 0.1, 1);  // a filled cache is dropped, not rebuilt
        const auto rebuild = [&] { s.update(second.durations, second.waypoints, second.start_time, second.bc); };
        EXPECT_EQ(allocationsDuring(rebuild), kRebuildAllocations<TypeParam>);
        EXPECT_FALSE(s.ppoly.cache_valid);
        EXPECT_EQ(allocationsDuring([&] { s.rebuild(); }), kRebuildAllocations<TypeParam>);
        // The reused storage holds the new spline, not a mix of both.
        const TypeParam fresh = second.build();
        EXPECT_EQ(s.coefficients, fresh.coefficients);
        EXPECT_EQ(s.ppoly.coefficients, fresh.coefficients);
    }
}

TYPED_TEST(SplineAllocations, KnotSolveWithAnUnchangedKnotCountAllocatesNothing) {
    std::mt19937 rng(8);
    TypeParam s = randomInputs<TypeParam>(5, rng).build();
    long count = -1;
    if constexpr (TypeParam::kOrder == 4) {
        count = allocationsDuring([&] { s.solveTridiagonal(s.moments); });
    } else if constexpr (TypeParam::kOrder == 6) {
        count = allocationsDuring([&] { s.solveKnotStates(s.waypoints, s.knot_velocities, s.knot_accelerations); });
    } else {
        count = allocationsDuring(
            [&] { s.solveKnotStates(s.waypoints, s.knot_velocities, s.knot_accelerations, s.knot_jerks); });
    }
    EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------
// Gradient passes.

TYPED_TEST(SplineAllocations, RepeatedGradientPassAllocatesNothing) {
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        std::mt19937 rng(20u + static_cast<unsigned>(n));
        const auto in = randomInputs<TypeParam>(n, rng);
        const auto other = randomInputs<TypeParam>(n, rng);
        const auto cost = randomLinearCost<TypeParam>(n, rng);
        TypeParam s = in.build();
        typename GradTraits<TypeParam>::Record rec;
        propagateInto(s, cost, rec);
        EXPECT_EQ(allocationsDuring([&] { propagateInto(s, cost, rec); }), 0);
        // The optimizer's loop: rebuild with the same size, then pass again.
        s.update(other.durations, other.waypoints, other.start_time, other.bc);
        EXPECT_EQ(allocationsDuring([&] { propagateInto(s, cost, rec); }), 0);
    }
}

TYPED_TEST(SplineAllocations, EnergyRecordAllocatesItsTwoNewBuffers) {
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        std::mt19937 rng(40u + static_cast<unsigned>(n));
        const TypeParam s = randomInputs<TypeParam>(n, rng).build();
        typename GradTraits<TypeParam>::Record rec;
        s.getEnergyPartialGrad(rec);
        // A new inner-point matrix (none for one segment, which has no inner
        // point) and a new duration vector, moved into the record.
        EXPECT_EQ(allocationsDuring([&] { s.getEnergyPartialGrad(rec); }), n > 1 ? 2 : 1);
    }
}

// ---------------------------------------------------------------------------
// Optimizer evaluation of an already sized context.

namespace {

constexpr int kEvalDim = 2;

/// Smooth costs on every channel that allocate nothing themselves.
struct PlainCallbacks {
    using Vec = VecD<kEvalDim>;
    double callTimeCost(const std::vector<double>& times, Eigen::VectorXd& grad) {
        double c = 0.0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            c += times[i] * times[i];
            grad[static_cast<Eigen::Index>(i)] = 2.0 * times[i];
        }
        return c;
    }
    double callIntegralCost(double t, double, std::int32_t, std::int32_t, const Vec& p, const Vec& v, const Vec& a,
                            const Vec& j, const Vec&, Vec& gp, Vec& gv, Vec& ga, Vec& gj, Vec& gs, double& gt) {
        gp = p;
        gv = v;
        ga = 0.5 * a;
        gj = 0.1 * j;
        gs.setZero();
        gt = 0.2;
        return 0.5 * p.squaredNorm() + 0.5 * v.squaredNorm() + 0.25 * a.squaredNorm() + 0.05 * j.squaredNorm() +
               0.2 * t;
    }
};


}  // namespace

template <class O>
class EvaluationAllocations : public CountingTest {};

using AllOptimizers = ::testing::Types<SplineOptimizer<kEvalDim, CubicSplineND<kEvalDim>>,
                                       SplineOptimizer<kEvalDim, QuinticSplineND<kEvalDim>>,
                                       SplineOptimizer<kEvalDim, SepticSplineND<kEvalDim>>>;
TYPED_TEST_SUITE(EvaluationAllocations, AllOptimizers);

TYPED_TEST(EvaluationAllocations, SecondEvaluationAllocatesOnlyWhatItsStepsMustCreate) {
    using Spline = typename TypeParam::SplineType;
    for (double rho : {0.0, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "rho_energy = " << rho);
        TypeParam opt;
        ASSERT_TRUE(opt.setConfig(rho, 8).ok);
        typename TypeParam::OptimizationContext ctx;
        ASSERT_TRUE(opt.prepareContext(threeSegmentProblem<TypeParam>(), ctx).ok);
        const Eigen::VectorXd x0 = guessFor(opt, ctx);
        Eigen::VectorXd x1 = x0;
        x1[0] += 0.2;
        x1[4] -= 0.3;
        PlainCallbacks cb;
        Eigen::VectorXd grad;
        ASSERT_TRUE(opt.evaluate(ctx, x0, grad, cb).ok);

        // The reset of a sized context only zeroes.
        EXPECT_EQ(allocationsDuring([&] { opt.resetEvaluationBuffers(ctx, x1.size(), grad); }), 0);

        // A whole evaluation: the precheck's temporary state (its durations
        // and its waypoint rows), the working spline's rebuild, and with the
        // energy term on the energy record's two new buffers.  The workspace,
        // the working state, the gradient pass and grad allocate nothing.
        const long expected = 2 + kRebuildAllocations<Spline> + (rho > 0.0 ? 2 : 0);
        bool ok = false;
        EXPECT_EQ(allocationsDuring([&] { ok = opt.evaluate(ctx, x1, grad, cb).ok; }), expected);
        EXPECT_TRUE(ok);
        EXPECT_EQ(allocationsDuring([&] { ok = opt.evaluate(ctx, x0, grad, cb).ok; }), expected);
        EXPECT_TRUE(ok);
    }
}
