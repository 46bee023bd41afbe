#pragma once
// Exact emulated time: the guest's CPU time and the display-field boundaries in unsigned 128-bit
// CPU ticks with 32 fraction bits, so that fields, parts of title frames and hsyncs never drift
// against the CPU clock however long the game runs.

#include <cstdint>
#include <optional>

namespace psx::frame {

__extension__ using u128 = unsigned __int128;

inline constexpr std::uint64_t kCpuHz = 33'868'800;

// A display field rate in hertz. Every computation takes it in whole millihertz (see milliHz).
struct DisplayFieldRate {
  std::uint32_t numerator = 53'693'175;
  std::uint32_t denominator = 897'619;

  // numerator × 1000 / denominator, truncated; 0 for a zero denominator.
  constexpr std::uint32_t milliHz() const {
    return denominator == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{numerator} * 1000 / denominator);
  }
};

inline constexpr DisplayFieldRate kNtscFieldRate{53'693'175, 897'619};
inline constexpr DisplayFieldRate kPalFieldRate{53'203'425, 1'069'484};
inline constexpr std::uint32_t kNtscFieldMilliHz = kNtscFieldRate.milliHz();  // 59,817
inline constexpr std::uint32_t kPalFieldMilliHz = kPalFieldRate.milliHz();    // 49,746
inline constexpr std::uint32_t kNtscLinesPerField = 263;
inline constexpr std::uint32_t kPalLinesPerField = 314;

// The display fields one title frame lasts and the presentations it is split into; both >= 1.
struct FieldCadence {
  std::uint32_t fields = 1;
  std::uint32_t parts = 1;
};

// The CPU clock in millihertz, in 32.32 fixed point.
inline constexpr u128 kFixedMilliHzClock = u128{kCpuHz * 1000} << 32;

constexpr u128 ceilDiv(u128 a, u128 b) { return a / b + (a % b != 0 ? 1 : 0); }

// Field period ⌈K / r⌉ and span of f fields ⌈K·f / r⌉ in fixed-point ticks; r must be non-zero.
constexpr u128 fieldPeriod(std::uint32_t r) { return ceilDiv(kFixedMilliHzClock, r); }
constexpr u128 fieldSpan(std::uint32_t f, std::uint32_t r) { return ceilDiv(kFixedMilliHzClock * f, r); }
// End of part k of a frame {f, p} after its anchor: ⌈K·f·k / (p·r)⌉, always from the anchor.
constexpr u128 partEnd(std::uint32_t f, std::uint32_t p, std::uint32_t k, std::uint32_t r) {
  return ceilDiv(kFixedMilliHzClock * f * k, u128{p} * r);
}

constexpr std::uint64_t wholeTicks(u128 fixed) { return static_cast<std::uint64_t>(fixed >> 32); }

// Whole ticks of the first part of cadence {fields, parts} at r millihertz; 0 when any argument
// is 0. With {1, 1} it is the whole ticks of one field.
constexpr std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t r) {
  if (fields == 0 || parts == 0 || r == 0) return 0;
  return wholeTicks(partEnd(fields, parts, 1, r));
}

class EmulatedTime {
 public:
  struct DisplayWait {
    u128 anchor = 0;
    std::uint32_t part = 0;  // from 1
    u128 end = 0;
  };

  void advanceInstructions(std::uint32_t ticks) { now += u128{ticks} << 32; }
  void advanceTo(std::uint64_t tick) {
    const u128 at = u128{tick} << 32;
    if (at > now) now = at;
  }

  std::uint64_t nowTicks() const { return wholeTicks(now); }
  std::uint64_t boundaryTicks() const { return wholeTicks(boundary); }

  std::uint32_t fieldsSinceBoundary(std::uint32_t r) const;
  std::uint64_t ticksToNextField(std::uint32_t r) const;

  static std::uint64_t hSyncCountAt(u128 time, std::uint32_t r, std::uint32_t lines);
  std::uint64_t hSyncCount(std::uint32_t r, std::uint32_t lines) const { return hSyncCountAt(now, r, lines); }
  std::uint64_t hSyncsSinceBoundary(std::uint32_t r, std::uint32_t lines) const {
    return hSyncCountAt(now, r, lines) - hSyncCountAt(boundary, r, lines);
  }

  // What the next advanceDisplayFields would do; changes nothing. r, fields and parts non-zero.
  DisplayWait planDisplayWait(std::uint32_t fields, std::uint32_t parts, std::uint32_t r) const;
  std::optional<std::uint64_t> displayWaitEndTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t r) const;
  // Advances one part of the current title frame; false (nothing changes) when an argument is 0.
  bool advanceDisplayFields(std::uint32_t fields, std::uint32_t parts, std::uint32_t r);

  // Restarts the cadence progress, so that the next advance recomputes its anchor.
  void restartCadence() { partsDone = 0; }

  u128 now = 0;
  u128 boundary = 0;
  u128 anchor = 0;
  std::uint32_t cadenceFields = 0;
  std::uint32_t cadenceParts = 0;
  std::uint32_t partsDone = 0;
};

}  // namespace psx::frame
