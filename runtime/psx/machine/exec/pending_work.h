#pragma once
// Pending work and guest time. Bit 0 of the Core's pending-work word means an interrupt is
// pending; bit 1 is reserved for a due host turn and only ever changed atomically. Executed guest
// instructions are charged to the emulated clock, partly early at device-register accesses (so a
// device sees the exact time of the instruction that touches it) and the rest at slice end; the
// segment ledger keeps the two from counting an instruction twice.

#include <array>
#include <cstdint>

class Core;

namespace psx::cpu {

inline constexpr std::uint32_t kPendingInterrupt = 1u << 0;
inline constexpr std::uint32_t kPendingHostTurn = 1u << 1;

// Registers that servicing pending work must leave as they were.
inline constexpr std::array<unsigned, 11> kPreservedAcrossService = {29, 30, 28, 16, 17, 18, 19, 20, 21, 22, 23};

// The host-turn clock never receives a handler in this machine, so no host turn becomes due: it
// never sets bit 1, never shortens a slice and never runs anything.
class HostTurnClock {
 public:
  using Handler = void (*)(Core&);

  bool armed() const { return handler != nullptr; }
  void reset();
  void onDisplayField(Core& machine);
  void requestWhenDue(Core& machine);
  std::uint64_t ticksUntilDue(Core& machine) const;
  void service(Core& machine);

 private:
  Handler handler = nullptr;
};

// Per slice: instructions already advanced on the clock by device-register accesses.
struct SegmentClockLedger {
  void beginSegment(std::uint64_t start) {
    segmentStart = start;
    committed = 0;
  }
  // The ticks of this slice not yet committed up to `executedNow`; marks them committed.
  std::uint32_t commitThrough(std::uint64_t executedNow) {
    const std::uint64_t elapsed = executedNow > segmentStart ? executedNow - segmentStart : 0;
    if (elapsed <= committed) return 0;
    const std::uint64_t increase = elapsed - committed;
    committed = elapsed;
    return static_cast<std::uint32_t>(increase);
  }
  std::uint64_t uncommitted(std::uint64_t executedInSlice) const {
    return executedInSlice > committed ? executedInSlice - committed : 0;
  }

  std::uint64_t segmentStart = 0;
  std::uint64_t committed = 0;
};

// Charges executed guest instructions (one tick each) to the machine's clock and samples the
// spin detector; a detected spin ends the process.
void accountGuestInstructions(Core& machine, std::uint32_t ticks);
// Delivers pending interrupts into the guest's handlers.
void servicePendingWork(Core& machine);

}  // namespace psx::cpu
