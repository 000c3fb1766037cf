// Inline matrices and random spline inputs shared by the spline tests.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/types.hpp"

#include <Eigen/Dense>

#include <initializer_list>
#include <random>
#include <vector>

namespace MorvelTest {

/// A row matrix of D columns from rows written inline: rows<2>({{0, 1}, {2, 3}}).
template <int D>
Morvel::RowMatrix<D> rows(std::initializer_list<std::initializer_list<double>> values) {
    Morvel::RowMatrix<D> m(static_cast<Eigen::Index>(values.size()), D);
    Eigen::Index r = 0;
    for (const auto& row : values) {
        Eigen::Index c = 0;
        for (double v : row) m(r, c++) = v;
        ++r;
    }
    return m;
}

/// All six boundary vectors random in [-2, 2].
template <int D>
Morvel::BoundaryConditions<D> randomBc(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    auto vec = [&] {
        Morvel::VecD<D> v;
        for (int c = 0; c < D; ++c) v[c] = u(rng);
        return v;
    };
    return Morvel::BoundaryConditions<D>(vec(), vec(), vec(), vec(), vec(), vec());
}

/// `count` increasing time points from `start`, steps uniform in [lo, hi].
inline std::vector<double> randomTimes(std::mt19937& rng, int count, double lo = 0.3, double hi = 2.0,
                                       double start = 0.0) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> t{start};
    for (int i = 1; i < count; ++i) t.push_back(t.back() + u(rng));
    return t;
}

/// `count` rows of D values uniform in [-3, 3].
template <int D>
Morvel::RowMatrix<D> randomWaypoints(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    Morvel::RowMatrix<D> w(count, D);
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < D; ++c) w(i, c) = u(rng);
    }
    return w;
}

/// Slot e of a block array as a dense B x B matrix (stored row-major).
template <int B>
Eigen::Matrix<double, B, B> blockOf(const Morvel::BlockArray<B>& arr, int e) {
    Eigen::Matrix<double, B, B> b;
    for (int r = 0; r < B; ++r) {
        for (int c = 0; c < B; ++c) b(r, c) = arr(e, B * r + c);
    }
    return b;
}

/// A^T w = rhs for a spline's inner-knot system, solved the way the gradient
/// pass does it but with plain dense products: forward with the transposed
/// inverses and upper blocks, backward with block_lower_inv as stored.
template <int B, class Spline>
Eigen::MatrixXd transposedSolveWithFactors(const Spline& s, const Eigen::MatrixXd& rhs) {
    const int m = static_cast<int>(s.block_inv.rows());
    Eigen::MatrixXd w = rhs;
    w.middleRows(0, B) = blockOf<B>(s.block_inv, 0).transpose() * w.middleRows(0, B);
    for (int e = 0; e + 1 < m; ++e) {
        w.middleRows(B * (e + 1), B) -= blockOf<B>(s.block_upper, e).transpose() * w.middleRows(B * e, B);
        w.middleRows(B * (e + 1), B) = blockOf<B>(s.block_inv, e + 1).transpose() * w.middleRows(B * (e + 1), B);
    }
    for (int e = m - 2; e >= 0; --e) {
        w.middleRows(B * e, B) -= blockOf<B>(s.block_lower_inv, e) * w.middleRows(B * (e + 1), B);
    }
    return w;
}

}  // namespace MorvelTest
