// Whole plans of fixed-seed random records, reduced to one 64-bit digest each and compared with
// the digests this planner produced when they were stored. Every op word, quad, batch split,
// written bound, capture and read-back counts, so a change that moves one of them shows here; a
// change meant to alter plans must store new digests on purpose.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "runtime/psx/gpu/record_raster_setup.h"

namespace {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordRasterPlan;
using psx::gpu::RecordReadBack;
using psx::gpu::RecordRect;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;

// A 64-bit FNV-1a hash: each byte is mixed in by XOR and then multiplied. The result depends on
// the order of the bytes, so the order of the add calls is part of every stored digest.
struct Digest {
  std::uint64_t h = 0xCBF29CE484222325ull;
  void add(std::uint64_t v) {
    // Feeds eight bytes, lowest first, however small the value. Shifting instead of reading memory
    // keeps the digest the same on hosts of either byte order.
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
  void add(const RecordRect& r) {
    // The casts to 32 bits stop sign extension: -1 goes in as 0xFFFFFFFF and not as 64 set bits.
    // Dropping them would change the digest of every plan with a negative coordinate.
    add(static_cast<std::uint32_t>(r.x0));
    add(static_cast<std::uint32_t>(r.y0));
    add(static_cast<std::uint32_t>(r.x1));
    add(static_cast<std::uint32_t>(r.y1));
  }
};

// Digests print in hex, so a failure shows the value to store.
std::string hex(std::uint64_t digest) { return fmt::format("{:#018x}", digest); }

// A number in low ... high from the generator.
int pickIn(std::mt19937& random, int low, int high) {
  // Takes a remainder instead of using a standard distribution: the sequence of mt19937 is fixed
  // by the C++ standard, but the results of its distributions are not, and stored digests need the
  // same records everywhere. low must not exceed high; with high one below low the divisor would
  // be 0. Equal bounds return low but still use up one number.
  return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
}

// Walks the plan in a fixed order and puts each list's length before its items. Without the
// lengths, a quad moving from the end of one list to the start of the next would leave the digest
// unchanged.
std::uint64_t digestOf(const RecordRasterPlan& plan) {
  Digest d;
  d.add(static_cast<std::uint32_t>(plan.scale));
  d.add(plan.anyCrop);
  d.add(plan.ops.size());
  for (const auto& op : plan.ops)
    for (std::uint32_t w : op) d.add(w);
  for (const auto& list : plan.quads) {
    d.add(list.size());
    for (const auto& q : list) {
      // The braces build a RecordRect, so the four coordinates go through the rectangle overload
      // with its 32-bit casts.
      d.add({q.x0, q.y0, q.x1, q.y1});
      d.add(q.op);
      d.add(q.param);
      d.add(q.planeKind);
      d.add(q.extra);
    }
  }
  d.add(plan.batches.size());
  for (const auto& b : plan.batches) {
    for (const auto& p : b.planes) {
      d.add(p.quadBegin);
      d.add(p.quadEnd);
      d.add(p.written);
    }
  }
  // Whether there is a capture is hashed too, so a plan without one differs from a plan whose
  // capture fields follow. The read-back below is treated the same way.
  d.add(plan.capture.has_value());
  if (plan.capture) {
    d.add(plan.capture->batch);
    d.add(static_cast<std::uint32_t>(plan.capture->target));
    d.add(plan.capture->rect);
  }
  d.add(plan.readBack.has_value());
  if (plan.readBack) {
    d.add(plan.readBack->texels);
    d.add(plan.readBack->display);
    d.add(plan.readBack->captured);
    d.add(static_cast<std::uint32_t>(plan.readBack->textureMode));
    d.add(plan.readBack->weights);
  }
  return d.h;
}

// Builds a record from one seed. All the helpers share one generator, so every number drawn shifts
// the ones after it: adding, removing or reordering a pick anywhere changes the rest of the record
// and with it the stored digests.
class RandomRecord {
 public:
  explicit RandomRecord(std::uint32_t seed) : random_(seed) {}

  // The limits are cumulative percentages: 45 polygons, 17 lines, 18 sprites, 6 fills, 8 copies, 3
  // uploads and 3 read-back textures in a hundred entries on average. A roll of 61 is a line, 62 a
  // sprite.
  FrameRecord make(int entries) {
    FrameRecord r(1);
    for (int i = 0; i < entries; ++i) {
      const int kind = pick(0, 99);
      if (kind < 45) {
        r.entries.push_back(polygon());
      } else if (kind < 62) {
        r.entries.push_back(line());
      } else if (kind < 80) {
        r.entries.push_back(sprite());
      } else if (kind < 86) {
        // Initialisers in braces are evaluated from left to right, so the numbers are drawn in a
        // fixed order. As plain function arguments they could be drawn in another order by another
        // compiler.
        r.entries.push_back(psx::present::VramFill{place(1024), place(512), pick(1, 96), pick(1, 64),
                                                   static_cast<std::uint16_t>(random_()), pick(-1, 1)});
      } else if (kind < 94) {
        r.entries.push_back(copy());
      } else if (kind < 97) {
        r.entries.push_back(psx::present::VramUpload{place(1024), place(512), pick(1, 80), pick(1, 40),
                                                     chance(20), chance(20), 0, 0});
      } else {
        r.entries.push_back(readBack());
      }
    }
    return r;
  }

 private:
  int pick(int low, int high) { return low + static_cast<int>(random_() % static_cast<unsigned>(high - low + 1)); }
  // Uses up one number whatever the percentage; 0 never succeeds and 100 always does.
  bool chance(int percent) { return pick(0, 99) < percent; }
  // Mostly the screen, now and then anywhere in VRAM or past its edges.
  int place(int ring) { return chance(80) ? pick(-24, 340) : pick(-64, ring + 32); }
  // Three in four offsets are zero: 70 percent here, and the table's own 0 gives another 5. The
  // entries -1.25 and 1.5 are longer than a pixel, so a vertex can leave its native pixel
  // altogether.
  float sub() {
    static constexpr float kSubs[] = {0.0f, 0.25f, -0.5f, 0.75f, -1.25f, 1.5f};
    return chance(70) ? 0.0f : kSubs[pick(0, 5)];
  }

  psx::present::RecordDrawState state() {
    psx::present::RecordDrawState s;
    // Three fixed areas and a random one. The random edges are drawn independently, so right can
    // lie left of left, or bottom above top, and bottom can pass VRAM's last row at 511.
    switch (pick(0, 3)) {
      case 0: s.areaRight = 1023, s.areaBottom = 511; break;
      case 1: s.areaRight = 319, s.areaBottom = 239; break;
      case 2: s.areaLeft = 16, s.areaTop = 8, s.areaRight = 300, s.areaBottom = 200; break;
      default: s.areaLeft = pick(0, 200), s.areaTop = pick(0, 200), s.areaRight = pick(0, 1023), s.areaBottom = pick(0, 600);
    }
    s.pageX = 64 * pick(0, 15);
    s.pageY = chance(50) ? 0 : 256;
    s.textureMode = pick(0, 3);
    s.blendMode = pick(0, 3);
    if (chance(15)) {
      s.windowMaskX = pick(0, 31);
      s.windowMaskY = pick(0, 31);
      s.windowOffsetX = pick(0, 31);
      s.windowOffsetY = pick(0, 31);
    }
    s.maskSet = chance(10);
    s.maskCheck = chance(15);
    s.skipParity = chance(80) ? -1 : pick(0, 1);
    return s;
  }

  void colour(psx::present::RecordVertex& v) {
    v.r = static_cast<std::uint8_t>(random_());
    v.g = static_cast<std::uint8_t>(random_());
    v.b = static_cast<std::uint8_t>(random_());
  }

  void common(DrawPrimitive& p) {
    p.textured = chance(60);
    // The && skips the second roll for an untextured primitive, so the two kinds use up different
    // amounts of the sequence. Rolling first and combining afterwards would change the records.
    p.modulated = p.textured && chance(50);
    p.gouraud = chance(40);
    p.semiTransparent = chance(25);
    p.state = state();
    p.clutIndex = chance(50) ? psx::present::kNoClut : static_cast<std::uint32_t>(pick(0, 4096));
    p.uiLayer = chance(20);
    if (chance(5)) p.outlineFont = static_cast<std::uint8_t>(pick(0, 3));
  }

  DrawPrimitive polygon() {
    DrawPrimitive p;
    common(p);
    p.vertexCount = chance(50) ? 3 : 4;
    // One polygon in ten is large. Vertices spread up to size to either side, so pairs in such a
    // polygon can lie further apart than the planner draws.
    const int size = chance(90) ? pick(1, 64) : pick(100, 1100);
    const int x = place(1024), y = place(512);
    const int u = pick(0, 255), v = pick(0, 255);
    for (int i = 0; i < p.vertexCount; ++i) {
      auto& vx = p.vertices[i];
      vx.x = x + pick(-size, size);
      vx.y = y + pick(-size / 2, size / 2);
      // Mostly the texture follows the position texel for pixel; otherwise each coordinate is
      // random. The cast wraps in eight bits: 250 + 10 becomes 4.
      vx.u = static_cast<std::uint8_t>(chance(70) ? u + (vx.x - x) : pick(0, 255));
      vx.v = static_cast<std::uint8_t>(chance(70) ? v + (vx.y - y) : pick(0, 255));
      vx.subX = sub();
      vx.subY = sub();
      colour(vx);
      vx.depth = chance(90) ? static_cast<float>(pick(1, 4000)) : 0.0f;
      vx.orderDepth = static_cast<float>(pick(0, 4000));
      vx.projection = static_cast<std::uint32_t>(pick(0, 6));
    }
    if (chance(10)) p.vertices[1].y = p.vertices[0].y;  // a flat edge
    // The sites 0x10, 0x20 and 0x30 are the ones that the depth test entries in
    // RandomRecordsPlanAsStored name; 0 matches none of them.
    p.placingSite = chance(30) ? 0u : static_cast<std::uint32_t>(0x10 * pick(1, 3));
    return p;
  }

  DrawPrimitive line() {
    DrawPrimitive p;
    common(p);
    p.kind = DrawPrimitive::kLine;
    p.vertexCount = 2;
    // Set after common, which may have switched texturing on. The roll is still made there, so all
    // kinds of primitive share one routine.
    p.textured = false;
    // A length of 0 is possible and puts both ends on one pixel. One line in ten is long, up to
    // 1100 columns.
    const int length = chance(90) ? pick(0, 60) : pick(200, 1100);
    p.vertices[0].x = place(1024);
    p.vertices[0].y = place(512);
    p.vertices[1].x = p.vertices[0].x + pick(-length, length);
    p.vertices[1].y = p.vertices[0].y + pick(-length / 2, length / 2);
    for (int i = 0; i < 2; ++i) {
      colour(p.vertices[i]);
      if (chance(30)) {
        p.vertices[i].subX = sub();
        p.vertices[i].subY = sub();
      }
    }
    return p;
  }

  DrawPrimitive sprite() {
    DrawPrimitive p;
    common(p);
    p.kind = DrawPrimitive::kSprite;
    p.vertexCount = 1;
    p.gouraud = false;
    p.flipX = chance(15);
    p.flipY = chance(15);
    // A fifth of the widths and, rolled separately, a fifth of the heights are held to 1 ... 4, so
    // very thin sprites turn up often.
    p.spriteWidth = chance(20) ? pick(1, 4) : pick(1, 128);
    p.spriteHeight = chance(20) ? pick(1, 4) : pick(1, 96);
    auto& v = p.vertices[0];
    colour(v);
    v.subX = sub();
    v.subY = sub();
    if (chance(25)) {  // shaped to copy the read-back texture of the configurations that give one
      // The far corner is at most 40 + 20 = 60 across and 12 + 16 = 28 down, inside the 64 by 32
      // texels of the read-back given to the planner. The page at 640, 256 and mode 1 match it as
      // well, and u and v equal the position.
      v.x = pick(0, 40);
      v.y = pick(0, 12);
      p.spriteWidth = pick(1, 20);
      p.spriteHeight = pick(1, 16);
      v.u = static_cast<std::uint8_t>(v.x);
      v.v = static_cast<std::uint8_t>(v.y);
      p.textured = true;
      p.flipX = p.flipY = false;
      p.state.pageX = 640;
      p.state.pageY = 256;
      p.state.textureMode = 1;
      p.state.windowMaskX = p.state.windowMaskY = 0;
    } else {
      v.x = place(1024);
      v.y = place(512);
      v.u = static_cast<std::uint8_t>(random_());
      v.v = static_cast<std::uint8_t>(random_());
    }
    return p;
  }

  psx::present::VramCopy copy() {
    psx::present::VramCopy c;
    c.width = pick(1, 200);
    c.height = pick(1, 40);
    c.sourceX = place(1024);
    c.sourceY = place(512);
    if (chance(30)) {  // overlapping its source
      // Both offsets can be 0, which makes a copy onto itself. With widths up to 200, a shift of
      // at most 8 columns usually leaves source and destination overlapping.
      c.destX = c.sourceX + pick(-8, 8);
      c.destY = c.sourceY + pick(-4, 4);
    } else {
      c.destX = place(1024);
      c.destY = place(512);
    }
    c.maskSet = chance(10);
    c.maskCheck = chance(15);
    if (chance(25)) {
      c.sourceSubX = sub();
      c.sourceSubY = sub();
      c.destSubX = sub();
      c.destSubY = sub();
      c.sizeSubX = sub();
      c.sizeSubY = sub();
    }
    return c;
  }

  psx::present::ReadBackTexture readBack() {
    psx::present::ReadBackTexture t;
    t.x = pick(0, 200);
    t.y = pick(0, 150);
    // The width may be 0 while the height is at least 1, so the planner also meets read-back
    // textures with nothing in them.
    t.width = pick(0, 80);
    t.height = pick(1, 60);
    t.textureX = 64 * pick(0, 15);
    t.textureY = chance(50) ? 0 : 256;
    t.textureWidth = pick(1, 64);
    t.textureHeight = pick(1, 64);
    t.mode = pick(0, 3);
    t.weightRed = static_cast<std::uint8_t>(pick(0, 15));
    t.weightShift = 4;
    return t;
  }

  std::mt19937 random_;
};

// A 320 by 240 screen widened by different amounts on the left and right, so mixing up the two
// sides changes the plan. The margin of 32 is larger than either.
RecordCanvas widescreen() {
  RecordCanvas c;
  c.x1 = 320;
  c.y1 = 240;
  c.margin = 32;
  c.leftWidening = 16;
  c.rightWidening = 24;
  return c;
}

// Covers the scales with and without depth, canvases and read-back on mixed records. The depth
// table and the read-back are fixed values that the random primitives are shaped to hit.
TEST(RecordPlanner, RandomRecordsPlanAsStored) {
  psx::present::DepthTest depth;
  depth.entries = {{0x10, 0, 0.5f}, {0x20, 1, 0}, {0x30, 2, 0}};
  // The first rectangle is the second in 8-bit texels: columns double (640 to 1280, 672 to 1344)
  // and rows stay as they are. The last one starts 16 columns further left, as much as the left
  // widening of the widescreen canvas.
  const RecordReadBack given{{1280, 256, 1344, 288}, {640, 256, 672, 288}, 1, {0, 0, 64, 32}, {-16, 0, 64, 32}, 0x04000003};
  const std::vector<RecordCanvas> none;
  const std::vector<RecordCanvas> wide = {widescreen()};
  const std::vector<RecordCanvas> crop1 = {psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 1)};
  const std::vector<RecordCanvas> crop2 = {psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 2)};
  const std::vector<RecordCanvas> both = {widescreen(), psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 1)};
  struct Case {
    const char* name;
    std::int32_t scale;
    const std::vector<RecordCanvas>* canvases;
    bool depth;
    bool readBack;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"1x, depth", 1, &none, true, false, 0x4304e7c1f81adb7eull},
      {"2x", 2, &none, false, false, 0xca2f3a10fbc6379eull},
      {"3x, widescreen, read-back", 3, &wide, false, true, 0x4ad698667da15eeeull},
      {"1x, widescreen, depth, read-back", 1, &wide, true, true, 0x7ae44db1eb7d5d7dull},
      {"2x, crop", 2, &crop1, true, false, 0x8713d54b037fc7b0ull},
      {"4x, crop", 4, &crop2, false, false, 0xf6e20bc2a5e05fbaull},
      {"3x, widescreen and crop", 3, &both, true, true, 0xdb53c386e054f162ull},
      {"8x", 8, &none, true, false, 0xfbce63764afa9b4dull},
  };
  // One planner serves all the cases, so anything left over from an earlier plan would show in a
  // later digest.
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 501;
  for (const Case& c : cases) {
    // Each case takes the next seed, starting at 501. Inserting or moving a case gives the ones
    // after it other records, and their stored digests no longer fit.
    const FrameRecord record = RandomRecord(seed++).make(900);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, *c.canvases, c.readBack ? std::optional(given) : std::nullopt,
                                                c.readBack, c.depth ? &depth : nullptr);
    // Checks that the record really made the planner split batches, so a matching digest cannot
    // come from a nearly empty plan.
    EXPECT_GT(plan.batches.size(), 3u) << c.name;
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.name;
  }
}


// Records shaped like a busy game frame: many small axis-aligned textured quads (some rotated or
// with sub-pixel offsets), semi-transparent triangles and masked quads over them, lines in every
// direction and a few fills and copies, all within the drawing area. Batch splits here follow the
// written maps pixel by pixel, so the planner's fast paths for such frames show here.
FrameRecord busyFrame(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  FrameRecord r(1);
  for (int i = 0; i < 700; ++i) {
    DrawPrimitive p;
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    p.state.pageX = 64 * pick(0, 15);
    p.state.textureMode = pick(0, 2);
    p.state.maskCheck = pick(0, 19) == 0;
    const int kind = pick(0, 9);
    const int x = pick(-8, 320), y = pick(-8, 240), size = pick(1, 40);
    // Six in ten are quads, two are triangles and two are lines.
    if (kind < 6) {
      p.vertexCount = 4;
      p.textured = pick(0, 3) != 0;
      p.modulated = p.textured;
      p.gouraud = pick(0, 4) == 0;
      // Corners in the order top left, top right, bottom left, bottom right. One quad in six may
      // be skewed: with size 10 and skew 3 they become (0,0), (10,3), (3,10) and (13,10), so it is
      // no longer an axis-aligned rectangle.
      const int dx[4] = {0, size, 0, size}, dy[4] = {0, 0, size, size};
      const int skew = pick(0, 5) == 0 ? pick(-6, 6) : 0;
      for (int k = 0; k < 4; ++k) {
        auto& v = p.vertices[k];
        v.x = x + dx[k] + (k & 2 ? skew : 0);
        v.y = y + dy[k] + (k == 1 ? skew : 0);
        v.u = static_cast<std::uint8_t>(dx[k]);
        v.v = static_cast<std::uint8_t>(dy[k]);
        v.r = static_cast<std::uint8_t>(random());
        // Rolled for each vertex, so mostly one corner moves alone and the quad's side is no
        // longer upright.
        v.subX = pick(0, 9) == 0 ? 0.5f : 0.0f;
      }
    } else if (kind < 8) {
      p.vertexCount = 3;
      p.semiTransparent = true;
      p.gouraud = pick(0, 1) == 0;
      for (int k = 0; k < 3; ++k) {
        p.vertices[k].x = x + pick(-size, size);
        p.vertices[k].y = y + pick(-size, size);
        p.vertices[k].g = static_cast<std::uint8_t>(random());
      }
    } else {
      p.kind = DrawPrimitive::kLine;
      p.vertexCount = 2;
      p.semiTransparent = pick(0, 3) == 0;
      p.vertices[0].x = x;
      p.vertices[0].y = y;
      p.vertices[1].x = x + pick(-40, 40);
      p.vertices[1].y = y + pick(-40, 40);
    }
    r.entries.push_back(p);
    // Fills and copies each follow about one primitive in fifty. Starting at 300 and 220 at most,
    // a block of 16 ends by 316 and 236, inside the 320 by 240 area.
    if (pick(0, 49) == 0) r.entries.push_back(psx::present::VramFill{pick(0, 300), pick(0, 220), 16, 16, 0x1234, -1});
    if (pick(0, 49) == 0) {
      psx::present::VramCopy c;
      c.sourceX = pick(0, 300);
      c.sourceY = pick(0, 220);
      c.destX = pick(0, 300);
      c.destY = pick(0, 220);
      c.width = c.height = 16;
      r.entries.push_back(c);
    }
  }
  return r;
}

// Plans the same kind of frame at four scales and with a widened canvas, without depth or
// read-back, so the digests depend on the draws and batch splits alone.
TEST(RecordPlanner, BusyFramesPlanAsStored) {
  const std::vector<RecordCanvas> none;
  const std::vector<RecordCanvas> wide = {widescreen()};
  struct Case {
    std::int32_t scale;
    const std::vector<RecordCanvas>* canvases;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {1, &none, 0x4568ebc2e595b3a4ull}, {2, &none, 0xee94bdb1f6f267ffull}, {3, &none, 0xbccea0a6e4a9fd8aull},
      {4, &none, 0x3fe10784e9209e5dull}, {1, &wide, 0x84907dac43b6addcull}, {2, &wide, 0xdf1f6f3bf0ffc3e1ull},
  };
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 71;
  for (const Case& c : cases) {
    const FrameRecord record = busyFrame(seed++);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, *c.canvases, std::nullopt, false, nullptr);
    EXPECT_GT(plan.batches.size(), 100u) << c.scale;
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale << " " << seed;
  }
}

// Textured quads whose first vertex lies further from the others than the planner draws, so only
// their second triangle is drawn; the first one's texture still falls one way or stays, along
// each axis, by chance, and what it flips counts for the second.
FrameRecord farVertexQuads(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  FrameRecord r(1);
  for (int i = 0; i < 300; ++i) {
    DrawPrimitive p;
    p.vertexCount = 4;
    p.textured = true;
    p.state.areaRight = 1023;
    p.state.areaBottom = 511;
    p.state.textureMode = pick(0, 2);
    const int x = pick(0, 300), y = pick(0, 200), w = pick(1, 40), h = pick(1, 40);
    const bool across = pick(0, 1) == 0;  // far along the rows, else along the columns
    // Now and then just near enough natively, but pushed past at the scale by a sub-pixel offset.
    const bool edge = pick(0, 2) == 0;
    // The furthest distance still drawn is 1023 columns or 511 rows. Edge quads sit exactly on it;
    // the others range from just under it to well past.
    const int far = edge ? (across ? 1023 : 511) : across ? pick(1020, 1200) : pick(508, 600);
    // Only vertex 0 is moved away. Vertices 1, 2 and 3 form the second triangle, at most 40 pixels
    // wide and high, which stays near enough to draw.
    const int xs[4] = {across ? x - far : x, x, x, x + w}, ys[4] = {across ? y : y - far, y, y + h, y + h};
    // Starting at 40 ... 200, an offset of up to 20 either way stays in 20 ... 220, so no texture
    // coordinate wraps in its byte.
    const int u = pick(40, 200), v = pick(40, 200);
    const int du[4] = {pick(-20, 20), 0, pick(0, 1) == 0 ? 0 : pick(-20, 20), pick(-20, 20)};
    const int dv[4] = {pick(-20, 20), 0, pick(0, 1) == 0 ? 0 : pick(-20, 20), pick(-20, 20)};
    for (int k = 0; k < 4; ++k) {
      auto& vx = p.vertices[k];
      vx.x = xs[k];
      vx.y = ys[k];
      vx.u = static_cast<std::uint8_t>(u + du[k]);
      vx.v = static_cast<std::uint8_t>(v + dv[k]);
    }
    // The offset points away from the other vertices: 1023 becomes 1024.25, past the limit only
    // once sub-pixel positions count. The other half of the edge quads keep 0 and stay just
    // inside.
    if (edge) (across ? p.vertices[0].subX : p.vertices[0].subY) = pick(0, 1) == 0 ? -1.25f : 0.0f;
    r.entries.push_back(p);
  }
  return r;
}

// Both scales are above 1, where the sub-pixel offsets of the edge quads can decide whether the
// first triangle is drawn.
TEST(RecordPlanner, QuadsWithAFarVertexPlanAsStored) {
  struct Case {
    std::int32_t scale;
    std::uint64_t digest;
  };
  const Case cases[] = {{2, 0x23ac3d2fa33e072cull}, {3, 0x898a6053482a29bfull}};
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 91;
  for (const Case& c : cases) {
    const FrameRecord record = farVertexQuads(seed++);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, {}, std::nullopt, false, nullptr);
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale;
  }
}

// Small triangles about the drawing area's edges and VRAM's, a vertex on, just inside or just
// past an edge: the planner's shortcuts for triangles wholly inside must end exactly there.
FrameRecord edgeTriangles(std::uint32_t seed, bool vram) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  FrameRecord r(1);
  for (int i = 0; i < 600; ++i) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.semiTransparent = pick(0, 3) == 0;
    // The area is all of VRAM or a smaller one well within it, so crossing an edge either leaves
    // VRAM or only leaves the area.
    p.state.areaLeft = vram ? 0 : 16;
    p.state.areaTop = vram ? 0 : 8;
    p.state.areaRight = vram ? 1023 : 300;
    p.state.areaBottom = vram ? 511 : 200;
    const int left = p.state.areaLeft, top = p.state.areaTop, right = p.state.areaRight, bottom = p.state.areaBottom;
    // Near one of the four edges, the other coordinate anywhere along it.
    const int side = pick(0, 3);
    // The chosen edge fixes one coordinate and leaves the other random. The area's right and
    // bottom are still inside it, so right + 1 is the first column outside.
    const int x = side == 0 ? left : side == 1 ? right : pick(left, right);
    const int y = side == 2 ? top : side == 3 ? bottom : pick(top, bottom);
    for (int k = 0; k < 3; ++k) {
      auto& v = p.vertices[k];
      // Vertices reach 2 pixels past the chosen edge and 12 inside it. For a left edge at 16 that
      // is 14 ... 28, with 16 itself the first column inside.
      v.x = x + (side == 0 ? pick(-2, 12) : side == 1 ? pick(-12, 2) : pick(-8, 8));
      v.y = y + (side == 2 ? pick(-2, 12) : side == 3 ? pick(-12, 2) : pick(-8, 8));
    }
    r.entries.push_back(p);
  }
  return r;
}

// Runs both areas at native size and at 2x, each on a record of its own.
TEST(RecordPlanner, TrianglesAtTheEdgesPlanAsStored) {
  struct Case {
    std::int32_t scale;
    bool vram;
    std::uint64_t digest;
  };
  // One area a record: the batches' written bounds show a mark past its edges.
  const Case cases[] = {{1, false, 0xf18520d1cddf6d53ull}, {2, false, 0x63f113cbefba6dcdull},
                        {1, true, 0xaaa1244081e9faf9ull}, {2, true, 0xf6cf14243b245f5dull}};
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 97;
  for (const Case& c : cases) {
    const FrameRecord record = edgeTriangles(seed++, c.vram);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, {}, std::nullopt, false, nullptr);
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale;
  }
}

// Primitives in runs that share one of a few draw states (as a game's do), some on the UI layer,
// the record's last primitive in its first one's state; planned with one planner under canvases
// that change from plan to plan, so nothing worked out for a state may outlive its canvases, its
// pass or its layer.
FrameRecord sharedStateFrame(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  std::array<psx::present::RecordDrawState, 3> states;
  for (auto& s : states) {
    s.areaLeft = pick(0, 8);
    s.areaTop = pick(0, 8);
    s.areaRight = pick(0, 3) == 0 ? 1023 : 319;
    s.areaBottom = pick(0, 3) == 0 ? 511 : 239;
    s.pageX = 64 * pick(0, 15);
    s.pageY = pick(0, 1) * 256;
    s.textureMode = pick(0, 2);
    s.blendMode = pick(0, 3);
    s.maskCheck = pick(0, 3) == 0;
    s.skipParity = pick(-1, 1);
    if (pick(0, 2) == 0) {
      // The mask starts at 1, so a state that gets a texture window has a mask other than zero.
      s.windowMaskX = pick(1, 31);
      s.windowOffsetX = pick(0, 31);
    }
  }
  FrameRecord r(1);
  std::size_t current = 0;
  for (int i = 0; i < 400; ++i) {
    // A new state is picked one time in five, and a third of those picks give the same state
    // again. Runs therefore last seven or eight primitives on average, long enough for remembered
    // state to be used.
    if (pick(0, 4) == 0) current = static_cast<std::size_t>(pick(0, 2));
    DrawPrimitive p;
    p.state = states[current];
    // Rolled for each primitive and not for each state, so one run mixes both layers and a change
    // of layer often comes without a change of state.
    p.uiLayer = pick(0, 2) == 0;
    p.textured = pick(0, 2) != 0;
    p.semiTransparent = pick(0, 5) == 0;
    const int x = pick(-8, 320), y = pick(-8, 240), size = pick(1, 40);
    const int kind = pick(0, 9);
    if (kind < 6) {
      // With three vertices the last corner is left out, which gives a right-angled triangle with
      // its right angle at the top left.
      p.vertexCount = pick(3, 4);
      const int dx[4] = {0, size, 0, size}, dy[4] = {0, 0, size, size};
      for (int k = 0; k < p.vertexCount; ++k) {
        p.vertices[k].x = x + dx[k];
        p.vertices[k].y = y + dy[k];
        p.vertices[k].u = static_cast<std::uint8_t>(dx[k]);
        p.vertices[k].v = static_cast<std::uint8_t>(dy[k]);
      }
    } else if (kind < 8) {
      p.kind = DrawPrimitive::kSprite;
      p.vertexCount = 1;
      p.vertices[0].x = x;
      p.vertices[0].y = y;
      p.spriteWidth = size;
      p.spriteHeight = pick(1, 40);
    } else {
      p.kind = DrawPrimitive::kLine;
      p.vertexCount = 2;
      p.textured = false;
      p.vertices[0].x = x;
      p.vertices[0].y = y;
      p.vertices[1].x = x + pick(-40, 40);
      p.vertices[1].y = y + pick(-40, 40);
    }
    r.entries.push_back(p);
  }
  // When the same record is planned again, its first primitive has the very state that the plan
  // before ended with, so only the change of canvases tells the planner that remembered values are
  // stale. std::get throws for any other kind of entry; this record holds only draws.
  std::get<DrawPrimitive>(r.entries.back()).state = std::get<DrawPrimitive>(r.entries.front()).state;
  return r;
}

TEST(RecordPlanner, PrimitivesSharingDrawStatesPlanAsStored) {
  const std::vector<RecordCanvas> none;
  const std::vector<RecordCanvas> wide = {widescreen()};
  const std::vector<RecordCanvas> crop = {psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 2)};
  const std::vector<RecordCanvas> both = {widescreen(), psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 1)};
  struct Case {
    std::int32_t scale;
    const std::vector<RecordCanvas>* canvases;
    std::uint64_t digest;
  };
  // The order of the cases is part of the test: canvases are added, swapped, dropped and added
  // again, with the scale changing in the later ones.
  const Case cases[] = {
      {2, &none, 0x3a681c8ed285d9d8ull}, {2, &wide, 0xb960d53330a20ce4ull}, {2, &crop, 0x80fa93112acaea1aull},
      {1, &both, 0xfb38d26aac5f2f8dull}, {1, &none, 0x6668dd13e5805430ull}, {3, &wide, 0x01bf74095335076eull},
  };
  psx::gpu::RecordPlanner planner;
  // One record for all the cases, unlike the other tests, so that consecutive plans differ only in
  // scale and canvases.
  const FrameRecord record = sharedStateFrame(113);
  for (const Case& c : cases) {
    const RecordRasterPlan& plan = planner.plan(record, c.scale, *c.canvases, std::nullopt, false, nullptr);
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale << " " << c.canvases->size();
  }
}

// Triangles with one pair of vertices just near enough to be drawn or just too far, either way
// along the rows (511 or 512 apart) or the columns (1023 or 1024 apart), and now and then a
// sub-pixel offset that leaves only the scaled vertices off the native grid.
FrameRecord limitTriangles(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  FrameRecord r(1);
  for (int i = 0; i < 400; ++i) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.semiTransparent = pick(0, 3) == 0;
    p.state.areaRight = 1023;
    p.state.areaBottom = 511;
    const int x = pick(-40, 1060), y = pick(-20, 530);
    for (int k = 0; k < 3; ++k) {
      p.vertices[k].x = x + pick(-30, 30);
      p.vertices[k].y = y + pick(-15, 15);
    }
    // Adding 1 or 2 before the remainder gives a vertex other than the first: 2 + 2 = 4 becomes 1.
    const int first = pick(0, 2), second = (first + pick(1, 2)) % 3;
    const bool rows = pick(0, 1) == 0;
    // 511 rows or 1023 columns is still drawn, one more is not. The distance is applied after the
    // random spread, so it is exact between these two vertices.
    const int apart = (rows ? pick(511, 512) : pick(1023, 1024)) * (pick(0, 1) == 0 ? 1 : -1);
    auto& to = p.vertices[second];
    const auto& from = p.vertices[first];
    (rows ? to.y : to.x) = (rows ? from.y : from.x) + apart;
    // Since C++17 the right side of an assignment is evaluated first, so the sign is drawn before
    // the axis. Splitting this into statements in the other order would change the records.
    if (pick(0, 3) == 0) (pick(0, 1) == 0 ? to.subX : to.subY) = pick(0, 1) == 0 ? 0.75f : -0.75f;
    r.entries.push_back(p);
  }
  return r;
}

// At 1x and above the same kind of triangle is planned from differently scaled vertices, so the
// limit is checked on each grid.
TEST(RecordPlanner, TrianglesAtTheDrawnLimitsPlanAsStored) {
  struct Case {
    std::int32_t scale;
    std::uint64_t digest;
  };
  const Case cases[] = {{1, 0xb8cfde9bee01c797ull}, {2, 0x04b22f2028ffee75ull}, {3, 0x8aa6c654d957700aull}};
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 131;
  for (const Case& c : cases) {
    const FrameRecord record = limitTriangles(seed++);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, {}, std::nullopt, false, nullptr);
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale;
  }
}

// Textured polygons whose texels lie in a read-back texture (their texture coordinates their
// places moved by one offset), so their triangles draw from the captured display instead.
FrameRecord readBackPolygons(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return pickIn(random, low, high); };
  FrameRecord r(1);
  for (int i = 0; i < 300; ++i) {
    DrawPrimitive p;
    p.vertexCount = pick(3, 4);
    p.textured = true;
    p.modulated = pick(0, 1) == 0;
    p.gouraud = pick(0, 2) == 0;
    p.semiTransparent = pick(0, 3) == 0;
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    p.state.pageX = 640;
    p.state.pageY = 256;
    p.state.textureMode = 1;
    // One offset for the whole polygon keeps the texture a plain shift of the screen. The largest
    // coordinates are 60 + 3 = 63 and 29 + 2 = 31, the last texel of the 64 by 32 read-back in
    // each direction.
    const int du = pick(0, 3), dv = pick(0, 2);
    for (int k = 0; k < p.vertexCount; ++k) {
      auto& v = p.vertices[k];
      // Vertices are picked freely in a small box, so triangles come in either winding and some
      // have no area.
      v.x = pick(0, 60);
      v.y = pick(0, 29);
      v.u = static_cast<std::uint8_t>(v.x + du);
      v.v = static_cast<std::uint8_t>(v.y + dv);
      v.r = static_cast<std::uint8_t>(random());
      v.b = static_cast<std::uint8_t>(random());
    }
    r.entries.push_back(p);
  }
  return r;
}

TEST(RecordPlanner, ReadBackPolygonsPlanAsStored) {
  // Its page, mode and size have to agree with the state and coordinate ranges in
  // readBackPolygons; otherwise the polygons would sample outside it and the captured display
  // would not be used.
  const RecordReadBack given{{1280, 256, 1344, 288}, {640, 256, 672, 288}, 1, {0, 0, 64, 32}, {-16, 0, 64, 32}, 0x04000003};
  struct Case {
    std::int32_t scale;
    std::uint64_t digest;
  };
  const Case cases[] = {{1, 0xaf0f890a39af853bull}, {2, 0x500a10898f90a70bull}, {3, 0xbd37d686e11d5658ull}};
  psx::gpu::RecordPlanner planner;
  std::uint32_t seed = 151;
  for (const Case& c : cases) {
    const FrameRecord record = readBackPolygons(seed++);
    const RecordRasterPlan& plan = planner.plan(record, c.scale, {}, given, true, nullptr);
    EXPECT_EQ(hex(digestOf(plan)), hex(c.digest)) << c.scale;
  }
}

}  // namespace
