// The row checks of one blend, in a unit of their own to spread the variants' compile time.

#include "tests/cores/psx/gpu/gpu_raster_span.h"

template void gpu_test::SpanBlocks::checkRowsOfBlend<gpu_axes::Blend::Avg>(std::mt19937&);
