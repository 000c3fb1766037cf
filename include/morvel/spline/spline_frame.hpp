// Construction, rebuild, update and getters shared by the cubic, quintic and
// septic splines.  The order-specific parts (time powers, coefficient solve,
// energy) live in the derived class and are reached without virtual calls.
#pragma once

#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/ppoly.hpp"
#include "morvel/spline/types.hpp"

#include <vector>

namespace Morvel {

/// Derived must provide precomputeTimePowers() and computeCoefficients()
/// (returning the coefficient matrix of Order rows per segment).
template <class Derived, int D, int Order, int MaxPower>
class SplineFrame {
public:
    static constexpr int kDim = D;
    static constexpr int kOrder = Order;
    using Vec = VecD<D>;
    using Matrix = RowMatrix<D>;
    using BC = BoundaryConditions<D>;
    using Powers = TimePowers<MaxPower>;

    std::vector<double> durations;
    std::vector<double> cumulative_times;
    double start_time = 0.0;
    Matrix waypoints;
    Matrix waypoint_deltas;
    BC boundary;
    int num_segments = 0;
    bool is_initialized = false;
    Matrix coefficients;
    PPoly<D, Order> ppoly;
    std::vector<Powers> time_powers;

    void setTimePoints(const std::vector<double>& time_points) {
        start_time = time_points.empty() ? 0.0 : time_points[0];
        durations.clear();
        if (time_points.size() < 2) return;
        durations.reserve(time_points.size() - 1);
        for (std::size_t i = 0; i + 1 < time_points.size(); ++i) {
            durations.push_back(time_points[i + 1] - time_points[i]);
        }
    }

    void rebuild() {
        const int n = static_cast<int>(durations.size());
        num_segments = n;
        // Without segments there are no knot times: a spline rebuilt from one
        // time point ends where it starts, not where its earlier build ended.
        if (n == 0) cumulative_times.clear();
        if (n > 0) {
            cumulative_times.resize(static_cast<std::size_t>(n) + 1);
            cumulative_times[0] = start_time;
            for (int i = 0; i < n; ++i) {
                cumulative_times[static_cast<std::size_t>(i) + 1] =
                    cumulative_times[static_cast<std::size_t>(i)] + durations[static_cast<std::size_t>(i)];
            }
        }
        self().precomputeTimePowers();
        waypoint_deltas.resize(n, D);
        for (int i = 0; i < n; ++i) waypoint_deltas.row(i) = waypoints.row(i + 1) - waypoints.row(i);
        coefficients = self().computeCoefficients();
        is_initialized = true;
        ppoly.init(cumulative_times, coefficients, Order);
    }

    /// new_waypoints must have exactly one row more than new_durations has
    /// entries; like every input of the spline library this is not checked
    /// (the Python layer and the optimizer keep the two sizes consistent), and
    /// another row count reads past the end of the shorter input.
    void update(const std::vector<double>& new_durations, const Matrix& new_waypoints,
                double new_start_time, const BC& bc) {
        durations = new_durations;
        waypoints = new_waypoints;
        boundary = bc;
        start_time = new_start_time;
        rebuild();
    }

    double getStartTime() const { return start_time; }
    /// A spline without knot times (never built, or built from one time point)
    /// ends where it starts.
    double getEndTime() const { return cumulative_times.empty() ? start_time : cumulative_times.back(); }
    double getDuration() const {
        return cumulative_times.empty() ? 0.0 : cumulative_times.back() - start_time;
    }
    int getNumSegments() const { return num_segments; }
    bool isInitialized() const { return is_initialized; }

    /// The energy's (unweighted) gradient written over `record` in full, from
    /// the order's closed-form partial gradients.
    template <class Record>
    void getEnergyPartialGrad(Record& record) const {
        record.inner = self().getEnergyPartialGradByInnerPoints();
        record.times = self().getEnergyPartialGradByTimes();
        const auto blocks = self().getEnergyPartialGradByBoundary();
        record.start = blocks.first;
        record.end = blocks.second;
    }

protected:
    /// The energy's gradient by the inner waypoints: `scale` times the jump of
    /// the top coefficient at each inner knot, right segment minus left, or
    /// left minus right with `left_first`.  The order of the difference is
    /// kept rather than folded into the sign of `scale`: a zero jump would
    /// otherwise come out as -0.0 where the rule gives +0.0.
    Eigen::Matrix<double, D, Eigen::Dynamic> topCoefficientJumps(double scale, bool left_first = false) const {
        const int n = num_segments;
        Eigen::Matrix<double, D, Eigen::Dynamic> g(D, n > 1 ? n - 1 : 0);
        for (int j = 1; j < n; ++j) {
            const auto left = coefficients.row(Order * (j - 1) + Order - 1);
            const auto right = coefficients.row(Order * j + Order - 1);
            g.col(j - 1) = (left_first ? scale * (left - right) : scale * (right - left)).transpose();
        }
        return g;
    }

    SplineFrame() = default;
    SplineFrame(const Matrix& wp, const BC& bc) : waypoints(wp), boundary(bc) {}

    /// The order's time powers: T, then (1/T)^k formed from one division by
    /// the products that `fill` gives.
    template <class Fill>
    void fillTimePowers(Fill fill) {
        time_powers.resize(durations.size());
        for (std::size_t i = 0; i < durations.size(); ++i) {
            Powers& r = time_powers[i];
            r.p[0] = durations[i];
            r.p[1] = 1.0 / durations[i];
            fill(r.p);
        }
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace Morvel
