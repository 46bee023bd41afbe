/*
 * Packs two guest words into one key: 0x80000012 and 0x80000034 give 0x12000034.
 */
#include "game/input/recording_phase.h"

#include "runtime/psx/machine/core/core.h"

namespace jostleton {

std::uint64_t RecordingPhase::of(Core& core) const {
  return (std::uint64_t{core.mem_r32(0x8009F658) & 0xFFFFFF} << 24) | (core.mem_r32(0x8009F8A4) & 0xFFFFFF);
}

}  // namespace jostleton
