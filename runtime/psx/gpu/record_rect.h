#pragma once
// VRAM rectangles of frame records, in VRAM pixels: by origin and size (VramRect) or by half-open
// edges (RecordRect).

#include <algorithm>
#include <cstdint>

namespace psx::gpu {

struct RecordRect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool contains(const RecordRect& r) const { return r.x0 >= x0 && r.y0 >= y0 && r.x1 <= x1 && r.y1 <= y1; }
  friend bool operator==(const RecordRect&, const RecordRect&) = default;
};

// A VRAM rectangle by origin and size.
struct VramRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const VramRect&, const VramRect&) = default;
};

struct VramPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const VramPoint&, const VramPoint&) = default;
};

// The half-open column range begin ... end - 1 of one row; may run past column 1023.
struct ColumnRun {
  std::int32_t begin = 0;
  std::int32_t end = 0;
};

inline constexpr std::int32_t kVramWidth = 1024;
inline constexpr std::int32_t kVramHeight = 512;

inline RecordRect clampedVramRect(RecordRect rect) {
  return {std::clamp(rect.x0, 0, kVramWidth), std::clamp(rect.y0, 0, kVramHeight), std::clamp(rect.x1, 0, kVramWidth),
          std::clamp(rect.y1, 0, kVramHeight)};
}

inline RecordRect clampedVramRect(const VramRect& rect) {
  const std::int32_t x0 = std::clamp(rect.x, 0, kVramWidth);
  const std::int32_t y0 = std::clamp(rect.y, 0, kVramHeight);
  return {x0, y0, std::clamp(rect.x + rect.width, x0, kVramWidth), std::clamp(rect.y + rect.height, y0, kVramHeight)};
}

// The smallest rectangle holding both.
[[gnu::always_inline]] inline RecordRect unite(const RecordRect& a, const RecordRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

inline bool rectsOverlap(const RecordRect& a, const RecordRect& b) {
  return !a.empty() && !b.empty() && a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

}  // namespace psx::gpu
