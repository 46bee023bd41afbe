// Fills, copies, uploads, downloads and the draw-state commands.

#include <algorithm>
#include <random>

#include "cores/psx/state/state_stream.h"
#include "gpu_fixture.h"

namespace gpu_test {
namespace {

using Vram = GpuCore;

// The columns of row y that differ from the sentinel, as [first, last] runs.
std::vector<std::pair<int, int>> runsInRow(int y) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < 1024; ++x) {
    if (GPU_get_vram()[y * 1024 + x] == kSentinel) continue;
    if (!runs.empty() && runs.back().second == x - 1) {
      runs.back().second = x;
    } else {
      runs.emplace_back(x, x);
    }
  }
  return runs;
}

TEST_F(Vram, FillRectangleRoundsToSixteenAndWraps) {
  struct Case {
    uint32_t pos, size;
    int row;
    std::vector<std::pair<int, int>> runs;
  };
  const Case cases[] = {
      {0x000A0005, 0x00010001, 10, {{0, 15}}},           // width 1 at x 5 fills 0-15
      {0x00000000, 0x000103F1, 0, {{0, 1023}}},          // 3F1h rounds up to 1024
      {0x000003F8, 0x00010020, 0, {{0, 15}, {1008, 1023}}},  // x 3F0h, 32 wide: wraps
      {0x00000000, 0x00010000, 0, {}},                   // zero width fills nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    fillVram(kSentinel);
    gp0({0x02FF0808, c.pos, c.size});
    EXPECT_EQ(runsInRow(c.row), c.runs);
  }
  // Colour: top five bits of each channel, mask bit clear, mask settings ignored.
  fillVram(0x8000);
  gp0({0xE6000003, 0x02F80810, 0x01FF0000, 0x00020010});
  EXPECT_EQ(px(0, 511), (0x10 >> 3) | ((0x08 >> 3) << 5) | ((0xF8 >> 3) << 10));
  EXPECT_EQ(px(0, 0), (0x10 >> 3) | ((0x08 >> 3) << 5) | ((0xF8 >> 3) << 10));  // row 512 -> 0
}

TEST_F(Vram, FillSkipsTheDisplayedFieldInInterlaceAndChargesOnlyDrawnRows) {
  gp1(0x08000024);  // 480-line interlace; dfe clear; DisplayFB_YStart 0; field_ram_readout 0
  GPU.DrawTimeAvail = 10000;
  gp0Raw({0x02FFFFFF, 0x00000000, 0x00040010});  // 16 x 4
  for (int y = 0; y < 4; ++y) EXPECT_EQ(px(0, y) != kSentinel, y % 2 == 1) << y;
  EXPECT_EQ(GPU.DrawTimeAvail, 10000 - 2 - 46 - 2 * ((16 >> 3) + 9));
  gp0({0xE1000400});  // dfe set: every row
  gp0({0x02FFFFFF, 0x00000000, 0x00040010});
  EXPECT_NE(px(0, 0), kSentinel);
}

TEST_F(Vram, CopyMovesChunksOfAHundredAndTwentyEight) {
  for (int x = 0; x < 400; ++x) px(x, 3) = static_cast<uint16_t>(x);
  gp0({0x80000000, 0x00030000, 0x00030001, 0x0001012C});  // 300 wide, onto itself + 1
  // Each chunk reads its source before writing: within a chunk every pixel moves right by one;
  // the first pixel of the next chunk reads what the previous chunk already wrote.
  EXPECT_EQ(px(0, 3), 0);
  for (int x = 1; x <= 128; ++x) EXPECT_EQ(px(x, 3), x - 1) << x;
  EXPECT_EQ(px(129, 3), 127);  // value before it written twice
  EXPECT_EQ(px(130, 3), 129);
  EXPECT_EQ(px(257, 3), 255);
  EXPECT_EQ(px(258, 3), 257);
  EXPECT_EQ(px(300, 3), 299);
  EXPECT_EQ(px(301, 3), 301);
}

TEST_F(Vram, CopyOfZeroSizeCopiesAllOfVramAndWraps) {
  px(5, 7) = 0x4444;
  px(6, 7) = 0x5555;
  GPU.DrawTimeAvail = 0x20000000;
  gp0Raw({0x80000000, 0x00070005, 0x01FF03FF, 0x00000000});
  EXPECT_EQ(px(1023, 511), 0x4444);
  EXPECT_EQ(px(0, 511), 0x5555);
  EXPECT_EQ(GPU.DrawTimeAvail, 0x20000000 - 2 - 1024 * 512 * 2);
}

TEST_F(Vram, MaskEvaluationProtectsCopyAndUploadButNotFill) {
  px(0, 0) = 0x8001;
  px(1, 0) = 0x0001;
  px(0, 1) = 0x7777;
  px(1, 1) = 0x7777;
  gp0({0xE6000003});  // set and evaluate mask
  gp0({0x80000000, 0x00010000, 0x00000000, 0x00010002});
  EXPECT_EQ(px(0, 0), 0x8001);
  EXPECT_EQ(px(1, 0), 0xF777);
  px(2, 0) = 0x8002;
  gp0({0xA0000000, 0x00000002, 0x00010001, 0x00005555});
  EXPECT_EQ(px(2, 0), 0x8002);
  gp0({0x02000000, 0x00000000, 0x00010001});
  EXPECT_EQ(px(0, 0), 0x0000);
}

TEST_F(Vram, UploadOddWidthDiscardsTheLastHighHalfword) {
  gp0({0xA0000000, 0x00050004, 0x00010003});
  EXPECT_EQ(GPU.InCmd, kInCmdFBWrite);
  EXPECT_FALSE(stat() & (1u << 26));
  gp0({0x22221111, 0x44443333});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(px(4, 5), 0x1111);
  EXPECT_EQ(px(5, 5), 0x2222);
  EXPECT_EQ(px(6, 5), 0x3333);
  EXPECT_EQ(px(7, 5), kSentinel);
  EXPECT_EQ(touched().size(), 3u);
  gp0({0xE3000000 | 9});  // the next word is a command again
  EXPECT_EQ(GPU.ClipX0, 9);
}

TEST_F(Vram, UploadWrapsAtTheVramEdges) {
  gp0({0xA0000000, 0x01FF03FF, 0x00020002, 0x00020001, 0x00040003});
  EXPECT_EQ(px(1023, 511), 1);
  EXPECT_EQ(px(0, 511), 2);
  EXPECT_EQ(px(1023, 0), 3);
  EXPECT_EQ(px(0, 0), 4);
}

// Uploads of every shape against a pixel-by-pixel model: rows ending on either halfword,
// the VRAM edges, mask set and mask evaluation over a background with random mask bits.
TEST_F(Vram, UploadsMatchAPerPixelModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint16_t> model(1024 * 512);
    for (uint16_t& p : model) p = static_cast<uint16_t>(rng());
    std::copy(model.begin(), model.end(), GPU_get_vram());
    const uint32_t mask = rng() & 3;
    const uint32_t x0 = rng() % 4 == 0 ? 1024 - 1 - rng() % 8 : rng() % 1024;
    const uint32_t y0 = rng() % 4 == 0 ? 511 : rng() % 512;
    const uint32_t w = 1 + rng() % 21, h = 1 + rng() % 4;
    gp0({0xE6000000 | mask, 0xA0000000, y0 << 16 | x0, h << 16 | w});
    const uint32_t pixels = w * h;
    std::vector<uint32_t> words((pixels + 1) / 2);
    for (uint32_t& word : words) word = rng();
    for (uint32_t i = 0; i < pixels; ++i) {
      uint16_t& p = model[((y0 + i / w) & 511) * 1024 + ((x0 + i % w) & 1023)];
      if ((mask & 2) && (p & 0x8000)) continue;
      p = static_cast<uint16_t>((words[i / 2] >> (16 * (i % 2))) | ((mask & 1) ? 0x8000 : 0));
    }
    for (uint32_t word : words) {
      ASSERT_EQ(GPU.InCmd, kInCmdFBWrite);
      gp0({word});
    }
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_TRUE(std::equal(model.begin(), model.end(), GPU_get_vram()));
  }
}

TEST_F(Vram, DownloadReturnsPixelsAndThePixelPastTheRectangle) {
  px(10, 20) = 0x0A0A;
  px(11, 20) = 0x0B0B;
  px(12, 20) = 0x0C0C;
  px(13, 20) = 0x0D0D;
  gp0({0xC0000000, 0x0014000A, 0x00010003});
  EXPECT_EQ(read(), 0x0B0B0A0Au);
  EXPECT_EQ(read(), 0x0D0D0C0Cu);  // second halfword from column x + 3
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(GPU.DataReadBufferEx, 0x0D0D0C0Cu);
  EXPECT_EQ(read(), GPU.DataReadBuffer);
}

TEST_F(Vram, DownloadHeights) {
  struct Case {
    uint32_t size;
    uint8_t incmd;
    uint32_t height;
  };
  for (const Case c : {Case{0x00000001, kInCmdNone, 0}, Case{0x03000001, kInCmdFBRead, 0x100},
                       Case{0x02000001, kInCmdFBRead, 0x200}}) {
    GPU_Power();
    gp0({0xC0000000, 0, c.size});
    EXPECT_EQ(GPU.InCmd, c.incmd) << c.size;
    EXPECT_EQ(GPU.FBRW_H, c.height) << c.size;
  }
}

TEST_F(Vram, DrawStateCommands) {
  gp0({0xE1000000 | 0x3000 | 0x0400 | 0x0200 | (2 << 7) | (3 << 5) | 0x10 | 0x5});
  EXPECT_EQ(GPU.TexPageX, 5u * 64);
  EXPECT_EQ(GPU.TexPageY, 256u);
  EXPECT_EQ(GPU.abr, 3u);
  EXPECT_EQ(GPU.TexMode, 2u);
  EXPECT_TRUE(GPU.dtd);
  EXPECT_TRUE(GPU.dfe);
  EXPECT_TRUE(GPU.display_possibly_dirty);
  EXPECT_EQ(GPU.SpriteFlip, 0x3000u);
  EXPECT_EQ(stat() & 0x7FF, 0x5u | 0x10 | (3 << 5) | (2 << 7) | 0x200 | 0x400);

  struct Offset {
    uint32_t word;
    int32_t x, y;
  };
  for (const Offset o : {Offset{0x400, -1024, 0}, Offset{0x3FF, 1023, 0},
                         Offset{0x7FF | (0x400 << 11), -1, -1024}}) {
    gp0({0xE5000000 | o.word});
    EXPECT_EQ(GPU.OffsX, o.x) << o.word;
    EXPECT_EQ(GPU.OffsY, o.y) << o.word;
  }
  gp0({0xE3000000 | (1023u << 10) | 1023, 0xE4000000 | (0x3FFu << 10) | 0x3FF});
  EXPECT_EQ(GPU.ClipY0, 1023);
  EXPECT_EQ(GPU.ClipX1, 1023);
  gp0({0xE6000002});
  EXPECT_EQ(GPU.MaskEvalAND, 0x8000u);
  EXPECT_EQ(GPU.MaskSetOR, 0u);
  EXPECT_TRUE(stat() & (1u << 12));
}

TEST_F(Vram, TextureWindowTerms) {
  struct Case {
    uint32_t tpage, window;
    uint32_t and_x, add_x, and_y, add_y;
  };
  // Worked examples of the texel fetch: 4-bit, 8-bit and 15-bit pages.
  const Case cases[] = {
      {0x0A | 0x10 | (0 << 7), 2 | (3 << 10), 0xFFFFFFEF, 2576, 0xFFFFFFFF, 256},
      {0x0F | (1 << 7), 0, 0xFFFFFFFF, 1920, 0xFFFFFFFF, 0},
      {0x05 | 0x10 | (2 << 7), (3 << 5) | (5 << 15), 0xFFFFFFFF, 320, 0xFFFFFFE7, 264},
      {0x05 | (3 << 7), 0, 0xFFFFFFFF, 320, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tpage);
    gp0({0xE1000000 | c.tpage, 0xE2000000 | c.window});
    EXPECT_EQ(GPU.TexWindowAndX, c.and_x);
    EXPECT_EQ(GPU.TexWindowAddX, c.add_x);
    EXPECT_EQ(GPU.TexWindowAndY, c.and_y);
    EXPECT_EQ(GPU.TexWindowAddY, c.add_y);
  }
}

TEST_F(Vram, TexturePageChangesThatEmptyTheTextureCache) {
  struct Case {
    uint32_t from, to;
    bool emptied;
  };
  const Case cases[] = {
      {1 << 7, 2 << 7, false},          // depth 1 -> 2, same page
      {0 << 7, 1 << 7, true},           // depth 0 -> 1
      {3 << 7, 0 << 7, true},           // depth 3 -> 0
      {0x01, 0x02, true},               // page X
      {0x00, 0x10, true},               // page Y
      {0x00, 0x60, false},              // abr only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    gp0({0xE1000000 | c.from});
    GPU.TexCache[7].Tag = 123;
    gp0({0xE1000000 | c.to});
    EXPECT_EQ(GPU.TexCache[7].Tag == 0xFFFFFFFF, c.emptied);
  }
  // The texture-disable bit counts only while GP1(09h) allows it; a page word clears it otherwise.
  gp0({0xE1000000});
  GPU.TexCache[7].Tag = 123;
  gp0({0xE1000800});
  EXPECT_FALSE(GPU.TexDisable);
  EXPECT_EQ(GPU.TexCache[7].Tag, 123u);
  gp1(0x09000001);
  gp0({0xE1000800});
  EXPECT_TRUE(GPU.TexDisable);
  EXPECT_EQ(GPU.TexCache[7].Tag, 0xFFFFFFFFu);
  gp1(0x09000000);
  GPU.TexCache[7].Tag = 123;
  gp0({0xE1000800});
  EXPECT_FALSE(GPU.TexDisable);
  EXPECT_EQ(GPU.TexCache[7].Tag, 0xFFFFFFFFu);
}

TEST_F(Vram, RepeatedTexturePageWordsKeepTheTermsAndChangesStillApply) {
  // A degenerate raw textured triangle: draws nothing, applies its page word.
  const auto triangle = [](uint32_t page) { gp0({0x25000000, 0, 0, 0, page << 16, 0, 0}); };
  const uint32_t a = 8 | (2 << 7), b = 9 | (2 << 7);  // 15-bit pages at x 512 and 576
  triangle(a);
  EXPECT_EQ(GPU.TexWindowAddX, 512u);
  GPU.TexCache[3].Tag = 5;
  triangle(a);
  EXPECT_EQ(GPU.TexCache[3].Tag, 5u);
  gp0({0xE2000000 | (1 << 10) | 1});  // window offset 8 texels
  triangle(a);
  EXPECT_EQ(GPU.TexWindowAddX, 520u);
  triangle(a | 0x20);  // blending factor only
  EXPECT_EQ(GPU.abr, 1u);
  EXPECT_EQ(GPU.TexCache[3].Tag, 5u);
  triangle(8 | (1 << 7));  // same page, 8-bit
  EXPECT_EQ(GPU.TexWindowAddX, 1032u);
  triangle(b);
  EXPECT_EQ(GPU.TexWindowAddX, 584u);
  EXPECT_EQ(GPU.TexCache[3].Tag, 0xFFFFFFFFu);

  // After a reset or a state load the same word applies again from the state left there.
  gp1(0x00000000);
  EXPECT_EQ(GPU.TexWindowAddX, 0u);
  triangle(b);
  EXPECT_EQ(GPU.TexWindowAddX, 576u);
  StateBuffer sm{};
  ASSERT_EQ(GPU_StateAction(&sm, 0, 0), 1);
  triangle(a);
  EXPECT_EQ(GPU.TexWindowAddX, 512u);
  sm.position = 0;
  ASSERT_EQ(GPU_StateAction(&sm, 1, 0), 1);
  PSXSS_FreeBuffer(&sm);
  EXPECT_EQ(GPU.TexWindowAddX, 576u);
  GPU.TexCache[3].Tag = 5;
  triangle(a);
  EXPECT_EQ(GPU.TexWindowAddX, 512u);
  EXPECT_EQ(GPU.TexCache[3].Tag, 0xFFFFFFFFu);
}

TEST_F(Vram, CacheEmptyingEvents) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool tex, clut;
  };
  const Case cases[] = {
      {"clear cache", {0x01000000}, true, true},
      {"copy", {0x80000000, 0, 0x00100000, 0x00010001}, true, false},
      {"upload", {0xA0000000, 0, 0x00010002, 0}, true, false},
      {"download", {0xC0000000, 0, 0x00010002}, true, false},
      {"fill", {0x02000000, 0, 0x00010010}, false, false},
      {"texture window", {0xE2000000 | 0xFFFFF}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GPU_Power();
    GPU.TexCache[3].Tag = 5;
    GPU.CLUT_Cache_Key = 6;
    for (uint32_t w : c.words) gp0({w});
    EXPECT_EQ(GPU.TexCache[3].Tag == 0xFFFFFFFF, c.tex);
    EXPECT_EQ(GPU.CLUT_Cache_Key == 0xFFFFFFFF, c.clut);
  }
  GPU.TexCache[3].Tag = 5;
  GPU.CLUT_Cache_Key = 6;
  gp1(0x00000000);
  EXPECT_EQ(GPU.TexCache[3].Tag, 0xFFFFFFFFu);
  EXPECT_EQ(GPU.CLUT_Cache_Key, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace gpu_test
