// Cost of a gradient pass (propagateGrad + getEnergyPartialGrad) against the
// cost of the rebuild it follows (update), per spline order and size.  An
// optimizer evaluation does one of each, so the ratio says how much of an
// evaluation the gradient adds on top of the rebuild.
//
// Each order is one line in main(); a new order needs only its header and
// that line.
#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/gradient_record.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// Smallest mean time per call (seconds) over several batches: the minimum
/// discards batches disturbed by the rest of the machine.
template <class F>
double secondsPerCall(F&& f, int calls_per_batch, int batches = 9) {
    double best = 1e300;
    for (int b = 0; b < batches; ++b) {
        const auto t0 = Clock::now();
        for (int k = 0; k < calls_per_batch; ++k) f();
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / calls_per_batch);
    }
    return best;
}

volatile double g_sink = 0.0;

template <class Spline>
void benchOrder(const char* name) {
    constexpr int D = Spline::kDim;
    constexpr int kRowsPerSegment = Spline::kOrder;
    constexpr int K = Spline::kOrder / 2;
    using Matrix = Morvel::RowMatrix<D>;

    for (int n : {10, 100, 1000, 10000}) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<double> dur(0.5, 2.0), val(-2.0, 2.0);
        std::vector<double> durations(static_cast<std::size_t>(n));
        for (double& t : durations) t = dur(rng);
        Matrix waypoints(n + 1, D);
        for (Eigen::Index i = 0; i < waypoints.size(); ++i) waypoints.data()[i] = val(rng);
        typename Spline::BC bc;
        Matrix grad_coeffs(kRowsPerSegment * n, D);
        for (Eigen::Index i = 0; i < grad_coeffs.size(); ++i) grad_coeffs.data()[i] = val(rng);
        Eigen::VectorXd grad_times(n);
        for (int i = 0; i < n; ++i) grad_times[i] = val(rng);

        Spline spline;
        spline.update(durations, waypoints, 0.0, bc);
        Morvel::GradientRecord<D, K> param_grad, energy_grad;

        const int calls = std::max(5, 200000 / n);
        const double t_update = secondsPerCall(
            [&] {
                spline.update(durations, waypoints, 0.0, bc);
                g_sink = g_sink + spline.coefficients(0, 0);
            },
            calls);
        const double t_propagate = secondsPerCall(
            [&] {
                spline.propagateGrad(grad_coeffs, grad_times, param_grad.inner, param_grad.times, param_grad.start,
                                     param_grad.end);
                g_sink = g_sink + param_grad.times[0];
            },
            calls);
        const double t_energy = secondsPerCall(
            [&] {
                spline.getEnergyPartialGrad(energy_grad);
                g_sink = g_sink + energy_grad.times[0];
            },
            calls);
        const double t_grad = secondsPerCall(
            [&] {
                spline.propagateGrad(grad_coeffs, grad_times, param_grad.inner, param_grad.times, param_grad.start,
                                     param_grad.end);
                spline.getEnergyPartialGrad(energy_grad);
                g_sink = g_sink + param_grad.times[0] + energy_grad.times[0];
            },
            calls);
        std::printf(
            "%-8s D=%d N=%6d  update %10.3f us  propagateGrad %10.3f us  energy %10.3f us  "
            "both %10.3f us  (both)/update %5.2f\n",
            name, D, n, t_update * 1e6, t_propagate * 1e6, t_energy * 1e6, t_grad * 1e6, t_grad / t_update);
    }
}

}  // namespace

int main() {
    benchOrder<Morvel::CubicSplineND<3>>("cubic");
    benchOrder<Morvel::QuinticSplineND<3>>("quintic");
    benchOrder<Morvel::SepticSplineND<3>>("septic");
    return 0;
}
