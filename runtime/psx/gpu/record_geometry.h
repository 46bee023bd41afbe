#pragma once
// What record entries touch in VRAM beyond their drawn bounds (which live with the frame record):
// the texel box a primitive samples, and whether a primitive is an exact axis-aligned rectangle
// the record planner can draw as one.

#include <optional>

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

// An exact rectangle: integer edges (right and bottom exclusive) and the sub-pixel offsets of the
// vertices that lie on each edge.
struct AxisRectangle {
  RecordRect rect;
  float subLeft = 0;
  float subTop = 0;
  float subRight = 0;
  float subBottom = 0;
};

// The box a primitive samples in texel space (u as x, v as y), half-open.
RecordRect texelBox(const psx::present::DrawPrimitive& primitive);
// A sprite, an axis-parallel line without sub-pixel offsets, or a four-vertex polygon whose
// vertices sit exactly on four different corners; none otherwise.
std::optional<AxisRectangle> axisRectangle(const psx::present::DrawPrimitive& primitive);

}  // namespace psx::gpu
