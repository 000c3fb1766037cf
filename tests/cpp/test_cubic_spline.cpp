#include "morvel/spline/cubic_spline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Morvel;

namespace {

template <int D>
RowMatrix<D> rows(std::initializer_list<std::initializer_list<double>> values) {
    RowMatrix<D> m(static_cast<Eigen::Index>(values.size()), D);
    Eigen::Index r = 0;
    for (const auto& row : values) {
        Eigen::Index c = 0;
        for (double v : row) m(r, c++) = v;
        ++r;
    }
    return m;
}

}  // namespace

TEST(CubicSpline, TwoPointsWorkedValues) {
    CubicSplineND<1> s({0.0, 1.0}, rows<1>({{0.0}, {1.0}}));
    ASSERT_EQ(s.durations, std::vector<double>({1.0}));
    EXPECT_EQ(s.cumulative_times, std::vector<double>({0.0, 1.0}));
    ASSERT_EQ(s.time_powers.size(), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.time_powers[0].p[static_cast<std::size_t>(k)], 1.0);
    EXPECT_EQ(s.waypoint_deltas(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(s.moments(0, 0), 6.0);
    EXPECT_DOUBLE_EQ(s.moments(1, 0), -6.0);
    ASSERT_EQ(s.thomas_upper.size(), 1);
    EXPECT_DOUBLE_EQ(s.thomas_upper[0], 0.5);
    ASSERT_EQ(s.thomas_inv_diag.size(), 2);
    EXPECT_DOUBLE_EQ(s.thomas_inv_diag[0], 0.5);
    EXPECT_DOUBLE_EQ(s.thomas_inv_diag[1], 2.0 / 3.0);
    const double expected[4] = {0.0, 0.0, 3.0, -2.0};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-14);
    EXPECT_NEAR(s.getEnergy(), 12.0, 1e-12);
    EXPECT_EQ(s.getStartTime(), 0.0);
    EXPECT_EQ(s.getEndTime(), 1.0);
    EXPECT_EQ(s.getDuration(), 1.0);
    EXPECT_EQ(s.getNumSegments(), 1);
    EXPECT_TRUE(s.isInitialized());
    EXPECT_EQ(s.adjoint_rhs.rows(), 0);
}

TEST(CubicSpline, ThreePointsWorkedValues) {
    CubicSplineND<1> s({0.0, 1.0, 3.0}, rows<1>({{0.0}, {1.0}, {0.0}}));
    EXPECT_NEAR(s.moments(0, 0), 4.5, 1e-13);
    EXPECT_NEAR(s.moments(1, 0), -3.0, 1e-13);
    EXPECT_NEAR(s.moments(2, 0), 2.25, 1e-13);
    EXPECT_NEAR(s.thomas_upper[0], 0.5, 1e-15);
    EXPECT_NEAR(s.thomas_upper[1], 4.0 / 11.0, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[0], 0.5, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[1], 2.0 / 11.0, 1e-15);
    EXPECT_NEAR(s.thomas_inv_diag[2], 11.0 / 36.0, 1e-15);
    const double expected[8] = {0.0, 0.0, 2.25, -1.25, 1.0, 0.75, -1.5, 0.4375};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-13) << k;
    EXPECT_NEAR(s.getEnergy(), 10.125, 1e-12);
}

TEST(CubicSpline, MatchingBoundaryVelocitiesGiveAStraightLine) {
    BoundaryConditions<1> bc(VecD<1>::Constant(1.0), VecD<1>::Constant(1.0));
    CubicSplineND<1> s({0.0, 2.0}, rows<1>({{0.0}, {2.0}}), bc);
    EXPECT_NEAR(s.moments.cwiseAbs().maxCoeff(), 0.0, 1e-14);
    const double expected[4] = {0.0, 1.0, 0.0, 0.0};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.coefficients(k, 0), expected[k], 1e-14);
    EXPECT_NEAR(s.getEnergy(), 0.0, 1e-14);
}

TEST(CubicSpline, DefaultConstructedIsEmpty) {
    CubicSplineND<3> s;
    EXPECT_FALSE(s.isInitialized());
    EXPECT_EQ(s.getNumSegments(), 0);
    EXPECT_EQ(s.getEnergy(), 0.0);
    EXPECT_EQ(s.getStartTime(), 0.0);
    EXPECT_EQ(s.getEndTime(), 0.0);
    EXPECT_EQ(s.getDuration(), 0.0);
    EXPECT_EQ(s.ppoly.evaluate(0.5, 0), VecD<3>::Zero());
}
