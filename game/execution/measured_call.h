#pragma once
// A guest call made on behalf of replaced game code: ra set to the return address the game's code
// would leave, the guest instructions that code would have executed charged, the routine run to
// its return.

#include <cstdint>

class Core;

namespace jostleton {

// Sets ra, charges the instructions and runs the routine to its return; v0.
std::uint32_t guestCall(Core& core, std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t instructions);
// The same with a0 = argument.
std::uint32_t measuredGuestCall(Core& core, std::uint32_t entry, std::uint32_t returnAddress,
                                std::uint32_t instructions, std::uint32_t argument);

}  // namespace jostleton
