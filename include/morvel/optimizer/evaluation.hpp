// Cost and gradient of a decision vector: the input checks, the reusable
// buffers, the trapezoid quadrature of the integral cost, the energy term and
// the chain rule back through the duration map.
//
// The two user costs reach the evaluation through a callbacks object (see the
// declaration block at the end of SplineOptimizer), so nothing here depends on
// Python: the binding passes adapters around Python callables, C++ callers
// and tests pass plain functions.
#pragma once

#include "morvel/optimizer/spline_optimizer.hpp"
#include "morvel/spline/ppoly.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Morvel {

namespace detail {

inline constexpr const char* kContextBusyMessage =
    "[SplineOptimizer Error] evaluate() called on a context that is already being evaluated.";

/// Marks a context as being evaluated for one scope.  An evaluation rebuilds
/// the context's working spline and reuses its buffers, so a second
/// evaluation of the same context (from one of its own callables, or from
/// another thread while a callable runs and the interpreter lock is free)
/// would rebuild the spline under the first one's quadrature; such a call is
/// refused instead.  The mark goes on every exit, exceptions from the
/// callables included.
class EvaluationGuard {
public:
    explicit EvaluationGuard(std::atomic<bool>& evaluating)
        : evaluating_(evaluating), entered_(!evaluating.exchange(true)) {}
    ~EvaluationGuard() {
        if (entered_) evaluating_.store(false);
    }
    EvaluationGuard(const EvaluationGuard&) = delete;
    EvaluationGuard& operator=(const EvaluationGuard&) = delete;

    bool entered() const { return entered_; }

private:
    std::atomic<bool>& evaluating_;
    bool entered_;
};

/// grad becomes n zeros; its storage is replaced only when the length differs.
inline void zeroGradient(Eigen::VectorXd& grad, Eigen::Index n) {
    if (grad.size() != n) grad.resize(n);
    grad.setZero();
}

}  // namespace detail

// ---- entry and input checks ---------------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
template <class Callbacks>
EvalResult SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::evaluate(OptimizationContext& context,
                                                                              const Eigen::VectorXd& x,
                                                                              Eigen::VectorXd& grad,
                                                                              Callbacks& callbacks) const {
    detail::EvaluationGuard guard(context.evaluating);
    if (!guard.entered()) {
        detail::zeroGradient(grad, x.size());
        return EvalResult{false, 2, detail::kContextBusyMessage, 0.0};
    }
    Status status = checkEvaluateInputs(context, x);
    if (!status.ok) {
        detail::zeroGradient(grad, x.size());
        return EvalResult{false, status.code, std::move(status.message), 0.0};
    }
    const double cost = evaluateCore(context, x, grad, callbacks);
    return EvalResult{true, 0, std::string(), cost};
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
Status SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::checkEvaluateInputs(
    const OptimizationContext& context, const Eigen::VectorXd& x) const {
    if (!context.status.ok) {
        return Status::error(2, "[SplineOptimizer Error] evaluate() called on an invalid optimization context.");
    }
    if (context.integral_num_steps <= 0) {
        return Status::error(3, "[SplineOptimizer Error] integral_num_steps must be positive.");
    }
    if (static_cast<std::int64_t>(context.total_dim) != static_cast<std::int64_t>(x.size())) {
        return Status::error(4, "[SplineOptimizer Error] Input dimension mismatch in evaluate().");
    }
    for (Eigen::Index k = 0; k < x.size(); ++k) {
        if (!std::isfinite(x[k])) {
            return Status::error(2, "[SplineOptimizer Error] Decision vector contains NaN or Inf.");
        }
    }
    // Decoding into a scratch state keeps a rejected x away from the context:
    // the working state and spline stay those of the last accepted x.
    WorkingState trial;
    trial.resize(context.num_segments);
    decodeWorkingState(context, x, trial);
    trial.aux = Eigen::VectorXd();
    return validateWorkingState(context, x, trial);
}

// ---- buffers ------------------------------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::resizeWorkspace(EvaluationWorkspace& workspace,
                                                                               std::int32_t n) {
    const Eigen::Index count = n > 0 ? static_cast<Eigen::Index>(n) : 0;
    if (workspace.grad_times.size() == count) return;
    workspace.grad_times.resize(count);
    workspace.time_cost_grad.resize(count);
    workspace.grad_abs_time.resize(count);
    workspace.grad_coeffs.resize(kCoeffsPerSegment * count, D);
    workspace.segment_start.resize(static_cast<std::size_t>(count), 0.0);
    workspace.segment_cost.resize(static_cast<std::size_t>(count), 0.0);
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::resetGradient(Gradient& record, std::int32_t n) {
    const Eigen::Index inner_cols = n > 1 ? static_cast<Eigen::Index>(n) - 1 : 0;
    if (record.inner.cols() != inner_cols) record.inner.resize(D, inner_cols);
    record.inner.setZero();
    const Eigen::Index count = n > 0 ? static_cast<Eigen::Index>(n) : 0;
    if (record.times.size() != count) record.times.resize(count);
    record.times.setZero();
    record.start.setZero();
    record.end.setZero();
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::resetEvaluationBuffers(OptimizationContext& context,
                                                                                      Eigen::Index n,
                                                                                      Eigen::VectorXd& grad) const {
    const std::int32_t segments = context.num_segments;
    context.working.resize(segments);
    EvaluationWorkspace& ws = context.workspace;
    resizeWorkspace(ws, segments);
    detail::zeroGradient(grad, n);
    ws.grad_times.setZero();
    ws.grad_coeffs.setZero();
    ws.time_cost_grad.setZero();
    ws.grad_abs_time.setZero();
    resetGradient(ws.param_grad, segments);
    resetGradient(ws.energy_grad, segments);
}

// ---- pipeline -------------------------------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
template <class Callbacks>
double SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::evaluateCore(OptimizationContext& context,
                                                                              const Eigen::VectorXd& x,
                                                                              Eigen::VectorXd& grad,
                                                                              Callbacks& callbacks) const {
    resetEvaluationBuffers(context, x.size(), grad);
    if (!decodeAndRebuild(context, x).ok) {
        // Unreachable through evaluate(), whose precheck validated this very
        // decoding; a direct caller gets a zero gradient and no cost.
        detail::zeroGradient(grad, x.size());
        return 0.0;
    }
    EvaluationWorkspace& ws = context.workspace;
    WorkingState& working = context.working;

    // n zeros again, whatever length a refused callback left the buffer at:
    // the next callback must find the size it was promised.
    detail::zeroGradient(ws.time_cost_grad, ws.grad_times.size());
    ws.grad_times.setZero();
    const double time_cost = callbacks.callTimeCost(working.times, ws.time_cost_grad);
    // A C++ callback could hand back a gradient of another length; refuse it
    // rather than read or write out of bounds.
    if (ws.time_cost_grad.size() != ws.grad_times.size()) {
        throw std::runtime_error("time_cost gradient has wrong shape");
    }
    ws.grad_times += ws.time_cost_grad;

    ws.grad_coeffs.setZero();
    double integral_cost = 0.0;
    computeIntegralCost(context, ws.grad_coeffs, ws.grad_times, integral_cost, callbacks, working.start_time);

    Gradient& pg = ws.param_grad;
    working.spline.propagateGrad(ws.grad_coeffs, ws.grad_times, pg.inner, pg.times, pg.start, pg.end);

    const double energy = addEnergyCost(context);
    const double total = energy + (time_cost + integral_cost);
    chainGradient(x, grad, context);
    return total;
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
Status SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::decodeAndRebuild(OptimizationContext& context,
                                                                                  const Eigen::VectorXd& x) const {
    WorkingState& working = context.working;
    decodeWorkingState(context, x, working);
    working.aux = Eigen::VectorXd();
    Status status = validateWorkingState(context, x, working);
    if (!status.ok) return status;
    working.spline.update(working.times, working.waypoints, working.start_time, working.bc);
    return Status::success();
}

// ---- integral cost --------------------------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::basisRows(double t, BasisRows& rows) {
    constexpr int nc = kCoeffsPerSegment;
    std::array<double, nc> power{};
    power[0] = 1.0;
    power[1] = t;
    for (int m = 2; m < nc; ++m) power[static_cast<std::size_t>(m)] = power[static_cast<std::size_t>(m - 1)] * t;
    const auto& F = detail::falling_factorial_table.F;
    for (int d = 0; d < 6; ++d) {
        auto& row = rows[static_cast<std::size_t>(d)];
        for (int k = 0; k < nc; ++k) {
            row[static_cast<std::size_t>(k)] = k >= d ? F[k][d] * power[static_cast<std::size_t>(k - d)] : 0.0;
        }
    }
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
template <class Callbacks>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::computeIntegralCost(
    OptimizationContext& context, Matrix& grad_coeffs, Eigen::VectorXd& grad_times, double& total,
    Callbacks& callbacks, double start_time) const {
    EvaluationWorkspace& ws = context.workspace;
    const std::int32_t n = context.num_segments;
    const std::int32_t steps = context.integral_num_steps;
    const std::vector<double>& times = context.working.times;

    double b = start_time;
    for (std::int32_t i = 0; i < n; ++i) {
        ws.segment_start[static_cast<std::size_t>(i)] = b;
        b = b + times[static_cast<std::size_t>(i)];
    }
    std::fill(ws.segment_cost.begin(), ws.segment_cost.end(), 0.0);
    ws.grad_abs_time.setZero();

    const double step_ratio = 1.0 / static_cast<double>(steps);
    for (std::int32_t i = 0; i < n; ++i) {
        integrateSegmentCost(context, i, steps, step_ratio, grad_coeffs, grad_times, callbacks);
    }
    // Added only once every segment is done, so a callable that raises leaves
    // the caller's total as it was.
    for (std::int32_t i = 0; i < n; ++i) total = total + ws.segment_cost[static_cast<std::size_t>(i)];

    // Moving the end of segment k shifts every later segment in time.
    double acc = 0.0;
    for (std::int32_t i = n - 1; i >= 1; --i) {
        acc = acc + ws.grad_abs_time[i];
        grad_times[i - 1] = grad_times[i - 1] + acc;
    }
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
template <class Callbacks>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::integrateSegmentCost(
    OptimizationContext& context, std::int32_t i, std::int32_t steps, double step_ratio, Matrix& grad_coeffs,
    Eigen::VectorXd& grad_times, Callbacks& callbacks, std::int32_t first_node) const {
    constexpr int nc = kCoeffsPerSegment;
    using Block = std::array<std::array<double, D>, nc>;

    EvaluationWorkspace& ws = context.workspace;
    const double T = context.working.times[static_cast<std::size_t>(i)];
    const double dt = T * step_ratio;
    const double s0 = ws.segment_start[static_cast<std::size_t>(i)];
    const double R = step_ratio;

    // The segment's coefficients, read once: rows nc*i .. nc*i + nc - 1.
    const Matrix& coeffs = context.working.spline.ppoly.coefficients;
    Block Q;
    for (int k = 0; k < nc; ++k) {
        for (int d = 0; d < D; ++d) {
            Q[static_cast<std::size_t>(k)][static_cast<std::size_t>(d)] =
                coeffs(static_cast<Eigen::Index>(nc) * i + k, d);
        }
    }

    double J = 0.0;
    double gT = 0.0;
    double gA = 0.0;
    Block G{};
    BasisRows r;
    // Basis row times the coefficient block: one derivative at the node.
    auto apply = [&Q](const std::array<double, nc>& row, Vec& out) {
        for (int d = 0; d < D; ++d) {
            double sum = 0.0;
            for (int k = 0; k < nc; ++k) {
                sum += row[static_cast<std::size_t>(k)] * Q[static_cast<std::size_t>(k)][static_cast<std::size_t>(d)];
            }
            out[d] = sum;
        }
    };
    auto dot = [](const Vec& u, const Vec& w) {
        double sum = 0.0;
        for (int d = 0; d < D; ++d) sum += u[d] * w[d];
        return sum;
    };

    // A 64-bit node counter: with a 32-bit one, q <= steps would never fail
    // for steps = INT32_MAX (the increment past it overflows).
    const std::int64_t last = steps;
    for (std::int64_t q = first_node; q <= last; ++q) {
        const double alpha = static_cast<double>(q) * R;
        const double t = alpha * T;
        const double w = (q == 0 || q == last) ? 0.5 : 1.0;
        const double wdt = w * dt;
        const double t_global = t + s0;

        basisRows(t, r);
        Vec p, v, a, j, s, cr;
        apply(r[0], p);
        apply(r[1], v);
        apply(r[2], a);
        apply(r[3], j);
        apply(r[4], s);
        apply(r[5], cr);

        Vec gp = Vec::Zero(), gv = Vec::Zero(), ga = Vec::Zero(), gj = Vec::Zero(), gs = Vec::Zero();
        double gt = 0.0;
        const double cost = callbacks.callIntegralCost(t, t_global, i, static_cast<std::int32_t>(q), p, v, a, j, s,
                                                       gp, gv, ga, gj, gs, gt);

        J = J + cost * wdt;
        for (int k = 0; k < nc; ++k) {
            const std::size_t ks = static_cast<std::size_t>(k);
            for (int d = 0; d < D; ++d) {
                const double g = gp[d] * r[0][ks] + gv[d] * r[1][ks] + ga[d] * r[2][ks] + gj[d] * r[3][ks] +
                                 gs[d] * r[4][ks];
                G[ks][static_cast<std::size_t>(d)] = G[ks][static_cast<std::size_t>(d)] + g * wdt;
            }
        }
        // Duration partial with the coefficients fixed: the node's time
        // alpha*T moves with T (P), so does its weight w*T/K, and so does the
        // time the callable sees (gt).
        const double P = dot(gp, v) + dot(gv, a) + dot(ga, j) + dot(gj, s) + dot(gs, cr);
        gT = (P * alpha * wdt) + ((cost * w * R) + gT) + (gt * alpha * wdt);
        gA = gA + gt * wdt;
    }

    ws.segment_cost[static_cast<std::size_t>(i)] = J;
    grad_times[i] = grad_times[i] + gT;
    ws.grad_abs_time[i] = ws.grad_abs_time[i] + gA;
    for (int k = 0; k < nc; ++k) {
        for (int d = 0; d < D; ++d) {
            const Eigen::Index row = static_cast<Eigen::Index>(nc) * i + k;
            grad_coeffs(row, d) = grad_coeffs(row, d) + G[static_cast<std::size_t>(k)][static_cast<std::size_t>(d)];
        }
    }
}

// ---- energy term ----------------------------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
double SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::addEnergyCost(OptimizationContext& context) const {
    const double rho = context.rho_energy;
    // Zero or negative weights switch the term off: a negative weight would
    // reward energetic trajectories.
    if (rho <= 0.0) return 0.0;
    const std::int32_t n_inner = std::max<std::int32_t>(context.num_segments - 1, 0);
    const Spline& spline = context.working.spline;
    const double energy = spline.getEnergy();

    EvaluationWorkspace& ws = context.workspace;
    spline.getEnergyPartialGrad(ws.energy_grad);
    Gradient& pg = ws.param_grad;
    const Gradient& eg = ws.energy_grad;
    for (Eigen::Index i = 0; i < pg.times.size(); ++i) pg.times[i] += rho * eg.times[i];
    if (n_inner > 0) {
        for (Eigen::Index c = 0; c < pg.inner.cols(); ++c) {
            for (int d = 0; d < D; ++d) pg.inner(d, c) += rho * eg.inner(d, c);
        }
    }
    for (int k = 0; k < kBoundaryRows; ++k) {
        for (int d = 0; d < D; ++d) {
            pg.start.rows(k, d) += rho * eg.start.rows(k, d);
            pg.end.rows(k, d) += rho * eg.end.rows(k, d);
        }
    }
    return energy * rho;
}

// ---- chain to the decision vector -----------------------------------------

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::chainGradient(const Eigen::VectorXd& x,
                                                                             Eigen::VectorXd& grad,
                                                                             const OptimizationContext& context) const {
    const Gradient& pg = context.workspace.param_grad;
    const std::int32_t n = context.num_segments;

    for (const TimeVariable& tv : context.time_vars) {
        const double tau = x[tv.index];
        const double g = pg.times[tv.segment];
        if constexpr (std::is_same_v<TimeMap, QuadInvTimeMap>) {
            // dT/dtau of the map, with the division last so that tau = 0 gives g exactly.
            if (tau > 0.0) {
                grad[tv.index] = (tau + 1.0) * g;
            } else {
                const double c = (0.5 * tau - 1.0) * tau + 1.0;
                grad[tv.index] = ((1.0 - tau) * g) / (c * c);
            }
        } else {
            grad[tv.index] = TimeMap::gradient(tau) * g;
        }
    }

    for (const WaypointVariable& wv : context.waypoint_vars) {
        for (int m = 0; m < wv.count; ++m) {
            double value;
            if (wv.waypoint == 0) {
                value = pg.start.rows(0, m);
            } else if (wv.waypoint == n) {
                value = pg.end.rows(0, m);
            } else {
                value = pg.inner(m, wv.waypoint - 1);
            }
            grad[wv.index + m] = value;
        }
    }

    packBoundaryGradient(grad, context.bc_offset, context);
}

template <int D, class Spline, class TimeMap, class SpatialMap, class AuxMap>
void SplineOptimizer<D, Spline, TimeMap, SpatialMap, AuxMap>::packBoundaryGradient(
    Eigen::VectorXd& grad, std::int32_t index, const OptimizationContext& context) const {
    const Gradient& pg = context.workspace.param_grad;
    std::int32_t idx = index;
    forEachBoundarySlot([&](const BoundarySlot& slot) {
        if (!isFree(context.mask, slot)) return;
        const auto& block = slot.at_start ? pg.start : pg.end;
        for (int m = 0; m < D; ++m) grad[idx + m] = block.rows(slot.derivative, m);
        idx += D;
    });
}

}  // namespace Morvel
