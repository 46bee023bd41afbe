// Texture feedback. The bitmap is 64 KiB and is cleared many times a frame, so marking and testing
// work on whole 64-bit words per row and a clear touches only the rows that were marked.

#include "runtime/psx/gpu/texture_feedback.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "runtime/psx/gpu/record_geometry.h"
#include "cores/psx/state/blob.h"

namespace psx::gpu {
namespace {

static_assert(std::endian::native == std::endian::little, "the bitmap is saved as its bytes in memory");

// Bits begin ... end - 1 of one 64-bit word (0 <= begin < end <= 64).
constexpr std::uint64_t spanMask(std::int32_t begin, std::int32_t end) {
  // Shifting a 64-bit value by 64 is undefined, so an end of 64 gets all ones directly. For bits 4
  // to 7 (begin 4, end 8) high is 0xFF, and removing the low 0x0F leaves 0xF0.
  const std::uint64_t high = end == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << end) - 1;
  return high & ~((std::uint64_t{1} << begin) - 1);
}

}  // namespace

// Visits only flagged rows: countr_zero finds the lowest set flag and set &= set - 1 drops it. Bit
// 3 of group 1 is row 67, whose words start at 67 * 16 = 1072. This relies on every row with marks
// being flagged.
void VramBitmap::clear() {
  for (std::size_t group = 0; group < rows.size(); ++group) {
    for (std::uint64_t set = rows[group]; set != 0; set &= set - 1) {
      const std::size_t row = group * 64 + static_cast<std::size_t>(std::countr_zero(set));
      std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(row * kWordsPerRow), kWordsPerRow, 0);
    }
    rows[group] = 0;
  }
}

// The row flags must be filled along with the bits, because testRows and clear both skip a row
// that is not flagged.
void VramBitmap::fill() {
  std::fill(bits.begin(), bits.end(), ~std::uint64_t{0});
  rows.fill(~std::uint64_t{0});
}

void VramBitmap::mark(RecordRect r) {
  r = {std::clamp(r.x0, 0, kVramWidth), std::clamp(r.y0, 0, kVramHeight), std::clamp(r.x1, 0, kVramWidth),
       std::clamp(r.y1, 0, kVramHeight)};
  // A rectangle wholly outside VRAM clamps to an empty one, and ColumnMasks needs begin < end.
  if (r.empty()) return;
  // The masks are the same for each row, so they are built once. Columns 60 to 129 give bits 60 to
  // 63 of word 0, all of word 1 and bits 0 to 1 of word 2.
  const ColumnMasks masks(r.x0, r.x1);
  for (std::int32_t y = r.y0; y < r.y1; ++y) masks.apply(&bits[static_cast<std::size_t>(y) * kWordsPerRow]);
  flagRows(r.y0, r.y1);
}

// The caller must know that no mark lies outside these columns. The row flags are dropped
// regardless, so a mark left elsewhere would be hidden for now and reappear once its row is
// flagged again.
void VramBitmap::clearColumns(std::int32_t begin, std::int32_t end) {
  begin = std::clamp(begin, 0, kVramWidth);
  end = std::clamp(end, begin, kVramWidth);
  const std::size_t first = static_cast<std::size_t>(begin) / 64;
  // Counts the words touched: begin 60 and end 130 give 129 / 64 + 1 - 0 = 3. The empty case is
  // handled apart because end - 1 would turn into a huge unsigned number when end is 0.
  const std::size_t count = begin == end ? 0 : static_cast<std::size_t>(end - 1) / 64 + 1 - first;
  for (std::size_t group = 0; group < rows.size(); ++group) {
    for (std::uint64_t set = rows[group]; set != 0; set &= set - 1) {
      const std::size_t row = group * 64 + static_cast<std::size_t>(std::countr_zero(set));
      std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(row * kWordsPerRow + first), count, 0);
    }
    rows[group] = 0;
  }
}

bool VramBitmap::test(std::int32_t row, std::int32_t begin, std::int32_t end) const {
  // A row outside VRAM is answered here because testRows would wrap it onto a real one.
  if (row < 0 || row >= kVramHeight) return false;
  return testRows(row, 1, begin, end);
}

bool VramBitmap::testRows(std::int32_t first, std::int32_t count, std::int32_t begin, std::int32_t end) const {
  if (begin >= end) return false;
  const std::int32_t firstWord = begin / 64;
  const std::int32_t lastWord = (end - 1) / 64;
  // When the run starts and ends in one word, this mask must carry both edges, since the last mask
  // is then not consulted. Columns 60 to 129 use bits 60 to 63 of word 0, and the last mask takes
  // bits 0 to 1 of word 2.
  const std::uint64_t firstMask = spanMask(begin % 64, firstWord == lastWord ? (end - 1) % 64 + 1 : 64);
  const std::uint64_t lastMask = spanMask(0, (end - 1) % 64 + 1);
  for (std::int32_t i = 0; i < count; ++i) {
    // The height is a power of two, so the mask wraps: four rows from 510 are 510, 511, 0 and 1.
    const auto row = static_cast<std::size_t>((first + i) & (kVramHeight - 1));
    if ((rows[row / 64] >> (row % 64) & 1) == 0) continue;
    const std::uint64_t* words = &bits[row * kWordsPerRow];
    if ((words[firstWord] & firstMask) != 0) return true;
    if (firstWord == lastWord) continue;
    for (std::int32_t w = firstWord + 1; w < lastWord; ++w)
      if (words[w] != 0) return true;
    if ((words[lastWord] & lastMask) != 0) return true;
  }
  return false;
}

void VramBitmap::save(psx::platform::BlobWriter& out) const {
  // Both arrays go out as raw memory, bits first and row flags second; load must read them in the
  // same order and sizes.
  out.run(std::span(reinterpret_cast<const std::uint8_t*>(bits.data()), bits.size() * 8));
  out.run(std::span(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size() * 8));
}

bool VramBitmap::load(psx::platform::BlobReader& in) {
  // Both parts are read into temporaries, so a failed read leaves the current bitmap as it was.
  std::vector<std::uint64_t> loaded(kWords);
  std::array<std::uint64_t, kVramHeight / 64> loadedRows{};
  if (!in.run(std::span(reinterpret_cast<std::uint8_t*>(loaded.data()), kWords * 8))) return false;
  if (!in.run(std::span(reinterpret_cast<std::uint8_t*>(loadedRows.data()), loadedRows.size() * 8))) return false;
  // A row holding marks must be flagged, or a later clear would leave them behind.
  for (std::size_t row = 0; row < static_cast<std::size_t>(kVramHeight); ++row)
    for (std::size_t w = 0; w < kWordsPerRow; ++w)
      if (loaded[row * kWordsPerRow + w] != 0) loadedRows[row / 64] |= std::uint64_t{1} << (row % 64);
  bits = std::move(loaded);
  rows = loadedRows;
  return true;
}

void TextureFeedback::texturePage(const psx::present::RecordDrawState& state, bool disabled) {
  // Only 4-bit against deeper texels is remembered, so a switch between 8-bit and 15-bit on the
  // same page keeps the marks.
  const bool deep = state.textureMode != 0;
  // The comparison has to come before the members are overwritten below, or no change would be
  // noticed.
  if (state.pageX != pageX || state.pageY != pageY || deep != deepTexels || disabled != textureDisabled)
    written_.clear();
  pageX = state.pageX;
  pageY = state.pageY;
  deepTexels = deep;
  textureDisabled = disabled;
}

bool TextureFeedback::drawn(const psx::present::DrawPrimitive& primitive) {
  // Marking comes before the test, so a textured primitive whose own bounds cover its texels also
  // counts as sampling written ones. An untextured primitive is marked but returns false.
  written_.mark(drawBounds(primitive));
  return primitive.textured && overlapsSampled(primitive);
}

bool TextureFeedback::overlapsSampled(const psx::present::DrawPrimitive& p) const {
  const RecordRect box = texelBox(p);
  const auto& s = p.state;
  std::int32_t uLow, uHigh, vLow, vHigh;  // inclusive texel ranges
  if (p.kind == psx::present::DrawPrimitive::kSprite) {
    uLow = box.x0;
    uHigh = box.x1 - 1;
    // A window mask or a box leaving 0 to 256 can bring in texels from anywhere in the page, so
    // the full range is tested. A box from 250 to 260 becomes 0 to 255 rather than two pieces.
    if (s.windowMaskX != 0 || box.x0 < 0 || box.x1 > 256) uLow = 0, uHigh = 255;
    vLow = box.y0;
    vHigh = box.y1 - 1;
    if (s.windowMaskY != 0 || box.y0 < 0 || box.y1 > 256) vLow = 0, vHigh = 255;
  } else {
    // Filtered edges may reach one texel before the box.
    uLow = std::max(box.x0, 1) - 1;
    // The box's end is kept as an inclusive texel here, unlike the sprite's end - 1, so the range
    // errs towards reporting an overlap.
    uHigh = std::min(box.x1, 255);
    if (s.windowMaskX != 0) uLow = 0, uHigh = 255;
    vLow = std::max(box.y0, 1) - 1;
    vHigh = std::min(box.y1, 255);
    if (s.windowMaskY != 0) vLow = 0, vHigh = 255;
  }
  // A sprite box without height gives vHigh = vLow - 1 and samples nothing.
  if (vHigh < vLow) return false;
  // One VRAM pixel holds four 4-bit, two 8-bit or one 15-bit texel, hence shifts of 2, 1 and 0.
  // With pageX 640 and texels 0 to 255 the run ends at column 704, 768 or 896.
  const int shift = s.textureMode <= 0 ? 2 : s.textureMode == 1 ? 1 : 0;
  const ColumnRun run{s.pageX + (uLow >> shift), s.pageX + (uHigh >> shift) + 1};
  // Every texel row, each tested over the run with its wrap (the rows' order does not matter).
  const std::int32_t firstRow = s.pageY + vLow;
  const std::int32_t rowCount = vHigh - vLow + 1;
  // A run past the right edge is tested in two pieces. In 15-bit mode pageX 832 with texels 0 to
  // 255 ends at 1088, so columns 832 to 1023 are tested, then 0 to 63.
  if (run.end <= kVramWidth) return written_.testRows(firstRow, rowCount, std::max(run.begin, 0), run.end);
  return (run.begin < kVramWidth && written_.testRows(firstRow, rowCount, std::max(run.begin, 0), kVramWidth)) ||
         written_.testRows(firstRow, rowCount, 0, std::min(run.end - kVramWidth, kVramWidth));
}

// Splits a run as overlapsSampled does, but for one row, and a row outside VRAM gives false
// instead of wrapping. The run 1000 to 1040 tests columns 1000 to 1023, then 0 to 15.
bool TextureFeedback::testWrapped(std::int32_t row, ColumnRun run) const {
  if (run.end <= kVramWidth) return written_.test(row, std::max(run.begin, 0), run.end);
  if (run.begin < kVramWidth && written_.test(row, std::max(run.begin, 0), kVramWidth)) return true;
  return written_.test(row, 0, std::min(run.end - kVramWidth, kVramWidth));
}

void TextureFeedback::save(psx::platform::BlobWriter& out) const {
  written_.save(out);
  out.u32(static_cast<std::uint32_t>(pageX));
  out.u32(static_cast<std::uint32_t>(pageY));
  out.u8(deepTexels ? 1 : 0);
  out.u8(textureDisabled ? 1 : 0);
}

// Reads in the order save writes. The bitmap is replaced before the remaining fields are read, so
// after false the object may be half loaded and should not be used.
bool TextureFeedback::load(psx::platform::BlobReader& in) {
  if (!written_.load(in)) return false;
  pageX = static_cast<std::int32_t>(in.u32());
  pageY = static_cast<std::int32_t>(in.u32());
  deepTexels = in.u8() != 0;
  textureDisabled = in.u8() != 0;
  return in.ok;
}

}  // namespace psx::gpu
