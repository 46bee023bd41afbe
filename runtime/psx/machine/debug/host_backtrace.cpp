#include "runtime/psx/machine/debug/host_backtrace.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <string>

namespace kestrun::host {
namespace {

constexpr int kCaptureLimit = 64;
constexpr int kLogLimit = 32;

}  // namespace

// Both capturing functions call backtrace themselves and stay out of line, so the first frame it
// reports is always their own and the one after it their caller's.
[[gnu::noinline]] int captureBacktrace(void** frames, int capacity) {
  std::array<void*, kCaptureLimit + 1> local{};
  const int got = backtrace(local.data(), std::clamp(capacity, 0, kCaptureLimit) + 1);
  if (got < 2) return 0;
  std::copy(local.begin() + 1, local.begin() + got, frames);
  return got - 1;
}

void emitBacktrace(brisel::Level level, std::string_view channel, std::span<void* const> frames) {
  std::string line = fmt::format("host backtrace: {} frame(s) captured", frames.size());
  char** symbols = frames.empty() ? nullptr : backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    fmt::format_to(std::back_inserter(line), " | [{}] {}", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  brisel::log(level, channel, line);
}

[[gnu::noinline]] void logBacktrace(int frames) {
  std::array<void*, kLogLimit + 1> local{};
  const int got = backtrace(local.data(), std::clamp(frames, 0, kLogLimit) + 1);
  const auto count = static_cast<std::size_t>(got < 2 ? 0 : got - 1);
  emitBacktrace(brisel::Level::Info, "host-backtrace", std::span<void* const>(local.data() + 1, count));
}

}  // namespace kestrun::host
