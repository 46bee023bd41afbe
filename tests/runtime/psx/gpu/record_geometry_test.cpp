/*
 * Checks record geometry on hand-worked and random input: the rectangles that entries write or
 * sample, the bitmap that marks VRAM pixels, and the texture feedback state that keeps such marks.
 * Two helpers build the primitives, and each test changes only the fields it is about. The far
 * edges of a RecordRect lie one past the last pixel. In the feedback tests the order of calls
 * matters, because page changes, written areas and draws add up in one object and each expectation
 * reads what the calls before it left.
 */
#include "runtime/psx/gpu/record_geometry.h"

#include <gtest/gtest.h>

#include <random>

#include "runtime/psx/gpu/texture_feedback.h"
#include "cores/psx/state/blob.h"

namespace {

using namespace psx::gpu;
using psx::present::DrawPrimitive;

// The list must hold four pairs: the count is fixed at 4, while the loop stores as many as it is
// given. Vertices keep the list's order.
DrawPrimitive quad(std::initializer_list<std::pair<int, int>> corners) {
  DrawPrimitive p;
  p.vertexCount = 4;
  int i = 0;
  for (auto [x, y] : corners) {
    p.vertices[i].x = x;
    p.vertices[i].y = y;
    ++i;
  }
  return p;
}

TEST(RecordGeometry, ClampedRectangles) {
  // Origin plus size reaches 1100 and 600, cut back to 1024 and 512.
  EXPECT_EQ(clampedVramRect(VramRect{1000, 500, 100, 100}), (RecordRect{1000, 500, 1024, 512}));
  // Both ends of each axis (-8 and -4) clamp to 0, so a rectangle wholly outside comes out empty
  // and not with a negative size.
  const RecordRect outside = clampedVramRect(VramRect{-8, -8, 4, 4});
  EXPECT_EQ(outside, (RecordRect{0, 0, 0, 0}));
  EXPECT_TRUE(outside.empty());
  // A fill at (1020, 0) of width 16 writes up to column 1024 only; a copy onto itself nothing.
  const psx::present::VramFill fill{1020, 0, 16, 1};
  EXPECT_EQ(entryWrittenRect(fill), (RecordRect{1020, 0, 1024, 1}));
  const psx::present::VramCopy self{5, 5, 5, 5, 10, 10};
  EXPECT_FALSE(entryWrittenRect(self));
  // Every corner is at 600 or beyond, past the area's edge at 100, so nothing is drawn. Unlike the
  // self-copy, the draw still yields a value from entryWrittenRect.
  DrawPrimitive away = quad({{600, 600}, {610, 600}, {600, 610}, {610, 610}});
  away.state.areaRight = 100;
  away.state.areaBottom = 100;
  EXPECT_EQ(drawBounds(away), (RecordRect{}));
  EXPECT_TRUE(entryWrittenRect(away));
}

TEST(RecordGeometry, AxisRectangles) {
  // The same four corners in two orders: the result must not depend on which vertex comes first.
  for (auto corners : {std::initializer_list<std::pair<int, int>>{{10, 10}, {20, 10}, {10, 30}, {20, 30}},
                       {{20, 30}, {10, 10}, {20, 10}, {10, 30}}}) {
    const auto r = axisRectangle(quad(corners));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rect, (RecordRect{10, 10, 20, 30}));
  }
  DrawPrimitive moved = quad({{10, 10}, {20, 10}, {10, 30}, {20, 30}});
  // Moving one of the two right-hand corners slants the right edge, so the quad is no longer a
  // rectangle.
  moved.vertices[1].subX = 0.5f;
  EXPECT_FALSE(axisRectangle(moved));
  moved.vertices[3].subX = 0.5f;  // the other corner on the right moves equally
  const auto r = axisRectangle(moved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subRight, 0.5f);
  EXPECT_EQ(r->subLeft, 0.f);
  EXPECT_FALSE(axisRectangle(quad({{10, 10}, {20, 10}, {10, 30}, {21, 30}})));
  EXPECT_FALSE(axisRectangle(quad({{10, 10}, {20, 10}, {20, 10}, {10, 30}})));  // a corner twice

  DrawPrimitive line;
  line.kind = DrawPrimitive::kLine;
  line.vertexCount = 2;
  // Drawn from right to left. Both end pixels count, so columns 2 to 5 on row 9 give 2 ... 6 and 9
  // ... 10.
  line.vertices[0] = {.x = 5, .y = 9};
  line.vertices[1] = {.x = 2, .y = 9};
  EXPECT_EQ(axisRectangle(line)->rect, (RecordRect{2, 9, 6, 10}));
  line.vertices[1].subY = 0.25f;
  EXPECT_FALSE(axisRectangle(line));
  // This replaces the whole vertex, so the 0.25 offset is gone and only the diagonal from (5, 9)
  // to (6, 10) rules the line out.
  line.vertices[1] = {.x = 6, .y = 10};
  EXPECT_FALSE(axisRectangle(line));
}

TEST(RecordGeometry, SpriteTexelBoxesFollowTheFlips) {
  DrawPrimitive sprite;
  sprite.kind = DrawPrimitive::kSprite;
  sprite.vertexCount = 1;
  sprite.spriteWidth = 16;
  sprite.spriteHeight = 8;
  sprite.vertices[0].u = 20;
  sprite.vertices[0].v = 30;
  EXPECT_EQ(texelBox(sprite), (RecordRect{20, 30, 36, 38}));
  sprite.flipX = sprite.flipY = true;
  // Flipped, the texels run downwards from the start: u from 20 to 5 over 16 texels, v from 30 to
  // 23 over 8.
  EXPECT_EQ(texelBox(sprite), (RecordRect{5, 23, 21, 31}));
}

// Marks and tests of the bitmap against a plain pixel array, over random rectangles and runs.
TEST(VramBitmap, AgreesWithAPlainPixelMap) {
  std::mt19937 random(21);
  VramBitmap bitmap;
  std::vector<bool> plain(1024 * 512);
  for (int round = 0; round < 300; ++round) {
    if (round % 50 == 49) {
      bitmap.clear();
      plain.assign(plain.size(), false);
    }
    // Origins reach past all four edges, and a size of 0 is possible. The bitmap gets the
    // rectangle unclipped and must clip it by itself, as the plain loop below does by hand.
    const int x = static_cast<int>(random() % 1100) - 40, y = static_cast<int>(random() % 560) - 20;
    const RecordRect r{x, y, x + static_cast<int>(random() % 200), y + static_cast<int>(random() % 40)};
    bitmap.mark(r);
    for (int yy = std::max(r.y0, 0); yy < std::min(r.y1, 512); ++yy)
      for (int xx = std::max(r.x0, 0); xx < std::min(r.x1, 1024); ++xx) plain[yy * 1024 + xx] = true;
    for (int probe = 0; probe < 20; ++probe) {
      const int row = static_cast<int>(random() % 512);
      const int begin = static_cast<int>(random() % 1024);
      // The end lies in begin ... 1024, so a run may be empty, and an empty run must test false.
      const int end = begin + static_cast<int>(random() % (1025 - begin));
      bool expected = false;
      for (int xx = begin; xx < end; ++xx) expected = expected || plain[row * 1024 + xx];
      ASSERT_EQ(bitmap.test(row, begin, end), expected) << row << " " << begin << " " << end;
    }
  }
  bitmap.clear();
  EXPECT_TRUE(std::all_of(bitmap.bits.begin(), bitmap.bits.end(), [](std::uint64_t w) { return w == 0; }));
}

// A sprite one row high at row 300, with v left at 0, so what it draws stays apart from the row 0
// it samples in these tests. The drawing area is all of VRAM, so nothing is clipped away.
DrawPrimitive texturedSprite(int u, int width, int mode, int pageX) {
  DrawPrimitive p;
  p.kind = DrawPrimitive::kSprite;
  p.vertexCount = 1;
  p.textured = true;
  p.spriteWidth = width;
  p.spriteHeight = 1;
  p.vertices[0] = {.x = 0, .y = 300, .u = static_cast<std::uint8_t>(u)};
  p.state.textureMode = mode;
  p.state.pageX = pageX;
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  return p;
}

TEST(TextureFeedback, SampledColumnsWrapAtTheRightEdge) {
  struct Case {
    int u, width, mode, markedColumn;
    bool sampled;
  };
  const Case cases[] = {
      {0, 256, 0, 1023, true},   // 4-bit at page 960: columns 960 ... 1023, no wrap
      {0, 256, 0, 0, false},
      {100, 101, 2, 136, true},  // 15-bit u 100 ... 200: 1060 ... 1160 tested as 0 ... 136
      {100, 101, 2, 137, false},
      {100, 101, 2, 1023, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markedColumn);
    // A fresh object for each case, so that one marked column cannot answer for another.
    TextureFeedback feedback;
    feedback.written({c.markedColumn, 0, c.markedColumn + 1, 1});
    EXPECT_EQ(feedback.overlapsSampled(texturedSprite(c.u, c.width, c.mode, 960)), c.sampled);
  }
}

TEST(TextureFeedback, PageChangesAndInvalidation) {
  TextureFeedback feedback;
  psx::present::RecordDrawState page;
  page.textureMode = 1;
  feedback.texturePage(page, false);
  const DrawPrimitive sampler = texturedSprite(0, 16, 1, 0);
  // The sampler reads 16 texels of 8 bits, which is columns 0 ... 7, so marks in columns 0 ... 3
  // overlap it.
  feedback.written({0, 0, 4, 1});
  EXPECT_TRUE(feedback.overlapsSampled(sampler));
  page.textureMode = 2;  // 8-bit to 15-bit on the same page keeps the marks
  feedback.texturePage(page, false);
  EXPECT_TRUE(feedback.overlapsSampled(sampler));
  page.textureMode = 0;  // to 4-bit forgets them
  feedback.texturePage(page, false);
  EXPECT_FALSE(feedback.overlapsSampled(sampler));

  // The untextured draw goes first and returns false, yet the textured one after it still returns
  // true: the invalidation waits for a primitive that samples.
  feedback.invalidateAll();
  DrawPrimitive untextured = sampler;
  untextured.textured = false;
  EXPECT_FALSE(feedback.drawn(untextured));
  EXPECT_TRUE(feedback.drawn(sampler));
  feedback.invalidate();
  EXPECT_FALSE(feedback.drawn(texturedSprite(0, 16, 1, 512)));
  // The sprite drew at row 300 of columns 0 ... 15; a texture there now counts as written.
  DrawPrimitive below = texturedSprite(0, 16, 2, 0);
  // Row 44 of the page at 256 is row 300, and in 15-bit mode 16 texels cover columns 0 ... 15.
  below.vertices[0].v = 44;
  below.state.pageY = 256;
  EXPECT_TRUE(feedback.overlapsSampled(below));
}

TEST(TextureFeedback, SavedFormRoundTripsAndRefusesDamage) {
  TextureFeedback feedback;
  psx::present::RecordDrawState page;
  page.pageX = 128;
  page.textureMode = 2;
  feedback.texturePage(page, true);
  feedback.written({100, 200, 300, 201});
  psx::platform::BlobWriter out;
  feedback.save(out);
  // 65536 bytes are one bit for each of 1024 by 512 pixels, and 64 bytes hold 512 bits, as many as
  // VRAM has rows.
  EXPECT_EQ(out.bytes.size(), 4 + 65536 + 4 + 64 + 4 + 4 + 1 + 1u);

  TextureFeedback loaded;
  psx::platform::BlobReader in(out.bytes);
  ASSERT_TRUE(loaded.load(in));
  EXPECT_EQ(loaded.bitmap().bits, feedback.bitmap().bits);
  EXPECT_EQ(loaded.bitmap().rows, feedback.bitmap().rows);
  // Had the page not been restored with the marks, this call would count as a page change and
  // could drop them.
  loaded.texturePage(page, true);  // the same page: the marks stay
  EXPECT_TRUE(loaded.testWrapped(200, {0, 1024}));

  // The cuts fall inside the first four bytes, inside the pixel bits, and just before the last
  // byte.
  for (std::size_t cut : {std::size_t{3}, std::size_t{100}, out.bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    TextureFeedback damaged;
    psx::platform::BlobReader short_(std::span(out.bytes).first(cut));
    EXPECT_FALSE(damaged.load(short_));
  }
  std::vector<std::uint8_t> wrongLength = out.bytes;
  wrongLength[0] = 0xFF;
  TextureFeedback damaged;
  psx::platform::BlobReader wrong(wrongLength);
  EXPECT_FALSE(damaged.load(wrong));
}

}  // namespace
