#pragma once
// A table of GP0 streams covering the primitive families, drawn by the software core and
// recorded by the record tap the way the GPU device feeds them: the fixtures that the record
// renderer is checked against the core with. Dithering stays off (the record renderer does not
// dither).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/psx/gpu/record_tap.h"
#include "support/gpu_core_probe.h"

namespace kestrun::test {

struct Gp0Case {
  std::string name;
  std::vector<std::uint32_t> words;
  bool interlaced = false;  // drawn while the display is interlaced: one row parity is skipped
};

inline std::uint32_t gp0xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF);
}
inline std::uint32_t gp0uv(int u, int v, std::uint32_t high = 0) {
  return high << 16 | static_cast<std::uint32_t>(v) << 8 | static_cast<std::uint32_t>(u);
}
// A texture page word: page x / 64, y / 256, blend mode, texel depth.
inline std::uint32_t gp0page(int x, int y, int blend, int depth) {
  return static_cast<std::uint32_t>(x / 64 | (y / 256) << 4 | blend << 5 | depth << 7);
}
inline std::uint32_t gp0clut(int x, int y) { return static_cast<std::uint32_t>(x / 16 | y << 6); }

// Textures and CLUTs the textured cases sample: 15-bit at (640, 0), 4-bit at (704, 0), 8-bit at
// (768, 0), CLUTs at rows 480 and 481. Some texels are 0 (transparent), some carry bit 15.
inline std::vector<std::uint32_t> gp0Textures() {
  std::vector<std::uint32_t> w;
  std::mt19937 random(1234);
  const auto upload = [&](int x, int y, int width, int height, bool zeros) {
    w.push_back(0xA0000000);
    w.push_back(gp0xy(x, y));
    w.push_back(static_cast<std::uint32_t>(height) << 16 | static_cast<std::uint32_t>(width));
    for (int i = 0; i < width * height / 2; ++i) {
      std::uint32_t word = random();
      if (zeros && i % 7 == 3) word &= 0xFFFF0000u;
      w.push_back(word);
    }
  };
  upload(640, 0, 32, 32, true);
  upload(704, 0, 8, 32, true);
  upload(768, 0, 16, 32, true);
  upload(0, 480, 16, 1, true);
  upload(0, 481, 256, 1, true);
  return w;
}

inline std::vector<Gp0Case> gp0PrimitiveTable() {
  const std::uint32_t openArea[] = {0xE3000000, 0xE4000000 | 1023u | 511u << 10, 0xE5000000, 0xE1000000,
                                    0xE2000000, 0xE6000000};
  std::vector<Gp0Case> cases;
  const auto add = [&](std::string name, std::vector<std::uint32_t> body, bool textures = false) {
    Gp0Case c{std::move(name), {openArea, openArea + 6}, false};
    // A background so blending and masks have something to read.
    for (std::uint32_t word : {0x02204060u, gp0xy(0, 0), gp0xy(512, 256)}) c.words.push_back(word);
    for (std::uint32_t word : {0x02000000u | 0x7F4020u, gp0xy(0, 0), gp0xy(64, 32)}) c.words.push_back(word);
    if (textures) {
      const auto t = gp0Textures();
      c.words.insert(c.words.end(), t.begin(), t.end());
    }
    c.words.insert(c.words.end(), body.begin(), body.end());
    cases.push_back(std::move(c));
  };
  const std::uint32_t clut4 = gp0clut(0, 480), clut8 = gp0clut(0, 481);

  add("flat triangles", {0x20FF8040, gp0xy(10, 10), gp0xy(90, 20), gp0xy(30, 70), 0x2040C0FF, gp0xy(200, 5),
                         gp0xy(120, 60), gp0xy(260, 90), 0x20102030, gp0xy(300, 100), gp0xy(300, 140), gp0xy(380, 120)});
  add("flat and gouraud quads", {0x2880FF80, gp0xy(5, 100), gp0xy(60, 96), gp0xy(8, 160), gp0xy(70, 150),
                                 0x38FF0000, gp0xy(100, 100), 0x0000FF00, gp0xy(180, 110), 0x000000FF,
                                 gp0xy(90, 170), 0x00FFFFFF, gp0xy(170, 180)});
  add("gouraud triangles", {0x30FF0000, gp0xy(20, 20), 0x0000FF00, gp0xy(120, 40), 0x000000FF, gp0xy(50, 120),
                            0x30FFFFFF, gp0xy(150, 10), 0x00000000, gp0xy(140, 90), 0x00808080, gp0xy(230, 60)});
  // Edges running past the area's sides, shallow and steep, flat and gouraud.
  add("triangles clipped by the drawing area",
      {0xE3000000 | 50u | 20u << 10, 0xE4000000 | 149u | 119u << 10, 0x20FF8040, gp0xy(20, 10), gp0xy(180, 40),
       gp0xy(60, 140), 0x30FF0000, gp0xy(100, 0), 0x0000FF00, gp0xy(200, 130), 0x000000FF, gp0xy(0, 90),
       0x2020FF20, gp0xy(10, 60), gp0xy(190, 62), gp0xy(100, 70), 0xE3000000, 0xE4000000 | 1023u | 511u << 10});
  // Moved by the offset past the left end of the coordinate range: the first comes back whole at
  // x 48 ... 88, the second's left edge only on its lower rows, a flat quad and a gouraud triangle.
  add("polygons wrapping past the left end",
      {0xE5000000 | 0x400u, 0x20FF8040, gp0xy(-976, 300), gp0xy(-936, 310), gp0xy(-956, 360), 0x28FF8040,
       gp0xy(0, 380), gp0xy(20, 380), gp0xy(-60, 420), gp0xy(30, 420), 0x3000FF00, gp0xy(-1000, 430),
       0x000000FF, gp0xy(-950, 440), 0x00FF0000, gp0xy(-990, 480), 0xE5000000});
  add("semi-transparent modes",
      {0xE1000000, 0x22F08020, gp0xy(0, 0), gp0xy(60, 0), gp0xy(0, 40), 0xE1000020, 0x22F08020, gp0xy(60, 0),
       gp0xy(120, 0), gp0xy(60, 40), 0xE1000040, 0x22F08020, gp0xy(0, 10), gp0xy(60, 10), gp0xy(30, 50),
       0xE1000060, 0x3AF08020, gp0xy(70, 5), 0x00204080, gp0xy(130, 5), 0x00FFFFFF, gp0xy(70, 45), 0x00000000,
       gp0xy(130, 45)});
  add("textured triangles 15-bit, 4-bit and 8-bit",
      {0x2C808080, gp0xy(10, 200), gp0uv(0, 0, clut4), gp0xy(42, 200), gp0uv(32, 0, gp0page(640, 0, 0, 2)),
       gp0xy(10, 232), gp0uv(0, 32), gp0xy(42, 232), gp0uv(32, 32),
       0x2D808080, gp0xy(60, 200), gp0uv(0, 0, clut4), gp0xy(92, 200), gp0uv(31, 0, gp0page(704, 0, 0, 0)),
       gp0xy(60, 232), gp0uv(0, 31), gp0xy(92, 232), gp0uv(31, 31),
       0x24C04020, gp0xy(100, 200), gp0uv(0, 0, clut8), gp0xy(160, 210), gp0uv(31, 4, gp0page(768, 0, 0, 1)),
       gp0xy(110, 250), gp0uv(3, 31),
       0x34FF8000, gp0xy(170, 200), gp0uv(2, 2, clut8), 0x000080FF, gp0xy(230, 200),
       gp0uv(30, 2, gp0page(768, 0, 0, 1)), 0x00FFFFFF, gp0xy(180, 260), gp0uv(2, 30),
       // Mirrored: U decreasing to the right.
       0x2D808080, gp0xy(240, 200), gp0uv(31, 0, clut4), gp0xy(272, 200), gp0uv(0, 0, gp0page(640, 0, 0, 2)),
       gp0xy(240, 232), gp0uv(31, 31), gp0xy(272, 232), gp0uv(0, 31)},
      true);
  add("texture window and semi-transparent texels",
      {0xE2000000 | 0x1Eu | 0x1Eu << 5 | 0x01u << 10 | 0x02u << 15, 0x2E808080, gp0xy(300, 200),
       gp0uv(0, 0, clut4), gp0xy(348, 200), gp0uv(48, 0, gp0page(640, 0, 1, 2)), gp0xy(300, 248), gp0uv(0, 48),
       gp0xy(348, 248), gp0uv(48, 48), 0xE2000000},
      true);
  add("mask set and check",
      {0xE6000001, 0x20FF0000, gp0xy(0, 0), gp0xy(40, 0), gp0xy(0, 40), 0xE6000002, 0x2000FF00, gp0xy(0, 0),
       gp0xy(80, 0), gp0xy(0, 80), 0xE6000003, 0x60FFFFFF, gp0xy(20, 20), gp0xy(60, 60), 0xE6000000});
  add("sprites with flips",
      {0x60FF00FF, gp0xy(400, 10), gp0xy(33, 17), 0x68FFFFFF, gp0xy(440, 10), 0x7000FF00, gp0xy(450, 10),
       0x780000FF, gp0xy(460, 10), 0xE1000002, 0x64808080, gp0xy(400, 40), gp0uv(3, 5, clut4), gp0xy(27, 20),
       0xE1001002, 0x65808080, gp0xy(440, 40), gp0uv(3, 5, clut4), gp0xy(27, 20), 0xE1002002, 0x7C808080,
       gp0xy(480, 40), gp0uv(20, 20, clut4), 0xE1003000, 0x74406080, gp0xy(500, 40), gp0uv(7, 9, clut4),
       0xE1000000, 0x6E808080, gp0xy(520, 40), gp0uv(250, 10, clut8), gp0xy(20, 8), 0x6C808080, gp0xy(400, 70),
       gp0uv(0, 0, clut4), gp0xy(16, 16)},
      true);
  add("lines and poly-lines",
      {0x40FFFFFF, gp0xy(10, 300), gp0xy(200, 340), 0x40FF0000, gp0xy(200, 300), gp0xy(10, 310), 0x50FF0000,
       gp0xy(20, 350), 0x000000FF, gp0xy(25, 450), 0x4000FF00, gp0xy(300, 300), gp0xy(300, 300), 0x48FFFF00,
       gp0xy(100, 400), gp0xy(150, 380), gp0xy(180, 430), gp0xy(120, 470), 0x55555555, 0x5A00FFFF,
       gp0xy(220, 400), 0x00FF00FF, gp0xy(260, 460), 0x0000FF00, gp0xy(300, 410), 0x55555555});
  add("fills with wrap",
      {0x02123456, gp0xy(1008, 500), gp0xy(32, 20), 0x02654321, gp0xy(16, 8), gp0xy(48, 8)});
  add("copies and uploads",
      {0x80000000, gp0xy(0, 0), gp0xy(600, 300), gp0xy(40, 20), 0x80000000, gp0xy(0, 0), gp0xy(30, 5),
       gp0xy(200, 30), 0xA0000000, gp0xy(1020, 100), gp0xy(8, 2), 0x11112222, 0x33334444, 0x55556666,
       0x77778888, 0x9999AAAA, 0xBBBBCCCC, 0xDDDDEEEE, 0xFFFF0001, 0xE6000003, 0x80000000, gp0xy(0, 0),
       gp0xy(2, 10), gp0xy(16, 16), 0xE6000000});
  Gp0Case interlaced{"interlaced skip", {}, true};
  interlaced.words = cases.front().words;
  cases.push_back(interlaced);
  return cases;
}

// Feeds a case to the core and the tap (after the core was given the display mode) and seals it.
inline psx::present::FrameRecord recordCase(CoreGpu& core, psx::gpu::Gp0RecordTap& tap, const Gp0Case& c) {
  if (c.interlaced) {
    core.gp1(0x03000000);
    tap.onDeviceStep(core.gp1(0x08000024));
  }
  for (std::uint32_t w : c.words) tap.onGp0(w, psx::gpu::Gp0Origin{}, core.gp0(w));
  psx::present::FrameRecord out;
  tap.seal(out);
  return out;
}

// A case drawn by a fresh core: VRAM before and after, and the sealed record.
struct DrawnCase {
  std::vector<std::uint16_t> before;
  std::vector<std::uint16_t> core;
  psx::present::FrameRecord record;
};

inline DrawnCase drawCase(const Gp0Case& c) {
  CoreGpu core;
  psx::gpu::Gp0RecordTap tap;
  DrawnCase d;
  d.before.assign(core.vram().begin(), core.vram().end());
  d.record = recordCase(core, tap, c);
  d.core.assign(core.vram().begin(), core.vram().end());
  return d;
}

}  // namespace kestrun::test
