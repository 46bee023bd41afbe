#pragma once
// How a run of guest code ends, the limit it is given, and the per-machine control through which
// code running inside a guest run asks the outermost run to stop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::uint32_t pc = 0;
  std::uint64_t cycles = 0;
  std::string text;
};

struct ExecutionBudget {
  std::uint64_t cycles = 0;
  std::uint64_t hostDispatches = 0;
};

// Owned by the Core. The request and budget operations arrive with the execution engine.
class ExecutionControl {
 public:
  const std::optional<ExecutionResult>& pending() const { return requested; }

  std::optional<ExecutionResult> requested;
  std::optional<ExecutionBudget> pinned;
};

}  // namespace psx::cpu
