#pragma once
// GP0 rectangles (60h-7Fh): the command-setup template over SpriteAxes. Only declared here: the
// command table takes the instances' addresses, and the family's own units (gpu_sprite_*.cpp)
// define them from gpu_sprite_impl.h, a few variants per unit.

#include <cstdint>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_sprite {

template <gpu_axes::SpriteAxes A>
void Command_DrawSprite(PS_GPU* g, const uint32_t* cb);

}  // namespace gpu_sprite
