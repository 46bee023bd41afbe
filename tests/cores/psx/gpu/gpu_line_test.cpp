// Lines and poly-lines: pixels, charges, shading, blending, mask and the poly-line state.

#include <algorithm>
#include <random>
#include <set>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

// Checks how the GPU core rasterises lines and poly-lines by sending GP0 command words and then
// inspecting VRAM, the draw-time counter, the census counters and the command state. The fixture
// opens the drawing area to the whole of VRAM before each test, so tests that need clipping narrow
// it themselves. The early tests pin single rules with hand-worked values. LineModel then
// recomputes lines pixel by pixel, and a seeded random test sends the same lines to the core and
// to the model and compares all of VRAM. The last tests cover poly-lines, whose state must survive
// between separate GP0 writes.
class Lines : public GpuCore {
 protected:
  void SetUp() override {
    GpuCore::SetUp();
    gp0({0xE4000000 | (511u << 10) | 1023});  // drawing area: all of VRAM
  }
  // Packs two signed coordinates as 11-bit two's complement, x in the low half and y from bit 16,
  // so vertex(-1, 0) is 0x7FF.
  static uint32_t vertex(int x, int y) {
    return (static_cast<uint32_t>(x) & 0x7FF) | ((static_cast<uint32_t>(y) & 0x7FF) << 16);
  }
  // Red sits in the low byte, the order the command word uses, which leaves the top byte free for
  // the opcode.
  static uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
};

TEST_F(Lines, SinglePointCostsDispatchAndSetupOnly) {
  GPU.DrawTimeAvail = 1000;
  gp0Raw({0x40FFFFFF, vertex(10, 10), vertex(10, 10)});
  EXPECT_EQ(touched(), (std::vector<std::pair<int, int>>{{10, 10}}));
  EXPECT_EQ(px(10, 10), 0x7FFF);
  // 2 for dispatch and 16 for setup. A single point has no steps, so nothing is added for length.
  EXPECT_EQ(GPU.DrawTimeAvail, 1000 - 2 - 16);
  GPU.DrawTimeAvail = 1000;
  gp0Raw({0x40FFFFFF, vertex(0, 20), vertex(7, 23)});
  // The charge counts steps along the longer axis, not pixels: 7 across and 3 down gives 7 steps
  // for 8 pixels, so 14 is added and 968 remains.
  EXPECT_EQ(GPU.DrawTimeAvail, 1000 - 2 - 16 - 2 * 7);
}

// A span of 1023 columns or 511 rows is the longest that is drawn. One more drops the whole line
// instead of shortening it: -1 to 1023 spans 1024 and leaves no pixel.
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
    // One pixel is expected per step of the longer axis plus the starting one, so (0, 0) to (10,
    // 4) must touch 11 pixels.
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
  // The line has 11 pixels, in columns -5 to 5. The five negative ones are clipped, which leaves
  // columns 0 to 5.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t.front(), std::make_pair(0, 3));
  EXPECT_EQ(t.back(), std::make_pair(5, 3));
}

TEST_F(Lines, GouraudIsTheSameInBothDirections) {
  gp0({0x50000000 | rgb(255, 0, 0), vertex(0, 0), rgb(0, 0, 255), vertex(40, 13)});
  std::vector<uint16_t> forward;
  for (const auto& p : touched()) forward.push_back(px(p.first, p.second));
  fillVram(kSentinel);
  // Ends and colours are swapped together, so this describes the same gradient. Any rounding that
  // depended on the direction of travel would make the two pixel lists differ.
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
  // With a channel value of 6, only offsets of 2 or 3 reach the next 5-bit level: (6 + 2) >> 3 is
  // 1, while (6 + 1) >> 3 is 0. The white lines above check the other end, where 255 + 3 must
  // clamp to 31.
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
  // Channels are blended as 5-bit values. In the first row red is (1 + 31) >> 1 = 16, while green
  // and blue are (1 + 0) >> 1 = 0, which gives 0x0010.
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
  // 0xE6000003 turns on both mask setting (bit 0) and mask evaluation (bit 1). The first pixel is
  // protected by its bit 15; the second is written as white with bit 15 added.
  gp0({0xE6000003, 0x40FFFFFF, vertex(60, 60), vertex(61, 60)});
  EXPECT_EQ(px(60, 60), 0x8000);
  EXPECT_EQ(px(61, 60), 0xFFFF);
}

// A plain per-pixel model of one line: every step walked, clipped and blended on its own.
struct LineModel {
  // The clip bounds are inclusive. A maximum below its minimum describes an empty area, and
  // nothing is drawn.
  int32_t offs_x, offs_y, clip_x0, clip_y0, clip_x1, clip_y1;
  bool dither, mask_eval, mask_set, skip_rows;
  // skip_parity is the low bit of the rows left out when skip_rows is set. dither_shift enlarges
  // each cell of the dither matrix to 1 << dither_shift pixels.
  uint32_t skip_parity, abr, dither_shift;

  // Moves bit 10 up to the sign bit and shifts back arithmetically, so 0x7FF becomes -1 and 0x400
  // becomes -1024.
  static int32_t sext11(uint32_t v) { return static_cast<int32_t>((v & 0x7FF) << 21) >> 21; }
  // Slope per step in 32.32 fixed point, rounded away from zero by adding k - 1 in the direction
  // of d: d = 1, k = 3 gives 1431655766, not 1431655765. A negative slope is returned as its
  // unsigned wrap, so adding it to a position still subtracts. A point has k = 0 and must not
  // reach the division.
  static uint64_t step(int32_t d, int32_t k) {
    if (k == 0) return 0;
    int64_t big = static_cast<int64_t>(d) * (int64_t{1} << 32);
    big += d < 0 ? -(k - 1) : d > 0 ? k - 1 : 0;
    return static_cast<uint64_t>(big / k);
  }
  static uint32_t blendChannel(uint32_t abr, uint32_t b, uint32_t f) {
    switch (abr) {
      case 0: return (b + f) >> 1;
      case 1: return std::min(b + f, 31u);
      // The comparison comes first because the operands are unsigned and b - f would wrap.
      case 2: return b > f ? b - f : 0;
      default: return std::min(b + f / 4, 31u);
    }
  }
  void draw(std::vector<uint16_t>& vram, bool gouraud, bool blend, uint32_t c0, uint32_t v0, uint32_t c1,
            uint32_t v1) const {
    int32_t x0 = sext11(v0) + offs_x, y0 = sext11(v0 >> 16) + offs_y;
    int32_t x1 = sext11(v1) + offs_x, y1 = sext11(v1 >> 16) + offs_y;
    // Equal end colours give a zero colour slope, so flat lines share the shaded path.
    if (!gouraud) c1 = c0;
    if (std::abs(x1 - x0) > 1023 || std::abs(y1 - y0) > 511) return;
    const int32_t k = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    // Lines are walked left to right, which makes the result independent of the order of the ends.
    // Colours must move with their vertices. Vertical lines keep the order given.
    if (k > 0 && x1 < x0) {
      std::swap(x0, x1), std::swap(y0, y1), std::swap(c0, c1);
    }
    const uint64_t sx = step(x1 - x0, k), sy = step(y1 - y0, k);
    // Starts at the pixel centre less a tiny bias, so that exact ties fall to the lower column.
    // From (0, 0) to (1, 2) the middle step lands 1024 units short of column 1 and stays in column
    // 0. The bias also exceeds the rounding excess that step() can build up over at most 1023
    // steps.
    uint64_t cx = (static_cast<uint64_t>(static_cast<int64_t>(x0)) << 32) + (1ull << 31) - 1024;
    uint64_t cy = (static_cast<uint64_t>(static_cast<int64_t>(y0)) << 32) + (1ull << 31);
    // Rows need the bias only when climbing: from (0, 1) to (2, 0) the middle pixel is then on row
    // 0. For a falling line the tie goes to the next row.
    if (static_cast<int64_t>(sy) < 0) cy -= 1024;
    uint32_t col[3], scol[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
      const int32_t a = (c0 >> (8 * c)) & 0xFF, b = (c1 >> (8 * c)) & 0xFF;
      col[c] = (static_cast<uint32_t>(a) << 12) + 2048;
      // Colours carry 12 fraction bits and start half a unit up. Truncation loses less than one
      // unit per step, so under 1023 in total, less than the 2048 added; the last pixel therefore
      // gets its end colour exactly.
      if (k > 0) scol[c] = static_cast<uint32_t>((b - a) * 4096 / k);
    }
    static const int kOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    for (int32_t i = 0; i <= k; ++i) {
      // Positions wrap to 11 bits before clipping, so column -5 becomes 2043 and fails against
      // clip bounds of at most 1023.
      const uint32_t x = static_cast<uint32_t>(cx >> 32) & 0x7FF, y = static_cast<uint32_t>(cy >> 32) & 0x7FF;
      const bool inside = static_cast<int32_t>(x) >= clip_x0 && static_cast<int32_t>(x) <= clip_x1 &&
                          static_cast<int32_t>(y) >= clip_y0 && static_cast<int32_t>(y) <= clip_y1;
      if (inside && !(skip_rows && (y & 1) == skip_parity)) {
        // Clip rows may go up to 1023 but VRAM has 512, so row 600 lands on row 88. Clipping has
        // to use the unfolded row.
        uint16_t& dst = vram[(y & 511) * 1024 + (x & 1023)];
        const int off = dither ? kOffsets[(y >> dither_shift) & 3][(x >> dither_shift) & 3] : 0;
        uint32_t out = 0;
        for (int c = 0; c < 3; ++c) {
          const int v = static_cast<int>((col[c] >> 12) & 0xFF);
          // The sum may be negative, as with 2 - 4, so it is shifted as a signed value and clamped
          // to 0 to 31 afterwards.
          uint32_t f = static_cast<uint32_t>(std::clamp((v + off) >> 3, 0, 31));
          if (blend) f = blendChannel(abr, (dst >> (5 * c)) & 31, f);
          out |= f << (5 * c);
        }
        // The mask test reads the old pixel, which is unchanged until here, so all three channels
        // were blended with the same background.
        if (!(mask_eval && (dst & 0x8000))) dst = static_cast<uint16_t>(out | (mask_set ? 0x8000 : 0));
      }
      // Position and colour also advance for clipped and skipped pixels; otherwise the visible
      // part would be shifted along the gradient.
      cx += sx;
      cy += sy;
      for (int c = 0; c < 3; ++c) col[c] += scol[c];
    }
  }
};

TEST_F(Lines, RandomLinesMatchAPerPixelModel) {
  std::mt19937 rng(77);
  uint16_t* vram = GPU_get_vram();
  for (uint32_t i = 0; i < kVramWidth * kVramHeight; ++i) vram[i] = static_cast<uint16_t>(rng());
  // The model works on its own copy of the random picture. Neither buffer is reset between trials,
  // so later lines blend over earlier ones and both must stay identical throughout.
  std::vector<uint16_t> want(vram, vram + kVramWidth * kVramHeight);
  const auto pick = [&](uint32_t n) { return rng() % n; };
  // Every combination of shading, blend mode, mask evaluation, mask set, dithering and the
  // interlace skip, three times over: with lines of any length, with short ones (around one
  // block of eight pixels) and with a narrow drawing area.
  constexpr int kCombinations = 2 * 5 * 2 * 2 * 2 * 2;
  for (int trial = 0; trial < 3 * kCombinations; ++trial) {
    int axes = trial;
    // Peels off one mixed-radix digit of the trial number per call, so the order of the calls
    // defines the combination. Trial 13 gives gouraud 1, mode 1, mask_eval 1 and zero for the
    // rest. The shape comes last and changes every 160 trials.
    const auto axis = [&](int n) {
      const int v = axes % n;
      axes /= n;
      return v;
    };
    const bool gouraud = axis(2);
    const int mode = axis(5);  // opaque, then abr 0..3
    LineModel m{};
    m.mask_eval = axis(2), m.mask_set = axis(2), m.dither = axis(2), m.skip_rows = axis(2);
    const int shape = axis(3);
    const bool blend = mode != 0;
    // Opaque lines still get a random blend mode in the register, which must have no effect on
    // them.
    m.abr = blend ? static_cast<uint32_t>(mode - 1) : pick(4);
    m.dither_shift = pick(8) == 0 ? 1 : 0;
    const uint32_t offs = pick(1u << 22);
    m.offs_x = LineModel::sext11(offs);
    m.offs_y = LineModel::sext11(offs >> 11);
    // Mostly areas inside VRAM, sometimes narrow, sometimes empty.
    m.clip_x0 = static_cast<int32_t>(pick(1024)), m.clip_x1 = static_cast<int32_t>(pick(1024));
    m.clip_y0 = static_cast<int32_t>(pick(1024)), m.clip_y1 = static_cast<int32_t>(pick(1024));
    if (pick(8) != 0 && m.clip_x1 < m.clip_x0) std::swap(m.clip_x0, m.clip_x1);
    if (pick(8) != 0 && m.clip_y1 < m.clip_y0) std::swap(m.clip_y0, m.clip_y1);
    if (shape == 2) {
      m.clip_x1 = std::min(m.clip_x0 + static_cast<int32_t>(pick(20)), 1023);
      m.clip_y1 = std::min(m.clip_y0 + static_cast<int32_t>(pick(20)), 1023);
    }
    const bool field = pick(2), ystart_odd = pick(2);
    // The skipped rows depend on the field and on the start row together: the parity is 1 when
    // exactly one of the two is odd.
    m.skip_parity = (uint32_t{field} + uint32_t{ystart_odd}) & 1;

    gp0({0xE1000000 | (m.abr << 5) | (uint32_t{m.dither} << 9), 0xE5000000 | offs,
         0xE3000000 | static_cast<uint32_t>(m.clip_x0 | m.clip_y0 << 10),
         0xE4000000 | static_cast<uint32_t>(m.clip_x1 | m.clip_y1 << 10),
         0xE6000000 | uint32_t{m.mask_set} | uint32_t{m.mask_eval} << 1});
    GPU.DisplayMode = m.skip_rows ? (GPU.DisplayMode | 0x24) : (GPU.DisplayMode & ~0x24u);
    GPU.field_ram_readout = field;
    GPU.DisplayFB_YStart = ystart_odd ? 1 : 0;
    GPU_set_dither_upscale_shift(static_cast<uint8_t>(m.dither_shift));

    // Mostly lines through a point of the drawing area (so that most of them are drawn), some
    // with ends anywhere in the 11-bit space. Short lines span about one block of eight pixels.
    const int32_t reach_x = shape == 1 ? 13 : 1050, reach_y = shape == 1 ? 13 : 550;
    const int32_t dx = static_cast<int32_t>(pick(2 * reach_x + 1)) - reach_x;
    const int32_t dy = static_cast<int32_t>(pick(2 * reach_y + 1)) - reach_y;
    uint32_t v0 = pick(1u << 11) | pick(1u << 11) << 16;
    if (pick(8) != 0) {
      // Picks a point in the area and steps back t/64 of the way along d to find the first vertex,
      // less the offset that drawing adds again. With the point at 100, d = 64, t = 32 and origin
      // 10 it returns 58: the line runs from 68 to 132 with 100 in its middle. An inverted range
      // falls back to lo.
      const auto through = [&](int32_t lo, int32_t hi, int32_t d, int32_t origin, uint32_t t) {
        const int32_t at = lo + static_cast<int32_t>(pick(static_cast<uint32_t>(std::max(hi - lo, 0)) + 1));
        return static_cast<uint32_t>(at - d * static_cast<int32_t>(t) / 64 - origin) & 0x7FF;
      };
      // Both axes share t, so the chosen column and row are reached at the same place on the line.
      const uint32_t t = pick(65);
      v0 = through(m.clip_x0, m.clip_x1, dx, m.offs_x, t) | through(m.clip_y0, m.clip_y1, dy, m.offs_y, t) << 16;
    }
    // The sum wraps to 11 bits, so the real span can differ from dx: 1000 + 100 becomes -948, and
    // such a line is too long to be drawn.
    const uint32_t v1 = (static_cast<uint32_t>(LineModel::sext11(v0) + dx) & 0x7FF) |
                        (static_cast<uint32_t>(LineModel::sext11(v0 >> 16) + dy) & 0x7FF) << 16;
    const uint32_t c0 = rng() & 0xFFFFFF, c1 = rng() & 0xFFFFFF;
    const uint32_t op = 0x40 | (gouraud ? 0x10 : 0) | (blend ? 0x02 : 0);
    m.draw(want, gouraud, blend, c0, v0, c1, v1);
    kestrun_gpu_grant_drawtime();
    if (gouraud) {
      gp0Raw({op << 24 | c0, v0, c1, v1});
    } else {
      gp0Raw({op << 24 | c0, v0, v1});
    }
    // Comparing all of VRAM also catches writes outside the line.
    ASSERT_TRUE(std::equal(want.begin(), want.end(), vram))
        << "trial " << trial << " op " << op << " v0 " << v0 << " v1 " << v1;
  }
  // The shift is set by a call of its own, not through GP0, so it is put back for whatever runs
  // next.
  GPU_set_dither_upscale_shift(0);
}

TEST_F(Lines, PolyLineRunsUntilTheTerminator) {
  gp0({0x48FFFFFF, vertex(0, 0), vertex(4, 0)});
  EXPECT_EQ(GPU.InCmd, kInCmdPolyLine);
  // Each vertex arrives in its own write, so the core must remember the previous end and the
  // colour.
  gp0({vertex(4, 4)});
  gp0({vertex(4, 600)});  // too long: not drawn, but the poly-line moves on from there
  gp0({vertex(4, 602)});  // drawn below the drawing area: clipped
  EXPECT_EQ(px(4, 601), kSentinel);
  gp0({0x55555555});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(census(kCensusLines), 1u);
  // The segment that was too long and the clipped one count as continuations too; the terminator
  // does not.
  EXPECT_EQ(census(kCensusPolyLineContinuations), 3u);
  // Five pixels for the first segment and four for the second, since they share (4, 0).
  EXPECT_EQ(touched().size(), 5u + 4u);
  gp0({0xE3000000 | 1});  // a command again
  EXPECT_EQ(GPU.ClipX0, 1);
}

TEST_F(Lines, GouraudPolyLineEndsOnATerminatorInTheColourPosition) {
  gp0({0x58FF0000, vertex(0, 10), 0x0000FF00, vertex(10, 10)});
  gp0({0x000000FF, vertex(10, 20)});
  EXPECT_EQ(px(10, 20), 0x001F);
  // In a shaded poly-line the word after a vertex is a colour, so the terminator is looked for
  // there. This one differs from 0x55555555, so comparing with that single value would not be
  // enough.
  gp0({0x50005000});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(census(kCensusPolyLineContinuations), 1u);
}

TEST_F(Lines, FlatPolyLineKeepsItsColour) {
  gp0({0x4A00F800, vertex(0, 0), vertex(1, 0)});  // semi-transparent flat poly-line, abr 0
  // The background is set after the first segment and before the one that reaches it.
  px(2, 0) = 0x001F;
  gp0({vertex(2, 0), 0x55555555});
  // No colour word comes with the new vertex, so the green of 31 has to come from the command
  // word. Red and green both average to 15.
  EXPECT_EQ(px(2, 0), ((0x1F + 0) >> 1) | (((0 + 31) >> 1) << 5));
}

}  // namespace
}  // namespace gpu_test
