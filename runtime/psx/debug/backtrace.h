#pragma once
// Host backtraces for fatal reports.

#include <execinfo.h>

#include <array>
#include <cstdlib>

#include "brisel/log.h"

namespace kestrun::host {

// Logs up to `frames` host frames of the caller at info level on channel "host-backtrace".
inline void logBacktrace(int frames) {
  std::array<void*, 128> stack{};
  if (frames > static_cast<int>(stack.size())) frames = static_cast<int>(stack.size());
  if (frames <= 0) return;
  const int captured = backtrace(stack.data(), frames);
  char** symbols = backtrace_symbols(stack.data(), captured);
  for (int i = 0; i < captured; ++i) {
    brisel::info("host-backtrace", "  #{} {}", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
}

}  // namespace kestrun::host
