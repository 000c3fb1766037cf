// Shared numeric types of the spline library.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace Morvel {

/// Derivative order asked of an evaluation; evaluators use its integer value.
enum class Deriv : std::int32_t { Pos = 0, Vel = 1, Acc = 2, Jerk = 3, Snap = 4, Crackle = 5, Pop = 6 };

/// Fixed-size vector of D doubles.
template <int D>
using VecD = Eigen::Matrix<double, D, 1>;

/// Dynamic number of rows, Cols columns, stored row by row.  Eigen refuses a
/// row-major matrix with a single column, but for one column both storage
/// orders put the same doubles at the same addresses, so column-major is used.
template <int Cols>
using RowMatrix =
    Eigen::Matrix<double, Eigen::Dynamic, Cols, (Cols == 1 ? Eigen::ColMajor : Eigen::RowMajor)>;

/// Per-segment record of a duration and the powers of its reciprocal:
/// p[0] = T, p[k] = (1/T)^k for k = 1..MaxPower.  Built with one division per
/// segment; every later step multiplies by these values instead of dividing.
template <int MaxPower>
struct TimePowers {
    std::array<double, MaxPower + 1> p{};
};

}  // namespace Morvel
