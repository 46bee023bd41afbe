/*
 * Checks how drawing state follows from GPU commands and is then stamped onto primitives. Commands
 * enter through execute, one command per span, and setControl supplies permission and the
 * displayed row parity from outside. draw gives the state a record stores, registers gives the
 * wider set behind it, and apply uses the current state to offset a primitive.
 */
#include "runtime/psx/gpu/gp0_draw_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using psx::gpu::Gp0DrawState;
using psx::present::DrawPrimitive;

TEST(Gp0DrawState, DrawModeCommandsSetTheirFields) {
  Gp0DrawState s;
  const std::vector<std::uint32_t> words = {
      0xE1000000 | 3u << 7 | 2u << 5 | 0x1F,  // page 15, upper half, blend 2, mode 3
      0xE2000000 | 1u | 2u << 5 | 3u << 10 | 31u << 15,
      0xE3000000 | 5u | 7u << 10,
      0xE4000000 | 0x3FFu | 0x1FFu << 10,
      0xE5000000 | (6u * 2048 + 1024),  // x = -1024, y = 6
      0xE6000003,
  };
  // The loop passes one word at a time because execute takes a single command, and these are all
  // one word long.
  for (std::uint32_t w : words) s.execute(std::span(&w, 1));
  const auto& d = s.draw();
  EXPECT_EQ(d.pageX, 960);
  EXPECT_EQ(d.pageY, 256);
  EXPECT_EQ(d.blendMode, 2);
  EXPECT_EQ(d.textureMode, 2);  // 3 is taken as 15-bit
  EXPECT_EQ((std::vector{d.windowMaskX, d.windowMaskY, d.windowOffsetX, d.windowOffsetY}), (std::vector{1, 2, 3, 31}));
  EXPECT_EQ((std::vector{d.areaLeft, d.areaTop, d.areaRight, d.areaBottom}), (std::vector{5, 7, 1023, 511}));
  // The x field is 11 bits and signed, so 1024 reads as 1024 - 2048 = -1024; y begins at bit 11.
  EXPECT_EQ(d.offsetX, -1024);
  EXPECT_EQ(d.offsetY, 6);
  EXPECT_TRUE(d.maskSet);
  EXPECT_TRUE(d.maskCheck);
}

// A texture disable bit has no effect until setControl permits it, so the command is sent again
// afterwards.
TEST(Gp0DrawState, TextureDisableNeedsPermissionAndDfeLiftsRowSkipping) {
  Gp0DrawState s;
  const std::uint32_t disable = 0xE1000800;
  s.execute(std::span(&disable, 1));
  EXPECT_FALSE(s.registers().texDisable);
  s.setControl(true, 1);
  EXPECT_EQ(s.draw().skipParity, 1);
  s.execute(std::span(&disable, 1));
  EXPECT_TRUE(s.registers().texDisable);

  const std::uint32_t dfe = 0xE1000400;
  s.execute(std::span(&dfe, 1));
  // With bit 10 set no rows are skipped, but displaySkip keeps the parity so that clearing the bit
  // can bring 1 back.
  EXPECT_EQ(s.draw().skipParity, -1);
  EXPECT_EQ(s.registers().displaySkip, 1);
  const std::uint32_t clear = 0xE1000000;
  s.execute(std::span(&clear, 1));
  EXPECT_EQ(s.draw().skipParity, 1);
}

TEST(Gp0DrawState, TexturedPolygonsSelectTheirPage) {
  // The page halfword sits in word 4 of a flat textured triangle and in word 5 of a gouraud one.
  const std::vector<std::uint32_t> flat = {0x24808080, 0, 0x7FFF0000, 0, (0x15u | 2u << 7) << 16, 0, 0};
  // Word 4 is a vertex here. Its 0x00AA would select column 10 if it were taken for the page,
  // while the real page in word 5 selects column 3.
  const std::vector<std::uint32_t> gouraud = {0x34808080, 0, 0x00010000, 0, 0x00AA0000, 0x00030000, 0, 0, 0};
  Gp0DrawState s;
  s.execute(flat);
  EXPECT_EQ(s.draw().pageX, 5 * 64);
  EXPECT_EQ(s.draw().pageY, 256);
  EXPECT_EQ(s.draw().textureMode, 2);
  // The page half 0x15 | 2 << 7 = 0x115 comes back on top and the CLUT half of word 2 below it.
  EXPECT_EQ(psx::gpu::polygonTexture(flat), 0x01150000u | 0x7FFF);
  s.execute(gouraud);
  EXPECT_EQ(s.draw().pageX, 3 * 64);
  EXPECT_EQ(s.draw().pageY, 0);
}

TEST(Gp0DrawState, SpritesWrapTheirOffsetPositionAndPolygonsDoNot) {
  Gp0DrawState s;
  const std::vector<std::uint32_t> setup = {0xE5000000 | 10u, 0xE1003000};
  for (std::uint32_t w : setup) s.execute(std::span(&w, 1));
  DrawPrimitive sprite;
  sprite.kind = DrawPrimitive::kSprite;
  sprite.vertexCount = 1;
  sprite.textured = true;
  sprite.vertices[0].x = 1020;
  s.apply(sprite);
  // 1020 + 10 = 1030 does not fit 11 signed bits and wraps to 1030 - 2048 = -1018. The polygon
  // below keeps 1030.
  EXPECT_EQ(sprite.vertices[0].x, -1018);
  EXPECT_TRUE(sprite.flipX && sprite.flipY);

  DrawPrimitive polygon;
  polygon.vertexCount = 3;
  for (auto& v : polygon.vertices) v.x = 1020;
  s.apply(polygon);
  EXPECT_EQ(polygon.vertices[0].x, 1030);
  EXPECT_EQ(polygon.vertices[2].x, 1030);
  EXPECT_EQ(polygon.vertices[3].x, 1020);  // beyond the vertex count
  EXPECT_EQ(polygon.state, s.draw());
}

TEST(Gp0DrawState, DescribeNamesEveryRegister) {
  EXPECT_EQ(psx::gpu::describe(Gp0DrawState().registers()),
            "area (0,0)-(0,0) offset (0,0) page (0,0) mode 0 blend 0 window 0/0 0/0 mask set false check false "
            "skip -1 texDisable false/false flip -- dfe false displaySkip -1");
  Gp0DrawState s;
  const std::uint32_t flips = 0xE1001000;
  s.execute(std::span(&flips, 1));
  EXPECT_NE(psx::gpu::describe(s.registers()).find("flip x-"), std::string::npos);
}

// The constructor must also seed displaySkip from the record's parity. Left at the default of -1,
// the recalculation in updateSkipParity would turn the stored 0 into -1.
TEST(Gp0DrawState, BuiltFromARecordStateKeepsItsParity) {
  psx::present::RecordDrawState draw;
  draw.skipParity = 0;
  draw.offsetX = 3;
  Gp0DrawState s(draw);
  s.updateSkipParity();
  EXPECT_EQ(s.draw().skipParity, 0);
  EXPECT_EQ(s.registers().displaySkip, 0);
  EXPECT_EQ(s.draw().offsetX, 3);
}

}  // namespace
