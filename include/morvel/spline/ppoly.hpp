// Piecewise-polynomial evaluator shared by every spline order.
#pragma once

#include "morvel/spline/types.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Morvel {

namespace detail {

/// F[m][k] = m! / (m - k)!  (the k-th derivative of tau^m is F[m][k] * tau^(m-k)),
/// zero for k > m.
struct FallingFactorialTable {
    double F[8][8];
    constexpr FallingFactorialTable() : F{} {
        for (int m = 0; m < 8; ++m) {
            for (int k = 0; k <= m; ++k) {
                double v = 1.0;
                for (int q = 0; q < k; ++q) v *= static_cast<double>(m - q);
                F[m][k] = v;
            }
        }
    }
};

inline constexpr FallingFactorialTable falling_factorial_table{};

}  // namespace detail

/// A D-dimensional piecewise polynomial: segment i is a polynomial in
/// tau = t - b_i with `order` coefficients (ascending powers) per column.
/// Derivative coefficients of every order are built once, on the first
/// evaluation after `init`, so a working spline that is rebuilt many times
/// without being evaluated never pays for them.
template <int D, int MaxOrder>
class PPoly {
    static_assert(MaxOrder >= 1 && MaxOrder <= 8, "MaxOrder must be 1..8");

public:
    using Vec = VecD<D>;
    using Matrix = RowMatrix<D>;

    std::vector<double> breakpoints;
    Matrix coefficients;
    // Filled lazily by evaluation, which callers see as const.
    mutable std::vector<Matrix> derivative_cache;
    mutable bool cache_valid = false;
    int num_segments = 0;
    int order = 0;
    /// Breakpoints are non-decreasing, so a batch may start its lookup from
    /// the previous time's segment.
    bool breakpoints_sorted = false;

    PPoly() = default;
    PPoly(const PPoly&) = default;
    PPoly(PPoly&&) noexcept = default;
    PPoly& operator=(const PPoly&) = default;
    PPoly& operator=(PPoly&&) noexcept = default;
    ~PPoly() = default;

    /// Accepts the curve when there are at least two breakpoints, 1 <= order
    /// <= MaxOrder and the coefficient rows number order * segments; otherwise
    /// the evaluator falls back to its empty state and evaluates to zero.
    void init(const std::vector<double>& bps, const Matrix& coeffs, int new_order) {
        const long long nb = static_cast<long long>(bps.size());
        const bool accepted = nb >= 2 && new_order >= 1 && new_order <= MaxOrder &&
                              static_cast<long long>(coeffs.rows()) ==
                                  static_cast<long long>(new_order) * (nb - 1);
        if (!accepted) {
            num_segments = 0;
            order = 0;
            breakpoints.clear();
            coefficients.resize(0, D);
            breakpoints_sorted = false;
            clearCache();
            return;
        }
        breakpoints.assign(bps.begin(), bps.end());
        coefficients = coeffs;
        order = new_order;
        num_segments = static_cast<int>(nb - 1);
        breakpoints_sorted = std::is_sorted(breakpoints.begin(), breakpoints.end());
        clearCache();
    }

    /// Index of the segment that owns time t: the last one starting at or
    /// before t, clamped to the end segments; NaN selects the last segment.
    int findSegment(double t) const {
        const int n = num_segments;
        if (n == 0 || breakpoints.empty() || t <= breakpoints[0]) return 0;
        if (t >= breakpoints[static_cast<std::size_t>(n)]) return n - 1;
        if (n < 32) {
            for (int i = 0; i < n; ++i) {
                if (t < breakpoints[static_cast<std::size_t>(i) + 1]) return i;
            }
            return n - 1;
        }
        // Upper bound: first breakpoint strictly greater than t.  Here t > b_0
        // or t is NaN (the first test returned for t <= b_0), so the probe of
        // b_0 never succeeds and the search ends at lo >= 1 whatever the
        // order of the breakpoints.  Unsorted breakpoints may end it past the
        // last segment; the clamp keeps the index inside the range.
        std::size_t lo = 0, hi = breakpoints.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (t < breakpoints[mid]) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        const std::size_t seg = lo - 1;
        return seg > static_cast<std::size_t>(n - 1) ? n - 1 : static_cast<int>(seg);
    }

    Vec evaluate(double t, int deriv) const {
        if (deriv < 0 || deriv >= order) return Vec::Zero();
        const int i = findSegment(t);
        return evaluateSegment(i, t - breakpoints[static_cast<std::size_t>(i)], deriv);
    }

    std::vector<Vec> evaluateBatch(const std::vector<double>& times, int deriv) const {
        std::vector<Vec> out;
        out.reserve(times.size());
        for (double t : times) out.push_back(evaluate(t, deriv));
        return out;
    }

    /// Writes the values at `count` times into `out` (count rows of D doubles,
    /// row after row).  Same results as evaluateBatch, without the temporary.
    void evaluateInto(const double* times, std::size_t count, int deriv, double* out) const {
        if (deriv < 0 || deriv >= order) {
            for (std::size_t k = 0; k < count * static_cast<std::size_t>(D); ++k) out[k] = 0.0;
            return;
        }
        ensureCache();
        int i = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const double t = times[k];
            i = breakpoints_sorted ? findSegmentNear(t, i) : findSegment(t);
            const Vec v = horner(i, t - breakpoints[static_cast<std::size_t>(i)], deriv);
            for (int c = 0; c < D; ++c) out[k * D + static_cast<std::size_t>(c)] = v[c];
        }
    }

    Vec evaluateSegment(int i, double tau, int deriv) const {
        if (deriv < 0 || deriv >= order) return Vec::Zero();
        ensureCache();
        return horner(i, tau, deriv);
    }

    void buildDerivativeCache() const {
        cache_valid = false;
        derivative_cache.clear();
        const int n = num_segments;
        if (n > 0 && order > 0) {
            derivative_cache.resize(static_cast<std::size_t>(order));
            for (int k = 0; k < order; ++k) {
                const int m = order - k;
                Matrix& entry = derivative_cache[static_cast<std::size_t>(k)];
                entry.resize(static_cast<Eigen::Index>(m) * n, D);
                for (int i = 0; i < n; ++i) {
                    for (int j = 0; j < m; ++j) {
                        entry.row(static_cast<Eigen::Index>(m) * i + j) =
                            coefficients.row(static_cast<Eigen::Index>(order) * i + j + k) *
                            detail::falling_factorial_table.F[j + k][k];
                    }
                }
            }
        }
        cache_valid = true;
    }

    void clearCache() {
        derivative_cache.clear();
        cache_valid = false;
    }

private:
    /// Same segment as findSegment for sorted breakpoints, but tries the
    /// hinted segment and its successor first: sorted query times (the usual
    /// batch) then cost O(1) each instead of a binary search.
    int findSegmentNear(double t, int hint) const {
        const int n = num_segments;
        for (int i = hint; i < n && i <= hint + 1; ++i) {
            const auto s = static_cast<std::size_t>(i);
            if (t > breakpoints[0] && breakpoints[s] <= t && t < breakpoints[s + 1]) return i;
        }
        return findSegment(t);
    }

    void ensureCache() const {
        if (!cache_valid) buildDerivativeCache();
    }

    Vec horner(int i, double tau, int deriv) const {
        const int m = order - deriv;
        const Matrix& c = derivative_cache[static_cast<std::size_t>(deriv)];
        const Eigen::Index base = static_cast<Eigen::Index>(m) * i;
        Vec acc = c.row(base + m - 1).transpose();
        for (int j = m - 2; j >= 0; --j) acc = acc * tau + c.row(base + j).transpose();
        return acc;
    }
};

}  // namespace Morvel
