#pragma once
// Bits of the Core's pending-work word and the host-turn clock. No handler is ever installed in
// the clock, so no host turn becomes due.

#include <cstdint>

class Core;

namespace psx::cpu {

inline constexpr std::uint32_t kPendingInterrupt = 1u << 0;
inline constexpr std::uint32_t kPendingHostTurn = 1u << 1;

class HostTurnClock {
 public:
  bool armed() const { return false; }
  // A display field boundary was reached.
  void onDisplayField(Core&) {}
};

}  // namespace psx::cpu
