// A title's default presentation deadline is its Game's frame pacer.
#include "runtime/psx/game/game.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::game {

std::optional<double> GameRuntime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
  if (core.game == nullptr) return std::nullopt;
  return core.game->framePacer.subframeDeadline(core, cadence);
}

}  // namespace psx::game
