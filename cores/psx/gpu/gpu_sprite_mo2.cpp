// Textured rectangle setups of every size with 15-bit textures, modulated and raw.
#include "cores/psx/gpu/gpu_sprite_impl.h"

KESTRUN_SPRITE_SIZES(true, true, Direct15) KESTRUN_SPRITE_SIZES(true, false, Direct15)
