#pragma once
// The interface a title implements. The machine uses only what is declared here so far.

#include "runtime/psx/core/guest_span.h"

namespace psx::game {

// What the host knows of a title: its default memory-card path and its user-data directory name
// (null or empty for none).
struct HostIdentity {
  const char* cardPath = nullptr;
  const char* userDataName = nullptr;
};

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;

  // Physical main-RAM range in which landed CD transfers are published as a code image; empty by
  // default, so nothing is published.
  virtual GuestAddressRange guestCodeModuleWindow() const { return {0, 0}; }
  virtual HostIdentity hostIdentity() const { return {}; }
};

}  // namespace psx::game
