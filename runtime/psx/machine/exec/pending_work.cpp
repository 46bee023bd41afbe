/*
 * Charges executed guest instructions to the emulated clock, checks the guest for spinning, and
 * services pending interrupts. An active side-effect journal is asked first in both paths and can
 * hold back either. The host-turn hooks sit in the same paths but return at once while no handler
 * is set.
 */
#include "runtime/psx/machine/exec/pending_work.h"

#include <limits>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/platform/spin_detector.h"

namespace psx::cpu {
namespace {
const brisel::Channel kPollRegs{"pollregs"};
}

void HostTurnClock::reset() {
  if (!armed()) return;
}

void HostTurnClock::onDisplayField(Core& machine) {
  if (!armed()) return;
  handler(machine);
}

void HostTurnClock::requestWhenDue(Core&) {
  if (!armed()) return;
}

// The maximum value means no turn is coming, so a caller taking the smaller of this and its own
// limit keeps its limit.
std::uint64_t HostTurnClock::ticksUntilDue(Core&) const {
  if (!armed()) return std::numeric_limits<std::uint64_t>::max();
  return 0;
}

void HostTurnClock::service(Core& machine) {
  if (!armed()) return;
  handler(machine);
}

void accountGuestInstructions(Core& machine, std::uint32_t ticks) {
  // Withheld time skips the spin detector as well as the clock.
  if (machine.activeJournal != nullptr && machine.activeJournal->withholdsGuestTime()) return;
  if (machine.parts != nullptr) machine.parts->timing.advanceGuestInstructionTicks(ticks);
  machine.hostTurnClock.requestWhenDue(machine);
  const long window = psx::config::spin_ticks();
  // A negative window must not reach the cast: -1 would become 2^64 - 1 ticks. It is passed as 0
  // instead.
  const psx::platform::SpinLimits limits{window > 0 ? static_cast<std::uint64_t>(window) : 0,
                                         static_cast<std::int32_t>(psx::config::spin_runs())};
  // The word is shared with atomic writers of this bit; relaxed order is enough because only the
  // bit itself is used.
  const bool hostTurnDue = (__atomic_load_n(&machine.pendingWork, __ATOMIC_RELAXED) & kPendingHostTurn) != 0;
  if (psx::platform::sampleSpinDetector(machine.spinDetector, {machine.pc, hostTurnDue, ticks}, limits)) {
    psx::platform::spinFault(machine.spinDetector.anchorPc, machine.pc,
                             limits.windowTicks * static_cast<std::uint64_t>(limits.maxRuns));
  }
}

void servicePendingWork(Core& machine) {
  // A refusal leaves the pending word untouched, so the work is still pending afterwards.
  if (machine.activeJournal != nullptr && !machine.activeJournal->admitPendingWork()) return;
  const bool watch = kPollRegs.enabled();
  std::array<std::uint32_t, kPreservedAcrossService.size()> before{};
  if (watch) {
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = machine.gpr[kPreservedAcrossService[i]];
  }
  machine.hostTurnClock.service(machine);
  if ((machine.pendingWork & kPendingInterrupt) != 0 && machine.parts != nullptr) machine.parts->hle.irqPoll(machine);
  if (!watch) return;
  // Changed registers are only logged; their old values are not put back.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const unsigned reg = kPreservedAcrossService[i];
    if (machine.gpr[reg] == before[i]) continue;
    brisel::error(kPollRegs.name(), "pending-work service clobbered {} at pc=0x{:08X}: 0x{:08X} -> 0x{:08X}", gprName(reg),
                  machine.pc, before[i], machine.gpr[reg]);
  }
}

}  // namespace psx::cpu
