#pragma once
// GP0 polygons (20h-3Fh): the command-setup template over PolygonAxes. Only declared here: the
// command table takes the instances' addresses, and the family's own units
// (gpu_polygon_*.cpp) define them from gpu_polygon_impl.h, a few variants per unit.

#include <cstdint>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_polygon {

template <gpu_axes::PolygonAxes A>
void G_Command_DrawPolygon(PS_GPU* g, const uint32_t* cb);

}  // namespace gpu_polygon
