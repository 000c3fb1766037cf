// Finite-difference checks of the spline gradient passes, written once for
// every spline order.  A spline type only has to offer kDim, kOrder (the
// coefficient rows per segment), update(durations, waypoints, start_time, bc),
// coefficients, durations, getEnergy(), propagateGrad(...) and
// getEnergyPartialGrad(record); the boundary block has kOrder / 2 rows
// (position, then velocity, acceleration, jerk as far as the order has them).
// Below the finite-difference checks: record handling (stale contents and
// sizes, reuse of storage, splines without segments) and the structure of
// the map, also order-generic, and the block kernels of the orders that solve
// a block-tridiagonal knot system.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/gradient_common.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace MorvelTest {

template <class Spline>
struct GradTraits {
    static constexpr int D = Spline::kDim;
    static constexpr int kCoeffRows = Spline::kOrder;
    static constexpr int K = Spline::kOrder / 2;
    using Matrix = Morvel::RowMatrix<D>;
    using BC = Morvel::BoundaryConditions<D>;
    using Record = Morvel::GradientRecord<D, K>;
};

/// Everything a spline is built from; a perturbed copy is rebuilt with update().
template <class Spline>
struct SplineInputs {
    using Traits = GradTraits<Spline>;
    std::vector<double> durations;
    typename Traits::Matrix waypoints;
    double start_time = 0.0;
    typename Traits::BC bc;

    int segments() const { return static_cast<int>(durations.size()); }

    Spline build() const {
        Spline s;
        s.update(durations, waypoints, start_time, bc);
        return s;
    }
};

/// Durations in [0.5, 2] keep the systems well conditioned, so the finite
/// differences stay accurate; every boundary vector is random, including those
/// that a low order ignores.
template <class Spline>
SplineInputs<Spline> randomInputs(int n, std::mt19937& rng) {
    constexpr int D = GradTraits<Spline>::D;
    std::uniform_real_distribution<double> dur(0.5, 2.0), val(-2.0, 2.0);
    SplineInputs<Spline> in;
    in.start_time = val(rng);
    for (int i = 0; i < n; ++i) in.durations.push_back(dur(rng));
    in.waypoints.resize(n + 1, D);
    for (Eigen::Index i = 0; i < in.waypoints.size(); ++i) in.waypoints.data()[i] = val(rng);
    for (auto* v : {&in.bc.start_velocity, &in.bc.start_acceleration, &in.bc.start_jerk, &in.bc.end_velocity,
                    &in.bc.end_acceleration, &in.bc.end_jerk}) {
        for (int c = 0; c < D; ++c) (*v)[c] = val(rng);
    }
    return in;
}

template <class Spline>
struct LinearCost {
    typename GradTraits<Spline>::Matrix grad_coeffs;
    Eigen::VectorXd grad_times;

    double operator()(const Spline& s) const {
        double total = grad_coeffs.cwiseProduct(s.coefficients).sum();
        for (int i = 0; i < grad_times.size(); ++i) total += grad_times[i] * s.durations[static_cast<std::size_t>(i)];
        return total;
    }
};

template <class Spline>
LinearCost<Spline> randomLinearCost(int n, std::mt19937& rng) {
    using Traits = GradTraits<Spline>;
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    LinearCost<Spline> cost;
    cost.grad_coeffs.resize(Traits::kCoeffRows * n, Traits::D);
    for (Eigen::Index i = 0; i < cost.grad_coeffs.size(); ++i) cost.grad_coeffs.data()[i] = val(rng);
    cost.grad_times.resize(n);
    for (int i = 0; i < n; ++i) cost.grad_times[i] = val(rng);
    return cost;
}

/// One scalar the spline is built from.
struct Param {
    enum Kind { Duration, Waypoint, StartDerivative, EndDerivative } kind;
    int index;      // segment, waypoint row, or derivative order 1..K-1
    int component;  // 0 for a duration

    std::string name() const {
        static const char* const kinds[] = {"duration", "waypoint", "start derivative", "end derivative"};
        std::ostringstream os;
        os << kinds[kind] << ' ' << index << " component " << component;
        return os.str();
    }
};

/// Every duration, every waypoint (first and last included) and every boundary
/// derivative the order depends on.
template <class Spline>
std::vector<Param> allParams(int n) {
    using Traits = GradTraits<Spline>;
    std::vector<Param> out;
    for (int i = 0; i < n; ++i) out.push_back({Param::Duration, i, 0});
    for (int p = 0; p <= n; ++p)
        for (int c = 0; c < Traits::D; ++c) out.push_back({Param::Waypoint, p, c});
    for (int r = 1; r < Traits::K; ++r) {
        for (int c = 0; c < Traits::D; ++c) {
            out.push_back({Param::StartDerivative, r, c});
            out.push_back({Param::EndDerivative, r, c});
        }
    }
    return out;
}

template <class Spline>
double& paramRef(SplineInputs<Spline>& in, const Param& p) {
    using BC = typename GradTraits<Spline>::BC;
    using Vec = Morvel::VecD<GradTraits<Spline>::D>;
    static Vec BC::*const start_members[] = {&BC::start_velocity, &BC::start_acceleration, &BC::start_jerk};
    static Vec BC::*const end_members[] = {&BC::end_velocity, &BC::end_acceleration, &BC::end_jerk};
    switch (p.kind) {
        case Param::Duration:
            return in.durations[static_cast<std::size_t>(p.index)];
        case Param::Waypoint:
            return in.waypoints(p.index, p.component);
        case Param::StartDerivative:
            return (in.bc.*start_members[p.index - 1])[p.component];
        case Param::EndDerivative:
        default:
            return (in.bc.*end_members[p.index - 1])[p.component];
    }
}

/// The entry of a gradient record that belongs to a parameter.
template <class Spline>
double recordEntry(const typename GradTraits<Spline>::Record& rec, const Param& p, int n) {
    switch (p.kind) {
        case Param::Duration:
            return rec.times[p.index];
        case Param::Waypoint:
            if (p.index == 0) return rec.start.rows(0, p.component);
            if (p.index == n) return rec.end.rows(0, p.component);
            return rec.inner(p.component, p.index - 1);
        case Param::StartDerivative:
            return rec.start.rows(p.index, p.component);
        case Param::EndDerivative:
        default:
            return rec.end.rows(p.index, p.component);
    }
}

/// Central difference of f(spline rebuilt from perturbed inputs).
template <class Spline, class F>
double centralDifference(const SplineInputs<Spline>& base, const Param& p, const F& f, double h = 1e-6) {
    SplineInputs<Spline> plus = base, minus = base;
    paramRef(plus, p) += h;
    paramRef(minus, p) -= h;
    return (f(plus.build()) - f(minus.build())) / (2.0 * h);
}

/// The derivative of f by one parameter, as accurately as differences allow.
/// For fixed durations the coefficients are affine in the waypoints and the
/// boundary derivatives (one linear solve with a matrix of durations only), so
/// a linear cost is affine and the energy quadratic in them, and a central
/// difference is exact at any step: a large one keeps rounding out of the
/// comparison.  The durations enter non-linearly; a Richardson-extrapolated
/// central difference (error O(h^4)) allows a step large enough that the
/// rounding of the high orders' costs, which reach 1e6 and more through badly
/// conditioned knot systems, stays well below the tolerance.
template <class Spline, class F>
double finiteDifference(const SplineInputs<Spline>& in, const Param& p, const F& f) {
    if (p.kind != Param::Duration) return centralDifference(in, p, f, 0.25);
    const double h = 1e-3;
    const double coarse = centralDifference(in, p, f, h);
    const double fine = centralDifference(in, p, f, 0.5 * h);
    return (4.0 * fine - coarse) / 3.0;
}

/// Checks every entry of `rec` against finite differences of f and checks the
/// record's shape.  The tolerance is relative to the entry, with the record's
/// largest entry as the floor so that near-zero entries are not held to an
/// impossible standard.
template <class Spline, class F>
void expectRecordMatchesFiniteDifferences(const SplineInputs<Spline>& in,
                                          const typename GradTraits<Spline>::Record& rec, const F& f,
                                          double rel_tol = 1e-6) {
    const int n = in.segments();
    ASSERT_EQ(rec.inner.rows(), GradTraits<Spline>::D);
    ASSERT_EQ(rec.inner.cols(), std::max(n - 1, 0));
    ASSERT_EQ(rec.times.size(), n);
    const auto params = allParams<Spline>(n);
    double scale = 1e-3;
    for (const Param& p : params) scale = std::max(scale, std::abs(recordEntry<Spline>(rec, p, n)));
    for (const Param& p : params) {
        const double analytic = recordEntry<Spline>(rec, p, n);
        const double fd = finiteDifference(in, p, f);
        EXPECT_NEAR(analytic, fd, rel_tol * std::max(std::abs(fd), 0.01 * scale) + 1e-9)
            << p.name() << " (n = " << n << ")";
    }
}

/// propagateGrad of a random linear cost against central differences of that
/// cost, for one random spline of n segments.
template <class Spline>
void checkPropagateGrad(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    const auto cost = randomLinearCost<Spline>(n, rng);
    Spline s = in.build();
    typename GradTraits<Spline>::Record rec;
    s.propagateGrad(cost.grad_coeffs, cost.grad_times, rec.inner, rec.times, rec.start, rec.end);
    expectRecordMatchesFiniteDifferences(in, rec, cost);
}

/// getEnergyPartialGrad against central differences of getEnergy.
template <class Spline>
void checkEnergyPartialGrad(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    const Spline s = in.build();
    typename GradTraits<Spline>::Record rec;
    s.getEnergyPartialGrad(rec);
    expectRecordMatchesFiniteDifferences(in, rec, [](const Spline& sp) { return sp.getEnergy(); });
}

// ---------------------------------------------------------------------------
// Record handling and structure of the map (grad_coeffs, grad_times) -> record,
// written once for every order.

/// A record whose every field holds values and a size that no correct pass
/// could leave behind.
template <class Spline>
typename GradTraits<Spline>::Record poisonedRecord(int columns, int times) {
    constexpr int D = GradTraits<Spline>::D;
    typename GradTraits<Spline>::Record rec;
    rec.inner = Eigen::Matrix<double, D, Eigen::Dynamic>::Constant(D, columns, 123.0);
    rec.times = Eigen::VectorXd::Constant(times, -7.0);
    rec.start.rows.setConstant(std::numeric_limits<double>::quiet_NaN());
    rec.end.rows.setConstant(99.0);
    return rec;
}

template <class Spline>
void propagateInto(Spline& s, const LinearCost<Spline>& cost, typename GradTraits<Spline>::Record& rec) {
    s.propagateGrad(cost.grad_coeffs, cost.grad_times, rec.inner, rec.times, rec.start, rec.end);
}

template <class Spline>
void expectIdenticalRecords(const typename GradTraits<Spline>::Record& a,
                            const typename GradTraits<Spline>::Record& b) {
    ASSERT_EQ(a.inner.cols(), b.inner.cols());
    ASSERT_EQ(a.times.size(), b.times.size());
    EXPECT_EQ(a.inner, b.inner);
    EXPECT_EQ(a.times, b.times);
    EXPECT_EQ(a.start.rows, b.start.rows);
    EXPECT_EQ(a.end.rows, b.end.rows);
}

/// The block-tridiagonal orders keep a second work buffer, the cubic does not.
template <class S, class = void>
struct HasInnerAdjoint : std::false_type {};
template <class S>
struct HasInnerAdjoint<S, std::void_t<decltype(std::declval<S&>().adjoint_inner)>> : std::true_type {};

/// Fills the spline's gradient work buffers with huge values: a pass that
/// reads them before rewriting them shows it in every output.
template <class Spline>
void poisonWorkBuffers(Spline& s) {
    s.adjoint_rhs.setConstant(1e300);
    if constexpr (HasInnerAdjoint<Spline>::value) s.adjoint_inner.setConstant(1e300);
}

/// One spline and one record reused across a change of segment count: built
/// for `previous_n` segments and passed, then rebuilt to `n`, so the record,
/// the work buffers and (after a shrink) the stored factors hold values and
/// sizes of another problem when the pass on n starts.  The result must equal
/// a fresh spline's, bit for bit, also when called again and when the record
/// starts with the wrong size; the work buffers end up sized for n (the inner
/// one is left alone by a pass without inner knots).
template <class Spline>
void checkStaleStateDoesNotMatter(int n, int previous_n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    const auto previous_in = randomInputs<Spline>(previous_n, rng);
    const auto cost = randomLinearCost<Spline>(n, rng);
    const auto previous_cost = randomLinearCost<Spline>(previous_n, rng);
    using Record = typename GradTraits<Spline>::Record;

    Spline fresh = in.build();
    Record expected;
    propagateInto(fresh, cost, expected);

    Spline reused = previous_in.build();
    Record rec = poisonedRecord<Spline>(9, 3);
    propagateInto(reused, previous_cost, rec);
    reused.update(in.durations, in.waypoints, in.start_time, in.bc);
    poisonWorkBuffers(reused);
    Eigen::Index inner_rows_before = 0;
    if constexpr (HasInnerAdjoint<Spline>::value) inner_rows_before = reused.adjoint_inner.rows();
    propagateInto(reused, cost, rec);
    expectIdenticalRecords<Spline>(rec, expected);
    EXPECT_EQ(reused.adjoint_rhs.rows(), n + 1);
    if constexpr (HasInnerAdjoint<Spline>::value) {
        const Eigen::Index rows_per_knot = GradTraits<Spline>::K - 1;
        EXPECT_EQ(reused.adjoint_inner.rows(), n >= 2 ? rows_per_knot * (n - 1) : inner_rows_before);
    }

    propagateInto(reused, cost, rec);
    expectIdenticalRecords<Spline>(rec, expected);

    Record wrong = poisonedRecord<Spline>(0, 7);
    propagateInto(reused, cost, wrong);
    expectIdenticalRecords<Spline>(wrong, expected);
}

/// The pass is linear in (grad_coeffs, grad_times).
template <class Spline>
void checkLinearInInputs(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    const auto a = randomLinearCost<Spline>(n, rng);
    const auto b = randomLinearCost<Spline>(n, rng);
    const double alpha = 0.75, beta = -2.5;
    LinearCost<Spline> combo;
    combo.grad_coeffs = alpha * a.grad_coeffs + beta * b.grad_coeffs;
    combo.grad_times = alpha * a.grad_times + beta * b.grad_times;

    Spline s = in.build();
    typename GradTraits<Spline>::Record ra, rb, rc;
    propagateInto(s, a, ra);
    propagateInto(s, b, rb);
    propagateInto(s, combo, rc);
    const auto maxAbs = [](const auto& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); };
    const double scale = 1.0 + maxAbs(rc.inner) + maxAbs(rc.times) + maxAbs(rc.start.rows) + maxAbs(rc.end.rows);
    EXPECT_LE(maxAbs(rc.inner - (alpha * ra.inner + beta * rb.inner)), 1e-12 * scale);
    EXPECT_LE(maxAbs(rc.times - (alpha * ra.times + beta * rb.times)), 1e-12 * scale);
    EXPECT_LE(maxAbs(rc.start.rows - (alpha * ra.start.rows + beta * rb.start.rows)), 1e-12 * scale);
    EXPECT_LE(maxAbs(rc.end.rows - (alpha * ra.end.rows + beta * rb.end.rows)), 1e-12 * scale);
}

/// With no coefficient gradient nothing flows through the construction:
/// times = grad_times exactly, everything else exactly zero.
template <class Spline>
void checkZeroCoefficientGradient(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    auto cost = randomLinearCost<Spline>(n, rng);
    cost.grad_coeffs.setZero();
    Spline s = in.build();
    auto rec = poisonedRecord<Spline>(4, 4);
    propagateInto(s, cost, rec);
    EXPECT_EQ(rec.times, cost.grad_times);
    EXPECT_EQ(rec.inner.cols(), n - 1);
    EXPECT_TRUE(rec.inner.isZero(0.0));
    EXPECT_TRUE(rec.start.rows.isZero(0.0));
    EXPECT_TRUE(rec.end.rows.isZero(0.0));
}

/// A repeated pass on a spline of unchanged size keeps every buffer and its
/// size.  Comparing addresses only sees a buffer replaced while the old one
/// is still alive; test_allocations.cpp counts the allocations themselves.
template <class Spline>
void checkRepeatedPassKeepsStorage(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const auto in = randomInputs<Spline>(n, rng);
    const auto cost = randomLinearCost<Spline>(n, rng);
    Spline s = in.build();
    typename GradTraits<Spline>::Record rec;
    propagateInto(s, cost, rec);
    const double* inner_data = rec.inner.data();
    const double* times_data = rec.times.data();
    const double* rhs_data = s.adjoint_rhs.data();
    const double* inner_adjoint_data = nullptr;
    if constexpr (HasInnerAdjoint<Spline>::value) inner_adjoint_data = s.adjoint_inner.data();
    propagateInto(s, cost, rec);
    EXPECT_EQ(rec.inner.data(), inner_data);
    EXPECT_EQ(rec.times.data(), times_data);
    EXPECT_EQ(s.adjoint_rhs.data(), rhs_data);
    EXPECT_EQ(s.adjoint_rhs.rows(), n + 1);
    if constexpr (HasInnerAdjoint<Spline>::value) {
        EXPECT_EQ(s.adjoint_inner.data(), inner_adjoint_data);
        EXPECT_EQ(s.adjoint_inner.rows(), (GradTraits<Spline>::K - 1) * (n - 1));
    }
}

/// getEnergyPartialGrad replaces a record of any earlier contents and size,
/// and agrees with its three parts.
template <class Spline>
void checkEnergyRecordReplaced(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const Spline s = randomInputs<Spline>(n, rng).build();
    typename GradTraits<Spline>::Record expected;
    s.getEnergyPartialGrad(expected);
    EXPECT_EQ(s.getEnergyPartialGradByInnerPoints(), expected.inner);
    EXPECT_EQ(s.getEnergyPartialGradByTimes(), expected.times);
    const auto blocks = s.getEnergyPartialGradByBoundary();
    EXPECT_EQ(blocks.first.rows, expected.start.rows);
    EXPECT_EQ(blocks.second.rows, expected.end.rows);
    for (int cols : {0, 2, 9}) {
        auto rec = poisonedRecord<Spline>(cols, cols + 1);
        s.getEnergyPartialGrad(rec);
        expectIdenticalRecords<Spline>(rec, expected);
    }
}

/// A spline that was never built, and one built from a single knot, have no
/// segments and no factors: both passes give an empty, cleared record (the
/// pass keeps the caller's duration gradient, which has no entries here).
template <class Spline>
void checkSplineWithoutSegments() {
    using Traits = GradTraits<Spline>;
    constexpr int D = Traits::D;
    Spline never_built;
    Spline one_knot;
    one_knot.update({}, Traits::Matrix::Ones(1, D), 2.0, typename Traits::BC());
    for (Spline* s : {&never_built, &one_knot}) {
        ASSERT_EQ(s->getNumSegments(), 0);
        auto energy = poisonedRecord<Spline>(2, 3);
        s->getEnergyPartialGrad(energy);
        EXPECT_EQ(energy.inner.cols(), 0);
        EXPECT_EQ(energy.times.size(), 0);
        EXPECT_TRUE(energy.start.rows.isZero(0.0));
        EXPECT_TRUE(energy.end.rows.isZero(0.0));

        auto rec = poisonedRecord<Spline>(2, 3);
        s->propagateGrad(typename Traits::Matrix(0, D), Eigen::VectorXd(0), rec.inner, rec.times, rec.start,
                         rec.end);
        EXPECT_EQ(rec.inner.cols(), 0);
        EXPECT_EQ(rec.times.size(), 0);
        EXPECT_TRUE(rec.start.rows.isZero(0.0));
        EXPECT_TRUE(rec.end.rows.isZero(0.0));
    }
}

// ---------------------------------------------------------------------------
// Kernels of the transposed block solve, against dense products.

/// Block `e` of a block array read as stored (row-major).
template <int B>
Eigen::Matrix<double, B, B> storedBlock(const Morvel::BlockArray<B>& blocks, Eigen::Index e) {
    Eigen::Matrix<double, B, B> out;
    for (int r = 0; r < B; ++r)
        for (int c = 0; c < B; ++c) out(r, c) = blocks(e, B * r + c);
    return out;
}

/// The spline's four kernels on B rows of a work matrix (the way the pass
/// calls them) and on values, each against the dense product it stands for.
/// The block is non-symmetric, so a transposition mix-up cannot pass.
template <class Spline, int B>
void checkBlockKernels(unsigned seed) {
    constexpr int D = GradTraits<Spline>::D;
    using Rows = Eigen::Matrix<double, B, D>;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    Morvel::BlockArray<B> blocks(3, B * B);
    for (Eigen::Index i = 0; i < blocks.size(); ++i) blocks.data()[i] = val(rng);
    const Eigen::Matrix<double, B, B> b1 = storedBlock<B>(blocks, 1);
    ASSERT_GT((b1 - b1.transpose()).cwiseAbs().maxCoeff(), 0.1);

    typename GradTraits<Spline>::Matrix work(3 * B, D);
    for (Eigen::Index i = 0; i < work.size(); ++i) work.data()[i] = val(rng);
    const Rows z = work.template middleRows<B>(B);
    const Rows y0 = work.template middleRows<B>(2 * B);
    const double tol = 1e-14;

    // In place, as the forward sweep uses it.
    typename GradTraits<Spline>::Matrix w = work;
    Morvel::blockMulT<B>(blocks, 1, w.template middleRows<B>(B), w.template middleRows<B>(B));
    EXPECT_LT((Rows(w.template middleRows<B>(B)) - b1.transpose() * z).cwiseAbs().maxCoeff(), tol);
    EXPECT_EQ(w.template middleRows<B>(0), work.template middleRows<B>(0));
    EXPECT_EQ(w.template middleRows<B>(2 * B), work.template middleRows<B>(2 * B));

    w = work;
    Morvel::blockSubMulT<B>(blocks, 1, w.template middleRows<B>(B), w.template middleRows<B>(2 * B));
    EXPECT_LT((Rows(w.template middleRows<B>(2 * B)) - (y0 - b1.transpose() * z)).cwiseAbs().maxCoeff(), tol);
    EXPECT_EQ(Rows(w.template middleRows<B>(B)), z);

    w = work;
    Morvel::blockSubMul<B>(blocks, 1, w.template middleRows<B>(B), w.template middleRows<B>(2 * B));
    EXPECT_LT((Rows(w.template middleRows<B>(2 * B)) - (y0 - b1 * z)).cwiseAbs().maxCoeff(), tol);

    const Rows value = Morvel::blockMulTValue<B>(blocks, 1, z);
    EXPECT_LT((value - b1.transpose() * z).cwiseAbs().maxCoeff(), tol);
    Rows y = y0;
    Morvel::blockMulT<B>(blocks, 1, z, y);
    EXPECT_EQ(y, value);
}

}  // namespace MorvelTest
