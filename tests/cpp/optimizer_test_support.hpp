// Optimizer instances and a small problem shared by the C++ optimizer tests.
#pragma once

#include "morvel/optimizer/mask.hpp"
#include "morvel/optimizer/spline_optimizer.hpp"
#include "morvel/spline/cubic_spline.hpp"
#include "morvel/spline/quintic_spline.hpp"
#include "morvel/spline/septic_spline.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace MorvelTest {

template <int D>
using CubicOpt = Morvel::SplineOptimizer<D, Morvel::CubicSplineND<D>>;
template <int D>
using QuinticOpt = Morvel::SplineOptimizer<D, Morvel::QuinticSplineND<D>>;
template <int D>
using SepticOpt = Morvel::SplineOptimizer<D, Morvel::SepticSplineND<D>>;

/// The decision vector of the context's own problem.
template <class O>
Eigen::VectorXd guessFor(const O& opt, const typename O::OptimizationContext& ctx) {
    return opt.generateInitialGuess(ctx, ctx.problem.time_segments, ctx.problem.waypoints, ctx.problem.bc,
                                    Eigen::VectorXd());
}

/// Every evaluation buffer of the workspace holds n segments' worth.
template <class O>
void expectWorkspaceSizedFor(const typename O::EvaluationWorkspace& ws, std::int32_t n) {
    EXPECT_EQ(ws.grad_times.size(), n);
    EXPECT_EQ(ws.time_cost_grad.size(), n);
    EXPECT_EQ(ws.grad_abs_time.size(), n);
    EXPECT_EQ(ws.grad_coeffs.rows(), O::kCoeffsPerSegment * n);
    EXPECT_EQ(ws.segment_start.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(ws.segment_cost.size(), static_cast<std::size_t>(n));
}

/// Three segments in two dimensions with every duration, every inner row and
/// both end velocities free: 3 + 2*2 + 2*2 = 11 variables.
template <class O>
typename O::ProblemDefinition threeSegmentProblem() {
    static_assert(O::kDim == 2, "the problem is written for two dimensions");
    typename O::ProblemDefinition p;
    p.time_segments = {1.0, 0.7, 1.3};
    p.waypoints.resize(4, 2);
    p.waypoints << 0.0, 0.0, 1.0, 0.5, 1.5, -0.5, 2.0, 1.0;
    p.start_time = 0.25;
    p.bc.start_velocity << 0.1, -0.2;
    p.bc.end_velocity << 0.0, 0.3;
    Morvel::OptimizationMask mask;
    mask.start.v = true;
    mask.end.v = true;
    p.mask = mask;
    return p;
}

}  // namespace MorvelTest
