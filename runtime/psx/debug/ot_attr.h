#pragma once
// Ordering-table attribution tables kept in the Core. Attribution itself arrives with the
// debugging subsystem; the machine tests the watched-region count on every store.

#include <cstdint>

#include "runtime/psx/core/guest_span.h"

class Core;

class OtAttr {
 public:
  void trackStoreSlow(Core*, GuestSpan) {}
  void trackGte(Core*) {}
  // Declares the logic frame now running; the attribution starts afresh when it changed.
  void resetIfNewFrame(std::uint32_t frame) {
    if (frame != currentFrame) currentFrame = frame;
  }

  std::uint32_t watchedRegions = 0;
  std::uint32_t currentFrame = 0;
  // Set at each logic frame: the next attributed store asks the title for its packet pool again.
  bool packetPoolStale = true;
};
