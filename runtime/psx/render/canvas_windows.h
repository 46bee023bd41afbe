#pragma once
// A widescreen canvas of the record rasterizer as a save state keeps it: its rectangle in VRAM
// pixels and the windows of its widened picture.

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::render {

struct CanvasWindows {
  psx::gpu::RecordRect rect;
  psx::present::RecordWindows windows;
  friend bool operator==(const CanvasWindows&, const CanvasWindows&) = default;
};

}  // namespace psx::render
