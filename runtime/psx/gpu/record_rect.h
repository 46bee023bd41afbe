#pragma once
// VRAM rectangles of frame records: half-open, in VRAM pixels.

#include <algorithm>
#include <cstdint>

namespace psx::gpu {

struct RecordRect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const RecordRect&, const RecordRect&) = default;
};

inline constexpr std::int32_t kVramWidth = 1024;
inline constexpr std::int32_t kVramHeight = 512;

inline RecordRect clampedVramRect(RecordRect rect) {
  return {std::clamp(rect.x0, 0, kVramWidth), std::clamp(rect.y0, 0, kVramHeight), std::clamp(rect.x1, 0, kVramWidth),
          std::clamp(rect.y1, 0, kVramHeight)};
}

inline bool rectsOverlap(const RecordRect& a, const RecordRect& b) {
  return !a.empty() && !b.empty() && a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

}  // namespace psx::gpu
