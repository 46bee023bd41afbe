#pragma once
// The guest store watch. Its knobs and reporting arrive with the debugging subsystem; the machine
// tests `armed` before every store.

#include <cstdint>

#include "runtime/psx/core/guest_span.h"

class Core;

namespace psx::debug {

class StoreWatch {
 public:
  void configure() {}
  void observe(Core&, GuestStore) {}

  std::uint32_t armed = 0;
};

}  // namespace psx::debug
