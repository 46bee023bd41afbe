// Sub-pixel hooks of the perspective transforms: the bound block keeps a floating-point
// companion of each screen word in the XY FIFO, pushed exactly like the FIFO itself.

#include "cores/psx/gte/gte.h"

extern "C" {

void SUBPX_pushSXYZ2f(float x, float y, float z) {
  GTE_State& s = *GTE_CurState();
  s.shadow[0] = s.shadow[1];
  s.shadow[1] = s.shadow[2];
  s.shadow[2] = GTE_Shadow{x, y, z, 0.0f, 0};
}

// NCLIP keeps the console's integer winding; the float form is never offered.
int SUBPX_NCLIP_valid(void) { return 0; }
int32_t SUBPX_NCLIP(void) { return 0; }

} // extern "C"
