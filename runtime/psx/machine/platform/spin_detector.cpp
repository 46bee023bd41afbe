/*
 * Adds up the guest's ticks into windows and judges the guest once at the end of each. A window
 * that ends with a host turn due extends a run or starts one; any other clears it. When sampling
 * reports a spin, spinFault logs and ends the process.
 */
#include "runtime/psx/machine/platform/spin_detector.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/debug/host_backtrace.h"

namespace {
const brisel::Channel kSpinChannel{"spin"};
}  // namespace

namespace psx::platform {

bool sampleSpinDetector(SpinDetectorState& state, SpinSample sample, SpinLimits limits) {
  if (limits.windowTicks == 0 || limits.maxRuns <= 0) return false;
  state.accumulatedTicks += sample.ticks;
  if (state.accumulatedTicks < limits.windowTicks) return false;
  state.accumulatedTicks = 0;
  if (!sample.hostTurnDue) {
    state.anchorPc = sample.pc;
    state.runs = 0;
    return false;
  }
  const auto maxRuns = static_cast<std::uint32_t>(limits.maxRuns);
  // XOR clears the bits both addresses share, so a result below 0x80000 means the same region:
  // 0x80012340 and 0x8007FFF0 give 0x6DCB0, while 0x8007FFF0 and 0x80080000 give 0xFFFF0. Anchor 0
  // means none.
  if (state.anchorPc != 0 && (state.anchorPc ^ sample.pc) < 0x80000) {
    // Capped before adding, so the count cannot wrap.
    state.runs = std::min(state.runs, maxRuns) + 1;
    return state.runs >= maxRuns;
  }
  state.anchorPc = sample.pc;
  state.runs = 1;
  return maxRuns == 1;
}

void spinFault(std::uint32_t anchorPc, std::uint32_t lastPc, std::uint64_t instructions) {
  brisel::error(kSpinChannel.name(),
                "FATAL: guest burned instruction time without yielding to the host — likely polling an unmodeled "
                "device/status; anchor pc=0x{:08X}, last pc=0x{:08X}, ~{} instructions",
                anchorPc, lastPc, instructions);
  std::array<void*, 64> frames{};
  const int captured = kestrun::host::captureBacktrace(frames.data(), static_cast<int>(frames.size()));
  kestrun::host::emitBacktrace(brisel::Level::Error, kSpinChannel.name(),
                               std::span<void* const>(frames.data(), static_cast<std::size_t>(captured)));
  // The last line says why, after the backtrace.
  brisel::error(kSpinChannel.name(),
                "ended with status {}: the guest kept running without yielding to the host (anchor pc=0x{:08X})",
                kSpinExitStatus, anchorPc);
  std::_Exit(kSpinExitStatus);
}

}  // namespace psx::platform
