// The widescreen plan, crop bands and frame windows against the worked values of the design.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/psx/render/aspect.h"

namespace {

using psx::present::CropBand;
using psx::present::GuestProjectionInputs;
using psx::present::guestProjectionPlan;
using psx::present::PresentationAspect;
using psx::present::RecordWindows;

// Builds the planner's input for a 240-line picture whose display, projection and draw area share
// one width, so a single expected width checks both wide sizes. Crop mode and the device path keep
// their defaults, and a test sets them on the returned value. The sink matters to the automatic
// aspect cases, which take their shape from it.
GuestProjectionInputs inputs(std::uint32_t width, PresentationAspect aspect, psx::present::PixelSize sink = {}) {
  GuestProjectionInputs in;
  in.aspect = aspect;
  in.display = {width, 240};
  in.projection = {width, 240};
  in.drawWidth = static_cast<std::int32_t>(width);
  in.sink = sink;
  in.vramWidth = 1024;
  return in;
}

TEST(GuestProjectionPlan, WidensToEvenWidthsCappedAtVram) {
  struct Case {
    std::uint32_t width;
    PresentationAspect aspect;
    psx::present::PixelSize sink;
    std::uint32_t wide;
  };
  // A wide width is the native width times the target aspect over 4:3, rounded up to an even
  // number: 320 at 16:9 gives 426.67, so 428, and a 2560x1080 sink gives 568.89, so 570. 640 at
  // 21:9 would need 1120 and stops at the 1024 columns of VRAM.
  const Case cases[] = {
      {320, PresentationAspect::wide16x9, {}, 428},  {320, PresentationAspect::wide21x9, {}, 560},
      {256, PresentationAspect::wide16x9, {}, 342},  {256, PresentationAspect::wide21x9, {}, 448},
      {368, PresentationAspect::wide16x9, {}, 492},  {368, PresentationAspect::wide21x9, {}, 644},
      {512, PresentationAspect::wide16x9, {}, 684},  {512, PresentationAspect::wide21x9, {}, 896},
      {640, PresentationAspect::wide16x9, {}, 854},  {640, PresentationAspect::wide21x9, {}, 1024},
      {320, PresentationAspect::automatic, {1920, 1080}, 428},
      {320, PresentationAspect::automatic, {2560, 1080}, 570},
      {320, PresentationAspect::automatic, {1024, 768}, 320},
      {320, PresentationAspect::automatic, {0, 0}, 320},
      {320, PresentationAspect::native, {}, 320},
  };
  for (const Case& c : cases) {
    const auto plan = guestProjectionPlan(inputs(c.width, c.aspect, c.sink));
    EXPECT_EQ(plan.wideDisplay.width, c.wide) << c.width << " aspect " << int(c.aspect);
    EXPECT_EQ(plan.wideProjection.width, c.wide);
    EXPECT_EQ(plan.wideDisplay.height, 240u);
    // Even widths on both sides make this half exact: 428 - 320 is 108, so 54 columns a side,
    // while the draw shift below is the whole 108.
    EXPECT_EQ(plan.displayMargin, static_cast<std::int32_t>(c.wide - c.width) / 2);
    EXPECT_EQ(plan.drawShift, static_cast<std::int32_t>(c.wide - c.width));
  }
}

TEST(GuestProjectionPlan, DerivedFieldsAndDevicePath) {
  // The capped case: 1024 - 640 leaves 384 extra columns, 192 a side. The half width and the draw
  // fields still follow the native 640.
  auto in = inputs(640, PresentationAspect::wide21x9);
  auto plan = guestProjectionPlan(in);
  EXPECT_EQ(plan.aspect, 2);
  EXPECT_EQ(plan.displayMargin, 192);
  EXPECT_EQ(plan.projectionMargin, 192);
  EXPECT_EQ(plan.projectionHalfWidth, 320);
  EXPECT_EQ(plan.wideProjectionLastColumn, 1023);
  EXPECT_EQ(plan.drawLastColumn, 639);
  EXPECT_EQ(plan.drawWidthCopy, 640);

  // The request stays 21:9, but the device path overrides it, so the plan reports aspect 0 and the
  // native width.
  in.devicePath = true;
  plan = guestProjectionPlan(in);
  EXPECT_EQ(plan.aspect, 0);
  EXPECT_EQ(plan.wideDisplay.width, 640u);
  EXPECT_EQ(plan.displayMargin, 0);
}

TEST(GuestProjectionPlan, CropModeStoresBandInsteadOfWidening) {
  auto in = inputs(320, PresentationAspect::wide16x9);
  in.cropMode = true;
  auto plan = guestProjectionPlan(in);
  // The band is the share of the picture's height that stays: 4:3 over 16:9 is 3/4, and over 21:9
  // it is 4/7.
  EXPECT_EQ(plan.cropBand(), (CropBand{3, 4}));
  EXPECT_EQ(plan.wideDisplay.width, 320u);

  in.aspect = PresentationAspect::wide21x9;
  EXPECT_EQ(guestProjectionPlan(in).cropBand(), (CropBand{4, 7}));

  // A sink at least as tall as 4:3 gives no band, and crop mode falls back to widening (here none).
  in = inputs(320, PresentationAspect::automatic, {1024, 768});
  in.cropMode = true;
  plan = guestProjectionPlan(in);
  EXPECT_FALSE(plan.cropBand().active());
  EXPECT_EQ(plan.wideDisplay.width, 320u);

  // Crop mode is still set from above. This sink's share is 0.5625, which has no exact fraction
  // with a denominator up to 8, so the nearest one, 4/7, is taken.
  in.sink = {2560, 1080};
  plan = guestProjectionPlan(in);
  EXPECT_EQ(plan.cropBand(), (CropBand{4, 7}));
  EXPECT_EQ(plan.wideDisplay.width, 320u);
}

TEST(CropBandForShare, PicksTheClosestSmallFractionPreferringSmallDenominators) {
  struct Case {
    double share;
    CropBand band;
  };
  // Denominators end at 8. 0.7 is 0.014 from 5/7 but 0.033 from 2/3, and 0.5 gives 1/2, not 2/4.
  // Shares near or beyond 0 and 1, and NaN, give the empty band.
  const Case cases[] = {
      {0.75, {3, 4}},   {0.5625, {4, 7}}, {4.0 * 800 / (3.0 * 1280), {5, 6}},
      {0.5, {1, 2}},    {0.6, {3, 5}},    {0.7, {5, 7}},
      {0.3, {2, 7}},    {0.1, {1, 8}},    {0.9, {7, 8}},
      {0.95, {}},       {0.05, {}},       {1.0, {}},
      {0.0, {}},        {-0.5, {}},       {std::numeric_limits<double>::quiet_NaN(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(psx::present::cropBandForShare(c.share), c.band) << c.share;
}

TEST(FrameWindows, SplitsTheExtraWidthUnderTheLimits) {
  psx::present::GuestProjectionPlan plan = guestProjectionPlan(inputs(320, PresentationAspect::wide16x9));
  // The expected windows below are worked out for 2 x 54 = 108 extra columns, so another margin
  // would make them all meaningless.
  ASSERT_EQ(plan.displayMargin, 54);
  // Far above the 108 columns to share out, so a side with this limit is never held back by it.
  constexpr std::int32_t kFree = 1'048'576;
  struct Case {
    RecordWindows limits;
    RecordWindows expected;
  };
  // A limited side passes its remainder to the other: a left limit of 10 leaves 98 for the right.
  // The second pair is held by both its own limits and the first pair's, so the last case gives 6
  // on the right although that margin grew to 55. A limit of -1 counts as 0.
  const Case cases[] = {
      {{{kFree, kFree}, {kFree, kFree}}, {{54, 54}, {54, 54}}},
      {{{10, kFree}, {kFree, 40}}, {{10, 98}, {10, 40}}},
      {{{kFree, -1}, {kFree, kFree}}, {{108, 0}, {108, 0}}},
      // Both sides limited below the extra width: the rest is shared, the odd column to the right.
      {{{5, 6}, {-1, kFree}}, {{53, 55}, {0, 6}}},
  };
  for (const Case& c : cases) {
    const RecordWindows windows = psx::present::frameWindowsFor(plan, c.limits);
    EXPECT_EQ(windows, c.expected) << c.limits.margins.left << "/" << c.limits.margins.right;
    // Limits move columns between the sides but never change the total, even when both sides are
    // limited.
    EXPECT_EQ(windows.margins.left + windows.margins.right, 108);
  }
  // A picture that is not widened has no windows.
  EXPECT_EQ(psx::present::frameWindowsFor(guestProjectionPlan(inputs(320, PresentationAspect::native)),
                                          {{kFree, kFree}, {kFree, kFree}}),
            RecordWindows{});
}

}  // namespace
