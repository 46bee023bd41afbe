#pragma once
// The interface a title implements. The machine uses only what is declared here so far.

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/psx/core/guest_span.h"
#include "runtime/psx/frame/emulated_time.h"

class Core;
class Game;

namespace psx::present {
class ReplayFrame;
}

namespace psx::game {

// What the host knows of a title: its default memory-card path and its user-data directory name
// (null or empty for none).
struct HostIdentity {
  const char* cardPath = nullptr;
  const char* userDataName = nullptr;
};

// Runs one title frame per host step.
class FrameDriver {
 public:
  virtual ~FrameDriver() = default;
  // Exactly one title frame: the Game's presentation fence must advance exactly once.
  virtual void stepFrame(Core& core, std::uint32_t frame) = 0;
  // Whether the title's frames now show its own picture.
  virtual bool pastBootPrefix() const { return true; }
};

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;

  // The title's frame driver; none by default.
  virtual std::unique_ptr<FrameDriver> createFrameDriver(Game&) { return nullptr; }

  // Physical main-RAM range in which landed CD transfers are published as a code image; empty by
  // default, so nothing is published.
  virtual GuestAddressRange guestCodeModuleWindow() const { return {0, 0}; }
  virtual HostIdentity hostIdentity() const { return {}; }

  // The title's in-between-frame replayer; none by default.
  virtual psx::present::ReplayFrame* replayFrame(Core&) { return nullptr; }
  // Whether the frame just sealed is a cut (no in-between picture may span it).
  virtual bool sealedFrameIsCut(Core&) const { return false; }
  // Steady-clock deadline in milliseconds of the next presentation; by default the Game's frame
  // pacer plans it (and advances the emulated display fields).
  virtual std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence);
};

}  // namespace psx::game
