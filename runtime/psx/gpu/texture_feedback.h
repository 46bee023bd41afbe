#pragma once
// Which VRAM pixels were written since the current texture page was selected, so the record tap
// can tell when a textured draw samples texels that were just drawn (render to texture) and record
// the core's result instead of the draw. VramBitmap is the one-bit-per-pixel map beneath it; the
// record planner uses it too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::gpu {

// One bit per VRAM pixel: bit x % 64 of word y * 16 + x / 64. A row bit says the row may hold
// marked bits, so clearing costs only the rows that were marked.
class VramBitmap {
 public:
  // The words and edge masks of columns begin ... end - 1 of a row (0 <= begin < end <= 1024).
  struct ColumnMasks {
    std::uint32_t first, last;
    std::uint64_t firstMask, lastMask;
    ColumnMasks(std::int32_t begin, std::int32_t end)
        : first(static_cast<std::uint32_t>(begin) >> 6),
          last(static_cast<std::uint32_t>(end - 1) >> 6),
          firstMask(~std::uint64_t{0} << (begin & 63)),
          lastMask(~std::uint64_t{0} >> (~(end - 1) & 63)) {}
    ColumnMasks(std::uint32_t firstWord, std::uint32_t lastWord, std::uint64_t headMask, std::uint64_t tailMask)
        : first(firstWord), last(lastWord), firstMask(headMask), lastMask(tailMask) {}
    void apply(std::uint64_t* words) const {
      if (first == last) {
        words[first] |= firstMask & lastMask;
        return;
      }
      words[first] |= firstMask;
      for (std::uint32_t w = first + 1; w < last; ++w) words[w] = ~std::uint64_t{0};
      words[last] |= lastMask;
    }
  };

  static constexpr std::size_t kWordsPerRow = 16;
  static constexpr std::size_t kWords = kWordsPerRow * kVramHeight;

  VramBitmap() : bits(kWords, 0) {}

  void clear();
  // Clears a bitmap whose marks all lie in columns begin ... end - 1: only their words.
  void clearColumns(std::int32_t begin, std::int32_t end);
  // Marks every pixel (and every row).
  void fill();
  // Marks a rectangle, clamped to VRAM.
  void mark(RecordRect rect);
  // Marks columns begin ... end - 1 of one row (0 <= row < 512, 0 <= begin < end <= 1024).
  void markRow(std::int32_t row, std::int32_t begin, std::int32_t end) {
    rows[static_cast<std::size_t>(row) / 64] |= std::uint64_t{1} << (row % 64);
    ColumnMasks(begin, end).apply(&bits[static_cast<std::size_t>(row) * kWordsPerRow]);
  }
  // Flags rows first ... end - 1 as holding marks, clamped to VRAM.
  void flagRows(std::int32_t first, std::int32_t end) {
    first = std::max(first, 0);
    end = std::min(end, kVramHeight);
    if (first < end) ColumnMasks(first, end).apply(rows.data());  // the row flags are bits in words alike
  }
  // Marks columns begin ... end - 1 of one row, clamped to VRAM; nothing for a row outside it.
  void markSpan(std::int32_t row, std::int32_t begin, std::int32_t end) {
    if (row < 0 || row >= kVramHeight) return;
    begin = std::max(begin, 0);
    end = std::min(end, kVramWidth);
    if (begin < end) markRow(row, begin, end);
  }
  // Whether any pixel of columns begin ... end - 1 (0 <= begin <= end <= 1024) of a row is marked.
  bool test(std::int32_t row, std::int32_t begin, std::int32_t end) const;
  // The same over count rows from first, rows wrapping at 512.
  bool testRows(std::int32_t first, std::int32_t count, std::int32_t begin, std::int32_t end) const;

  void save(psx::platform::BlobWriter& out) const;
  bool load(psx::platform::BlobReader& in);

  std::vector<std::uint64_t> bits;
  std::array<std::uint64_t, kVramHeight / 64> rows{};
};

class TextureFeedback {
 public:
  // A different page, a switch to or from 4-bit texels, or a different disable flag forgets
  // every write.
  void texturePage(const psx::present::RecordDrawState& state, bool textureDisabled);
  void invalidate() { written_.clear(); }
  // Everything counts as written: any later textured draw samples written texels.
  void invalidateAll() { written_.fill(); }
  void written(const RecordRect& rect) { written_.mark(rect); }
  // Marks what the primitive draws; true when a textured primitive samples marked texels.
  bool drawn(const psx::present::DrawPrimitive& primitive);
  bool overlapsSampled(const psx::present::DrawPrimitive& primitive) const;
  // Whether a marked pixel lies in the run of a row; a run past column 1023 wraps to column 0.
  bool testWrapped(std::int32_t row, ColumnRun run) const;

  void save(psx::platform::BlobWriter& out) const;
  bool load(psx::platform::BlobReader& in);

  const VramBitmap& bitmap() const { return written_; }

 private:
  VramBitmap written_;
  std::int32_t pageX = 0;
  std::int32_t pageY = 0;
  bool deepTexels = false;  // 8-bit CLUT or 15-bit texels
  bool textureDisabled = false;
};

}  // namespace psx::gpu
