/*
 * Feeds small hand-built frame records to RecordPlanner and checks the plan that comes back: its
 * ops, the quads on each plane, and the batches that group them. Nothing is rasterized here;
 * expected values are counts, coordinates and op words worked out by hand. The helpers build
 * primitives and records, and planOf supplies the usual plan arguments. A planner carries depth
 * parity from one plan to the next, so tests of such carrying reuse one planner on purpose. Two
 * tests differ in method: the written map is compared with a plain pixel array, and a very large
 * plan with a repeat of itself.
 */
#include "runtime/psx/gpu/record_raster_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordPlanner;
using psx::gpu::RecordRasterPlan;
using psx::gpu::RecordRect;
using psx::gpu::RingRun;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordDrawState;
using psx::present::VramCopy;
using psx::present::VramFill;

// The right and bottom edges are the last drawable column and row, not one past them, so this
// covers all 1024 by 512 pixels.
RecordDrawState wholeArea() {
  RecordDrawState s;
  s.areaRight = 1023;
  s.areaBottom = 511;
  return s;
}

// Also serves for other point counts: four points give a quad and two are the basis of line().
// Points are written straight into the vertex array without a bounds check, so a list must fit it.
// Red is 200 on each vertex, which the zero-length line test later expects to find in its quad.
DrawPrimitive triangle(std::initializer_list<std::pair<int, int>> points, bool semi = false) {
  DrawPrimitive p;
  p.kind = DrawPrimitive::kPolygon;
  p.vertexCount = static_cast<std::int32_t>(points.size());
  int i = 0;
  for (const auto& [x, y] : points) {
    p.vertices[i].x = x;
    p.vertices[i].y = y;
    p.vertices[i].r = 200;
    ++i;
  }
  p.semiTransparent = semi;
  p.state = wholeArea();
  return p;
}

// Mode 2 reads one texel per VRAM column, so with u at 0 a 16 wide sprite on page 640 samples
// columns 640 to 655. The hazard tests depend on that to place a read exactly on or beside a
// written area.
DrawPrimitive sprite(int x, int y, int w, int h, bool textured = false, int pageX = 0) {
  DrawPrimitive p;
  p.kind = DrawPrimitive::kSprite;
  p.vertexCount = 1;
  p.vertices[0].x = x;
  p.vertices[0].y = y;
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.textured = textured;
  p.state = wholeArea();
  p.state.pageX = pageX;
  p.state.textureMode = 2;
  return p;
}

// Goes through triangle() for the vertices, the red of 200 and the full drawing area, then changes
// the kind.
DrawPrimitive line(int x0, int y0, int x1, int y1) {
  DrawPrimitive p = triangle({{x0, y0}, {x1, y1}});
  p.kind = DrawPrimitive::kLine;
  p.vertexCount = 2;
  return p;
}

FrameRecord recordOf(std::initializer_list<psx::present::RecordEntry> entries) {
  FrameRecord r(7);
  for (const auto& e : entries) r.entries.push_back(e);
  return r;
}

// Plans at scale 1 with no earlier read-back. The tests finish with the returned reference, or
// copy what they need from it, before the same planner plans again. Records are often temporaries
// that are gone once the call's statement ends, so what a test reads from the plan must not point
// into the record.
const RecordRasterPlan& planOf(RecordPlanner& planner, const FrameRecord& record,
                               std::span<const RecordCanvas> canvases = {},
                               const psx::present::DepthTest* depth = nullptr) {
  return planner.plan(record, 1, canvases, std::nullopt, false, depth);
}

// A batch must end when something reads pixels that the same batch has written. Opaque over opaque
// reads nothing back and stays in one batch, while blending, texture sampling and copying do read.
// Each hazard except the plain overlap is a change of position or blending away from a case
// without one.
TEST(RecordPlanner, BatchesCloseOnlyAtReadAfterWriteHazards) {
  VramCopy fromWritten;
  fromWritten.sourceX = 10;
  fromWritten.sourceY = 10;
  fromWritten.destX = 500;
  fromWritten.destY = 10;
  fromWritten.width = 16;
  fromWritten.height = 16;
  struct Case {
    const char* name;
    FrameRecord record;
    std::size_t batches;
  };
  // The fill at 640 is 64 wide and ends at column 703, so page 640 reads written texels and page
  // 704 starts on the first untouched column. The copy's source, 10 to 25 both ways, lies inside
  // the fill at the origin.
  const std::vector<Case> cases = {
      {"overlapping opaque", recordOf({triangle({{0, 0}, {40, 0}, {0, 40}}), triangle({{10, 10}, {50, 10}, {10, 50}})}), 1},
      {"semi over opaque",
       recordOf({triangle({{0, 0}, {40, 0}, {0, 40}}), triangle({{10, 10}, {50, 10}, {10, 50}}, true)}), 2},
      {"semi beside opaque",
       recordOf({triangle({{0, 0}, {40, 0}, {0, 40}}), triangle({{200, 200}, {240, 200}, {200, 240}}, true)}), 1},
      {"texture read of a written area", recordOf({VramFill{640, 0, 64, 64, 0x1F, -1}, sprite(0, 300, 16, 16, true, 640)}),
       2},
      {"texture read elsewhere", recordOf({VramFill{640, 0, 64, 64, 0x1F, -1}, sprite(0, 300, 16, 16, true, 704)}), 1},
      {"copy from a written area", recordOf({VramFill{0, 0, 64, 64, 0x1F, -1}, fromWritten}), 2},
  };
  RecordPlanner planner;
  for (const Case& c : cases) {
    const RecordRasterPlan& plan = planOf(planner, c.record);
    EXPECT_EQ(plan.batches.size(), c.batches) << c.name;
    for (const auto& batch : plan.batches) {
      // A batch without quads on some plane would be a needless close, for example one made before
      // anything was drawn.
      bool any = false;
      for (const auto& p : batch.planes) any = any || p.quadBegin < p.quadEnd;
      EXPECT_TRUE(any) << c.name;
    }
  }
}

// Hazards have to be tracked per plane. The triangle lands at columns 12 to 72 of the canvas
// plane, and the sprite samples VRAM columns 64 to 79; taking the plane-local columns for VRAM
// ones would report an overlap and give two batches.
TEST(RecordPlanner, WritesOnlyIntoACanvasDoNotCloseForVramReads) {
  RecordCanvas canvas;
  canvas.x0 = 0;
  canvas.y0 = 0;
  canvas.x1 = 320;
  canvas.y1 = 240;
  canvas.margin = 32;
  canvas.leftWidening = 32;
  canvas.rightWidening = 32;
  DrawPrimitive beyond = triangle({{-20, 100}, {40, 100}, {-20, 130}});
  beyond.state.areaRight = 319;
  beyond.state.areaBottom = 239;
  // The canvas plane holds the triangle at plane-local columns 12 ... 72; the VRAM image only up
  // to column 40, so texels at columns 64 ... 79 are untouched in VRAM.
  DrawPrimitive reader = sprite(400, 300, 16, 16, true, 64);
  // Moves the sampled rows to 100 through 115, level with the triangle, so that only the columns
  // keep the read apart from the write.
  reader.vertices[0].v = 100;
  const FrameRecord record = recordOf({beyond, reader});
  std::vector<RecordCanvas> canvases = {canvas};
  RecordPlanner planner;
  const RecordRasterPlan& plan = planOf(planner, record, canvases);
  ASSERT_EQ(plan.batches.size(), 1u);
  EXPECT_FALSE(plan.quads[1].empty());
  // Plane 1 is the canvas, whose local columns start at the margin: -20 + 32 = 12.
  EXPECT_EQ(plan.batches[0].planes[1].written.x0, 12);
}

// Primitives that do not overlap share a depth group, and one that overlaps the group closes it
// and flips the parity bit. Here a and b lie apart and share a parity, while c covers part of a
// and gets the other one.
TEST(RecordPlanner, DepthGroupsAlternateParityAndCarryAcrossPlans) {
  psx::present::DepthTest depth;
  depth.entries.push_back({0x1234, 0, 1.5f});
  // The placing site must match the entry in the depth table; that match is what ties these
  // primitives to the depth test.
  const auto placed = [](DrawPrimitive p) {
    p.placingSite = 0x1234;
    for (auto& v : p.vertices) v.depth = 100;
    return p;
  };
  const DrawPrimitive a = placed(triangle({{0, 0}, {40, 0}, {0, 40}}));
  const DrawPrimitive b = placed(triangle({{100, 0}, {140, 0}, {100, 40}}));
  const DrawPrimitive c = placed(triangle({{5, 5}, {30, 5}, {5, 30}}));
  RecordPlanner planner;
  const RecordRasterPlan& plan = planOf(planner, recordOf({a, b, c}), {}, &depth);
  ASSERT_EQ(plan.ops.size(), 6u);  // each op followed by its depth companion
  const auto parity = [&](std::size_t op) { return plan.ops[op][0] & REC_F_DEPTH_PARITY; };
  EXPECT_EQ(plan.ops[1][0], static_cast<std::uint32_t>(REC_KIND_DEPTH));
  EXPECT_EQ(parity(0), parity(2));
  EXPECT_NE(parity(2), parity(4));
  // Kept as a value because the lambda reads through the plan reference, and the planner is about
  // to plan again.
  const std::uint32_t last = parity(4);
  const RecordRasterPlan& next = planOf(planner, recordOf({a}), {}, &depth);
  EXPECT_NE(next.ops[0][0] & REC_F_DEPTH_PARITY, last);  // the close at the end toggled it once more
}

// Numbers run from 1 to 127 and then start over at 1, in the order in which keys first appear. The
// number sits in word 7 of the depth companion, the odd-numbered op after each shape.
TEST(RecordPlanner, ModelIdsNumberDistinctProjectionsModulo127) {
  psx::present::DepthTest depth;
  depth.entries.push_back({0x40, 2, 0});
  FrameRecord record(1);
  for (std::uint32_t i = 0; i < 129; ++i) {
    DrawPrimitive p = triangle({{0, 0}, {4, 0}, {0, 4}});
    p.placingSite = 0x40;
    for (auto& v : p.vertices) {
      v.depth = 10;
      // Entries 0 to 127 carry projections 1000 to 1127, which is 128 distinct keys and so one
      // more than there are numbers. Entry 128 repeats 1005, the sixth key, and must get 6 again
      // rather than a new number.
      v.projection = i == 128 ? 1005 : 1000 + i;
    }
    record.entries.push_back(p);
  }
  RecordPlanner planner;
  const RecordRasterPlan& plan = planOf(planner, record, {}, &depth);
  ASSERT_EQ(plan.ops.size(), 258u);
  EXPECT_EQ(plan.ops[1][7], 1u);
  EXPECT_EQ(plan.ops[3][7], 2u);
  EXPECT_EQ(plan.ops[127 * 2 + 1][7], 1u);  // the 128th distinct key wraps
  EXPECT_EQ(plan.ops[128 * 2 + 1][7], 6u);  // a repeated key keeps its number
  EXPECT_EQ(plan.ops[0][0] & 0x12000000u, 0x12000000u);
  // The next plan numbers its keys afresh: the last key of the first plan is the first here.
  std::swap(record.entries.front(), record.entries[127]);
  const RecordRasterPlan& again = planOf(planner, record, {}, &depth);
  EXPECT_EQ(again.ops[1][7], 1u);
  EXPECT_EQ(again.ops[127 * 2 + 1][7], 1u);  // now the 128th distinct key holds projection 1000
  EXPECT_EQ(again.ops[3][7], 2u);
}

// A written map tests only the words and rows that may hold marks; its answers must equal a
// pixel-by-pixel look at everything marked since the last clear.
TEST(RecordPlanner, WrittenMapAnswersLikeAPixelByPixelLook) {
  // A fixed seed with a plain remainder gives the same sequence on every standard library, which a
  // distribution object would not promise. Both ends of pick are included.
  std::mt19937 random(91);
  const auto pick = [&](int low, int high) { return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)); };
  const auto randomRect = [&](int size) {
    // Corners may fall well outside the 1024 by 512 image and sizes may be zero, so clipping and
    // empty rectangles are exercised too.
    const int x = pick(-100, 1100), y = pick(-60, 560);
    return RecordRect{x, y, x + pick(0, size), y + pick(0, size / 2)};
  };
  psx::gpu::WrittenMap map;
  for (int round = 0; round < 40; ++round) {
    std::vector<bool> pixels(1024 * 512);
    for (int i = pick(0, 6); i > 0; --i) {
      // About a third of the marks are single rows 1 to 90 pixels wide. An x1 of 0 stands for that
      // choice; a random rectangle that happens to end at 0 is also turned into a row, which does
      // no harm because the map and the pixel array both receive the same final rectangle.
      const RecordRect r = pick(0, 2) == 0 ? RecordRect{pick(0, 1023), pick(0, 511), 0, 0} : randomRect(300);
      const RecordRect marked = r.x1 == 0 ? RecordRect{r.x0, r.y0, r.x0 + pick(1, 90), r.y0 + 1} : r;  // one row
      map.mark(marked);
      for (int y = std::max(marked.y0, 0); y < std::min(marked.y1, 512); ++y)
        for (int x = std::max(marked.x0, 0); x < std::min(marked.x1, 1024); ++x) pixels[static_cast<std::size_t>(y * 1024 + x)] = true;
    }
    // Only the map is told, not the pixel array: widening may make mayHold answer yes more often,
    // but must not change what any answers.
    if (pick(0, 3) == 0) map.widen(randomRect(400));  // bounds beyond the marks, as quads give them
    for (int t = 0; t < 60; ++t) {
      const RecordRect probe = randomRect(500);
      bool want = false;
      for (int y = std::max(probe.y0, 0); y < std::min(probe.y1, 512) && !want; ++y)
        for (int x = std::max(probe.x0, 0); x < std::min(probe.x1, 1024) && !want; ++x)
          want = pixels[static_cast<std::size_t>(y * 1024 + x)];
      ASSERT_EQ(map.any(probe), want) << "round " << round << " probe " << probe.x0 << "," << probe.y0 << " "
                                      << probe.x1 << "," << probe.y1;
      ASSERT_TRUE(!want || map.mayHold(probe)) << "round " << round;  // the quick look never misses a mark
    }
    // The pixel array is new in each round, so marks surviving the clear would show up as
    // differences in the next one.
    map.clear();
  }
}

TEST(RecordPlanner, CropCanvasAndRingRuns) {
  // Three quarters of 240 rows is 180, which leaves 30 cut at the top and at the bottom. The
  // scales are 4 * 2 = 8 and 3 * 2 = 6. At 8 the picture is 2560 wide against 1920 at 6, so
  // centring puts the origin at -320; vertically 180 * 8 equals 240 * 6 and the origin stays at 0.
  const RecordCanvas crop = psx::gpu::cropCanvas({0, 0, 320, 240}, 3, 4, 2);
  EXPECT_EQ(crop.y0, 30);
  EXPECT_EQ(crop.y1, 210);
  EXPECT_EQ(crop.zoomedScale, 8);
  EXPECT_EQ(crop.unzoomedScale, 6);
  EXPECT_EQ(crop.cropOriginX, -320);
  EXPECT_EQ(crop.cropOriginY, 0);

  struct Case {
    RingRun a, b;
    std::int32_t ring;
    bool overlaps;
  };
  // Runs wrap at the ring size: 1000+40 on 1024 continues over 0 to 15 and meets 10 to 14, while
  // 1000+20 stops at 1019. A negative start wraps as well, -10 becoming 1014. An empty run
  // overlaps nothing, not even a full ring.
  for (const Case& c : std::vector<Case>{{{1000, 40}, {10, 5}, 1024, true},
                                         {{1000, 20}, {10, 5}, 1024, false},
                                         {{0, 0}, {0, 1024}, 1024, false},
                                         {{-10, 5}, {1015, 2}, 1024, true},
                                         {{500, 20}, {0, 5}, 512, true}}) {
    EXPECT_EQ(c.a.overlaps(c.b, c.ring), c.overlaps) << c.a.start << "+" << c.a.length;
    // The answer must not depend on which run is asked.
    EXPECT_EQ(c.b.overlaps(c.a, c.ring), c.overlaps);
  }
}

TEST(RecordPlanner, TransfersSplitAtEdgesAndOverlappingCopiesGoInChunks) {
  RecordPlanner planner;
  // 1008 + 32 passes the right edge by 16 and 500 + 20 passes the bottom by 8, so the fill becomes
  // four quads, from the unwrapped corner to the 16 by 8 piece at the origin.
  const RecordRasterPlan& wrapped = planOf(planner, recordOf({VramFill{1008, 500, 32, 20, 1, -1}}));
  ASSERT_EQ(wrapped.quads[0].size(), 4u);
  EXPECT_EQ(wrapped.quads[0][0], (psx::gpu::RecordQuad{1008, 500, 1024, 512, 0, 0, 0, 0}));
  EXPECT_EQ(wrapped.quads[0][3], (psx::gpu::RecordQuad{0, 0, 16, 8, 0, 0, 0, 0}));

  EXPECT_TRUE(planOf(planner, recordOf({VramFill{0, 0, 32, 0, 1, -1}})).ops.empty());

  // Source columns 0 to 199 and destination columns 100 to 299 share the same rows. The copy goes
  // in pieces of up to 128 columns, two for each of the two rows. The second piece of a row reads
  // columns 128 to 199, which the first has just written, so a batch closes before it; the first
  // piece of the next row reads nothing written and can join, giving three batches for four ops.
  VramCopy overlap;
  overlap.sourceX = 0;
  overlap.destX = 100;
  overlap.width = 200;
  overlap.height = 2;
  const RecordRasterPlan& chunks = planOf(planner, recordOf({overlap}));
  EXPECT_EQ(chunks.ops.size(), 4u);
  EXPECT_EQ(chunks.batches.size(), 3u);
  EXPECT_EQ(chunks.ops[1][REC_W_U], 128u);
  EXPECT_EQ(chunks.ops[1][REC_W_X], 228u);

  VramCopy apart = overlap;
  apart.destY = 100;
  EXPECT_EQ(planOf(planner, recordOf({apart})).ops.size(), 1u);

  VramCopy placed = apart;
  placed.destSubX = 0.5f;
  const RecordRasterPlan& scaled = planner.plan(recordOf({placed}), 3, {}, std::nullopt, false, nullptr);
  ASSERT_EQ(scaled.quads[0].size(), 1u);
  // Destination 100 becomes 300 at scale 3, and the half pixel becomes 1.5 scaled pixels, of which
  // only the whole one counts.
  EXPECT_EQ(scaled.quads[0][0].x0, 300 + 1);
}

TEST(RecordPlanner, ShapesThatDrawNothingProduceNoOps) {
  DrawPrimitive outside = triangle({{0, 0}, {40, 0}, {0, 40}});
  outside.state.areaLeft = 500;
  outside.state.areaTop = 500;
  RecordPlanner planner;
  // Three separate reasons to draw nothing: entirely outside the drawing area, a horizontal extent
  // of 1024 that is over the limit, and corners on one straight line with no area.
  const RecordRasterPlan& none = planOf(planner, recordOf({outside, triangle({{0, 0}, {1024, 0}, {0, 40}}),
                                                          triangle({{0, 0}, {10, 0}, {20, 0}})}));
  EXPECT_TRUE(none.ops.empty());
  EXPECT_TRUE(none.batches.empty());
  EXPECT_EQ(none.quadCount(), 0u);

  // A quad gives two ops; a zero-length line one pixel; skipped rows drop line pixels.
  const RecordRasterPlan& quad = planOf(planner, recordOf({triangle({{0, 0}, {16, 0}, {0, 16}, {16, 16}})}));
  EXPECT_EQ(quad.ops.size(), 2u);
  const RecordRasterPlan& dot = planOf(planner, recordOf({line(5, 5, 5, 5)}));
  ASSERT_EQ(dot.quads[0].size(), 1u);
  EXPECT_EQ(dot.quads[0][0], (psx::gpu::RecordQuad{5, 5, 6, 6, 0, 200, 0, 0}));
  DrawPrimitive skipping = line(5, 0, 5, 9);
  skipping.state.skipParity = 1;
  // The line covers ten rows, 0 to 9, and skipping every other row leaves five.
  EXPECT_EQ(planOf(planner, recordOf({skipping})).quads[0].size(), 5u);
}

// A read-back copies part of a canvas for later use as a texture. It must be captured after
// earlier drawing is complete, and a texture produced before stays valid only until a write
// touches its VRAM area.
TEST(RecordPlanner, ReadBackIsCapturedAndDroppedWhenItsTextureIsOverwritten) {
  RecordCanvas canvas;
  canvas.x1 = 320;
  canvas.y1 = 240;
  canvas.margin = 16;
  canvas.leftWidening = 8;
  std::vector<RecordCanvas> canvases = {canvas};
  psx::present::ReadBackTexture texture;
  texture.x = 0;
  texture.y = 0;
  texture.width = 64;
  texture.height = 32;
  texture.textureX = 640;
  texture.textureY = 256;
  texture.textureWidth = 32;
  texture.textureHeight = 32;
  texture.mode = 1;
  texture.weightRed = 3;
  RecordPlanner planner;
  const RecordRasterPlan& plan =
      planner.plan(recordOf({VramFill{0, 0, 8, 8, 1, -1}, texture}), 1, canvases, std::nullopt, true, nullptr);
  ASSERT_TRUE(plan.capture);
  // The fill lies in the captured area, so it fills batch 0 and the capture waits for index 1. The
  // rectangle starts at -8 because the canvas is widened by 8 on the left.
  EXPECT_EQ(plan.capture->batch, 1u);
  EXPECT_EQ(plan.capture->target, 1);
  EXPECT_EQ(plan.capture->rect, (RecordRect{-8, 0, 64, 32}));
  ASSERT_TRUE(plan.readBack);
  // Given in texels, not VRAM columns: mode 1 has two per column, so 640 to 672 becomes 1280 to
  // 1344, while rows stay as they are.
  EXPECT_EQ(plan.readBack->texels, (RecordRect{1280, 256, 1344, 288}));
  // A copy, since the same planner makes further plans below and takes this as the read-back
  // already in existence.
  const auto produced = plan.readBack;

  EXPECT_TRUE(planner.plan(recordOf({VramFill{0, 0, 8, 8, 1, -1}}), 1, canvases, produced, true, nullptr).readBack);
  // This fill lies inside the texture at 640 to 671 by 256 to 287, unlike the one at the origin,
  // so the old read-back must go.
  EXPECT_FALSE(
      planner.plan(recordOf({VramFill{650, 260, 4, 4, 1, -1}}), 1, canvases, produced, true, nullptr).readBack);
  EXPECT_FALSE(planner.plan(recordOf({texture}), 1, {}, std::nullopt, true, nullptr).capture);
}

}  // namespace

// Lines whose quads run to many megabytes: the second plan of the same record (its lists long
// from the start) gives the quads the first gave while its lists were still short, and the last
// line's quads are the ones it gets planned alone.
TEST(RecordPlanner, ManyLongLinesPlanAlikeWhateverTheListsLength) {
  using psx::gpu::RecordQuad;
  FrameRecord record(7);
  for (int i = 0; i < 600; ++i) {
    DrawPrimitive l = line(i % 24, (i * 7) % 500, 1000 - i % 17, (i * 13) % 511);
    l.vertices[0].r = static_cast<std::uint8_t>(i);
    l.gouraud = i % 3 == 0;
    record.entries.push_back(l);
  }
  RecordPlanner planner;
  const RecordRasterPlan& grown = planner.plan(record, 2, {}, std::nullopt, false, nullptr);
  // Copied out so the second plan can be compared with it after the planner has been used again.
  const std::vector<RecordQuad> first(grown.quads[0].begin(), grown.quads[0].end());
  // Guards the premise of the test: with fewer quads the lists might not grow far enough to
  // matter.
  ASSERT_GT(first.size() * sizeof(RecordQuad), std::size_t{16} << 20);
  const RecordRasterPlan& again = planner.plan(record, 2, {}, std::nullopt, false, nullptr);
  ASSERT_EQ(again.quads[0].size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), again.quads[0].begin()));

  FrameRecord last(7);
  last.entries.push_back(record.entries.back());
  RecordPlanner alone;
  const RecordRasterPlan& single = alone.plan(last, 2, {}, std::nullopt, false, nullptr);
  // The last line runs from column 23 to 996, so it has 974 steps along x and comfortably more
  // than 900 quads.
  ASSERT_GT(single.quads[0].size(), 900u);
  const auto lastOp = static_cast<std::uint32_t>(again.ops.size() - 1);
  for (std::size_t i = 0; i < single.quads[0].size(); ++i) {
    RecordQuad expected = single.quads[0][i];
    // Planned alone the line is op 0, while in the full record it is the last op; the rest of each
    // quad must match, counted back from the end of the long list.
    expected.op = lastOp;
    ASSERT_EQ(again.quads[0][again.quads[0].size() - single.quads[0].size() + i], expected) << i;
  }
}
