#pragma once
// The interrupt controller, the SIO0 pad port and root counters 1 and 2: the first stop of the
// I/O dispatch.

#include <cstdint>

#include "runtime/psx/core/guest_span.h"

class Core;

namespace psx::platform {

bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value);
bool writeIoPeripheral(Core& core, GuestStore store);

// Root counter 1's and 2's value registers read the guest clock.
constexpr bool readsGuestClock(std::uint32_t address) {
  const std::uint32_t physical = address & 0x1FFFFFFF;
  return physical == 0x1F801110 || physical == 0x1F801120;
}

}  // namespace psx::platform
