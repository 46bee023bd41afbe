#pragma once
// Counts of resumable guest calls, kept in the Core.

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/cpu/execution.h"

class Core;

namespace psx::cpu {

// Arguments go to a0..a3 (at most four); the caller sets ra.
ExecutionResult dispatchGuestWithArguments(Core& machine, std::uint32_t entry, std::span<const std::uint32_t> arguments,
                                           ExecutionBudget budget);
// The same; a call that does not return aborts the process.
ExecutionResult dispatchGuestWithArgumentsToReturn(Core& machine, std::uint32_t entry,
                                                   std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                                   std::string_view what);

struct GuestCallCensus {
  std::uint64_t completed = 0;
  std::uint64_t resumed = 0;
  std::uint64_t resumedCycles = 0;
  std::uint32_t deepest = 0;
};

}  // namespace psx::cpu
