// Display timing over fields and the scanout of displayed lines.

#include <memory>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

class Timing : public GpuCore {
 protected:
  void SetUp() override {
    GpuCore::SetUp();
    pixels_.assign(1024 * 512, 0xDEADBEEF);
    widths_.assign(512, -1);
    surface_ = GPU_ScanoutSurface{pixels_.data(), 1024, 1024, 512};
    target_ = GPU_ScanoutTarget{&surface_, &rect_, widths_.data(), 0, 0};
    GPU_StartFrame(&target_);
    // A picture in VRAM: every pixel names its column and row.
    for (uint32_t y = 0; y < 512; ++y)
      for (uint32_t x = 0; x < 1024; ++x) px(x, y) = static_cast<uint16_t>((x & 31) | ((y & 31) << 5));
  }
  void TearDown() override { GPU_StartFrame(nullptr); }

  // Advances like the device: slices of 2048 cycles, re-arming after a slice that ended a field.
  int runSlices(int slices) {
    int fields = 0;
    for (int i = 0; i < slices; ++i) {
      const int before = hooks().ml_exits;
      GPU_ResetTS();
      GPU_Update(2048);
      if (hooks().ml_exits != before) {
        ++fields;
        GPU_StartFrame(&target_);
      }
    }
    return fields;
  }
  // Runs whole fields: returns once the n-th field has been announced.
  void runFields(int n) {
    while (n > 0) n -= runSlices(1);
  }
  // Runs until the scanline counter wraps to 0 `n` times; returns the cycle of the last wrap.
  uint32_t runToFieldStarts(int n, uint32_t t = 0) {
    uint32_t last_line = GPU.scanline;
    for (;;) {
      t = GPU_Update(t);
      if (GPU.scanline == 0 && last_line != 0 && --n == 0) return GPU.LastTimestamp;
      last_line = GPU.scanline;
    }
  }
  uint32_t pixel(int line, int col) const { return pixels_[line * 1024 + col]; }
  static uint32_t expand(uint16_t p) {
    return (((p & 31) << 3) << 16) | ((((p >> 5) & 31) << 3) << 8) | (((p >> 10) & 31) << 3);
  }

  std::vector<uint32_t> pixels_;
  std::vector<int32_t> widths_;
  GPU_ScanoutSurface surface_{};
  GPU_ScanoutRect rect_{};
  GPU_ScanoutTarget target_{};
};

TEST_F(Timing, NtscLinesAlternateAndFieldsLastTheirCycles) {
  EXPECT_EQ(GPU.GPUClockRatio, 103896u);
  // The first line change after power-on: 3212 GPU clocks.
  EXPECT_EQ(GPU_Update(0), (3212u * 65536 + 103896 - 1) / 103896);
  // Lines of 3412 and 3413 GPU clocks in turn average 2152.6 CPU cycles; either length alone
  // would average 2152.3 or 2152.9.
  uint32_t t = 0, first_change = 0, last_change = 0;
  for (int changes = 0; changes < 2001;) {
    const uint32_t before = GPU.scanline;
    t = GPU_Update(t);
    if (GPU.scanline == before) continue;
    if (changes++ == 0) first_change = t;
    last_change = t;
  }
  EXPECT_NEAR(double(last_change - first_change) / 2000.0, 2152.6, 0.05);
  // 263 lines of 3412.5 GPU clocks on average make a field.
  const uint32_t a = runToFieldStarts(1, t);
  const uint32_t b = runToFieldStarts(10, a);
  EXPECT_NEAR(double(b - a) / 10.0, 263 * 3412.5 * 65536 / 103896, 1.0);
}

TEST_F(Timing, SameTimestampChangesNothingButReportsTheNextEvent) {
  GPU_Update(1000);
  const uint32_t line = GPU.scanline, dots = GPU.DotClockCounter;
  const int32_t clocks = GPU.LineClockCounter, budget = GPU.DrawTimeAvail;
  const uint64_t fraction = GPU.GPUClockCounter;
  const uint32_t next = GPU_Update(1000);
  EXPECT_EQ(GPU.scanline, line);
  EXPECT_EQ(GPU.DotClockCounter, dots);
  EXPECT_EQ(GPU.LineClockCounter, clocks);
  EXPECT_EQ(GPU.DrawTimeAvail, budget);
  EXPECT_EQ(GPU.GPUClockCounter, fraction);
  EXPECT_GT(next, 1000u);
}

TEST_F(Timing, OneFieldEndPerFieldAndVblankInterrupt) {
  const int fields = runSlices(566124 * 5 / 2048 + 1);
  EXPECT_GE(fields, 4);
  EXPECT_LE(fields, 5);
  // Scanline 0 starts in the blank; VertStart 16 ends it, VertEnd 256 starts it again.
  GPU_Power();
  GPU_StartFrame(&target_);
  uint32_t t = 0;
  while (GPU.scanline != 16) t = GPU_Update(t);
  EXPECT_FALSE(GPU.InVBlank);
  EXPECT_FALSE(hooks().irq[0]);
  while (GPU.scanline != 256) t = GPU_Update(t);
  EXPECT_TRUE(GPU.InVBlank);
  EXPECT_TRUE(hooks().irq[0]);
}

TEST_F(Timing, ScanoutOf256PixelMode) {
  gp1(0x03000000);  // display on
  runFields(2);
  EXPECT_EQ(rect_.h, 240);
  for (int line : {0, 100, 239}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(widths_[line], 280);
    EXPECT_EQ(pixel(line, 0), 0u);
    EXPECT_EQ(pixel(line, 2), 0u);
    EXPECT_EQ(pixel(line, 3), expand(px(0, line)));
    EXPECT_EQ(pixel(line, 258), expand(px(255, line)));
    EXPECT_EQ(pixel(line, 259), 0u);
    EXPECT_EQ(pixel(line, 279), 0u);
  }
}

TEST_F(Timing, HorizontalRangeEdges) {
  struct Case {
    uint32_t range;   // GP1(06h) value
    uint32_t mode;    // GP1(08h) value
    int width, first_col, src_x, end_col;
  };
  const Case cases[] = {
      {0x00C00000, 0x00, 280, 0, 48, 259},   // HorizStart 0: the source moves 48 pixels right
      {0x00000000, 0x00, 280, 0, 48, 280},   // both 0: end -48 counts as past the width
      {0x00C00200, 0x40, 400, 73 - 69, 0, 438 - 69},  // 368-pixel mode is 400 wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    GPU_Power();
    GPU_StartFrame(&target_);
    gp1(0x03000000);
    gp1(0x06000000 | c.range);
    gp1(0x08000000 | c.mode);
    runFields(2);
    EXPECT_EQ(widths_[50], c.width);
    EXPECT_EQ(pixel(50, c.first_col), expand(px(c.src_x, 50)));
    EXPECT_EQ(pixel(50, c.end_col - 1), expand(px(c.src_x + c.end_col - 1 - c.first_col, 50)));
  }
}

TEST_F(Timing, PalModeOnAnNtscCoreShowsBlack) {
  gp1(0x03000000);
  gp1(0x08000008);
  runFields(2);
  EXPECT_EQ(rect_.w, 384);
  EXPECT_EQ(rect_.h, 240);
  EXPECT_EQ(widths_[0], 384);
  EXPECT_EQ(pixel(100, 200), 0u);
}

TEST_F(Timing, TwentyFourBitScanout) {
  gp1(0x03000000);
  gp1(0x08000010);
  // Bytes of row 0: R G B R G B ...
  for (int x = 0; x < 16; ++x) px(x, 0) = static_cast<uint16_t>((2 * x) | ((2 * x + 1) << 8));
  runFields(2);
  EXPECT_EQ(pixel(0, 3), 0x000102u);
  EXPECT_EQ(pixel(0, 4), 0x030405u);
}

TEST_F(Timing, InterlaceAlternatesFieldsAndLineCounts) {
  gp1(0x03000000);
  gp1(0x08000024);  // 480-line interlace
  uint32_t t = runToFieldStarts(1);
  std::vector<uint32_t> lines;
  std::vector<bool> bit13;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(GPU.LinesPerField);
    bit13.push_back(stat() & (1u << 13));
    t = runToFieldStarts(1, t);
  }
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_TRUE(lines[0] == 262 || lines[0] == 263);
  EXPECT_NE(bit13[0], bit13[1]);
  EXPECT_EQ(target_.interlaced, 1);
}

TEST_F(Timing, ClockRatioFollowsThePictureStandard) {
  GPU.PalTiming = true;
  GPU_RecalcClockRatio();
  EXPECT_EQ(GPU.GPUClockRatio, 102948u);
  GPU.PalTiming = false;
  GPU_RecalcClockRatio();
  EXPECT_EQ(GPU.GPUClockRatio, 103896u);
}

// A core set up for PAL timing, as a PAL console would be.
class PalTiming : public Timing {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GPU_Init(true, 0, 239, 0));
    Timing::SetUp();
  }
  void TearDown() override {
    Timing::TearDown();
    ASSERT_TRUE(GPU_Init(false, 0, 239, 0));
  }
};

TEST_F(PalTiming, FieldsOfThreeHundredFourteenLinesAndScanoutFromLineTwenty) {
  EXPECT_EQ(GPU.GPUClockRatio, 102948u);
  gp1(0x03000000);
  gp1(0x08000008);  // PAL, 256 wide
  gp1(0x07000000 | (0x118u << 10) | 0x14);  // vertical range 20..280
  const uint32_t a = runToFieldStarts(2);
  EXPECT_EQ(GPU.LinesPerField, 314u);
  const uint32_t b = runToFieldStarts(4, a);
  // 314 lines of 3405 GPU clocks.
  EXPECT_NEAR(double(b - a) / 4.0, 314 * 3405.0 * 65536 / 102948, 1.0);
  GPU_StartFrame(&target_);
  runFields(1);
  EXPECT_EQ(rect_.h, 240);
  EXPECT_EQ(widths_[0], 280);
  EXPECT_EQ(pixel(0, 3), expand(px(0, 0)));
  EXPECT_EQ(pixel(239, 3), expand(px(0, 239)));
}

}  // namespace
}  // namespace gpu_test
