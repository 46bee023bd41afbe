/*
 * Lets native code run guest routines and reach the session's override and image records.
 * callOriginal finds the key of the active image, and runGuestCallToReturn uses it to run the
 * original body over several host turns without entering its override again. A call that cannot
 * finish is logged and ends the process, so callers need no failure path; dispatchGuestSlice is
 * the exception and hands back its raw result.
 */
#include "game/execution/guest_calls.h"

#include <cstdlib>

#include "brisel/log.h"
#include "game/execution/guest_execution.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::runtime {
namespace {

constexpr const char* kGuestChannel = "jostleton-guest";

}  // namespace

void registerNativeOverride(Core& core, GuestImage image, std::uint32_t address, std::string_view name,
                            psx::cpu::NativeFunction routine) {
  session(core).execution.registerOverride(image, address, std::string(name), routine);
}

void retireAuthenticatedImagesForWrite(Core& core, GuestAddressRange range) {
  session(core).execution.retireImagesOverlapping(range);
}

// The guest may stop before it returns, so the caller has to examine the result.
psx::cpu::ExecutionResult dispatchGuestSlice(Core& core, std::uint32_t entry, psx::cpu::ExecutionBudget budget) {
  return psx::cpu::dispatchGuest(core, entry, budget, "jostleton::runtime::dispatchGuestSlice");
}

// Has only the current turn's budget and no resumption: a routine that does not return within it
// aborts. Longer calls belong in runGuestCallToReturn.
void dispatchGuest(Core& core, std::uint32_t entry) {
  const psx::cpu::ExecutionResult result =
      dispatchGuestSlice(core, entry, psx::cpu::ExecutionBudget::currentTurn(core));
  if (psx::cpu::requireGuestReturn(result, "Jostleton guest call")) return;
  brisel::error(kGuestChannel, "the guest call entered at 0x{:08X} did not return: stopped at 0x{:08X}: {}", entry,
                result.pc, result.text);
  std::abort();
}

// Does not return, which the loop in runGuestCallToReturn relies on. Cycles are also given in
// display fields: 1,500,000 cycles at 600,000 per turn print as 2.500, and a turn of 0 ticks
// prints 0.
void refuseGuestCall(Core& core, std::string_view name, std::uint32_t entry, std::uint32_t returnAddress,
                     const psx::cpu::CallStep& step) {
  const std::uint64_t turnTicks = psx::cpu::ExecutionBudget::currentTurn(core).cycles;
  const double fields = turnTicks == 0 ? 0.0 : static_cast<double>(step.cycles) / static_cast<double>(turnTicks);
  brisel::error(kGuestChannel,
                "{}: guest call 0x{:08X} to return address 0x{:08X} refused after {} host turn(s) and {} cycles "
                "({:.3f} display fields), stopped at 0x{:08X}: {}",
                name, entry, returnAddress, step.turns, step.cycles, fields, step.pc, step.text);
  std::abort();
}

// Either returns true or aborts, so the caller can ignore the result. The identity is compared as
// well as the address, because another image may have been mapped there since.
bool originalStillMapped(Core& core, std::uint32_t entry, const psx::cpu::NativeKey& key, std::string_view name) {
  const std::optional<psx::cpu::ImageIdentity> owner = core.imageCatalog().resolve(entry);
  if (owner && *owner == key.image) return true;
  brisel::error(kGuestChannel,
                "{}: guest call 0x{:08X} outlived its host turn, but the authenticated image generation behind it is no "
                "longer mapped at that address. Its override is no longer suppressed, so resuming would re-enter it "
                "from inside the original body",
                name, entry);
  std::abort();
}

std::uint32_t runGuestCallToReturn(Core& core, std::uint32_t entry, std::uint32_t returnAddress, std::string_view name,
                                   std::optional<psx::cpu::NativeKey> key) {
  psx::cpu::ResumableGuestCall call;
  call.begin(core, name, {entry, returnAddress}, kTitleCallTurnCap);
  std::uint32_t turns = 0;
  while (true) {
    // Skipped before the first advance, when no turn has passed since the caller looked up the
    // key. Between turns the image can be retired, so each resumption checks again.
    if (key && turns > 0) originalStillMapped(core, entry, *key, name);
    const psx::cpu::CallStep step = call.advance(key);
    turns = step.turns;
    if (step.status == psx::cpu::CallStep::completed) return step.v0;
    // Any other status means the call is unfinished and goes round again; the turn cap was given
    // to begin and is not counted here.
    if (step.status == psx::cpu::CallStep::refused) refuseGuestCall(core, name, entry, returnAddress, step);
  }
}

bool imageHolds(Core& core, GuestImage image, std::uint32_t address) {
  return session(core).execution.activeKey(image, address).has_value();
}

void callOriginal(Core& core, GuestImage image, std::uint32_t address) {
  // The original returns to the ra found here, so an override must leave ra alone or restore it
  // before calling, as loadPumpDrain does on each round.
  const std::uint32_t ra = core.gpr[psx::cpu::kRa];
  const std::optional<psx::cpu::NativeKey> key = session(core).execution.activeKey(image, address);
  // An active image is not enough: the key must also have a native routine installed, since this
  // call exists to run the body behind one.
  if (!key || !core.nativeDispatcher->isInstalled(*key)) {
    brisel::error(kGuestChannel,
                  "original call at 0x{:08X} on image {} has no native owner in the current authenticated image "
                  "generation",
                  address, imageName(image));
    std::abort();
  }
  const std::uint32_t v0 = runGuestCallToReturn(core, address, ra, "Jostleton original call", key);
  const auto& r = core.gpr;
  brisel::debug("jostleton-original",
                "target=0x{:08X} r2=0x{:08X} r4=0x{:08X} r5=0x{:08X} r6=0x{:08X} r7=0x{:08X} r8=0x{:08X} r16=0x{:08X} "
                "r17=0x{:08X} r18=0x{:08X} ra=0x{:08X}",
                address, v0, r[4], r[5], r[6], r[7], r[8], r[16], r[17], r[18], r[31]);
}

void reportGuestCallTurnCap(Core& core) {
  const std::uint32_t deepest = core.guestCallCensus.deepest;
  // Zero means no call depth was recorded, so nothing is reported.
  if (deepest == 0) return;
  brisel::info(kGuestChannel,
               "run-end: this title's guest-call cap is {} display field(s) (kestrun's default is {}, which is below "
               "this title's measured worst case); the deepest call this run measured needed {} host turn(s)",
               kTitleCallTurnCap, psx::cpu::kDefaultCallTurns, deepest);
}

}  // namespace jostleton::runtime
