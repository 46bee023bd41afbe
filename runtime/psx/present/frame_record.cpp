/*
 * Tells what a record's entries write to VRAM by the type each one holds. entryWritesRect() builds
 * on entryWrittenRect(), so an entry that writes nothing overlaps nothing.
 */
#include "runtime/psx/present/frame_record.h"

#include <algorithm>

namespace psx::present {

bool FrameRecord::holdsDrawPrimitive() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const RecordEntry& entry) { return std::holds_alternative<DrawPrimitive>(entry); });
}

}  // namespace psx::present

namespace psx::gpu {

std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry) {
  using namespace psx::present;
  if (const auto* draw = std::get_if<DrawPrimitive>(&entry)) return draw->bounds;
  if (const auto* fill = std::get_if<VramFill>(&entry)) return fill->rect;
  if (const auto* upload = std::get_if<VramUpload>(&entry)) return upload->rect;
  if (const auto* copy = std::get_if<VramCopyEntry>(&entry)) {
    // A copy onto its own place moves no pixel, so it does not count as a write.
    if (copy->source == copy->destination) return std::nullopt;
    return copy->destination;
  }
  return std::nullopt;
}

bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect) {
  const std::optional<RecordRect> written = entryWrittenRect(entry);
  return written && rectsOverlap(*written, rect);
}

bool drawAreaSpansBuffer(const psx::present::DrawArea& area, const RecordRect& rect) {
  const std::int32_t bottom = std::min(area.bottom, 511);
  // Area edges are inclusive while x1 and y1 lie one past the end: an area from 0 to 319 spans a
  // buffer with x0 0 and x1 320.
  return area.left == rect.x0 && area.right + 1 == rect.x1 && area.top < rect.y1 && rect.y0 <= bottom;
}

}  // namespace psx::gpu
