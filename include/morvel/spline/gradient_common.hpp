// Pieces that the gradient passes of every spline order share: the start of a
// pass (outputs and work buffers made the right size and cleared) and the rule
// that routes a position gradient to the point it belongs to.
#pragma once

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

}  // namespace Morvel
