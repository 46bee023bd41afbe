// The GTE's persistent fields for the shared section serializer: the registers, the working
// flags and the sub-pixel shadow of the screen FIFO, all of the bound block.

#include "cores/psx/gte/gte.h"
#include "cores/psx/state/state_stream.h"

extern "C" int GTE_StateAction(StateBuffer* sm, int load, int data_only) {
  GTE_State& s = *GTE_CurState();
  const StateEntry table[] = {
      {s.DR, sizeof s.DR, 0, "DR"},
      {s.CR, sizeof s.CR, 0, "CR"},
      {&s.flags, sizeof s.flags, 0, "FLAG"},
      {s.shadow, sizeof s.shadow, 0, "SXYShadow"},
      {nullptr, 0, 0, nullptr},
  };
  return PSXSS_StateAction(sm, load, data_only, table, "GTE");
}
