#include "brisel/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using brisel::rotation::between;
using brisel::rotation::Matrix;

Matrix rot_z(double degrees, double scale = 1) {
  const double r = degrees * std::numbers::pi / 180;
  return {{{scale * std::cos(r), -scale * std::sin(r), 0},
           {scale * std::sin(r), scale * std::cos(r), 0},
           {0, 0, scale}}};
}

Matrix rot_x(double degrees) {
  const double r = degrees * std::numbers::pi / 180;
  return {{{1, 0, 0}, {0, std::cos(r), -std::sin(r)}, {0, std::sin(r), std::cos(r)}}};
}

void expect_near(const Matrix& actual, const Matrix& expected, double tolerance = 1e-9) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << "entry " << i << "," << j;
    }
  }
}

TEST(RotationBlend, EqualMatricesStayPut) {
  const Matrix m = rot_x(33);
  for (const double t : {0.0, 0.25, 0.5, 1.0, 1.5}) {
    const auto blended = between(m, m, t);
    ASSERT_TRUE(blended);
    expect_near(*blended, m);
  }
}

TEST(RotationBlend, HalfWayIsHalfTheAngleWithoutShrinking) {
  expect_near(*between(rot_z(0), rot_z(90), 0.5), rot_z(45));
  expect_near(*between(rot_z(0), rot_z(90), 0.0), rot_z(0));
  expect_near(*between(rot_z(0), rot_z(90), 1.0), rot_z(90));
  expect_near(*between(rot_z(0), rot_z(90), 0.25), rot_z(22.5));
  // Uniform scales 1 and 3 blend to 2 while the angle still goes half way.
  expect_near(*between(rot_z(0, 1), rot_z(90, 3), 0.5), rot_z(45, 2));
  // Entry-wise blending would give entries of about 0.5: the result must stay rigid.
  const Matrix half = *between(rot_z(10), rot_z(170), 0.5);
  EXPECT_NEAR(half[0][0] * half[0][0] + half[1][0] * half[1][0], 1.0, 1e-9);
}

TEST(RotationBlend, TakesTheShortestArc) {
  // 350 and 10 degrees are 20 degrees apart across 0; half way is 0, not 180.
  expect_near(*between(rot_z(350), rot_z(10), 0.5), rot_z(0));
  // -30 and 160 degrees: their quaternions point apart (negative dot product), so the blend
  // turns 170 degrees downwards instead of 190 upwards.
  expect_near(*between(rot_z(-30), rot_z(160), 0.5), rot_z(-115));
  // Half a turn apart the blend stays a rotation about the same axis.
  const Matrix quarter = *between(rot_z(0), rot_z(180), 0.5);
  EXPECT_NEAR(std::fabs(quarter[1][0]), 1.0, 1e-9);
  EXPECT_NEAR(quarter[2][2], 1.0, 1e-9);
  // One degree apart (linear weights) still lands on the half angle closely.
  expect_near(*between(rot_z(40), rot_z(41), 0.5), rot_z(40.5), 1e-6);
}

TEST(RotationBlend, RefusesSingularAndMixedHandedness) {
  const Matrix zero_row = {{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}};
  EXPECT_FALSE(between(zero_row, rot_z(0), 0.5));
  EXPECT_FALSE(between(rot_z(0), zero_row, 0.5));
  const Matrix tiny = rot_z(0, 1e-4);  // determinant 1e-12
  EXPECT_FALSE(between(tiny, rot_z(0), 0.5));

  const Matrix mirror_x = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Matrix mirrored_turn = rot_z(90);
  for (auto& v : mirrored_turn[0]) v = -v;  // determinant -1
  EXPECT_FALSE(between(mirror_x, rot_z(90), 0.5));
  const auto both_mirrored = between(mirror_x, mirrored_turn, 0.5);
  ASSERT_TRUE(both_mirrored);
  expect_near(*between(mirror_x, mirrored_turn, 0.0), mirror_x);
  expect_near(*between(mirror_x, mirrored_turn, 1.0), mirrored_turn);
}

TEST(RotationBlend, StretchBlendsLinearly) {
  const Matrix a = {{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Matrix b = {{{4, 0, 0}, {0, 1, 0}, {0, 0, 3}}};
  expect_near(*between(a, b, 0.5), Matrix{{{3, 0, 0}, {0, 1, 0}, {0, 0, 2}}});
  expect_near(*between(a, b, 2.0), Matrix{{{6, 0, 0}, {0, 1, 0}, {0, 0, 5}}});
}

}  // namespace
