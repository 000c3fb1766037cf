// Inline matrices and random spline inputs shared by the spline tests.
#pragma once

#include "morvel/spline/boundary_conditions.hpp"
#include "morvel/spline/types.hpp"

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

}  // namespace MorvelTest
