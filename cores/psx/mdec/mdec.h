#pragma once
// The MDEC core's interface as the machine's registers and DMA pump use it. The decoder arrives
// with the movie subsystem; until then it takes no words, gives none, and reports no command in
// progress.

#include <cstdint>

extern "C" {

inline uint32_t MDEC_Read(uint32_t, uint32_t address) {
  return (address & 0x1FFFFFFF) == 0x1F801824 ? 0x8000FFFFu : 0u;
}
inline void MDEC_Write(uint32_t, uint32_t, uint32_t) {}
inline bool MDEC_DMACanWrite(void) { return false; }
inline bool MDEC_DMACanRead(void) { return false; }
inline uint32_t MDEC_DMARead(uint32_t* offset) {
  *offset = 0;
  return 0;
}
inline void MDEC_Run(int32_t) {}

}  // extern "C"
