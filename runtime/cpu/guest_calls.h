#pragma once
// Counts of resumable guest calls, kept in the Core.

#include <cstdint>

namespace psx::cpu {

struct GuestCallCensus {
  std::uint64_t completed = 0;
  std::uint64_t resumed = 0;
  std::uint64_t resumedCycles = 0;
  std::uint32_t deepest = 0;
};

}  // namespace psx::cpu
