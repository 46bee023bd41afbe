// The present planner against the worked layouts: pillarbox and letterbox in a window, cover in a
// pane, scanout windows taller than the picture, packed 24-bit offsets and wide pictures.

#include <gtest/gtest.h>

#include "runtime/psx/render/present_plan.h"

namespace {

using psx::present::PresentInputs;
using psx::present::planPresent;

PresentInputs display320(std::int32_t sinkWidth, std::int32_t sinkHeight) {
  PresentInputs in;
  in.sinkWidth = sinkWidth;
  in.sinkHeight = sinkHeight;
  in.pictureWidth = 320;
  in.pictureHeight = 240;
  in.nativeWidth = 320;
  in.scanLines = 240;
  return in;
}

TEST(PlanPresent, FitsTheFourThreePictureIntoTheSink) {
  struct Case {
    std::int32_t sinkWidth, sinkHeight, pane;
    std::int32_t vx, vy, vw, vh;
    std::array<std::int32_t, 4> disp;
  };
  const Case cases[] = {
      {1280, 720, 0, 160, 0, 960, 720, {0, 0, 320, 240}},   // pillarbox
      {640, 720, 0, 0, 120, 640, 480, {0, 0, 320, 240}},    // letterbox
      {960, 720, 0, 0, 0, 960, 720, {0, 0, 320, 240}},      // exact
      {1280, 720, 1, 0, 0, 1280, 720, {0, 30, 320, 180}},   // pane: cover, 30 rows cropped at the top
      {640, 720, 1, 0, 0, 640, 720, {53, 0, 213, 240}},     // pane taller than 4:3: columns cropped
  };
  for (const Case& c : cases) {
    PresentInputs in = display320(c.sinkWidth, c.sinkHeight);
    in.pane = c.pane;
    const auto plan = planPresent(in);
    ASSERT_TRUE(plan.build);
    EXPECT_EQ(plan.viewportX, c.vx) << c.sinkWidth << "x" << c.sinkHeight << " pane " << c.pane;
    EXPECT_EQ(plan.viewportY, c.vy);
    EXPECT_EQ(plan.viewportWidth, c.vw);
    EXPECT_EQ(plan.viewportHeight, c.vh);
    EXPECT_EQ(plan.uniforms.disp, c.disp);
    EXPECT_EQ(plan.uniforms.fmt, (std::array<std::int32_t, 4>{0, 0, 240, 0}));
    EXPECT_EQ(plan.uniforms.cols[0], c.disp[0]);
    EXPECT_EQ(plan.uniforms.cols[1], c.disp[0] + c.disp[2]);
  }
}

TEST(PlanPresent, ScanoutWindowTallerThanThePicture) {
  PresentInputs in = display320(960, 720);
  in.pictureWidth = 256;
  in.nativeWidth = 256;
  in.pictureHeight = 224;
  in.x = 16;
  in.y = 8;
  in.scanOffset = 8;
  const auto plan = planPresent(in);
  // 240 source rows from 8 rows above the picture; rows outside the 224 picture rows are black.
  EXPECT_EQ(plan.uniforms.disp, (std::array<std::int32_t, 4>{16, 0, 256, 240}));
  EXPECT_EQ(plan.uniforms.fmt, (std::array<std::int32_t, 4>{0, 8, 232, 0}));
}

TEST(PlanPresent, Packed24BitUsesByteOffsets) {
  PresentInputs in = display320(960, 720);
  in.x = 100;
  in.rgb24 = 1;
  auto plan = planPresent(in);
  EXPECT_EQ(plan.uniforms.disp[0], 200);
  EXPECT_EQ(plan.uniforms.fmt[0], 1);
  // A pane that crops columns moves the byte offset by 3 per cropped pixel.
  in.sinkWidth = 640;
  in.pane = 1;
  plan = planPresent(in);
  EXPECT_EQ(plan.uniforms.disp[0], 53 * 3 + 200);
  // The record picture is never 24-bit.
  in.sourceScale = 2;
  EXPECT_EQ(planPresent(in).uniforms.fmt[0], 0);
}

TEST(PlanPresent, WideHintsScaleAndEmptySink) {
  PresentInputs in = display320(1920, 1080);
  in.pictureWidth = 427;
  auto plan = planPresent(in);
  // 1708:960, a hair wider than 16:9: the full sink width, one row short of its height.
  EXPECT_EQ(plan.viewportWidth, 1920);
  EXPECT_EQ(plan.viewportHeight, 1079);
  EXPECT_EQ(plan.viewportY, 0);
  EXPECT_EQ(plan.uniforms.disp[2], 427);

  // The native-width hint narrows the device picture, not the scaled record picture.
  in.pictureWidth = 640;
  in.nativeWidth = 640;
  in.nativeWidthHint = 320;
  EXPECT_EQ(planPresent(in).uniforms.disp[2], 320);
  in.sourceScale = 3;
  in.cropStart = 10;
  in.cropWidth = 300;
  plan = planPresent(in);
  EXPECT_EQ(plan.sourceScale, 3);
  EXPECT_EQ(plan.uniforms.disp, (std::array<std::int32_t, 4>{0, 0, 1920, 720}));
  EXPECT_EQ(plan.uniforms.cols, (std::array<std::int32_t, 4>{30, 930, 0, 0}));

  in.fadeKind = 2;
  in.fadeRed = 10;
  EXPECT_EQ(planPresent(in).uniforms.fade, (std::array<std::int32_t, 4>{2, 10, 0, 0}));

  in.sinkWidth = 0;
  plan = planPresent(in);
  EXPECT_FALSE(plan.build);
  EXPECT_EQ(plan.viewportWidth, 0);
}

}  // namespace
