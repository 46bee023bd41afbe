#include "game/execution/measured_call.h"

#include "game/execution/guest_calls.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton {

std::uint32_t guestCall(Core& core, std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t instructions) {
  core.gpr[psx::cpu::kRa] = returnAddress;
  psx::cpu::accountGuestInstructions(core, instructions);
  return runtime::runGuestCallToReturn(core, entry, returnAddress, "Jostleton guest call");
}

std::uint32_t measuredGuestCall(Core& core, std::uint32_t entry, std::uint32_t returnAddress,
                                std::uint32_t instructions, std::uint32_t argument) {
  core.gpr[psx::cpu::kA0] = argument;
  return guestCall(core, entry, returnAddress, instructions);
}

}  // namespace jostleton
