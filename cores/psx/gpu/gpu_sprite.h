#pragma once
// GP0 rectangles (60h-7Fh): the command-setup template over SpriteAxes. The drawing setups
// come with the rectangle rasterizer family; until then each variant counts itself in the
// census and consumes its words.

#include <cstdint>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_sprite {

template <gpu_axes::SpriteAxes A>
void Command_DrawSprite(PS_GPU*, const uint32_t*) {
  ++kestrun_gpu_census[kCensusEmptySlot];
}

}  // namespace gpu_sprite
