// Textured polygon setups with raw-texel 15-bit textures: three and four vertices, flat and gouraud.
#include "cores/psx/gpu/gpu_polygon_impl.h"

KESTRUN_POLYGON_FAMILY(true, false, Direct15)
