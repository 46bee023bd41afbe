// The MDEC state load and the command state machine: a state section whose fields hold the input's
// bytes (or the input taken as a raw stream) is loaded, and when the core accepts it the rest of
// the input drives the ports, DMA and clock. Nothing may read or write outside the state record.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "cores/psx/mdec/mdec.h"
#include "cores/psx/mdec/mdec_internal.h"
#include "cores/psx/state/state_stream.h"

namespace {

MDEC_State* live = nullptr;
MDEC_State* scratch = nullptr;

uint32_t word(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void drive(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint32_t v = word(data + i + 1);
    uint32_t offset = 0;
    switch (data[i] % 7) {
      case 0: MDEC_Write(0, 0x1F801820, v); break;
      case 1: MDEC_Write(0, 0x1F801824, v); break;
      case 2: MDEC_DMAWrite(v); break;
      case 3: MDEC_DMARead(&offset); break;
      case 4: MDEC_Read(0, 0x1F801820 | (v & 4)); break;
      case 5: MDEC_Run(static_cast<int32_t>(v)); break;
      default:
        if (MDEC_DMACanWrite()) MDEC_DMAWrite(v);
        if (MDEC_DMACanRead()) MDEC_DMARead(&offset);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (live == nullptr) {
    live = MDEC_NewState();
    scratch = MDEC_NewState();
    brisel::set_sink([](brisel::Level, std::string_view) {});
  }
  if (size < 1) return 0;
  MDEC_BindState(live);
  MDEC_Power();

  StateBuffer sm{};
  size_t used;
  if ((data[0] & 1) != 0) {
    // The fields of a state record straight from the input.
    std::memset(scratch, 0, sizeof *scratch);
    used = 1 + std::min(size - 1, sizeof *scratch);
    std::memcpy(scratch, data + 1, used - 1);
    scratch->InCommand = (data[0] & 2) != 0;
    MDEC_BindState(scratch);
    MDEC_StateAction(&sm, 0, 0);
    MDEC_BindState(live);
  } else {
    used = std::min<size_t>(size, 4096);
    sm.data = static_cast<uint8_t*>(std::malloc(used));
    std::memcpy(sm.data, data, used);
    sm.length = sm.capacity = static_cast<uint32_t>(used);
  }
  sm.position = 0;
  if (MDEC_StateAction(&sm, 1, 0) == 1) drive(data + used, size - used);
  PSXSS_FreeBuffer(&sm);
  return 0;
}
