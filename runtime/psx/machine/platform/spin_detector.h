#pragma once
// Detector of guest code that keeps running while a host turn is due, which in practice means the
// game polls a device this machine does not model. It ends the process with its own status.

#include <cstdint>

namespace psx::platform {

// Kept in the Core.
struct SpinDetectorState {
  std::uint64_t accumulatedTicks = 0;
  std::uint32_t anchorPc = 0;
  std::uint32_t runs = 0;
};

struct SpinSample {
  std::uint32_t pc = 0;
  bool hostTurnDue = false;
  std::uint32_t ticks = 0;
};

struct SpinLimits {
  std::uint64_t windowTicks = 0;
  std::int32_t maxRuns = 0;
};

inline constexpr int kSpinExitStatus = 137;

// True when the guest spins: `maxRuns` consecutive windows of `windowTicks` ended with a host
// turn due while the pc stayed inside one 512 KiB-aligned region.
bool sampleSpinDetector(SpinDetectorState& state, SpinSample sample, SpinLimits limits);

// Logs the spin report with a host backtrace and ends the process with status 137.
[[noreturn]] void spinFault(std::uint32_t anchorPc, std::uint32_t lastPc, std::uint64_t instructions);

}  // namespace psx::platform
