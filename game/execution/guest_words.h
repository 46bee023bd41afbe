#pragma once
// What replaced game code does to the guest as the game's own instructions would: word and
// half-word stores through the mapped-store path, the signed view of a register or word, and the
// instructions it stands in for charged to the guest clock.

#include <cstdint>

#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton {

inline std::int32_t s32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

inline void charge(Core& core, std::uint32_t instructions) { psx::cpu::accountGuestInstructions(core, instructions); }

inline std::uint32_t r32(Core& core, std::uint32_t address) { return core.mem_r32(address); }

inline void w32(Core& core, std::uint32_t address, std::uint32_t value) {
  core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

// Stores the low half of value, as SH does.
inline void w16(Core& core, std::uint32_t address, std::uint32_t value) {
  core.mem_w16(address, static_cast<std::uint16_t>(value), psx::cpu::ExecutableWriteSource::mapped_store);
}

}  // namespace jostleton
