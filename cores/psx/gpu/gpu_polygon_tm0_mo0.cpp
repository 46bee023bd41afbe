// Textured polygon setups with raw-texel 4-bit textures: three and four vertices, flat and gouraud.
#include "cores/psx/gpu/gpu_polygon_impl.h"

KESTRUN_POLYGON_FAMILY(true, false, Clut4)
