// Polygon and rectangle commands through the GP0 port: which blend, depth and mask every
// table slot draws with, quad against rectangle, setup charges, the quad split state, the
// one-row texel adjustment, interlace, flips, CLUT and page wraps and the pixel trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_triangle.h"
#include "tests/cores/psx/gpu/gpu_fixture.h"
#include "tests/cores/psx/gpu/gpu_raster_model.h"

namespace {

using gpu_test::GpuCore;
using gpu_test::blendModel;
using gpu_test::kSentinel;
using gpu_test::modulateModel;

uint32_t pos(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }
uint32_t uv(int u, int v, uint32_t high = 0) { return (high << 16) | (uint32_t(v) << 8) | uint32_t(u); }

class RasterCommands : public GpuCore {
 protected:
  void SetUp() override {
    GpuCore::SetUp();
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023});
  }
  // Draw time taken by the words, written without new grants.
  int32_t charged(std::initializer_list<uint32_t> words) {
    kestrun_gpu_grant_drawtime();
    gp0Raw(words);
    return 0x20000000 - GPU.DrawTimeAvail;
  }
};

// ---- The sweep over every primitive opcode and table slot. -----------------------------------

TEST_F(RasterCommands, EverySlotDrawsWithItsBlendDepthAndMask) {
  constexpr uint32_t kColour = 0xA08060;
  constexpr uint32_t kClut = 480u << 6;  // CLUT at (0, 480)
  px(0, 0) = 0x8123;                     // 15-bit texel; 4-bit index 3; 8-bit index 0x23
  px(3, 480) = 0x8C63;
  px(0x23, 480) = 0x94A5;
  const uint16_t texel_of[4] = {0x8C63, 0x94A5, 0x8123, 0x8123};
  constexpr int X = 100, Y = 100;
  int cases = 0;
  for (uint32_t op = 0x20; op < 0x80; ++op)
    for (int abr = 0; abr < 4; ++abr)
      for (int tm = 0; tm < 4; ++tm)
        for (int me = 0; me < 2; ++me)
          for (uint16_t bg : {uint16_t(0x2D6B), uint16_t(0xAD6B)}) {
            const uint32_t tpage = uint32_t(abr) << 5 | uint32_t(tm) << 7;
            gp0({0xE1000000 | tpage, 0xE6000000 | (me ? 2u : 0u)});
            px(X, Y) = bg;
            const bool polygon = op < 0x40, line = op >= 0x40 && op < 0x60;
            const bool textured = !line && (op & 4), gouraud = (polygon || line) && (op & 0x10);
            std::vector<uint32_t> w;
            const auto vertex = [&](int n, int x, int y) {
              if (n == 0 || gouraud) w.push_back(n == 0 ? (op << 24) | kColour : kColour);
              w.push_back(pos(x, y));
              if (textured) w.push_back(uv(0, 0, n == 0 ? kClut : n == 1 ? tpage : 0));
            };
            if (polygon) {
              vertex(0, X, Y);
              vertex(1, X + 1, Y);
              vertex(2, X, Y + 1);
              if (op & 8) vertex(3, X + 1, Y + 1);
            } else if (line) {
              vertex(0, X, Y);
              vertex(1, X, Y);
              if (op & 8) w.push_back(0x55555555);
            } else {
              w = {(op << 24) | kColour, pos(X, Y)};
              if (textured) w.push_back(uv(0, 0, kClut));
              if (((op >> 3) & 3) == 0) w.push_back(0x00010001);
            }
            for (uint32_t word : w) gp0({word});

            uint16_t want = bg;
            if (!(me && (bg & 0x8000))) {
              uint16_t f = static_cast<uint16_t>(((kColour >> 3) & 0x1F) | ((kColour >> 6) & 0x3E0) | ((kColour >> 9) & 0x7C00));
              if (textured) f = (op & 1) ? texel_of[tm] : modulateModel(texel_of[tm], kColour);
              want = (op & 2) && (!textured || (f & 0x8000)) ? blendModel(abr, bg, f) : f;
              if (!textured) want &= 0x7FFF;
            }
            ASSERT_EQ(px(X, Y), want) << std::hex << "op " << op << " abr " << abr << " tm " << tm << " me " << me
                                      << " bg " << bg;
            ++cases;
          }
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(cases, 96 * 4 * 4 * 2 * 2);
}

// ---- A quad mapped 1:1 draws exactly the rectangle. --------------------------------

TEST_F(RasterCommands, OneToOneQuadDrawsTheSameAsTheRectangle) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  // Texture pages at x 512.., a CLUT at (0, 500); noise with zeros and flagged texels.
  for (int y = 0; y < 256; ++y)
    for (int x = 512; x < 1024; ++x) px(x, y) = static_cast<uint16_t>(word(rng) % 4 == 0 ? 0 : word(rng));
  for (int x = 0; x < 256; ++x) px(x, 500) = static_cast<uint16_t>(x % 7 == 0 ? 0 : word(rng));
  const uint32_t clut = 500u << 6;
  std::vector<uint16_t> noise(200 * 200);
  for (auto& n : noise) n = static_cast<uint16_t>(word(rng));
  const auto background = [&] {
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) px(x, 256 + y) = noise[y * 200 + x];
  };
  const auto picture = [&] {
    std::vector<uint16_t> out;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) out.push_back(px(x, 256 + y));
    return out;
  };
  std::uniform_int_distribution<int> size(1, 100), at(0, 99), coord(0, 155);
  for (int n = 0; n < 120; ++n) {
    const bool textured = n % 4 != 0, blended = n % 3 == 0;
    const int abr = n % 4, tm = n % 3, mask = (n / 3) % 4;
    const uint32_t tpage = 8u | uint32_t(abr) << 5 | uint32_t(tm) << 7;
    const int x = at(rng), y = 256 + at(rng), w = size(rng), h = size(rng), u = coord(rng), v = coord(rng);
    const uint32_t raw = n % 5 == 1 ? 0 : 1;  // some modulated by the undithered colour
    const uint32_t quad_op = (textured ? 0x2C | raw : 0x28) | (blended ? 2 : 0);
    const uint32_t rect_op = (textured ? 0x64 | raw : 0x60) | (blended ? 2 : 0);
    const uint32_t colour = 0x00406080;

    background();
    gp0({0xE1000000 | tpage, 0xE6000000 | uint32_t(mask)});
    if (textured) {
      gp0({(quad_op << 24) | colour, pos(x, y), uv(u, v, clut), pos(x + w, y), uv(u + w, v, tpage), pos(x, y + h),
           uv(u, v + h), pos(x + w, y + h), uv(u + w, v + h)});
    } else {
      gp0({(quad_op << 24) | colour, pos(x, y), pos(x + w, y), pos(x, y + h), pos(x + w, y + h)});
    }
    const auto quad = picture();

    background();
    gp0({0xE1000000 | tpage, 0xE6000000 | uint32_t(mask)});
    if (textured) {
      gp0({(rect_op << 24) | colour, pos(x, y), uv(u, v, clut), uint32_t(h) << 16 | uint32_t(w)});
    } else {
      gp0({(rect_op << 24) | colour, pos(x, y), uint32_t(h) << 16 | uint32_t(w)});
    }
    ASSERT_EQ(picture(), quad) << "case " << n << " op " << std::hex << quad_op;
  }
}

// ---- Charges, the quad split state and the one-row adjustment. -----------------------------

TEST_F(RasterCommands, SetupsChargeTheirFixedCostsEvenWhenRefused) {
  // Triangles 600 rows tall are refused, so only the setup (and CLUT) charges remain.
  const uint32_t t15 = 2u << 7, t4 = 0, t8 = 1u << 7;
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    int32_t charge;
  };
  const Case cases[] = {
      {"flat triangle", {0x20000000, pos(0, 0), pos(1, 0), pos(0, 600)}, 2 + 82},
      {"gouraud triangle", {0x30000000, pos(0, 0), 0, pos(1, 0), 0, pos(0, 600)}, 2 + 370},
      {"textured 15-bit", {0x24000000, pos(0, 0), uv(0, 0, 5), pos(1, 0), uv(0, 0, t15), pos(0, 600), 0}, 2 + 262},
      {"textured 4-bit, CLUT cold", {0x24000000, pos(0, 0), uv(0, 0, 5), pos(1, 0), uv(0, 0, t4), pos(0, 600), 0}, 2 + 262 + 16},
      {"textured 8-bit, CLUT cold", {0x24000000, pos(0, 0), uv(0, 0, 5), pos(1, 0), uv(0, 0, t8), pos(0, 600), 0}, 2 + 262 + 256},
      {"textured gouraud", {0x34000000, pos(0, 0), uv(0, 0), 0, pos(1, 0), uv(0, 0, t15), 0, pos(0, 600), 0}, 2 + 532},
      {"flat quad", {0x28000000, pos(0, 0), pos(1, 0), pos(0, 600), pos(1, 600)}, 2 + 82 + 46},
      {"gouraud quad", {0x38000000, pos(0, 0), 0, pos(1, 0), 0, pos(0, 600), 0, pos(1, 600)}, 2 + 370 + 334},
      {"textured quad", {0x2C000000, pos(0, 0), 0, pos(1, 0), uv(0, 0, t15), pos(0, 600), 0, pos(1, 600), 0}, 2 + 262 + 226},
      {"textured gouraud quad",
       {0x3C000000, pos(0, 0), 0, 0, pos(1, 0), uv(0, 0, t15), 0, pos(0, 600), 0, 0, pos(1, 600), 0},
       2 + 532 + 496},
      {"empty rectangle", {0x60000000, pos(0, 0), 0}, 2 + 16},
      {"16x16 opaque rectangle", {0x78000000, pos(0, 0)}, 2 + 16 + 16 * 16},
      {"16x16 blended rectangle", {0x7A000000, pos(0, 0)}, 2 + 16 + 16 * 24},
      {"7-wide blended rectangle from x 3", {0x62000000, pos(3, 0), 0x00010007}, 2 + 16 + 7 + 4},
  };
  for (const Case& c : cases) {
    GPU.CLUT_Cache_Key = 0xFFFFFFFF;
    kestrun_gpu_grant_drawtime();
    for (uint32_t w : c.words) GPU_Write(nullptr, gpu_test::kGP0, w);
    EXPECT_EQ(0x20000000 - GPU.DrawTimeAvail, c.charge) << c.what;
    EXPECT_EQ(GPU.InCmd, kInCmdNone) << c.what;
  }
  EXPECT_EQ(GPU.killQuadPart, 3u);
}

TEST_F(RasterCommands, QuadHalvesAreJoinedBySavedStateAndRefusedAlone) {
  // Flat quad: after the command proper the continuation is awaited under the opcode.
  gp0({0x29FFFFFF, pos(0, 0), pos(10, 0), pos(0, 10)});
  EXPECT_EQ(GPU.InCmd, kInCmdQuad);
  EXPECT_EQ(GPU.InCmd_CC, 0x29);
  gp0({pos(10, 10)});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_NE(px(9, 9), kSentinel);  // only the second triangle reaches this corner

  // A command-buffer reset between the halves drops the second triangle.
  fillVram(kSentinel);
  gp0({0x28FFFFFF, pos(0, 0), pos(10, 0), pos(0, 10)});
  gp1(0x01000000);
  gp0({0x28FFFFFF, pos(100, 0), pos(110, 0), pos(100, 10)});
  EXPECT_EQ(px(9, 9), kSentinel);
  EXPECT_NE(px(0, 0), kSentinel);
  EXPECT_EQ(GPU.InCmd, kInCmdQuad);
  gp0({pos(110, 10)});

  struct Case {
    int x4, y4;       // fourth vertex
    int x1;           // first vertex x
    uint32_t killed;  // bits of refused halves
  };
  for (const Case& c : {Case{10, 10, -1020, 1}, Case{10, 600, 0, 2}, Case{1200, 600, -1020, 3}}) {
    GPU.killQuadPart = 0;
    fillVram(kSentinel);
    gp0({0x28FFFFFF, pos(c.x1, 0), pos(10, 0), pos(0, 10), pos(c.x4, c.y4)});
    EXPECT_EQ(GPU.killQuadPart, c.killed);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(px(9, 9) != kSentinel, !(c.killed & 2));
  }
  gp0({0x20FFFFFF, pos(0, 0), pos(1, 0), pos(0, 1)});
  EXPECT_EQ(GPU.killQuadPart, 0u);
}

TEST_F(RasterCommands, TexturedQuadKeepsSharedVerticesAsDecodedAndTheLowerRowAdjusted) {
  // A one-row triangle whose texture runs upward: its lower-row vertex A gets the upper v - 1.
  const uint32_t clut = 0x8123, tpage = 2u << 7;
  gp0({0x2D000000, pos(5, 1), uv(10, 5, clut), pos(0, 0), uv(0, 10, tpage), pos(10, 0), uv(20, 10)});
  EXPECT_EQ(GPU.InCmd, kInCmdQuad);
  EXPECT_EQ(GPU.InQuad_F3Vertices[0].v, 9);
  EXPECT_EQ(GPU.InQuad_F3Vertices[1].v, 10);
  EXPECT_EQ(GPU.InQuad_F3Vertices[2].v, 10);
  EXPECT_EQ(GPU.InQuad_F3Vertices[1].precise[2], 1.0f);
  EXPECT_EQ(GPU.InQuad_clut, clut << 4);
  gp0({pos(5, -1), uv(10, 15)});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);

  // The same rows with v already falling by one, or v rising, are left alone.
  gp0({0x2D000000, pos(5, 1), uv(10, 12, clut), pos(0, 0), uv(0, 10, tpage), pos(10, 0), uv(20, 10)});
  EXPECT_EQ(GPU.InQuad_F3Vertices[0].v, 12);
  gp0({pos(5, -1)});
  gp0({uv(0, 0)});
}

// ---- Interlace, flips, CLUT and page wraps. --------------------------------------------------

TEST_F(RasterCommands, InterlacedDisplaySkipsTheShownFieldsRowsUnlessDrawingToIt) {
  gp1(0x08000024);  // 480 lines, interlaced
  for (bool dfe : {false, true}) {
    fillVram(kSentinel);
    gp0({0xE1000000 | (dfe ? 0x400u : 0u)});
    gp0({0x20FFFFFF, pos(0, 0), pos(40, 0), pos(0, 20)});
    const int32_t rect = charged({0x60FFFFFF, pos(100, 0), 0x000A000A});
    for (int y = 0; y < 10; ++y) {
      const bool drawn = dfe || (y & 1);
      EXPECT_EQ(px(0, y) != kSentinel, drawn) << y;
      EXPECT_EQ(px(100, y) != kSentinel, drawn) << y;
    }
    EXPECT_EQ(rect, 2 + 16 + (dfe ? 10 : 5) * 10);
  }
}

class TexturedRectangles : public RasterCommands {
 protected:
  void SetUp() override {
    RasterCommands::SetUp();
    // 15-bit page at x 512: texel (u, v) is 1 + u + 256 v.
    for (int v = 0; v < 64; ++v)
      for (int u = 0; u < 256; ++u) px(512 + u, v) = static_cast<uint16_t>(1 + u + 256 * v);
  }
  static int uAt(int x, int y) { return (px(x, y) - 1) & 255; }
  static int vAt(int x, int y) { return (px(x, y) - 1) >> 8; }
};

TEST_F(TexturedRectangles, FlipsStepBackwardsFromTheCorner) {
  gp0({0xE1000000 | 0x1000 | (2u << 7) | 8});  // flip x
  gp0({0x65000000, pos(100, 100), uv(0x00, 0), 0x00010004});
  EXPECT_EQ((std::vector<int>{uAt(100, 100), uAt(101, 100), uAt(102, 100), uAt(103, 100)}),
            (std::vector<int>{0x01, 0x00, 0xFF, 0xFE}));
  gp0({0xE3000000 | 203});  // three columns clipped at the left
  gp0({0x65000000, pos(200, 100), uv(0x20, 0), 0x00010008});
  EXPECT_EQ(uAt(203, 100), 0x1E);
  gp0({0xE1000000 | (2u << 7) | 8});
  gp0({0x65000000, pos(200, 110), uv(0x20, 0), 0x00010008});
  EXPECT_EQ(uAt(203, 110), 0x23);
  gp0({0xE3000000, 0xE1000000 | 0x2000 | (2u << 7) | 8});  // flip y
  gp0({0x65000000, pos(300, 100), uv(0, 5), 0x00030001});
  EXPECT_EQ((std::vector<int>{vAt(300, 100), vAt(300, 101), vAt(300, 102)}), (std::vector<int>{5, 4, 3}));
  gp0({0xE3000000 | (202u << 10)});  // two lines clipped at the top
  gp0({0x65000000, pos(310, 200), uv(0, 5), 0x00030001});
  EXPECT_EQ(vAt(310, 202), 3);
}

TEST_F(TexturedRectangles, InterlacedLinesStillStepTheTextureRow) {
  gp1(0x08000024);  // 480 lines, interlaced: even lines are skipped
  gp0({0xE1000000 | (2u << 7) | 8, 0x65000000, pos(100, 100), uv(0, 10), 0x00060001});
  for (int line = 0; line < 6; ++line) {
    if (line % 2 == 0) {
      EXPECT_EQ(px(100, 100 + line), kSentinel);
    } else {
      EXPECT_EQ(vAt(100, 100 + line), 10 + line);
    }
  }
}

TEST_F(TexturedRectangles, EightBitClutAndPageWrapWithinTheirRow) {
  // CLUT at column 1008 of row 500: entries 16.. continue at column 0 of the same row.
  px(1008 + 5, 500) = 0x1111;
  px(20 - 16, 500) = 0x2222;
  px(0, 300) = 0x1405;  // 8-bit indices 5 and 20
  const uint32_t clut = 500u << 6 | 63;
  gp0({0xE1000000 | (1u << 7) | 0x10, 0x64808080, pos(10, 20), uv(0, 300 - 256, clut), 0x00010002});
  EXPECT_EQ(px(10, 20), 0x1111);
  EXPECT_EQ(px(11, 20), 0x2222);
  // An 8-bit page at x 960 reads u 128.. from columns 0.. of the same rows.
  px(36, 0) = 0x0005;
  gp0({0xE1000000 | (1u << 7) | 15, 0x6D000000, pos(10, 30), uv(200, 0, clut)});
  EXPECT_EQ(px(10, 30), 0x1111);
}

// ---- Rectangles against a per-pixel model. ---------------------------------------------------

// A rectangle drawn pixel by pixel (one single texel fetch each when textured) from the core's
// state after the setup: `g` is a copy of it drawing into its own VRAM.
void rectangleModel(PS_GPU* g, uint32_t op, uint32_t colour, int x, int y, int w, int h, int u, int v) {
  const bool textured = op & 4, raw = op & 1, blended = op & 2, me = g->MaskEvalAND;
  const bool flip_x = g->SpriteFlip & 0x1000, flip_y = g->SpriteFlip & 0x2000;
  for (int r = 0; r < h; ++r) {
    const int py = y + r;
    if (py < g->ClipY0 || py > g->ClipY1) continue;
    const uint32_t tv = uint32_t(flip_y ? v - r : v + r) & 255;
    uint32_t pixels = 0, pairs = 0;
    for (int c = 0; c < w; ++c) {
      const int px = x + c;
      if (px < g->ClipX0 || px > g->ClipX1) continue;
      ++pixels;
      if (pixels == 1 || px % 2 == 0) ++pairs;
      const uint32_t tu = uint32_t(flip_x ? (u | 1) - c : u + c) & 255;
      if (!textured) {
        const uint16_t f = static_cast<uint16_t>((colour >> 3 & 0x1F) | (colour >> 11 & 0x1F) << 5 | (colour >> 19 & 0x1F) << 10);
        uint16_t& d = g->vram[py * 1024 + px];
        if (me && (d & 0x8000)) continue;
        d = static_cast<uint16_t>((blended ? blendModel(int(g->abr), d, f) & 0x7FFF : f) | g->MaskSetOR);
        continue;
      }
      const uint16_t t = g->TexMode == 0   ? gpu_kernel::GetTexel<gpu_axes::Depth::Clut4>(g, tu, tv)
                         : g->TexMode == 1 ? gpu_kernel::GetTexel<gpu_axes::Depth::Clut8>(g, tu, tv)
                                           : gpu_kernel::GetTexel<gpu_axes::Depth::Direct15>(g, tu, tv);
      if (t == 0) continue;
      const uint16_t f = raw ? t : modulateModel(t, colour);
      uint16_t& d = g->vram[py * 1024 + px];
      if (me && (d & 0x8000)) continue;
      d = static_cast<uint16_t>((blended && (f & 0x8000) ? blendModel(int(g->abr), d, f) : f) | g->MaskSetOR);
    }
    gpu_kernel::chargeDrawTime(g, pixels + (blended || me ? pairs : 0));
  }
}

TEST_F(RasterCommands, RectanglesMatchAPerPixelModel) {
  std::mt19937 rng(77);
  const auto below = [&](int n) { return int(rng() % uint32_t(n)); };
  // Texels and CLUT entries: a quarter zero, the rest with and without bit 15.
  const auto texel = [&] { return static_cast<uint16_t>(below(4) == 0 ? 0 : rng()); };
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) px(x, y) = texel();
  // Two 4-bit CLUTs, at x 0 and 16, that differ only in their upper half.
  for (int x = 0; x < 8; ++x) px(16 + x, 480) = px(x, 480);
  std::vector<uint16_t> model_vram(GPU_get_vram(), GPU_get_vram() + 1024 * 512);
  constexpr int kTop = 256;  // rectangles draw in rows kTop .. kTop + 55 and at the bottom
  // Colours that scale, keep, saturate and (for some or all texels) zero the channels.
  const uint32_t colours[] = {0x000000, 0x010101, 0x808080, 0xFFFFFF, 0x102040, 0x80FF08, 0x030810};

  for (int tm = 0; tm < 4; ++tm)  // 3: untextured
    for (uint32_t raw = 0; raw < (tm < 3 ? 2u : 1u); ++raw)
      for (uint32_t blended = 0; blended < 2; ++blended)
        for (uint32_t me = 0; me < 2; ++me)
          for (uint32_t flips = 0; flips < 4; ++flips)
            for (int n = 0; n < 44; ++n) {
              // Widths 1..40, then wide ones (enough pixels for the 8-bit palette).
              const int w = n < 40 ? n + 1 : 100 + below(300), h = n < 40 ? 1 + below(3) : 4 + below(12);
              const int x = below(8) == 0 ? 1024 - below(w + 8) : below(1024 - std::min(w, 1000));
              const int y = below(8) == 0 ? 512 - h : kTop + below(40);  // some on VRAM's last row
              const int x0 = below(3) == 0 ? x + below(5) : 0, x1 = below(3) == 0 ? x + w - 1 - below(5) : 1023;
              const int y0 = below(4) == 0 ? y + 1 : 0;
              const uint32_t colour = below(4) == 0 ? rng() & 0xFFFFFF : colours[below(7)];
              const uint32_t op = (tm < 3 ? 0x64 | raw : 0x60) | blended << 1, abr = uint32_t(below(4));
              const uint32_t window = below(4) == 0 ? rng() & 0xFFFFF : 0;
              int u = below(256), v = below(256);
              // Half the rectangles draw over their own texture page (rows 256..), with rows that
              // read their own VRAM row near the pixels they write; the others use the page at
              // x 512 of rows 0..255.
              uint32_t page = 8;
              if (below(2) == 0 && tm < 3) {
                const int shift = 2 - std::min(tm, 2);
                page = 0x10 | ((uint32_t(x >> 6) - uint32_t(below(4 >> shift))) & 15);
                u = ((((x - int(page & 15) * 64) & 1023) << shift) + ((flips & 1) ? 2 * below(w) : 0) + below(33) - 16) & 255;
                v = (y - 256 + ((flips & 2) ? 2 * below(h) : 0)) & 255;
              }
              const uint32_t clut = 480u << 6 | uint32_t(below(2));
              for (int row = y; row < y + h; ++row)
                for (int col = 0; col < 1024; ++col)
                  model_vram[row * 1024 + col] = px(col, row) = texel();
              gp0({0xE1000000 | flips << 12 | uint32_t(tm) << 7 | abr << 5 | page, 0xE2000000 | window,
                   0xE3000000 | uint32_t(y0) << 10 | uint32_t(std::clamp(x0, 0, 1023)),
                   0xE4000000 | 511u << 10 | uint32_t(std::clamp(x1, 0, 1023)), 0xE6000000 | me << 1 | uint32_t(below(2))});
              const auto words = [&](uint32_t size) {
                return tm < 3 ? std::vector<uint32_t>{op << 24 | colour, pos(x, y), uv(u, v, clut), size}
                              : std::vector<uint32_t>{op << 24 | colour, pos(x, y), size};
              };
              const auto send = [&](uint32_t size) {
                kestrun_gpu_grant_drawtime();
                for (uint32_t word : words(size)) GPU_Write(nullptr, gpu_test::kGP0, word);
                return 0x20000000 - GPU.DrawTimeAvail;
              };
              send(0);  // loads the CLUT
              const int32_t fixed = send(0);
              PS_GPU model = GPU;
              model.vram = model_vram.data();
              const int32_t model_start = model.DrawTimeAvail;
              const int32_t total = send(uint32_t(h) << 16 | uint32_t(w));
              rectangleModel(&model, op, colour, x, y, w, h, u, v);

              const auto where = [&] {
                return testing::Message() << "tm " << tm << " op " << std::hex << op << " colour " << colour << std::dec
                                          << " flips " << flips << " me " << me << " x " << x << " y " << y << " w " << w
                                          << " h " << h << " u " << u << " v " << v << " window " << window;
              };
              ASSERT_EQ(total, fixed + (model_start - model.DrawTimeAvail)) << where();
              for (int row = y; row < y + h; ++row)
                for (int col = 0; col < 1024; ++col)
                  ASSERT_EQ(px(col, row), model_vram[row * 1024 + col]) << where() << " at " << col << "," << row;
              for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(GPU.TexCache[i].Tag, model.TexCache[i].Tag) << where() << " cache line " << i;
                ASSERT_EQ(0, std::memcmp(GPU.TexCache[i].Data, model.TexCache[i].Data, 8)) << where();
              }
              ASSERT_EQ(0, std::memcmp(GPU.CLUT_Cache, model.CLUT_Cache, sizeof model.CLUT_Cache)) << where();
            }
}

TEST(PixelTrace, ModulatedSpansReportTheChosenPixel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KESTRUN_PIXTRACE", "12,34", 1);
        if (!GPU_get_vram()) GPU_Init(false, 0, 239, 0);
        GPU_Power();
        kestrun_gpu_grant_drawtime();
        GPU_Write(nullptr, gpu_test::kGP0, 0xE4000000 | (511u << 10) | 1023);
        GPU_get_vram()[512] = 0x7FFF;  // 15-bit page at x 512, texel (0, 0)
        for (uint32_t w : {0x24804020u, pos(10, 30), uv(0, 0), pos(20, 30), uv(0, 0, (2u << 7) | 8), pos(10, 40), uv(0, 0)})
          GPU_Write(nullptr, gpu_test::kGP0, w);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[pixtrace rudave\\] \\(12,34\\) texel=7FFF vcol=\\(32,64,128\\) mod=7DE7 out5=\\(7,15,31\\)");
}

}  // namespace
