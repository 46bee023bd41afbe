#pragma once

#include <cstdint>

namespace psx::cpu {

// How many interpreter fallback blocks the recompiler executor admits in a run. A negative
// configured limit makes the policy invalid (not enabled), which the executor refuses to run with.
struct FallbackPolicy {
  bool enabled = true;
  uint64_t limit = 1;
  long configured = 1;  // the knob's value as given
};

}  // namespace psx::cpu
