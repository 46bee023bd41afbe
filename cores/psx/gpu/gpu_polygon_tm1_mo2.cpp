// Textured polygon setups with colour-modulated 15-bit textures: three and four vertices, flat and gouraud.
#include "cores/psx/gpu/gpu_polygon_impl.h"

KESTRUN_POLYGON_FAMILY(true, true, Direct15)
