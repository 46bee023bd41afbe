#pragma once
// GP0 polygons (20h-3Fh): the command-setup template over PolygonAxes. The rasterizing setups
// come with the triangle families; until then each variant only keeps the command stream in
// step (a four-vertex command still takes its continuation) and counts itself in the census.

#include <cstdint>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_polygon {

template <gpu_axes::PolygonAxes A>
void G_Command_DrawPolygon(PS_GPU* g, const uint32_t* cb) {
  ++kestrun_gpu_census[kCensusEmptySlot];
  if constexpr (A.vertices == 4) {
    if (g->InCmd == kInCmdQuad) {
      g->InCmd = kInCmdNone;
    } else {
      g->InCmd = kInCmdQuad;
      g->InCmd_CC = static_cast<uint8_t>(cb[0] >> 24);
    }
  }
}

}  // namespace gpu_polygon
