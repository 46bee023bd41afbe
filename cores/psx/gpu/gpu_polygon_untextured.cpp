// Untextured polygon setups: three and four vertices, flat and gouraud.
#include "cores/psx/gpu/gpu_polygon_impl.h"

KESTRUN_POLYGON_FAMILY(false, false, Clut4)
