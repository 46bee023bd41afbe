/*
 * Answers the execution engine's BIOS hooks with fixed results and sorts a SYSCALL into one of
 * three status codes.
 */
#include "runtime/psx/hle/hle.h"

#include "runtime/cpu/pending_work.h"
#include "runtime/cpu/registers.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/core/core.h"

// Clears just this bit, so other kinds of pending work stay queued.
void Hle::irqPoll(Core& machine) { machine.pendingWork &= ~psx::cpu::kPendingInterrupt; }

bool Hle::dispatchBios(Core&, char, std::uint32_t) { return false; }

bool Hle::biosCallKeepsHostState(char, std::uint32_t) const { return true; }

bool Hle::isPadWorkAreaEntry(std::uint32_t) const { return false; }

std::optional<std::uint8_t> Hle::padWorkAreaAction(std::uint32_t) const { return std::nullopt; }

void Hle::applyPadWorkAreaAction(Core&, std::uint8_t) {}

namespace psx::cpu {

std::uint8_t handleSyscall(Core& machine, std::uint32_t pc) {
  // Tested first, so without a game neither the selector register nor the journal is consulted.
  if (machine.game == nullptr) return 2;
  const std::uint32_t selector = machine.gpr[kA0];
  if (machine.activeJournal != nullptr && !machine.activeJournal->admitSyscall(selector, pc)) return 0;
  return 1;
}

}  // namespace psx::cpu
