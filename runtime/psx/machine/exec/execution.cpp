/*
 * Carries the end of a guest run from the place that wants it to the run that must stop. A request
 * is stored in the machine's ExecutionControl and the executor is told to stop; the executor's
 * loop then takes the request with consume and returns it as its own result. Budgets come from the
 * same control, so a pinned one overrides the display-field length.
 */
#include "runtime/psx/machine/exec/execution.h"

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"

namespace psx::cpu {

ExecutionBudget ExecutionBudget::currentTurn(Core& machine) {
  const ExecutionControl& control = machine.executionControl();
  if (control.pinned) return *control.pinned;
  const psx::frame::DisplayFieldRate rate =
      machine.parts != nullptr ? machine.parts->timing.displayFieldRate() : psx::frame::kNtscFieldRate;
  const std::uint64_t ticks = psx::frame::displayFieldCpuTicks(1, 1, rate.milliHz());
  return {ticks, ticks};
}

ExecutionControl::Unsuspendable::Unsuspendable(ExecutionControl& owner, ExecutionBudget budget)
    : control(owner), previous(owner.pinned) {
  // The constructor has already saved the old pin, so leaving an inner scope brings back the outer
  // scope's budget and not an empty one.
  control.pinned = budget;
}

ExecutionControl::Unsuspendable::~Unsuspendable() { control.pinned = previous; }

std::optional<ExecutionResult> ExecutionControl::consume(std::uint32_t pc, std::uint64_t cycles) {
  if (!requested) return std::nullopt;
  ExecutionResult result = std::move(*requested);
  // Moving out of an optional leaves it engaged; without the reset the old request would end the
  // next run too.
  requested.reset();
  // A request filed with 300 cycles and consumed after 500 reports 800.
  result.cycles += cycles;
  if (result.pc == 0) result.pc = pc;
  return result;
}

void requestExecutionExit(Core& machine, ExecutionExitReason reason) {
  requestExecutionExit(machine, ExecutionResult{reason, 0, 0, {}});
}

void requestExecutionExit(Core& machine, ExecutionResult result) {
  ExecutionControl& control = machine.executionControl();
  if (control.requested) return;
  control.requested = std::move(result);
  machine.dynarecExecutor().requestStop();
}

bool completeOrPropagate(Core& machine, const ExecutionResult& result) {
  if (result.returned()) return true;
  ExecutionControl& control = machine.executionControl();
  if (!control.requested) control.requested = result;
  // The stop is asked for even when an earlier request is held, since the outer run must still
  // end.
  machine.dynarecExecutor().requestStop();
  return false;
}

bool requireGuestReturn(const ExecutionResult& result, std::string_view what) {
  if (result.returned()) return true;
  brisel::error("executor",
                "{} required a completed guest call, but execution exited as {} at 0x{:08X} after {} cycles: {}", what,
                executionExitName(result.reason), result.pc, result.cycles, result.text);
  return false;
}

}  // namespace psx::cpu
