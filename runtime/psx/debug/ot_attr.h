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

  std::uint32_t watchedRegions = 0;
};
