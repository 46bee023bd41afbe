// Lines and poly-lines: pixels, charges, shading, blending, mask and the poly-line state.

#include <random>
#include <set>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

class Lines : public GpuCore {
 protected:
  void SetUp() override {
    GpuCore::SetUp();
    gp0({0xE4000000 | (511u << 10) | 1023});  // drawing area: all of VRAM
  }
  static uint32_t vertex(int x, int y) {
    return (static_cast<uint32_t>(x) & 0x7FF) | ((static_cast<uint32_t>(y) & 0x7FF) << 16);
  }
  static uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
};

TEST_F(Lines, SinglePointCostsDispatchAndSetupOnly) {
  GPU.DrawTimeAvail = 1000;
  gp0Raw({0x40FFFFFF, vertex(10, 10), vertex(10, 10)});
  EXPECT_EQ(touched(), (std::vector<std::pair<int, int>>{{10, 10}}));
  EXPECT_EQ(px(10, 10), 0x7FFF);
  EXPECT_EQ(GPU.DrawTimeAvail, 1000 - 2 - 16);
  GPU.DrawTimeAvail = 1000;
  gp0Raw({0x40FFFFFF, vertex(0, 20), vertex(7, 23)});
  EXPECT_EQ(GPU.DrawTimeAvail, 1000 - 2 - 16 - 2 * 7);
}

TEST_F(Lines, LengthLimits) {
  struct Case {
    int x0, y0, x1, y1;
    size_t pixels;
  };
  for (const Case c : {Case{0, 0, 1023, 0, 1024}, Case{-1, 0, 1023, 0, 0}, Case{0, 0, 0, 512, 0},
                       Case{0, 0, 0, 511, 512}}) {
    fillVram(kSentinel);
    gp0({0x40FFFFFF, vertex(c.x0, c.y0), vertex(c.x1, c.y1)});
    EXPECT_EQ(touched().size(), c.pixels) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
  }
}

TEST_F(Lines, PixelsFormAConnectedPathBetweenTheEndsInEitherDirection) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    const int x0 = int(rng() % 300), y0 = int(rng() % 300);
    const int x1 = int(rng() % 300), y1 = int(rng() % 300);
    fillVram(kSentinel);
    gp0({0x40FFFFFF, vertex(x0, y0), vertex(x1, y1)});
    const auto forward = touched();
    fillVram(kSentinel);
    gp0({0x40FFFFFF, vertex(x1, y1), vertex(x0, y0)});
    ASSERT_EQ(touched(), forward) << x0 << "," << y0 << " " << x1 << "," << y1;
    const size_t k = static_cast<size_t>(std::max(std::abs(x1 - x0), std::abs(y1 - y0)));
    ASSERT_EQ(forward.size(), k + 1);
    const std::set<std::pair<int, int>> set(forward.begin(), forward.end());
    ASSERT_TRUE(set.count({x0, y0}));
    ASSERT_TRUE(set.count({x1, y1}));
  }
}

TEST_F(Lines, DrawingOffsetAndClipping) {
  gp0({0xE5000000 | (static_cast<uint32_t>(-5) & 0x7FF) | (3u << 11)});
  gp0({0xE3000000 | (0u << 10) | 0, 0xE4000000 | (100u << 10) | 100});
  gp0({0x40FFFFFF, vertex(0, 0), vertex(10, 0)});
  // Shifted to (-5, 3)..(5, 3); negative columns wrap past 1023 and are clipped away.
  const auto t = touched();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t.front(), std::make_pair(0, 3));
  EXPECT_EQ(t.back(), std::make_pair(5, 3));
}

TEST_F(Lines, GouraudIsTheSameInBothDirections) {
  gp0({0x50000000 | rgb(255, 0, 0), vertex(0, 0), rgb(0, 0, 255), vertex(40, 13)});
  std::vector<uint16_t> forward;
  for (const auto& p : touched()) forward.push_back(px(p.first, p.second));
  fillVram(kSentinel);
  gp0({0x50000000 | rgb(0, 0, 255), vertex(40, 13), rgb(255, 0, 0), vertex(0, 0)});
  std::vector<uint16_t> back;
  for (const auto& p : touched()) back.push_back(px(p.first, p.second));
  EXPECT_EQ(forward, back);
  EXPECT_EQ(px(0, 0), 0x001F);
  EXPECT_EQ(px(40, 13), 0x7C00);
}

TEST_F(Lines, Dithering) {
  gp0({0xE1000200});  // dithering on
  gp0({0x40FFFFFF, vertex(0, 0), vertex(0, 3)});
  gp0({0x40FFFFFF, vertex(1, 0), vertex(1, 3)});
  gp0({0x40FFFFFF, vertex(2, 0), vertex(2, 3)});
  gp0({0x40FFFFFF, vertex(3, 0), vertex(3, 3)});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x, y), 0x7FFF);
  const int offsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  for (int x = 0; x < 4; ++x) gp0({0x40060606, vertex(x, 0), vertex(x, 3)});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(px(x, y), offsets[y][x] >= 2 ? 0x0421 : 0x0000) << x << "," << y;
}

TEST_F(Lines, BlendModesAndMask) {
  struct Case {
    uint32_t abr;
    uint32_t colour;
    uint16_t bg, want;
  };
  const Case cases[] = {
      {0, rgb(248, 0, 0), 0x0421, 0x0010},           // avg
      {1, rgb(248, 0, 0), 0x0421, 0x043F},           // add saturates
      {2, rgb(248, 8, 0), 0x0421, 0x0400},           // sub: brighter foreground gives 0
      {3, rgb(248, 0, 0), 0x0001, 0x0008},           // addq adds 7
      {3, rgb(248, 0, 0), 0x8001, 0x0008},           // background mask bit ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abr);
    px(50, 50) = c.bg;
    gp0({0xE1000000 | (c.abr << 5)});
    gp0({0x42000000 | c.colour, vertex(50, 50), vertex(50, 50)});
    EXPECT_EQ(px(50, 50), c.want);
  }
  // Mask evaluation leaves pixels with bit 15 alone, also opaque; MaskSetOR marks the rest.
  px(60, 60) = 0x8000;
  px(61, 60) = 0x0000;
  gp0({0xE6000003, 0x40FFFFFF, vertex(60, 60), vertex(61, 60)});
  EXPECT_EQ(px(60, 60), 0x8000);
  EXPECT_EQ(px(61, 60), 0xFFFF);
}

TEST_F(Lines, PolyLineRunsUntilTheTerminator) {
  gp0({0x48FFFFFF, vertex(0, 0), vertex(4, 0)});
  EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
  gp0({vertex(4, 4)});
  gp0({vertex(4, 600)});  // too long: not drawn, but the poly-line moves on from there
  gp0({vertex(4, 602)});  // drawn below the drawing area: clipped
  EXPECT_EQ(px(4, 601), kSentinel);
  gp0({0x55555555});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(census(kCensusLines), 1u);
  EXPECT_EQ(census(kCensusPolyLineContinuations), 3u);
  EXPECT_EQ(touched().size(), 5u + 4u);
  gp0({0xE3000000 | 1});  // a command again
  EXPECT_EQ(GPU.ClipX0, 1);
}

TEST_F(Lines, GouraudPolyLineEndsOnATerminatorInTheColourPosition) {
  gp0({0x58FF0000, vertex(0, 10), 0x0000FF00, vertex(10, 10)});
  gp0({0x000000FF, vertex(10, 20)});
  EXPECT_EQ(px(10, 20), 0x001F);
  gp0({0x50005000});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(census(kCensusPolyLineContinuations), 1u);
}

TEST_F(Lines, FlatPolyLineKeepsItsColour) {
  gp0({0x4A00F800, vertex(0, 0), vertex(1, 0)});  // semi-transparent flat poly-line, abr 0
  px(2, 0) = 0x001F;
  gp0({vertex(2, 0), 0x55555555});
  EXPECT_EQ(px(2, 0), ((0x1F + 0) >> 1) | (((0 + 31) >> 1) << 5));
}

}  // namespace
}  // namespace gpu_test
