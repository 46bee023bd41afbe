#pragma once
// The title's state for one run, owned by the Game: the override registry and, beside it, the
// pieces the frame driver hands each frame to.

#include <cstdint>

#include "game/debug/dev_tools.h"
#include "game/execution/guest_execution.h"
#include "game/gameplay/frostrink_contact.h"
#include "game/render/component_incarnations.h"
#include "game/render/draw_replay.h"
#include "game/render/frame_cut.h"
#include "runtime/psx/game/game_runtime.h"

class Core;

namespace jostleton {

class Session final : public psx::game::TitleSessionState {
 public:
  explicit Session(Core& core) : execution(core) {}

  runtime::GuestExecution execution;
  debug::DevArena devArena;
  debug::DevPause devPause;
  polar::ContactStatistics contact;
  render::ComponentIncarnations incarnations;
  FrameCut frameCut;
  DrawReplay drawReplay{incarnations};
};

// The session of the Game that owns the Core; a Core without one ends the process.
Session& session(Core& core);

}  // namespace jostleton
