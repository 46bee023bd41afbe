#pragma once
// Host backtraces for fatal reports.

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <span>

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

// The caller's host call stack, at most `capacity` frames.
inline std::span<void* const> captureBacktrace(void** frames, int capacity) {
  const int captured = capacity > 0 ? backtrace(frames, capacity) : 0;
  return {frames, static_cast<std::size_t>(captured > 0 ? captured : 0)};
}

// Logs captured frames symbolically at the level on the channel.
inline void emitBacktrace(brisel::Level level, std::string_view channel, std::span<void* const> frames) {
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    brisel::log(level, channel, fmt::format("  #{} {}", i, symbols ? symbols[i] : "?"));
  }
  std::free(symbols);
}

}  // namespace kestrun::host
