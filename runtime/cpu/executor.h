#pragma once
// The recompiling guest CPU owned by the Core. Translation and execution arrive with the
// execution engine; what is here is the invalidation entry point every notified write reaches,
// with its counters per write source.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/cpu/executable_write_source.h"
#include "runtime/cpu/fallback_policy.h"
#include "runtime/cpu/function_reach.h"
#include "runtime/psx/core/core.h"

namespace psx::cpu {

// Where the executor reads its interpreter-fallback policy (a knob getter).
using FallbackPolicySource = FallbackPolicy (*)();

class DynarecExecutor {
 public:
  DynarecExecutor(Core& machine, FallbackPolicySource policy) : core(machine), fallbackPolicy(policy) {}
  DynarecExecutor(const DynarecExecutor&) = delete;
  DynarecExecutor& operator=(const DynarecExecutor&) = delete;

  void attachFunctionReach(std::unique_ptr<FunctionReach> reach) { functionReach = std::move(reach); }

  Core& core;
  FallbackPolicySource fallbackPolicy;
  std::unique_ptr<FunctionReach> functionReach;
  std::array<std::uint64_t, kExecutableWriteSourceCount> invalidations{};
  GuestAddressRange lastInvalidated;
};

// Invalidates translated code overlapping the range. An empty or reversed range does nothing.
inline void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source) {
  if (range.end <= range.begin) return;
  DynarecExecutor& executor = core.dynarecExecutor();
  executor.invalidations[static_cast<std::size_t>(source)] += 1;
  executor.lastInvalidated = range;
}

}  // namespace psx::cpu
