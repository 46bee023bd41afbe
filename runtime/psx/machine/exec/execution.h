#pragma once
// How a run of guest code ends, the limit it is given, and the per-machine control through which
// code running inside a guest run (a native override, a host service, a device callback) asks the
// outermost run to stop. The executor consumes the request at its next check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Core;

namespace psx::cpu {

enum class ExecutionExitReason : std::uint8_t {
  guest_return = 0,
  budget_exhausted = 1,
  host_service = 2,
  interrupt_or_exception = 3,
  frame_boundary = 4,
  cooperative_yield = 5,
  process_exit = 6,
  fault = 7,
};

constexpr std::string_view executionExitName(ExecutionExitReason reason) {
  switch (reason) {
    case ExecutionExitReason::guest_return: return "guest-return";
    case ExecutionExitReason::budget_exhausted: return "budget-exhausted";
    case ExecutionExitReason::host_service: return "host-service";
    case ExecutionExitReason::interrupt_or_exception: return "interrupt-or-exception";
    case ExecutionExitReason::frame_boundary: return "frame-boundary";
    case ExecutionExitReason::cooperative_yield: return "cooperative-yield";
    case ExecutionExitReason::process_exit: return "process-exit";
    case ExecutionExitReason::fault: return "fault";
  }
  return "invalid";
}

struct ExecutionResult {
  ExecutionExitReason reason = ExecutionExitReason::guest_return;
  std::uint32_t pc = 0;          // where execution would continue
  std::uint64_t cycles = 0;      // guest ticks consumed, one per instruction
  std::string text;              // empty for an ordinary guest return

  bool returned() const { return reason == ExecutionExitReason::guest_return; }
};

struct ExecutionBudget {
  std::uint64_t cycles = 0;
  std::uint64_t hostDispatches = 0;

  // One display field of guest ticks (both fields), or the pinned budget inside an
  // Unsuspendable scope.
  static ExecutionBudget currentTurn(Core& machine);
};

// Owned by the Core. At most one exit is requested at a time: the first request wins.
class ExecutionControl {
 public:
  // Pins the budget of every guest call made inside the scope; scopes nest.
  class Unsuspendable {
   public:
    Unsuspendable(ExecutionControl& control, ExecutionBudget budget);
    ~Unsuspendable();
    Unsuspendable(const Unsuspendable&) = delete;
    Unsuspendable& operator=(const Unsuspendable&) = delete;

   private:
    ExecutionControl& control;
    std::optional<ExecutionBudget> previous;
  };

  // Moves a held request out, adding `cycles` and filling in `pc` when the request had none.
  std::optional<ExecutionResult> consume(std::uint32_t pc, std::uint64_t cycles);
  const std::optional<ExecutionResult>& pending() const { return requested; }

  std::optional<ExecutionResult> requested;
  std::optional<ExecutionBudget> pinned;
};

// Files an exit for the running execution and asks the executor to stop; dropped while another
// request is held.
void requestExecutionExit(Core& machine, ExecutionExitReason reason);
void requestExecutionExit(Core& machine, ExecutionResult result);
// True for a guest return; otherwise files the result as the requested exit so that the outer
// run ends with it, and returns false.
bool completeOrPropagate(Core& machine, const ExecutionResult& result);
// True for a guest return; otherwise logs why `what` could not complete and returns false.
bool requireGuestReturn(const ExecutionResult& result, std::string_view what);

}  // namespace psx::cpu
