// Untextured rectangle setups of every size.
#include "cores/psx/gpu/gpu_sprite_impl.h"

KESTRUN_SPRITE_SIZES(false, false, Clut4)
