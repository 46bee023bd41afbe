#pragma once
// Which device registers read the guest clock, so that a discarded side-effect run reads them
// live instead of replaying them.

#include <cstdint>

#include "runtime/psx/machine/core/guest_address.h"

namespace psx::platform {

// Root counter 1's and 2's value registers read the guest clock.
constexpr bool readsGuestClock(std::uint32_t address) {
  const std::uint32_t physical = psx::physicalAddress(address);
  return physical == 0x1F801110 || physical == 0x1F801120;
}

}  // namespace psx::platform
