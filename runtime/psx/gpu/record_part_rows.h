#pragma once
// The rows of one triangle part as the record planner walks them: the part's two edges in 32.32
// fixed point, stepped from row to row, give each row's span of columns. The planner marks those
// spans into its written maps and tests them against what a batch wrote.

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/texture_feedback.h"

namespace psx::gpu {

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  if (b > 0 && (b & (b - 1)) == 0) return a >> std::countr_zero(static_cast<std::uint64_t>(b));  // scales 1, 2, 4, 8
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The non-negative remainder.
inline std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  if ((b & (b - 1)) == 0) return a & (b - 1);  // a power of two (b > 0)
  return a - floorDiv(a, b) * b;
}

// x wrapped into [-half, half).
inline std::int64_t wrapSigned(std::int64_t x, std::int64_t half) { return floorMod(x + half, 2 * half) - half; }

// a + b * c with 64-bit wrap-around.
inline std::int64_t madd(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(c));
}

// One of a triangle's two parts (above and below its middle vertex): its edges at row 0 and their
// steps per row, and its rows first ... end - 1 moved by shift into the plane's row window.
struct TrianglePart {
  std::int32_t shift = 0;
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::int64_t leftStep = 0;
  std::int64_t rightStep = 0;
  std::int32_t first = 0;
  std::int32_t end = 0;
  std::int32_t half = 0;  // half the plane's column ring
};

// The wrap offset of a part's left edge over rows y0 ... y1 - 1 (y0 < y1) when it is one for every
// row, found from the first and last rows: the edge is a line, so it passes no other window when
// those two lie in one and its 64-bit sums do not overflow.
inline std::optional<std::int64_t> steadyWrap(const TrianglePart& p, std::int32_t y0, std::int32_t y1) {
  std::int64_t first = 0, last = 0;
  const auto exact = [&](std::int32_t y, std::int64_t& x) {
    std::int64_t product = 0;
    return !__builtin_mul_overflow(std::int64_t{y - p.shift}, p.leftStep, &product) &&
           !__builtin_add_overflow(p.left, product, &x);
  };
  if (!exact(y0, first) || !exact(y1 - 1, last)) return std::nullopt;
  const std::int64_t l0 = first >> 32, l1 = last >> 32;
  const std::int64_t d = wrapSigned(l0, p.half) - l0;
  if (wrapSigned(l1, p.half) - l1 != d) return std::nullopt;
  return d;
}

// The columns a part covers on each row y of y0 ... y1 - 1 within x0 ... x1 - 1: the left edge
// wrapped into the plane's column ring, the right edge moved with it; unmasked spans also reach
// over the edges' unwrapped places. Each non-empty span goes to visit (x0, y, x1); true from visit
// stops the walk, and is returned.
template <typename Visit>
[[gnu::always_inline]] inline bool eachPartRow(const TrianglePart& p, std::int32_t x0, std::int32_t x1, std::int32_t y0,
                                               std::int32_t y1, bool unmasked, Visit&& visit) {
  if (y0 >= y1) return false;
  auto left = static_cast<std::uint64_t>(madd(p.left, y0 - p.shift, p.leftStep));
  auto right = static_cast<std::uint64_t>(madd(p.right, y0 - p.shift, p.rightStep));
  const auto leftStep = static_cast<std::uint64_t>(p.leftStep);
  const auto rightStep = static_cast<std::uint64_t>(p.rightStep);
  if (const std::optional<std::int64_t> d = steadyWrap(p, y0, y1)) {
    const std::int64_t lowShift = unmasked ? std::min<std::int64_t>(*d, 0) : *d;
    const std::int64_t highShift = unmasked ? std::max<std::int64_t>(*d, 0) : *d;
    for (std::int32_t y = y0; y < y1; ++y, left += leftStep, right += rightStep) {
      const auto c0 =
          static_cast<std::int32_t>(std::max<std::int64_t>(x0, (static_cast<std::int64_t>(left) >> 32) + lowShift));
      const auto c1 =
          static_cast<std::int32_t>(std::min<std::int64_t>(x1, (static_cast<std::int64_t>(right) >> 32) + highShift));
      if (c0 < c1 && visit(c0, y, c1)) return true;
    }
    return false;
  }
  for (std::int32_t y = y0; y < y1; ++y, left += leftStep, right += rightStep) {
    const std::int64_t l = static_cast<std::int64_t>(left) >> 32;
    std::int64_t low = wrapSigned(l, p.half);
    const std::int64_t d = low - l;
    std::int64_t high = (static_cast<std::int64_t>(right) >> 32) + d;
    if (unmasked) {
      low = std::min(low, low - d);
      high = std::max(high, high - d);
    }
    const auto c0 = static_cast<std::int32_t>(std::max<std::int64_t>(x0, low));
    const auto c1 = static_cast<std::int32_t>(std::min<std::int64_t>(x1, high));
    if (c0 < c1 && visit(c0, y, c1)) return true;
  }
  return false;
}

struct RowRange {
  std::int32_t first = -1;  // -1: no row marked
  std::int32_t last = -1;
};

// The masks of a span's first and last words by the column's place in its word: from the place
// up, and up to and with the place.
inline constexpr auto kMaskFrom = [] {
  std::array<std::uint64_t, 64> masks{};
  for (std::size_t i = 0; i < 64; ++i) masks[i] = ~std::uint64_t{0} << i;
  return masks;
}();
inline constexpr auto kMaskTo = [] {
  std::array<std::uint64_t, 64> masks{};
  for (std::size_t i = 0; i < 64; ++i) masks[i] = ~std::uint64_t{0} >> (63 - i);
  return masks;
}();

// Marks one row's columns a ... e (0 <= a <= e < 1024).
[[gnu::always_inline]] inline void markColumns(std::uint64_t* row, std::uint32_t a, std::uint32_t e) {
  VramBitmap::ColumnMasks(a >> 6, e >> 6, kMaskFrom[a & 63], kMaskTo[e & 63]).apply(row);
}

// The rows of markSpans with one edge upright (its step zero): that edge's column is fixed.
template <bool kLeftUpright>
[[gnu::always_inline]] inline RowRange markUprightSpans(std::uint64_t* row, std::int32_t count, std::uint64_t left,
                                                        std::uint64_t right, std::uint64_t step) {
  std::int32_t first = -1, last = -1;
  std::uint64_t moving = kLeftUpright ? right : left;
  const auto fixed = static_cast<std::int32_t>((kLeftUpright ? left : right) >> 32);
  for (std::int32_t i = 0; i < count; ++i, moving += step, row += VramBitmap::kWordsPerRow) {
    const auto a = kLeftUpright ? fixed : static_cast<std::int32_t>(moving >> 32);
    const auto e = kLeftUpright ? static_cast<std::int32_t>(moving >> 32) : fixed;
    if (a > e) continue;
    first = first < 0 ? i : first;
    last = i;
    markColumns(row, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(e));
  }
  return {first, last};
}

// Marks count rows from row, each from its left edge's column to its right edge's (both 32.32,
// stepped per row, then moved by a shift), where every such span lies within VRAM's columns.
// Returns the first and last rows (from 0) of a non-empty span.
[[gnu::noinline]] inline RowRange markSpans(std::uint64_t* row, std::int32_t count, std::uint64_t left,
                                             std::uint64_t right, std::uint64_t leftStep, std::uint64_t rightStep,
                                             std::int32_t lowShift, std::int32_t highShift) {
  // The shifts go into the edges' whole columns once (the columns stay within VRAM's), the
  // right edge's with the step back to the last column.
  left += static_cast<std::uint64_t>(static_cast<std::int64_t>(lowShift)) << 32;
  right += static_cast<std::uint64_t>(static_cast<std::int64_t>(highShift) - 1) << 32;
  if (leftStep == 0) return markUprightSpans<true>(row, count, left, right, rightStep);
  if (rightStep == 0) return markUprightSpans<false>(row, count, left, right, leftStep);
  std::int32_t first = -1, last = -1;
  for (std::int32_t i = 0; i < count; ++i, left += leftStep, right += rightStep, row += VramBitmap::kWordsPerRow) {
    const auto a = static_cast<std::int32_t>(left >> 32);
    const auto e = static_cast<std::int32_t>(right >> 32);
    if (a > e) continue;
    first = first < 0 ? i : first;
    last = i;
    markColumns(row, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(e));
  }
  return {first, last};
}

// The masks of spans that lie within two neighbouring words, by the columns' place in the pair
// (0 ... 127): the first word's and the second's. A span whose first column lies past its last
// gets no bit in either word.
struct PairMasks {
  std::array<std::uint64_t, 128> fromLow, fromHigh, toLow, toHigh;
};
inline constexpr PairMasks kPairMasks = [] {
  PairMasks m{};
  for (std::size_t i = 0; i < 64; ++i) {
    m.fromLow[i] = kMaskFrom[i];
    m.fromHigh[i] = ~std::uint64_t{0};
    m.toLow[i] = kMaskTo[i];
    m.toHigh[i] = 0;
    m.fromLow[i + 64] = 0;
    m.fromHigh[i + 64] = kMaskFrom[i];
    m.toLow[i + 64] = ~std::uint64_t{0};
    m.toHigh[i + 64] = kMaskTo[i];
  }
  return m;
}();

// markSpans for spans that all lie in one word, at word in the first row, with the shifts already
// in the edges (the right edge's moved back to the last column): each row marks it with one mask,
// empty for an empty span (its first column past its last, both in the word). The edges are
// moved up so that the column's place in its word is their top six bits.
[[gnu::always_inline]] inline void markRowsInWord(std::uint64_t* word, std::int32_t count, std::uint64_t left,
                                                   std::uint64_t right, std::uint64_t leftStep, std::uint64_t rightStep) {
  std::uint64_t l = left << 26, r = right << 26;
  const std::uint64_t ls = leftStep << 26, rs = rightStep << 26;
  // An edge that keeps its place in the word (an upright one, most often) keeps its mask.
  if (ls == 0) {
    const std::uint64_t from = kMaskFrom[l >> 58];
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < count; ++i, r += rs, word += VramBitmap::kWordsPerRow) *word |= from & kMaskTo[r >> 58];
    return;
  }
  if (rs == 0) {
    const std::uint64_t to = kMaskTo[r >> 58];
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < count; ++i, l += ls, word += VramBitmap::kWordsPerRow) *word |= kMaskFrom[l >> 58] & to;
    return;
  }
#pragma GCC unroll 2
  for (std::int32_t i = 0; i < count; ++i, l += ls, r += rs, word += VramBitmap::kWordsPerRow)
    *word |= kMaskFrom[l >> 58] & kMaskTo[r >> 58];
}

// The same for spans that all lie in a word and the next, from word in the first row, with edges
// whose columns count from the pair's first column: the place in the pair is their top seven bits.
[[gnu::always_inline]] inline void markRowsInWordPair(std::uint64_t* word, std::int32_t count, std::uint64_t left,
                                                       std::uint64_t right, std::uint64_t leftStep,
                                                       std::uint64_t rightStep) {
  std::uint64_t l = left << 25, r = right << 25;
  const std::uint64_t ls = leftStep << 25, rs = rightStep << 25;
  const PairMasks& m = kPairMasks;
  if (ls == 0) {
    const std::uint64_t fromLow = m.fromLow[l >> 57], fromHigh = m.fromHigh[l >> 57];
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < count; ++i, r += rs, word += VramBitmap::kWordsPerRow) {
      const std::uint64_t e = r >> 57;
      word[0] |= fromLow & m.toLow[e];
      word[1] |= fromHigh & m.toHigh[e];
    }
    return;
  }
  if (rs == 0) {
    const std::uint64_t toLow = m.toLow[r >> 57], toHigh = m.toHigh[r >> 57];
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < count; ++i, l += ls, word += VramBitmap::kWordsPerRow) {
      const std::uint64_t a = l >> 57;
      word[0] |= m.fromLow[a] & toLow;
      word[1] |= m.fromHigh[a] & toHigh;
    }
    return;
  }
#pragma GCC unroll 2
  for (std::int32_t i = 0; i < count; ++i, l += ls, r += rs, word += VramBitmap::kWordsPerRow) {
    const std::uint64_t a = l >> 57, e = r >> 57;
    word[0] |= m.fromLow[a] & m.toLow[e];
    word[1] |= m.fromHigh[a] & m.toHigh[e];
  }
}

// The two as calls of their own, for callers that would grow too much with them inline.
[[gnu::noinline]] inline void markSpansInWord(std::uint64_t* word, std::int32_t count, std::uint64_t left,
                                              std::uint64_t right, std::uint64_t leftStep, std::uint64_t rightStep) {
  markRowsInWord(word, count, left, right, leftStep, rightStep);
}
[[gnu::noinline]] inline void markSpansInWordPair(std::uint64_t* word, std::int32_t count, std::uint64_t left,
                                                  std::uint64_t right, std::uint64_t leftStep,
                                                  std::uint64_t rightStep) {
  markRowsInWordPair(word, count, left, right, leftStep, rightStep);
}

// The first and last rows (from 0) of count whose span is not empty, for edges as markSpansInWord
// takes them, given whether the first and the last row's spans are; {-1, -1} for none.
inline RowRange spannedRows(std::int32_t count, std::uint64_t left, std::uint64_t right, std::uint64_t leftStep,
                            std::uint64_t rightStep, bool firstSpans, bool lastSpans) {
  const auto spans = [&](std::int32_t i) {
    const auto at = static_cast<std::uint64_t>(i);
    return static_cast<std::int32_t>((left + at * leftStep) >> 32) <= static_cast<std::int32_t>((right + at * rightStep) >> 32);
  };
  std::int32_t first = 0;
  if (!firstSpans) {
    first = 1;
    while (first < count && !spans(first)) ++first;
    if (first == count) return {-1, -1};
  }
  std::int32_t last = count - 1;
  if (!lastSpans)
    while (!spans(last)) --last;
  return {first, last};
}

// The rows one triangle part writes on a plane: its spans within columns x0 ... x1 - 1 on rows
// y0 ... y1 - 1, moved by minus the plane's offset.
struct PartRows {
  TrianglePart part;
  std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::int32_t offsetX = 0, offsetY = 0;
  bool unmasked = false;

  // Visits each plane-local span as (x0, y, x1); true from visit stops the walk, and is returned.
  template <typename Visit>
  [[gnu::always_inline]] bool each(Visit&& visit) const {
    return eachPartRow(part, x0, x1, y0, y1, unmasked, [&](std::int32_t c0, std::int32_t y, std::int32_t c1) {
      return visit(c0 - offsetX, y - offsetY, c1 - offsetX);
    });
  }

  // Marks the spans (clamped to VRAM) and returns their bounds, unclamped; empty for no span.
  RecordRect mark(VramBitmap& bitmap) const {
    if (y0 < y1) {
      if (const std::optional<RecordRect> bounds = markPlain(bitmap)) return *bounds;
      if (const std::optional<std::int64_t> d = steadyWrap(part, y0, y1))
        if (const std::optional<RecordRect> bounds = markSteady(bitmap, *d)) return *bounds;
    }
    std::int32_t bx0 = INT32_MAX, bx1 = INT32_MIN, by0 = 0, by1 = 0;
    bool any = false;
    each([&](std::int32_t c0, std::int32_t y, std::int32_t c1) {
      if (!any) by0 = y;
      any = true;
      by1 = y + 1;
      bx0 = std::min(bx0, c0);
      bx1 = std::max(bx1, c1);
      bitmap.markSpan(y, c0, c1);
      return false;
    });
    return any ? RecordRect{bx0, by0, bx1, by1} : RecordRect{};
  }

  // The edges of the common part (y0 < y1) on its first and last rows: sums that cannot
  // overflow and a left edge within the column ring on both rows, so on every row (no wrap
  // offset, as steadyWrap finds). Empty for any other part.
  struct PlainEdges {
    std::int64_t left0, left1, right0, right1;
  };
  std::optional<PlainEdges> plainEdges() const {
    const std::int64_t r0 = y0 - part.shift, r1 = y1 - 1 - part.shift;
    const auto below = [](std::int64_t v, std::int64_t limit) { return v > -limit && v < limit; };
    constexpr std::int64_t kRows = std::int64_t{1} << 20, kSteps = std::int64_t{1} << 42;
    constexpr std::int64_t kEdges = std::int64_t{1} << 61;  // |edge + row * step| < 2^62 + 2^61
    if (!below(r0, kRows) || !below(r1, kRows) || !below(part.leftStep, kSteps) || !below(part.rightStep, kSteps) ||
        !below(part.left, kEdges) || !below(part.right, kEdges))
      return std::nullopt;
    const PlainEdges e{part.left + r0 * part.leftStep, part.left + r1 * part.leftStep, part.right + r0 * part.rightStep,
                       part.right + r1 * part.rightStep};
    const std::int64_t l0 = e.left0 >> 32, l1 = e.left1 >> 32;
    if (!(l0 >= -part.half && l0 < part.half && l1 >= -part.half && l1 < part.half)) return std::nullopt;
    return e;
  }

  // The marking of a part whose rows lie within VRAM and whose edges' columns (left, right on the
  // first row, 32.32, stepped by the part's steps, then moved by lowShift and highShift) lie on
  // its first and last rows within the kept columns. Each edge's column moves one way over the
  // rows, so they do on every row and no clamping is needed; the bounds come from the first and
  // last rows marked. Empty for any other part; kKnown, when the caller knows the part is such.
  template <bool kKnown = false>
  [[gnu::always_inline]] std::optional<RecordRect> markKept(VramBitmap& bitmap, std::uint64_t left, std::uint64_t right,
                                     std::int64_t lowShift, std::int64_t highShift) const {
    const std::int32_t top = y0 - offsetY, bottom = y1 - offsetY;
    if (!kKnown && (top < 0 || bottom > kVramHeight)) return std::nullopt;
    const auto leftStep = static_cast<std::uint64_t>(part.leftStep);
    const auto rightStep = static_cast<std::uint64_t>(part.rightStep);
    const std::int64_t keepLow = std::max<std::int64_t>(std::int64_t{x0} - offsetX, 0);
    const std::int64_t keepHigh = std::min<std::int64_t>(std::int64_t{x1} - offsetX, kVramWidth);
    // The column of an edge on row top + i.
    const auto columnAt = [&](std::uint64_t edge, std::uint64_t step, std::int64_t shift, std::int32_t i) {
      return (static_cast<std::int64_t>(edge + static_cast<std::uint64_t>(std::int64_t{i}) * step) >> 32) + shift;
    };
    const auto kept = [&](std::int64_t column) { return column >= keepLow && column <= keepHigh; };
    const std::int32_t lastRow = bottom - 1 - top;
    const std::int64_t left0 = columnAt(left, leftStep, lowShift, 0), left1 = columnAt(left, leftStep, lowShift, lastRow);
    const std::int64_t right0 = columnAt(right, rightStep, highShift, 0);
    const std::int64_t right1 = columnAt(right, rightStep, highShift, lastRow);
    if (!kKnown && (!kept(left0) || !kept(left1) || !kept(right0) || !kept(right1))) return std::nullopt;
    std::uint64_t* const rows = bitmap.bits.data() + static_cast<std::size_t>(top) * VramBitmap::kWordsPerRow;
    // Every row's columns lie between the first and last rows' (each edge moves one way); the
    // last column of a span is one left of its right edge.
    const std::int64_t low = std::min(std::min(left0, left1), std::min(right0, right1) - 1);
    const std::int64_t high = std::max(std::max(left0, left1), std::max(right0, right1) - 1);
    RowRange marked;
    // A left edge may sit on column 1024 on a row whose span is empty: such parts go the general
    // way, as the pair of words from the row's last would reach into the next row.
    if (low >= 0 && high < kVramWidth && (low >> 6) + 1 >= (high >> 6)) {
      // Within one word or two: the shifts go into the edges' whole columns, the right edge's
      // with the step back to its last column. The first and last rows' spans, already known,
      // tell the rows marked unless one is empty.
      const std::uint64_t l = left + (static_cast<std::uint64_t>(lowShift) << 32);
      const std::uint64_t r = right + (static_cast<std::uint64_t>(highShift - 1) << 32);
      if ((low >> 6) == (high >> 6)) {
        if constexpr (kKnown) {
          markRowsInWord(rows + (low >> 6), bottom - top, l, r, leftStep, rightStep);
        } else {
          markSpansInWord(rows + (low >> 6), bottom - top, l, r, leftStep, rightStep);
        }
      } else {
        const std::uint64_t pair = static_cast<std::uint64_t>(low & ~std::int64_t{63}) << 32;  // the pair's first column
        if constexpr (kKnown) {
          markRowsInWordPair(rows + (low >> 6), bottom - top, l - pair, r - pair, leftStep, rightStep);
        } else {
          markSpansInWordPair(rows + (low >> 6), bottom - top, l - pair, r - pair, leftStep, rightStep);
        }
      }
      const bool firstSpans = left0 < right0, lastSpans = left1 < right1;
      marked = firstSpans && lastSpans ? RowRange{0, lastRow}
                                       : spannedRows(bottom - top, l, r, leftStep, rightStep, firstSpans, lastSpans);
    } else {
      marked = markSpans(rows, bottom - top, left, right, leftStep, rightStep, static_cast<std::int32_t>(lowShift),
                         static_cast<std::int32_t>(highShift));
    }
    if (marked.first < 0) return RecordRect{};
    bitmap.flagRows(top + marked.first, top + marked.last + 1);  // rows between without marks cost a clear only
    if (marked.first == 0 && marked.last == lastRow)
      return RecordRect{static_cast<std::int32_t>(std::min(left0, left1)), top,
                        static_cast<std::int32_t>(std::max(right0, right1)), bottom};
    return RecordRect{static_cast<std::int32_t>(std::min(columnAt(left, leftStep, lowShift, marked.first),
                                                         columnAt(left, leftStep, lowShift, marked.last))),
                      top + marked.first,
                      static_cast<std::int32_t>(std::max(columnAt(right, rightStep, highShift, marked.first),
                                                         columnAt(right, rightStep, highShift, marked.last))),
                      top + marked.last + 1};
  }

  // The marking of a common part (see plainEdges) whose rows and edges markKept takes, without
  // markSteady's overflow checks. Empty for any other part.
  std::optional<RecordRect> markPlain(VramBitmap& bitmap) const {
    const std::optional<PlainEdges> e = plainEdges();
    if (!e) return std::nullopt;
    return markKept(bitmap, static_cast<std::uint64_t>(e->left0), static_cast<std::uint64_t>(e->right0), -offsetX,
                    -offsetX);
  }

  // The marking of a part of a triangle whose vertices all lie within VRAM and the kept columns
  // and rows, on a plane without offset: markPlain's part, known to be one without its checks. An
  // edge's column on any of its rows lies between its ends' (a step is off the exact slope by less
  // than 2^-32 per row, and an edge starts 2^-21 short of a whole column).
  [[gnu::noinline]] RecordRect markInside(VramBitmap& bitmap) const {
    const std::int64_t r0 = y0 - part.shift;
    return *markKept<true>(bitmap, static_cast<std::uint64_t>(part.left + r0 * part.leftStep),
                           static_cast<std::uint64_t>(part.right + r0 * part.rightStep), 0, 0);
  }

  // The marking of a part whose left edge keeps one wrap offset d, row by row with its edges'
  // columns as plain 64-bit sums when the right edge's columns stay within 32 bits (as the
  // left edge's always do). Each edge's column then moves one way over the rows, so the bounds
  // come from the first and last spans. Empty without such a right edge.
  std::optional<RecordRect> markSteady(VramBitmap& bitmap, std::int64_t d) const {
    const std::int64_t lowShift = (unmasked ? std::min<std::int64_t>(d, 0) : d) - offsetX;
    const std::int64_t highShift = (unmasked ? std::max<std::int64_t>(d, 0) : d) - offsetX;
    const auto fits = [&](std::int32_t y) {
      std::int64_t product = 0, r = 0;
      if (__builtin_mul_overflow(std::int64_t{y - part.shift}, part.rightStep, &product) ||
          __builtin_add_overflow(part.right, product, &r))
        return false;
      const std::int64_t column = (r >> 32) + highShift + offsetX;
      return column >= INT32_MIN && column <= INT32_MAX;
    };
    if (!fits(y0) || !fits(y1 - 1)) return std::nullopt;
    auto left = static_cast<std::uint64_t>(madd(part.left, y0 - part.shift, part.leftStep));
    auto right = static_cast<std::uint64_t>(madd(part.right, y0 - part.shift, part.rightStep));
    const auto leftStep = static_cast<std::uint64_t>(part.leftStep);
    const auto rightStep = static_cast<std::uint64_t>(part.rightStep);
    if (const std::optional<RecordRect> bounds = markKept(bitmap, left, right, lowShift, highShift)) return *bounds;
    // Otherwise each row clamped to the columns kept and to VRAM.
    const std::int64_t low = std::int64_t{x0} - offsetX, high = std::int64_t{x1} - offsetX;
    std::int32_t first = INT32_MIN, last = 0;
    std::int64_t firstLow = 0, firstHigh = 0, lastLow = 0, lastHigh = 0;
    std::uint64_t* const bits = bitmap.bits.data();
    const std::int32_t top = y0 - offsetY, bottom = y1 - offsetY;
    // Rows within VRAM mark columns max(c0, 0) ... min(c1, 1024) - 1 of the row's span c0 ... c1 - 1.
    const auto markRow = [&](std::int32_t y, std::int64_t c0, std::int64_t c1) {
      const std::int64_t from = std::max<std::int64_t>(c0, 0), to = std::min<std::int64_t>(c1, kVramWidth);
      if (from < to) VramBitmap::ColumnMasks(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to))
                         .apply(bits + static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow);
    };
    for (std::int32_t y = top; y < bottom; ++y, left += leftStep, right += rightStep) {
      const std::int64_t l = (static_cast<std::int64_t>(left) >> 32) + lowShift;
      const std::int64_t r = (static_cast<std::int64_t>(right) >> 32) + highShift;
      const std::int64_t c0 = std::max(low, l), c1 = std::min(high, r);
      if (c0 >= c1) continue;
      if (first == INT32_MIN) {
        first = y;
        firstLow = c0;
        firstHigh = c1;
      }
      last = y;
      lastLow = c0;
      lastHigh = c1;
      if (static_cast<std::uint32_t>(y) < static_cast<std::uint32_t>(kVramHeight)) markRow(y, c0, c1);
    }
    if (first == INT32_MIN) return RecordRect{};
    bitmap.flagRows(first, last + 1);  // rows between without marks cost a clear only
    return RecordRect{static_cast<std::int32_t>(std::min(firstLow, lastLow)), first,
                      static_cast<std::int32_t>(std::max(firstHigh, lastHigh)), last + 1};
  }

  // Whether a span meets a marked pixel inside bounds.
  bool meets(const VramBitmap& bitmap, const RecordRect& bounds) const {
    const std::int32_t top = std::max(bounds.y0, 0), bottom = std::min(bounds.y1, kVramHeight);
    const std::int32_t low = std::max(bounds.x0, 0), high = std::min(bounds.x1, kVramWidth);
    if (y0 >= y1) return false;
    if (const std::optional<PlainEdges> e = plainEdges()) {
      // The common part's spans straight from its edges, clipped to the kept columns and the
      // bounds, each tested on its row's words.
      const std::int32_t from = std::max(y0, top + offsetY), to = std::min(y1, bottom + offsetY);
      const std::int64_t lowColumn = std::max(x0 - offsetX, low), highColumn = std::min(x1 - offsetX, high);
      if (from >= to) return false;
      // The edges moved by the plane's offset (their sums stay far from overflow), and the row's
      // words stepped along with them.
      const auto leftStep = static_cast<std::uint64_t>(part.leftStep);
      const auto rightStep = static_cast<std::uint64_t>(part.rightStep);
      const std::uint64_t shift = static_cast<std::uint64_t>(std::int64_t{offsetX}) << 32;
      auto left = static_cast<std::uint64_t>(e->left0) + static_cast<std::uint64_t>(from - y0) * leftStep - shift;
      auto right = static_cast<std::uint64_t>(e->right0) + static_cast<std::uint64_t>(from - y0) * rightStep - shift;
      const std::uint64_t* words =
          bitmap.bits.data() + static_cast<std::ptrdiff_t>(from - offsetY) * static_cast<std::ptrdiff_t>(VramBitmap::kWordsPerRow);
      for (std::int32_t y = from; y < to; ++y, left += leftStep, right += rightStep, words += VramBitmap::kWordsPerRow) {
        const std::int64_t a = std::max(static_cast<std::int64_t>(left) >> 32, lowColumn);
        const std::int64_t b = std::min(static_cast<std::int64_t>(right) >> 32, highColumn);
        if (a >= b) continue;
        // Within one word or two, straight from the row's words (a row not flagged has none set).
        const std::int64_t first = a >> 6, last = (b - 1) >> 6;
        if (first == last) {
          if ((words[first] & kMaskFrom[a & 63] & kMaskTo[(b - 1) & 63]) != 0) return true;
        } else if (first + 1 == last) {
          if (((words[first] & kMaskFrom[a & 63]) | (words[last] & kMaskTo[(b - 1) & 63])) != 0) return true;
        } else if (bitmap.test(y - offsetY, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b))) {
          return true;
        }
      }
      return false;
    }
    return each([&](std::int32_t c0, std::int32_t y, std::int32_t c1) {
      if (y < top || y >= bottom) return false;
      const std::int32_t a = std::max(c0, low), b = std::min(c1, high);
      return a < b && bitmap.testRows(y, 1, a, b);
    });
  }
};

}  // namespace psx::gpu
