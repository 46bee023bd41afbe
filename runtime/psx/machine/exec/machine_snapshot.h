#pragma once
// An in-memory copy of the guest-visible CPU state of a Core: the register file, COP0, the GTE and
// all of main RAM and the scratchpad. Device state is not part of it. Restoring rewrites only the
// runs of bytes that differ and invalidates translated code only there, so a restore after a
// short guest call costs one compare of 2 MiB.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/cpu/gte.h"

class Core;

namespace psx::cpu {

struct RegisterFile {
  std::array<std::uint32_t, 32> gpr{};
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  std::uint32_t pc = 0;
};

struct MachineSnapshot {
  struct Restored {
    std::uint64_t ranges = 0;
    std::uint64_t bytes = 0;
  };

  static MachineSnapshot capture(const Core& core);
  Restored restoreInto(Core& core) const;

  RegisterFile registers;
  std::array<std::uint32_t, 16> cop0{};
  GteRawState gte{};
  std::vector<std::uint8_t> ram;
  std::vector<std::uint8_t> scratchpad;
};

// Where a and b differ: physical RAM ranges first, then scratchpad ranges at 0x1F800000 + offset.
std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b);

}  // namespace psx::cpu
