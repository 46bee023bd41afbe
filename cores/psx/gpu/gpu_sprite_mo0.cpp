// Textured rectangle setups of every size with 4-bit textures, modulated and raw.
#include "cores/psx/gpu/gpu_sprite_impl.h"

KESTRUN_SPRITE_SIZES(true, true, Clut4) KESTRUN_SPRITE_SIZES(true, false, Clut4)
