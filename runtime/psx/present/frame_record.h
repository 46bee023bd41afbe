#pragma once
// A frame record: what the game's GP0 stream drew, filled, copied and uploaded between two seals.
// The record tap that decodes the stream arrives with the GPU front end; this holds the fields
// the frame presenter and the renderer read.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/psx/gpu/record_rect.h"

namespace psx::present {

// The drawing area of a draw, inclusive edges as GP0 E3h/E4h give them.
struct DrawArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct DrawPrimitive {
  DrawArea area;
  psx::gpu::RecordRect bounds;  // clipped to the drawing area
};
struct VramFill {
  psx::gpu::RecordRect rect;
};
struct VramCopyEntry {
  psx::gpu::RecordRect source;
  psx::gpu::RecordRect destination;
};
struct VramUpload {
  psx::gpu::RecordRect rect;
};
struct ReadBackTexture {
  psx::gpu::RecordRect rect;
};

using RecordEntry = std::variant<DrawPrimitive, VramFill, VramCopyEntry, VramUpload, ReadBackTexture>;

struct FrameRecord {
  bool holdsDrawPrimitive() const;

  std::uint64_t sequence = 0;
  bool complete = true;                         // false after an overflow
  std::optional<std::uint64_t> drawEntryField;  // display field of the record's first draw
  std::int32_t marginLeft = 0;
  std::int32_t marginRight = 0;
  std::vector<RecordEntry> entries;
};

}  // namespace psx::present

namespace psx::gpu {

// The rectangle an entry writes: a draw's clipped bounds, a fill's or upload's rectangle, a
// copy's destination unless it equals the source; none for a read-back texture.
std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry);
bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect);
// Same left edge, right edge + 1 equal to the rectangle's right, and vertical overlap with the
// area's bottom capped at 511.
bool drawAreaSpansBuffer(const psx::present::DrawArea& area, const RecordRect& rect);

}  // namespace psx::gpu
