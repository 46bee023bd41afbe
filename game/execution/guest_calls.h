#pragma once
// The title's guest calls, used by every override and by the frame driver: a call run to its
// return across host turns (at most twelve), the game's own routine behind an override, and a
// dispatch that must return within the current host turn. Each reaches the registry through the
// session of the Game that owns the Core.

#include <cstdint>
#include <optional>
#include <string_view>

#include "game/execution/guest_image.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace jostleton::runtime {

// Host turns (display fields) one guest call may take; the runtime's default is below this game's
// measured worst case.
inline constexpr std::uint32_t kTitleCallTurnCap = 12;

void registerNativeOverride(Core& core, GuestImage image, std::uint32_t address, std::string_view name,
                            psx::cpu::NativeFunction routine);
void retireAuthenticatedImagesForWrite(Core& core, GuestAddressRange range);
// Runs a guest routine within the current host turn; one that does not return ends the process.
void dispatchGuest(Core& core, std::uint32_t entry);
psx::cpu::ExecutionResult dispatchGuestSlice(Core& core, std::uint32_t entry, psx::cpu::ExecutionBudget budget);
// Runs a guest call to its return address across host turns and returns v0. With a key, the
// game's own body behind that override runs with the override suppressed. A call that cannot
// complete ends the process.
std::uint32_t runGuestCallToReturn(Core& core, std::uint32_t entry, std::uint32_t returnAddress, std::string_view name,
                                   std::optional<psx::cpu::NativeKey> key = std::nullopt);
[[noreturn]] void refuseGuestCall(Core& core, std::string_view name, std::uint32_t entry, std::uint32_t returnAddress,
                                  const psx::cpu::CallStep& step);
bool originalStillMapped(Core& core, std::uint32_t entry, const psx::cpu::NativeKey& key, std::string_view name);
bool imageHolds(Core& core, GuestImage image, std::uint32_t address);
// Runs the game's routine behind the calling override back to the caller's return address.
void callOriginal(Core& core, GuestImage image, std::uint32_t address);
// The run-end line on the deepest guest call this run measured.
void reportGuestCallTurnCap(Core& core);

}  // namespace jostleton::runtime
