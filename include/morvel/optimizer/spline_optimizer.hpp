// The optimizer front end: problem and context records, context preparation
// with its validation passes, the decision-vector layout, and the codec
// between decision vectors and working states.
//
// The cost and gradient evaluation are members of the same template but live
// in their own header (morvel/optimizer/evaluation.hpp), which defines the
// evaluation members declared at the end of the class below.
#pragma once

#include "morvel/optimizer/maps.hpp"
#include "morvel/optimizer/mask.hpp"
#include "morvel/optimizer/status.hpp"
#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/types.hpp"

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Morvel {

/// A free segment duration: its segment and the position of its variable in
/// the decision vector.
struct TimeVariable {
    std::int32_t segment = 0;
    std::int32_t index = 0;
};

/// A free waypoint row (0..N): the position of its first value in the
/// decision vector and how many values it has there (always D).
struct WaypointVariable {
    std::int32_t waypoint = 0;
    std::int32_t index = 0;
    std::int32_t count = 0;
};

/// The Python callables of one evaluate() call, as the binding hands them to
/// the evaluation; defined next to their adapters (python/cost_callables.hpp).
struct EvaluationCallbacks;

template <int D, class Spline, class TimeMap = QuadInvTimeMap, class SpatialMap = IdentitySpatialMap<D>,
          class AuxMap = VoidAuxiliaryStateMap<D, Spline>>
class SplineOptimizer {
public:
    static_assert(Spline::kDim == D, "the spline's dimension must match the optimizer's");
    static_assert(Spline::kOrder == 4 || Spline::kOrder == 6 || Spline::kOrder == 8,
                  "cubic, quintic or septic spline expected");
    static_assert(AuxMap::kNumVariables == 0, "only an empty auxiliary state is supported");

    static constexpr int kDim = D;
    /// Coefficient rows per segment (4 cubic, 6 quintic, 8 septic).
    static constexpr int kCoeffsPerSegment = Spline::kOrder;
    /// Rows of a boundary-state gradient: position, then the derivatives.
    static constexpr int kBoundaryRows = Spline::kOrder / 2;
    /// Highest boundary derivative the order exposes: 1 velocity (cubic),
    /// 2 acceleration (quintic), 3 jerk (septic).
    static constexpr int kBoundaryDerivatives = kBoundaryRows - 1;
    /// Shortest initial duration a problem may state (strict comparison).
    static constexpr double kMinDuration = 0.001;

    using SplineType = Spline;
    using Vec = VecD<D>;
    using Matrix = RowMatrix<D>;
    using BC = BoundaryConditions<D>;
    using Gradient = GradientRecord<D, kBoundaryRows>;

    /// What the caller states.  Enforces nothing: preparation reports faults.
    struct ProblemDefinition {
        std::vector<double> time_segments;
        /// N + 1 rows: row 0 the start point, row N the end point.
        Matrix waypoints;
        double start_time = 0.0;
        BC bc;
        /// Absent: every duration and every inner waypoint row free.
        std::optional<OptimizationMask> mask;
    };

    /// One decision vector decoded into the inputs of a spline.
    struct WorkingState {
        Spline spline;
        std::vector<double> times;
        Matrix waypoints;
        BC bc;
        double start_time = 0.0;
        /// Stays empty: the auxiliary-state map has no variables.
        Eigen::VectorXd aux;

        /// Sizes the state for n segments ahead of decoding.  Does nothing when
        /// it is already sized, so the context's own state allocates once.
        void resize(std::int32_t n) {
            if (static_cast<std::int32_t>(times.size()) == n) return;
            times.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            const Eigen::Index rows = n >= 0 ? static_cast<Eigen::Index>(n) + 1 : 0;
            if (waypoints.rows() != rows) waypoints.resize(rows, D);
            aux = Eigen::VectorXd();
        }
    };

    /// Buffers that the evaluation reuses from one call to the next.
    struct EvaluationWorkspace {
        Eigen::VectorXd grad_times;
        /// kCoeffsPerSegment * N rows, laid out like the spline's coefficients.
        Matrix grad_coeffs;
        Eigen::VectorXd time_cost_grad;
        Gradient param_grad;
        Gradient energy_grad;
        Eigen::VectorXd grad_abs_time;
        std::vector<double> segment_start;
        std::vector<double> segment_cost;
    };

    /// Everything derived from one problem and the optimizer's settings at
    /// preparation, and everything its evaluations work in.  Preparation
    /// fills it once; it is never copied.
    struct OptimizationContext {
        ProblemDefinition problem;
        /// The resolved mask: default lists filled in for the problem's N.
        OptimizationMask mask;
        std::int32_t num_segments = 0;
        std::vector<TimeVariable> time_vars;
        std::vector<WaypointVariable> waypoint_vars;
        std::int32_t bc_offset = 0;
        std::int32_t aux_offset = 0;
        std::int32_t total_dim = 0;
        double rho_energy = 0.0;
        std::int32_t integral_num_steps = 0;
        Status status;
        WorkingState working;
        EvaluationWorkspace workspace;
        /// Set while an evaluation of this context runs, so that a nested or
        /// concurrent one can be refused (see evaluation.hpp).
        std::atomic<bool> evaluating{false};

        OptimizationContext() = default;
        OptimizationContext(const OptimizationContext&) = delete;
        OptimizationContext& operator=(const OptimizationContext&) = delete;
    };

    // ---- settings -------------------------------------------------------

    double rhoEnergy() const { return rho_energy; }
    std::int32_t integralNumSteps() const { return integral_num_steps; }

    /// Stores both settings, or neither when the step count is not positive.
    /// The weight is not judged here; the next preparation reports a
    /// non-finite one.
    Status setConfig(double new_rho_energy, std::int32_t new_integral_num_steps) {
        if (new_integral_num_steps <= 0) {
            return Status::error(3, "[SplineOptimizer Error] integral_num_steps must be positive.");
        }
        rho_energy = new_rho_energy;
        integral_num_steps = new_integral_num_steps;
        return Status::success();
    }

    // ---- preparation ----------------------------------------------------

    /// Fills a new context from the problem and the current settings.  The
    /// configuration is checked first; the layout is built and the problem's
    /// data are checked only when it passed, so a report holds configuration
    /// errors or problem errors, never both.  Returns a copy of the status
    /// stored in the context.
    Status prepareContext(const ProblemDefinition& problem, OptimizationContext& context) const {
        context.problem = problem;
        // A context handed in again must not keep the layout of its last problem.
        clearLayout(context);
        context.rho_energy = rho_energy;
        context.integral_num_steps = integral_num_steps;

        const std::size_t count = context.problem.time_segments.size();
        std::vector<std::string> errors;
        if (!checkSegmentCount(count, errors)) {
            // Too many durations for 32-bit decision-vector indices: nothing
            // further can be laid out or checked meaningfully.
            context.num_segments = 0;
            context.mask = OptimizationMask();
            context.status = buildValidationStatus(errors);
            return context.status;
        }
        context.num_segments = static_cast<std::int32_t>(count);

        resolveMask(context);
        Status status = validateConfig(context);
        if (status.ok) {
            buildDecisionLayout(context);
            validateProblem(context, errors);
            status = buildValidationStatus(errors);
        }
        context.status = std::move(status);
        return context.status;
    }

    /// The resolved mask: the problem's own when it has one, with an empty
    /// time list meaning every duration free and an empty waypoint list
    /// meaning the inner rows free and both end rows fixed.
    void resolveMask(OptimizationContext& context) const {
        const std::int32_t n = context.num_segments;
        context.mask = context.problem.mask ? *context.problem.mask : OptimizationMask();
        if (context.mask.time.empty() && n > 0) context.mask.time.assign(static_cast<std::size_t>(n), 1);
        if (context.mask.waypoints.empty() && n >= 0) {
            context.mask.waypoints.assign(static_cast<std::size_t>(n) + 1, 0);
            for (std::int32_t j = 1; j < n; ++j) context.mask.waypoints[static_cast<std::size_t>(j)] = 1;
        }
    }

    /// Lays out the decision vector: free durations in segment order, then
    /// free waypoint rows in row order, then the freed boundary derivatives
    /// of the order (start before end, velocity before acceleration before
    /// jerk), then the (empty) auxiliary block.
    Status buildDecisionLayout(OptimizationContext& context) const {
        clearLayout(context);
        const std::int32_t n = context.num_segments;
        if (n <= 0) return Status::success();
        const OptimizationMask& mask = context.mask;

        std::int32_t k = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            // The configuration check has matched the list lengths to N; an
            // entry past a short list counts as fixed rather than being read.
            if (isSet(mask.time, i)) {
                context.time_vars.push_back(TimeVariable{i, k});
                k += 1;
            }
        }
        for (std::int32_t j = 0; j <= n; ++j) {
            if (isSet(mask.waypoints, j)) {
                context.waypoint_vars.push_back(WaypointVariable{j, k, D});
                k += D;
            }
        }
        context.bc_offset = k;
        forEachBoundarySlot([&](const BoundarySlot& slot) {
            if (isFree(mask, slot)) k += D;
        });
        context.aux_offset = k;
        context.total_dim = k;
        return Status::success();
    }

    /// Largest segment count whose complete layout (every duration, every
    /// row and every boundary vector free) still has 32-bit positions.
    static constexpr std::int64_t maxSegmentCount() {
        const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
        return (limit - static_cast<std::int64_t>(D) * (1 + 2 * kBoundaryDerivatives)) / (1 + D);
    }

    /// Appends a message and returns false when count durations are more than
    /// the decision vector can index.
    static bool checkSegmentCount(std::size_t count, std::vector<std::string>& errors) {
        if (static_cast<std::uint64_t>(count) <= static_cast<std::uint64_t>(maxSegmentCount())) return true;
        errors.push_back("Too many time segments: " + std::to_string(count) +
                         " exceeds the supported maximum of " + std::to_string(maxSegmentCount()));
        return false;
    }

    // ---- validation -----------------------------------------------------

    /// Checks what does not depend on the problem's numbers: boundary flags
    /// the order cannot free, the energy weight, and the lengths of mask
    /// lists the caller supplied.
    Status validateConfig(const OptimizationContext& context) const {
        std::vector<std::string> errors;
        if constexpr (kBoundaryDerivatives < 3) validateMaskForSplineOrder(context, errors);
        if (!std::isfinite(context.rho_energy)) errors.push_back("rho_energy is not finite.");

        const std::int64_t n = context.num_segments;
        const OptimizationMask& mask = context.mask;
        if (!mask.time.empty() && static_cast<std::int64_t>(mask.time.size()) != n) {
            errors.push_back("OptimizationMask.time size mismatch: " + std::to_string(mask.time.size()) +
                             " != num_segments = " + std::to_string(n));
        }
        if (!mask.waypoints.empty() && static_cast<std::int64_t>(mask.waypoints.size()) != n + 1) {
            errors.push_back("OptimizationMask.waypoints size mismatch: " +
                             std::to_string(mask.waypoints.size()) +
                             " != num_segments + 1 = " + std::to_string(n + 1));
        }
        return buildValidationStatus(errors);
    }

    /// Refuses boundary flags that the order has no variables for: one
    /// message per derivative, whichever end asks for it.  Septic splines
    /// expose every flag and have no such check.
    template <class S = Spline, std::enable_if_t<(S::kOrder < 8), int> = 0>
    void validateMaskForSplineOrder(const OptimizationContext& context, std::vector<std::string>& errors) const {
        const OptimizationMask& mask = context.mask;
        if (kBoundaryDerivatives < 2 && (mask.start.a || mask.end.a)) {
            errors.push_back(
                "OptimizationMask requests acceleration optimization, but this spline order does not expose "
                "acceleration boundary variables.");
        }
        if (mask.start.j || mask.end.j) {
            errors.push_back(
                "OptimizationMask requests jerk optimization, but this spline order does not expose jerk "
                "boundary variables.");
        }
    }

    /// Checks the problem's data and appends one message per fault; no fault
    /// stops the later checks.
    void validateProblem(const OptimizationContext& context, std::vector<std::string>& errors) const {
        const ProblemDefinition& problem = context.problem;
        const std::int64_t n = context.num_segments;
        const Eigen::Index rows = problem.waypoints.rows();

        if (n <= 0) errors.push_back("Invalid segment count: num_segments <= 0");
        if (rows != n + 1) {
            errors.push_back("Size mismatch: problem.waypoints.rows() = " + std::to_string(rows) +
                             " != num_segments + 1 = " + std::to_string(n + 1));
        }
        if (!std::isfinite(problem.start_time)) errors.push_back("Start time is not finite (NaN or Inf)");
        if (n <= 0 && !context.mask.waypoints.empty()) {
            errors.push_back(
                "OptimizationMask.waypoints can only be sized after prepareContext() establishes segment "
                "count.");
        }
        for (std::size_t i = 0; i < problem.time_segments.size(); ++i) {
            const double t = problem.time_segments[i];
            if (!std::isfinite(t)) {
                errors.push_back("Time segment [" + std::to_string(i) + "] is not finite: " + formatFixed(t));
            } else if (t < kMinDuration) {
                errors.push_back("Time segment [" + std::to_string(i) + "] is too small: " + formatFixed(t) +
                                 " < " + formatFixed(kMinDuration));
            }
        }
        for (Eigen::Index r = 0; r < rows; ++r) {
            if (!rowFinite(problem.waypoints.row(r))) {
                errors.push_back("Waypoint row [" + std::to_string(r) + "] contains NaN or Inf");
            }
        }
        validateBoundaryConditions(problem.bc, errors);
    }

    /// One message per boundary vector of the order holding NaN or an
    /// infinity, velocities first, then accelerations, then jerks.
    void validateBoundaryConditions(const BC& bc, std::vector<std::string>& errors) const {
        struct Check {
            Vec BC::*vector;
            int derivative;
            const char* message;
        };
        static constexpr std::array<Check, 6> kChecks{{
            {&BC::start_velocity, 1, "Start velocity contains NaN or Inf"},
            {&BC::end_velocity, 1, "End velocity contains NaN or Inf"},
            {&BC::start_acceleration, 2, "Start acceleration contains NaN or Inf"},
            {&BC::end_acceleration, 2, "End acceleration contains NaN or Inf"},
            {&BC::start_jerk, 3, "Start jerk contains NaN or Inf"},
            {&BC::end_jerk, 3, "End jerk contains NaN or Inf"},
        }};
        for (const Check& check : kChecks) {
            if (check.derivative > kBoundaryDerivatives) continue;
            if (!rowFinite(bc.*check.vector)) errors.emplace_back(check.message);
        }
    }

    /// Refuses decoded durations that are not finite or not positive: the
    /// only decoded values the time map can still push out of range, since
    /// everything else was checked at preparation or is a finite entry of x.
    Status validateWorkingState(const WorkingState& state) const {
        std::vector<std::string> errors;
        for (std::size_t i = 0; i < state.times.size(); ++i) {
            const double t = state.times[i];
            if (!std::isfinite(t)) {
                errors.push_back("WorkingState time segment [" + std::to_string(i) + "] is not finite.");
            } else if (t <= 0.0) {
                errors.push_back("WorkingState time segment [" + std::to_string(i) +
                                 "] must stay positive during evaluation, got " + formatFixed(t));
            }
        }
        if (errors.empty()) return Status::success();
        std::string report = "[SplineOptimizer Error] Invalid decoded working state:\n";
        detail::appendNumberedLines(report, errors);
        return Status::error(2, std::move(report));
    }

    /// Form used by the evaluation, which has the context and x at hand; the
    /// verdict depends on the decoded state alone.
    Status validateWorkingState(const OptimizationContext& /*context*/, const Eigen::VectorXd& /*x*/,
                                const WorkingState& state) const {
        return validateWorkingState(state);
    }

    // ---- codec ----------------------------------------------------------

    /// Decodes x into state: the problem's values, overwritten by every free
    /// quantity of the layout.  Checks nothing: the caller has made sure the
    /// context is valid and x has total_dim finite entries.  Leaves the
    /// spline and aux alone, and takes no new storage once state is sized.
    void decodeWorkingState(const OptimizationContext& context, const Eigen::VectorXd& x,
                            WorkingState& state) const {
        const ProblemDefinition& problem = context.problem;
        state.times = problem.time_segments;
        for (const TimeVariable& tv : context.time_vars) {
            state.times[static_cast<std::size_t>(tv.segment)] = TimeMap::toTime(x[tv.index]);
        }
        state.waypoints = problem.waypoints;
        for (const WaypointVariable& wv : context.waypoint_vars) {
            SpatialMap::decode(x, wv.index, wv.count, state.waypoints.row(wv.waypoint));
        }
        state.bc = problem.bc;
        state.start_time = problem.start_time;
        int k = context.bc_offset;
        forEachBoundarySlot([&](const BoundarySlot& slot) {
            decodeBoundaryVariables(isFree(context.mask, slot), x, k, state.bc.*slot.vector);
        });
    }

    /// The decision vector that decodes back to the given durations,
    /// waypoints and boundary conditions (the context's own problem copy, in
    /// every caller).  A context whose preparation failed may hold a layout
    /// that does not fit its problem, and inputs smaller than the layout
    /// cannot be encoded: both give an empty vector and nothing is read.
    Eigen::VectorXd generateInitialGuess(const OptimizationContext& context, const std::vector<double>& times,
                                         const Matrix& waypoints, const BC& bc,
                                         const Eigen::VectorXd& /*aux*/) const {
        if (!context.status.ok) return Eigen::VectorXd();
        if (static_cast<std::int64_t>(times.size()) < context.num_segments ||
            waypoints.rows() < static_cast<Eigen::Index>(context.num_segments) + 1) {
            return Eigen::VectorXd();
        }
        Eigen::VectorXd x = Eigen::VectorXd::Zero(context.total_dim);
        for (const TimeVariable& tv : context.time_vars) {
            x[tv.index] = TimeMap::toVariable(times[static_cast<std::size_t>(tv.segment)]);
        }
        for (const WaypointVariable& wv : context.waypoint_vars) {
            SpatialMap::encode(waypoints.row(wv.waypoint), x, wv.index, wv.count);
        }
        int k = context.bc_offset;
        forEachBoundarySlot([&](const BoundarySlot& slot) {
            encodeBoundaryVariables(isFree(context.mask, slot), bc.*slot.vector, x, k);
        });
        return x;
    }

    /// One boundary vector read from x at k when its flag is set.
    static void decodeBoundaryVariables(bool flag, const Eigen::VectorXd& x, int& k, Vec& vector) {
        if (!flag) return;
        for (int c = 0; c < D; ++c) vector[c] = x[k + c];
        k += D;
    }

    /// One boundary vector written to x at k when its flag is set.
    static void encodeBoundaryVariables(bool flag, const Vec& vector, Eigen::VectorXd& x, int& k) {
        if (!flag) return;
        for (int c = 0; c < D; ++c) x[k + c] = vector[c];
        k += D;
    }

    // ---- boundary variables ---------------------------------------------

    /// A boundary derivative that can be a decision variable: the mask flag
    /// that frees it, the vector it decodes into, and its derivative order
    /// (also its row in a BoundaryStateGradient).
    struct BoundarySlot {
        BoundaryDerivativeMask OptimizationMask::*side;
        bool BoundaryDerivativeMask::*flag;
        Vec BC::*vector;
        int derivative;
        bool at_start;
    };

    /// The boundary derivatives of this order in decision-vector order.
    template <class Fn>
    static void forEachBoundarySlot(Fn&& fn) {
        static constexpr std::array<BoundarySlot, 6> kSlots{{
            {&OptimizationMask::start, &BoundaryDerivativeMask::v, &BC::start_velocity, 1, true},
            {&OptimizationMask::start, &BoundaryDerivativeMask::a, &BC::start_acceleration, 2, true},
            {&OptimizationMask::start, &BoundaryDerivativeMask::j, &BC::start_jerk, 3, true},
            {&OptimizationMask::end, &BoundaryDerivativeMask::v, &BC::end_velocity, 1, false},
            {&OptimizationMask::end, &BoundaryDerivativeMask::a, &BC::end_acceleration, 2, false},
            {&OptimizationMask::end, &BoundaryDerivativeMask::j, &BC::end_jerk, 3, false},
        }};
        for (const BoundarySlot& slot : kSlots) {
            if (slot.derivative <= kBoundaryDerivatives) fn(slot);
        }
    }

    static bool isFree(const OptimizationMask& mask, const BoundarySlot& slot) {
        return (mask.*slot.side).*slot.flag;
    }

    // ---- evaluation (defined in morvel/optimizer/evaluation.hpp) ----------
    //
    // Callbacks is any type with
    //   double callTimeCost(const std::vector<double>& times, Eigen::VectorXd& time_cost_grad);
    //   double callIntegralCost(double t, double t_global, std::int32_t seg, std::int32_t step,
    //                           const Vec& p, const Vec& v, const Vec& a, const Vec& j, const Vec& s,
    //                           Vec& gp, Vec& gv, Vec& ga, Vec& gj, Vec& gs, double& gt);
    // The Python binding passes EvaluationCallbacks; C++ callers pass their own.

    /// Derivatives 0..5 of the monomial basis 1, t, ..., t^(nc-1) at one local
    /// time: rows[d][k] = (d/dt)^d t^k.
    using BasisRows = std::array<std::array<double, kCoeffsPerSegment>, 6>;

    template <class Callbacks>
    EvalResult evaluate(OptimizationContext& context, const Eigen::VectorXd& x, Eigen::VectorXd& grad,
                        Callbacks& callbacks) const;
    Status checkEvaluateInputs(const OptimizationContext& context, const Eigen::VectorXd& x) const;
    void resetEvaluationBuffers(OptimizationContext& context, Eigen::Index n, Eigen::VectorXd& grad) const;
    static void resizeWorkspace(EvaluationWorkspace& workspace, std::int32_t n);
    static void resetGradient(Gradient& record, std::int32_t n);
    template <class Callbacks>
    double evaluateCore(OptimizationContext& context, const Eigen::VectorXd& x, Eigen::VectorXd& grad,
                        Callbacks& callbacks) const;
    Status decodeAndRebuild(OptimizationContext& context, const Eigen::VectorXd& x) const;
    template <class Callbacks>
    void computeIntegralCost(OptimizationContext& context, Matrix& grad_coeffs, Eigen::VectorXd& grad_times,
                             double& total, Callbacks& callbacks, double start_time) const;
    /// Integrates segment i over the nodes first_node..steps: writes the
    /// segment's weighted cost to workspace.segment_cost[i] and adds its
    /// gradients to grad_coeffs, grad_times[i] and workspace.grad_abs_time[i].
    ///
    /// first_node is a test hook; the evaluation always passes 0.  It lets a
    /// test drive the node counter near the top of the 32-bit range without
    /// 2^31 calls.  Valid values are 0..steps.  A non-zero value skips nodes
    /// 0..first_node-1 outright (no call, no cost, no gradient); the weights
    /// do not move with it: 1/2 still belongs to nodes 0 and steps only, so
    /// the first node visited weighs 1 unless it is the last.  segment_cost[i]
    /// then holds, and the gradients receive, only the partial sum over the
    /// visited nodes, which is not a trapezoid rule over the segment.  Past
    /// steps, no node is visited and the segment's cost is 0; a negative
    /// value would visit nodes before the segment's start.
    template <class Callbacks>
    void integrateSegmentCost(OptimizationContext& context, std::int32_t i, std::int32_t steps, double step_ratio,
                              Matrix& grad_coeffs, Eigen::VectorXd& grad_times, Callbacks& callbacks,
                              std::int32_t first_node = 0) const;
    static void basisRows(double t, BasisRows& rows);
    double addEnergyCost(OptimizationContext& context) const;
    void chainGradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad, const OptimizationContext& context) const;
    void packBoundaryGradient(Eigen::VectorXd& grad, std::int32_t index, const OptimizationContext& context) const;

private:
    double rho_energy = 0.0;
    /// Always positive: setConfig stores no other value.
    std::int32_t integral_num_steps = 64;

    static void clearLayout(OptimizationContext& context) {
        context.time_vars.clear();
        context.waypoint_vars.clear();
        context.bc_offset = 0;
        context.aux_offset = 0;
        context.total_dim = 0;
    }

    static bool isSet(const std::vector<std::uint8_t>& list, std::int32_t i) {
        return static_cast<std::size_t>(i) < list.size() && list[static_cast<std::size_t>(i)] != 0;
    }

    template <class Row>
    static bool rowFinite(const Row& row) {
        for (Eigen::Index c = 0; c < row.size(); ++c) {
            if (!std::isfinite(row(c))) return false;
        }
        return true;
    }
};

}  // namespace Morvel
