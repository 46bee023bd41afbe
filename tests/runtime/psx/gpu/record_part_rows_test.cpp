// Triangle part rows against a plain reference that works out every row on its own (its edges by
// one multiply, its wrap by a remainder) and marks pixel by pixel: the spans walked, the pixels
// marked, the bounds returned and the meets test must all agree on random parts, wrapped and
// unwrapped, partly outside VRAM, and with edges near the 64-bit limits.

#include "runtime/psx/gpu/record_part_rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <vector>

namespace {

using psx::gpu::PartRows;
using psx::gpu::RecordRect;
using psx::gpu::TrianglePart;
using psx::gpu::VramBitmap;

struct Span {
  std::int32_t x0, y, x1;
  friend bool operator==(const Span&, const Span&) = default;
};

std::int64_t plainWrap(std::int64_t x, std::int64_t half) {
  const std::int64_t ring = 2 * half;
  return ((x + half) % ring + ring) % ring - half;
}

// The plane-local spans of each row, worked out row by row.
std::vector<Span> referenceSpans(const PartRows& rows) {
  std::vector<Span> spans;
  const TrianglePart& p = rows.part;
  for (std::int32_t y = rows.y0; y < rows.y1; ++y) {
    const auto at = [&](std::int64_t edge, std::int64_t step) {
      const std::uint64_t sum = static_cast<std::uint64_t>(edge) +
                                static_cast<std::uint64_t>(std::int64_t{y - p.shift}) * static_cast<std::uint64_t>(step);
      return static_cast<std::int64_t>(sum) >> 32;
    };
    const std::int64_t l = at(p.left, p.leftStep);
    std::int64_t low = plainWrap(l, p.half);
    const std::int64_t d = low - l;
    std::int64_t high = at(p.right, p.rightStep) + d;
    if (rows.unmasked) {
      low = std::min(low, l);
      high = std::max(high, high - d);
    }
    const auto c0 = static_cast<std::int32_t>(std::max<std::int64_t>(rows.x0, low));
    const auto c1 = static_cast<std::int32_t>(std::min<std::int64_t>(rows.x1, high));
    if (c0 < c1) spans.push_back({c0 - rows.offsetX, y - rows.offsetY, c1 - rows.offsetX});
  }
  return spans;
}

bool pixel(const VramBitmap& b, std::int32_t x, std::int32_t y) {
  return (b.bits[static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow + static_cast<std::size_t>(x / 64)] >> (x % 64) & 1) != 0;
}

// A random part: ordinary edges across a plane of one to eight widths, now and then an upright
// edge, an edge that wraps round the plane within the rows, one near the 64-bit limits, or a
// few rows of a narrow part.
PartRows randomRows(std::mt19937_64& random) {
  const auto pick = [&](std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(high - low + 1));
  };
  static constexpr std::int32_t kScales[] = {1, 2, 3, 4, 8};
  TrianglePart p;
  p.half = 1024 * kScales[random() % 5];
  const auto edge = [&](std::int64_t column) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(column) << 32) + pick(0, 0xFFFFFFFF);
  };
  p.left = edge(pick(-3 * p.half, 3 * p.half));
  p.right = p.left + edge(pick(-8, 300));
  const std::int64_t slope = pick(0, 3) == 0 ? 2048 : 40;
  p.leftStep = edge(pick(-slope, slope));
  p.rightStep = edge(pick(-slope, slope));
  if (pick(0, 3) == 0) (pick(0, 1) == 0 ? p.leftStep : p.rightStep) = 0;  // an upright edge
  p.shift = static_cast<std::int32_t>(pick(-1, 1) * 2 * p.half);
  switch (random() % 8) {
    case 0:  // near the top of the 64-bit range: the sums overflow inside the rows
      p.left = INT64_MAX - pick(0, std::int64_t{1} << 40);
      p.leftStep = edge(pick(1, 4));
      break;
    case 1:
      p.right = INT64_MIN + pick(0, std::int64_t{1} << 40);
      p.rightStep = -edge(pick(1, 4));
      break;
    case 2:  // a right edge past 32-bit columns
      p.right = edge(INT32_MAX - pick(0, 50));
      break;
    default: break;
  }
  PartRows rows;
  rows.part = p;
  rows.y0 = static_cast<std::int32_t>(pick(-40, 560));
  rows.y1 = rows.y0 + static_cast<std::int32_t>(pick(0, 90));
  rows.x0 = static_cast<std::int32_t>(pick(-60, 1100));
  rows.x1 = rows.x0 + static_cast<std::int32_t>(pick(0, 1200));
  if (pick(0, 1) == 0) {
    rows.offsetX = static_cast<std::int32_t>(pick(-100, 100));
    rows.offsetY = static_cast<std::int32_t>(pick(-100, 100));
  }
  rows.unmasked = pick(0, 1) == 0;
  if (pick(0, 7) == 0) {  // a few rows of a narrow part inside VRAM, often within one or two bitmap words
    rows.y0 = static_cast<std::int32_t>(pick(0, 500));
    rows.y1 = rows.y0 + static_cast<std::int32_t>(pick(1, 12));
    rows.x0 = static_cast<std::int32_t>(pick(-60, 0));
    rows.x1 = 1024 + static_cast<std::int32_t>(pick(0, 60));
    rows.offsetX = rows.offsetY = 0;
    rows.part.leftStep = edge(pick(-3, 3));
    rows.part.rightStep = edge(pick(-3, 3));
    rows.part.left = static_cast<std::int64_t>(static_cast<std::uint64_t>(edge(pick(0, 1000))) -
                                               static_cast<std::uint64_t>(rows.y0 - rows.part.shift) *
                                                   static_cast<std::uint64_t>(rows.part.leftStep));
    rows.part.right = static_cast<std::int64_t>(static_cast<std::uint64_t>(rows.part.left) +
                                                static_cast<std::uint64_t>(edge(pick(-4, 40))));
  }
  return rows;
}

std::string describe(const PartRows& rows) {
  return fmt::format("left {} right {} steps {} {} shift {} half {} rows {} {} cols {} {} offset {} {} unmasked {}",
                     rows.part.left, rows.part.right, rows.part.leftStep, rows.part.rightStep, rows.part.shift,
                     rows.part.half, rows.y0, rows.y1, rows.x0, rows.x1, rows.offsetX, rows.offsetY, rows.unmasked);
}

// The walk, the pixels marked and the bounds returned against the reference; the reference's
// bounds, empty when no span.
RecordRect expectWalkAndMarkAgree(const PartRows& rows, const std::vector<Span>& spans, VramBitmap& bitmap,
                                  VramBitmap& reference, const std::string& where) {
  std::vector<Span> walked;
  rows.each([&](std::int32_t x0, std::int32_t y, std::int32_t x1) {
    walked.push_back({x0, y, x1});
    return false;
  });
  EXPECT_EQ(walked, spans) << where;

  bitmap.clear();
  reference.clear();
  RecordRect bounds{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const Span& s : spans) {
    bounds = {std::min(bounds.x0, s.x0), std::min(bounds.y0, s.y), std::max(bounds.x1, s.x1),
              std::max(bounds.y1, s.y + 1)};
    for (std::int32_t x = std::max(s.x0, 0); x < std::min(s.x1, 1024); ++x)
      if (s.y >= 0 && s.y < 512) reference.markRow(s.y, x, x + 1);
  }
  if (spans.empty()) bounds = {};
  EXPECT_EQ(rows.mark(bitmap), bounds) << where;
  EXPECT_EQ(bitmap.bits, reference.bits) << where;
  return bounds;
}

TEST(RecordPartRows, WalkMarkAndMeetAgreeWithAPlainRowByRowReference) {
  std::mt19937_64 random(20261214);
  VramBitmap bitmap, reference, other;
  int marked = 0;
  for (int n = 0; n < 4000; ++n) {
    const PartRows rows = randomRows(random);
    const std::vector<Span> spans = referenceSpans(rows);
    const std::string where = fmt::format("part {}: {} spans {}", n, describe(rows), spans.size());
    const RecordRect bounds = expectWalkAndMarkAgree(rows, spans, bitmap, reference, where);
    if (::testing::Test::HasFailure()) return;
    marked += spans.empty() ? 0 : 1;

    // Another part's pixels, then whether this part meets them inside a random window.
    other.clear();
    const PartRows second = randomRows(random);
    const RecordRect drawn = second.mark(other);
    const RecordRect window{bounds.x0 - 20 + static_cast<std::int32_t>(random() % 40), drawn.y0 - 5,
                            drawn.x1 + static_cast<std::int32_t>(random() % 30), drawn.y1 + 5};
    bool meets = false;
    for (const Span& s : spans)
      for (std::int32_t x = std::max({s.x0, window.x0, 0}); x < std::min({s.x1, window.x1, 1024}) && !meets; ++x)
        meets = s.y >= std::max(window.y0, 0) && s.y < std::min(window.y1, 512) && pixel(other, x, s.y);
    ASSERT_EQ(rows.meets(other, window), meets) << where;

    // A clear must find every row the marking touched.
    bitmap.clear();
    ASSERT_EQ(bitmap.bits, std::vector<std::uint64_t>(VramBitmap::kWords, 0)) << where;
  }
  EXPECT_GT(marked, 1000);  // most random parts draw something
}

// Narrow parts in the last two words of VRAM's rows whose left edge reaches column 1024 on a row
// with no span: marking stays within the bitmap (the address sanitizer build watches the last
// row's neighbour) and marks what the reference does.
TEST(RecordPartRows, PartsReachingTheRightEdgeOfVramMarkOnlyTheirRows) {
  const auto edge = [](double column) { return static_cast<std::int64_t>(column * 4294967296.0); };
  VramBitmap bitmap, reference;
  for (const std::int32_t bottom : {512, 300}) {
    for (const std::int32_t x1 : {1024, 1100}) {
      PartRows rows;
      rows.part.half = 2048;
      rows.y0 = bottom - 12;
      rows.y1 = bottom;
      rows.x0 = 0;
      rows.x1 = x1;
      rows.part.left = edge(1013) - (rows.y0 - rows.part.shift) * edge(1);
      rows.part.leftStep = edge(1);  // column 1013 on the first row, 1024 on the last
      rows.part.right = edge(1020) - (rows.y0 - rows.part.shift) * edge(0.25);
      rows.part.rightStep = edge(0.25);
      expectWalkAndMarkAgree(rows, referenceSpans(rows), bitmap, reference, describe(rows));
    }
  }
}

}  // namespace
