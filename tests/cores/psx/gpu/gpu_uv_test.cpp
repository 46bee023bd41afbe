// Texel offsets and the V correction of textured triangles.

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

using UvOffsets = GpuCore;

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
    GPU.UVOffsets[0] = GPU.UVOffsets[1] = 7;
    GPU.UVFlags = 7;
    Calc_UVOffsets_Adjust_Verts(&GPU, v, 3);
    EXPECT_EQ(GPU.UVOffsets[0], c.u_off);
    EXPECT_EQ(GPU.UVOffsets[1], c.v_off);
    EXPECT_EQ(GPU.UVFlags, c.flags);
  }
}

TEST_F(UvOffsets, OnePixelHighTriangleTakesTheUpperRowsVMinusOne) {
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
  mixed[1].precise[2] = 0.5f;
  Calc_UVOffsets_Adjust_Verts(&GPU, mixed, 3);
  EXPECT_EQ(mixed[2].v, 5);
}

}  // namespace
}  // namespace gpu_test
