#pragma once
// The recompiling guest CPU owned by the Core. Translation and execution arrive with the
// execution engine; what is here is the invalidation entry point every notified write reaches,
// with its counters per write source.

#include <array>
#include <cstdint>

#include "runtime/cpu/executable_write_source.h"
#include "runtime/psx/core/core.h"

namespace psx::cpu {

class DynarecExecutor {
 public:
  explicit DynarecExecutor(Core& machine) : core(machine) {}
  DynarecExecutor(const DynarecExecutor&) = delete;
  DynarecExecutor& operator=(const DynarecExecutor&) = delete;

  Core& core;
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
