// Pieces that the gradient passes of every spline order share: the start of a
// pass (outputs and work buffers made the right size and cleared), the rule
// that routes a position gradient to the point it belongs to, and the steps
// through the inner-knot system that the quintic and septic passes share.
#pragma once

#include "morvel/spline/block_ops.hpp"
#include "morvel/spline/gradient_record.hpp"

#include <Eigen/Core>

namespace Morvel {

/// Gradient by the inner waypoints: one column of D doubles per point.
template <int D>
using InnerPointGrad = Eigen::Matrix<double, D, Eigen::Dynamic>;

/// Sizes an Eigen buffer to rows x cols and clears it.  Eigen keeps the
/// storage when the element count is unchanged, so a pass repeated on a spline
/// of the same size allocates nothing.
template <class Buffer>
void resizeAndZero(Buffer& buffer, Eigen::Index rows, Eigen::Index cols) {
    if (buffer.rows() != rows || buffer.cols() != cols) buffer.resize(rows, cols);
    buffer.setZero();
}

/// First step of every propagateGrad: the outputs are overwritten, never
/// accumulated into, so whatever a caller's record held before (values or
/// sizes from a spline with another segment count) cannot leak through.
/// `times` starts as the coefficient-fixed duration gradient and the passes
/// add the construction's share to it.
template <int D, int K>
void beginGradientPass(int num_segments, const Eigen::VectorXd& grad_times, InnerPointGrad<D>& inner,
                       Eigen::VectorXd& times, BoundaryStateGradient<D, K>& start,
                       BoundaryStateGradient<D, K>& end) {
    if (times.size() != grad_times.size()) times.resize(grad_times.size());
    times = grad_times;
    start.setZero();
    end.setZero();
    if (num_segments < 2) {
        inner.resize(D, 0);
    } else {
        resizeAndZero(inner, D, num_segments - 1);
    }
}

/// Adds a row to the gradient of waypoint p (0..n): the first and last points
/// live in the boundary blocks, the others in `inner`.  Every position
/// contribution of a pass goes through here, so the n = 1 case (both ends,
/// no inner point) needs no special path.
template <int D, int K>
class PointGradAccumulator {
public:
    PointGradAccumulator(int num_segments, InnerPointGrad<D>& inner, BoundaryStateGradient<D, K>& start,
                         BoundaryStateGradient<D, K>& end)
        : n_(num_segments), inner_(inner), start_(start), end_(end) {}

    /// v is a 1 x D row (a row of a coefficient matrix or an expression of them).
    template <class Row>
    void operator()(int p, const Eigen::MatrixBase<Row>& v) {
        if (p == 0) {
            start_.position() += v;
        } else if (p == n_) {
            end_.position() += v;
        } else {
            inner_.col(p - 1) += v.transpose();
        }
    }

private:
    int n_;
    InnerPointGrad<D>& inner_;
    BoundaryStateGradient<D, K>& start_;
    BoundaryStateGradient<D, K>& end_;
};

/// The quintic and septic passes carry the knot states' share through one
/// transposed solve: the share gathered at inner knot k (B groups of D
/// columns in row k of `adjoint_rhs`) becomes B rows of `adjoint_inner`, which
/// the solve with the build's stored factors turns into the multipliers of
/// knot k's equations.  m >= 1 inner knots.
template <int B, int D, class Rhs, class Inner>
void solveInnerMultipliers(int m, const Rhs& adjoint_rhs, const BlockArray<B>& block_inv,
                           const BlockArray<B>& block_upper, const BlockArray<B>& block_lower_inv,
                           Inner& adjoint_inner) {
    if (adjoint_inner.rows() != B * m) adjoint_inner.resize(B * m, D);
    for (int e = 0; e < m; ++e) {
        for (int r = 0; r < B; ++r) adjoint_inner.row(B * e + r) = adjoint_rhs.row(e + 1).template segment<D>(r * D);
    }
    solveTransposedFactored<B, D>(m, block_inv, block_upper, block_lower_inv, adjoint_inner);
}

/// Gradient by the end derivatives (velocity, then acceleration, then jerk as
/// far as the order has them) of the quintic and septic passes: the share
/// gathered at the end knots, minus, when there are inner knots, the
/// coupling through the only equations that hold the end states, L of knot 1
/// and U of knot n - 1.  Without inner knots `adjoint_inner` is not read.
template <int B, int D, class Rhs, class Inner>
void writeEndDerivativeGrads(int n, int m, const Rhs& adjoint_rhs, const BlockArray<B>& block_lower,
                             const BlockArray<B>& block_upper, const Inner& adjoint_inner,
                             BoundaryStateGradient<D, B + 1>& start, BoundaryStateGradient<D, B + 1>& end) {
    if (m <= 0) {
        for (int r = 0; r < B; ++r) {
            start.rows.row(r + 1) = adjoint_rhs.row(0).template segment<D>(r * D);
            end.rows.row(r + 1) = adjoint_rhs.row(n).template segment<D>(r * D);
        }
        return;
    }
    const BlockRows<B, D> start_coupling = blockMulTValue<B>(block_lower, 0, adjoint_inner.template middleRows<B>(0));
    const BlockRows<B, D> end_coupling =
        blockMulTValue<B>(block_upper, m - 1, adjoint_inner.template middleRows<B>(B * (m - 1)));
    for (int r = 0; r < B; ++r) {
        start.rows.row(r + 1) = adjoint_rhs.row(0).template segment<D>(r * D) - start_coupling.row(r);
        end.rows.row(r + 1) = adjoint_rhs.row(n).template segment<D>(r * D) - end_coupling.row(r);
    }
}

}  // namespace Morvel
