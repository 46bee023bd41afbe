// Texel offsets and the V correction of textured triangles.

#include <random>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

using UvOffsets = GpuCore;

// Builds small triangles and checks what Calc_UVOffsets_Adjust_Verts leaves in GPU.UVOffsets,
// GPU.UVFlags and the vertices' own V values. The function edits the vertices in place and its
// result can depend on GPU.InCmd and on the offsets already stored, so the tests set those first
// where they matter. Colour is a constant 128, and the third precise value is 1 unless a test
// changes it.
TriangleVertex vert(int x, int y, int u, int v) { return TriangleVertex{x, y, u, v, 128, 128, 128, {0, 0, 1.0f}}; }

TEST_F(UvOffsets, OffsetsFollowTheTextureDirection) {
  struct Case {
    const char* what;
    TriangleVertex v[3];
    uint16_t u_off, v_off;
    uint8_t flags;
  };
  const Case cases[] = {
      {"v runs up the screen", {vert(0, 0, 0, 10), vert(10, 0, 10, 10), vert(0, 10, 0, 0)}, 0, 1, 1},
      {"u runs left", {vert(0, 0, 10, 0), vert(10, 0, 0, 0), vert(0, 10, 10, 10)}, 1, 0, 1},
      {"sprite-like", {vert(0, 0, 0, 0), vert(10, 0, 10, 0), vert(0, 10, 0, 10)}, 0, 0, 1},
      {"rotated", {vert(0, 0, 0, 0), vert(10, 3, 10, 0), vert(2, 10, 0, 10)}, 0, 0, 0},
      {"flat positions", {vert(0, 0, 0, 0), vert(5, 5, 10, 0), vert(10, 10, 0, 10)}, 0, 0, 0},
      {"collinear texture", {vert(0, 0, 0, 0), vert(10, 0, 5, 5), vert(0, 10, 10, 10)}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriangleVertex v[3] = {c.v[0], c.v[1], c.v[2]};
    // 7 is not an expected result, so a case that expects 0 also proves that the old values were
    // overwritten.
    GPU.UVOffsets[0] = GPU.UVOffsets[1] = 7;
    GPU.UVFlags = 7;
    Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
    EXPECT_EQ(GPU.UVOffsets[0], c.u_off);
    EXPECT_EQ(GPU.UVOffsets[1], c.v_off);
    EXPECT_EQ(GPU.UVFlags, c.flags);
  }
}

TEST_F(UvOffsets, OffsetsFollowTheSignsOfTheDividedGradients) {
  // Reference: the gradients as quotients over the area, in exact arithmetic (every input here
  // keeps the float sums exact), including far-apart vertices and the one-row cases.
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> coord(-2048, 2047), near(0, 3), texel(0, 255);
  for (int n = 0; n < 20000; ++n) {
    TriangleVertex v[3];
    // Odd rounds draw from a 4x4 grid with texels 0 to 3, which makes zero areas, zero gradients
    // and one-row triangles frequent; even rounds cover the wide coordinate range.
    const bool small = n % 2;
    for (auto& p : v) p = small ? vert(near(rng), near(rng), texel(rng) % 4, texel(rng) % 4) : vert(coord(rng), coord(rng), texel(rng), texel(rng));
    const double x0 = v[0].x, x1 = v[1].x, x2 = v[2].x, y0 = v[0].y, y1 = v[1].y, y2 = v[2].y;
    const double area = (x2 - x1) * (y0 - y2) - (x0 - x2) * (y2 - y1);
    // For v 10, 10, 0 at (0, 0), (10, 0), (0, 10) the area is 100, ddx gives 0 and ddy gives -100
    // / 100 = -1, hence a V offset of 1.
    const auto ddx = [&](double t0, double t1, double t2) { return -((y1 - y0) * t2 + (y2 - y1) * t0 + (y0 - y2) * t1) / area; };
    const auto ddy = [&](double t0, double t1, double t2) { return ((x1 - x0) * t2 + (x2 - x1) * t0 + (x0 - x2) * t1) / area; };
    const double dudx = ddx(v[0].u, v[1].u, v[2].u), dudy = ddy(v[0].u, v[1].u, v[2].u);
    const double dvdx = ddx(v[0].v, v[1].v, v[2].v), dvdy = ddy(v[0].v, v[1].v, v[2].v);
    // Computed before the call, which may change v. With area 0 the quotients above are infinite
    // or NaN, but the skipped branch leaves before they are compared. The second test catches
    // texture coordinates that lie on one line.
    const bool skipped = area == 0 || (v[2].u - v[0].u) * (v[0].v - v[1].v) == (v[1].u - v[0].u) * (v[0].v - v[2].v);
    GPU.UVOffsets[0] = GPU.UVOffsets[1] = 0;
    GPU.UVFlags = 0;
    Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
    if (skipped) {
      ASSERT_EQ(GPU.UVFlags, 0);
      continue;
    }
    ASSERT_EQ(GPU.UVFlags, dudx == 0 || dvdx == 0 || dudy == 0 || dvdy == 0 ? 1 : 0) << n;
    // An offset needs one gradient to be exactly zero and the other negative; two nonzero or two
    // zero gradients give 0.
    ASSERT_EQ(GPU.UVOffsets[0], (dudx == 0 && dudy < 0) || (dudx < 0 && dudy == 0) ? 1 : 0) << n;
    ASSERT_EQ(GPU.UVOffsets[1], (dvdx == 0 && dvdy < 0) || (dvdx < 0 && dvdy == 0) ? 1 : 0) << n;
  }
}

TEST_F(UvOffsets, OnePixelHighTriangleTakesTheUpperRowsVMinusOne) {
  // V falls from 20 on row 10 to 5 on row 11; the lone lower vertex is moved to 20 - 1 = 19 and
  // its U stays.
  TriangleVertex v[3] = {vert(0, 10, 0, 20), vert(8, 10, 8, 20), vert(0, 11, 0, 5)};
  Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
  EXPECT_EQ(v[0].v, 20);
  EXPECT_EQ(v[1].v, 20);
  EXPECT_EQ(v[2].v, 19);
  EXPECT_EQ(v[2].u, 0);
  EXPECT_EQ(GPU.UVOffsets[1], 1);
  // With the lone vertex on top, both lower vertices move.
  TriangleVertex w[3] = {vert(0, 11, 0, 3), vert(8, 11, 8, 3), vert(0, 10, 0, 30)};
  Calc_UVOffsets_Adjust_Verts(&GPU, w, 3);
  EXPECT_EQ(w[0].v, 29);
  EXPECT_EQ(w[1].v, 29);
  EXPECT_EQ(w[2].v, 30);
}

TEST_F(UvOffsets, SecondHalfOfAQuadStartsFromTheFirstHalf) {
  GPU.UVOffsets[0] = 1;
  GPU.UVOffsets[1] = 0;
  GPU.UVFlags = 1;
  // While a quad is under way, a triangle with no area keeps the stored offsets and flags; the
  // same triangle outside a quad resets them to 0.
  GPU.InCmd = kInCmdQuad;
  TriangleVertex degenerate[3] = {vert(0, 0, 0, 0), vert(1, 1, 5, 0), vert(2, 2, 0, 5)};
  Calc_UVOffsets_Adjust_Verts(&GPU, degenerate, 3);
  EXPECT_EQ(GPU.UVOffsets[0], 1);
  EXPECT_EQ(GPU.UVFlags, 1);
  GPU.InCmd = kInCmdNone;
  Calc_UVOffsets_Adjust_Verts(&GPU, degenerate, 3);
  EXPECT_EQ(GPU.UVOffsets[0], 0);
  EXPECT_EQ(GPU.UVFlags, 0);
  // Vertices whose third precise value differs are left alone.
  TriangleVertex mixed[3] = {vert(0, 10, 0, 20), vert(8, 10, 8, 20), vert(0, 11, 0, 5)};
  // The same triangle as in the one-pixel-high test, where the last V became 19; one differing
  // precise value is enough to leave it at 5.
  mixed[1].precise[2] = 0.5f;
  Calc_UVOffsets_Adjust_Verts(&GPU, mixed, 3);
  EXPECT_EQ(mixed[2].v, 5);
}

}  // namespace
}  // namespace gpu_test
