#pragma once
// The interface a title implements. The machine uses only what is declared here so far.

#include "runtime/psx/core/guest_span.h"

namespace psx::game {

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;

  // Physical main-RAM range in which landed CD transfers are published as a code image; empty by
  // default, so nothing is published.
  virtual GuestAddressRange guestCodeModuleWindow() const { return {0, 0}; }
};

}  // namespace psx::game
