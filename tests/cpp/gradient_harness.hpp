// Finite-difference checks of the spline gradient passes, written once for
// every spline order.  A spline type only has to offer kDim, kOrder (the
// coefficient rows per segment), update(durations, waypoints, start_time, bc),
// coefficients, durations, getEnergy(), propagateGrad(...) and
// getEnergyPartialGrad(record); the boundary block has kOrder / 2 rows
// (position, then velocity, acceleration, jerk as far as the order has them).
#pragma once

#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/gradient_common.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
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
        const double fd = centralDifference(in, p, f);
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

}  // namespace MorvelTest
