#pragma once
// The title's state for one run, owned by the Game: the override registry and, beside it, the
// pieces the frame driver hands each frame to.

#include <cstdint>

#include "game/execution/guest_execution.h"
#include "runtime/psx/game/game_runtime.h"

class Core;

namespace jostleton {

// Whether the next sealed frame starts a new scene; the first one does.
struct FrameCut {
  bool seen = false;
  bool cut = true;

  void noteFrameEnded(Core&) {}
};

// The in-between-frame sampling of the game's draws.
class DrawReplay {
 public:
  void beforePresent(Core&, std::uint32_t /*presentRoutine*/) {}
};

namespace debug {

// The developer arena and pause drivers; their requests are applied at the start of a frame.
struct DevArena {
  void applyArmed(Core&, std::uint32_t /*frame*/) {}
};
struct DevPause {
  void applyArmed(Core&, std::uint32_t /*frame*/) {}
};

}  // namespace debug

class Session final : public psx::game::TitleSessionState {
 public:
  explicit Session(Core& core) : execution(core) {}

  runtime::GuestExecution execution;
  debug::DevArena devArena;
  debug::DevPause devPause;
  FrameCut frameCut;
  DrawReplay drawReplay;
};

// The session of the Game that owns the Core; a Core without one ends the process.
Session& session(Core& core);

}  // namespace jostleton
