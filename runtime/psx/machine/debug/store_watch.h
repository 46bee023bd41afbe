#pragma once
// The guest store watch: every guest store into one physical range [lo, hi) is logged on channel
// "cw" with the storing code's position (KESTRUN_CW "lo,hi", at most KESTRUN_CW_MAX lines),
// optionally with all general registers (KESTRUN_CW_GPR) and a host backtrace (KESTRUN_CW_BT). The
// machine tests `armed` before every store.

#include <cstdint>

#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace psx::debug {

class StoreWatch {
 public:
  // Reads the knobs; the machine calls it when it is built.
  void configure();
  // Watches [range.begin, range.end) (physical) and resets the hits; an empty range disarms and
  // keeps them.
  void arm(GuestAddressRange range);
  // One guest store, before it is booked.
  void observe(Core& core, GuestStore store);

  std::uint32_t armed = 0;  // non-zero while hi is
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint32_t hits = 0;
  int cap = 0;  // lines logged at most; 0: no cap
  bool registers = false;
  bool backtrace = false;
};

// How a physical address is shown: RAM in its cached-segment form, anything else physical.
std::uint32_t displayAddress(std::uint32_t physical);

}  // namespace psx::debug
