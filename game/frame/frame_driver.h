#pragma once
// One iteration of the game's process loop per host step: the loop itself never runs as guest
// code. The driver enters the state the process-state word names (again while an enter routine
// switches states), runs the state's update and present routines as guest calls from the loop's
// own return addresses, and commits the frame with the display fields the display-frame override
// delivered, or unpresented when there were none.

#include <cstdint>

#include "runtime/psx/game/game_runtime.h"

class Core;
class Game;

namespace jostleton {

class FrameDriver final : public psx::game::FrameDriver {
 public:
  explicit FrameDriver(Game& owner) : game(owner) {}

  void stepFrame(Core& core, std::uint32_t frame) override;
  void enterProcessState(Core& core, std::uint32_t state);
  // Called by the display-frame override: delivers the larger of the request (1..4) and the fields
  // elapsed since the last frame boundary plus one, each with one SPU field of audio.
  void deliverDisplayFields(Core& core, std::uint32_t requested);
  // The present half of an iteration.
  void finishUpdateSlice(Core& core);
  void reportProgress(Core& core, std::uint32_t frame);

  std::uint32_t fieldsDelivered() const { return delivered; }
  std::uint32_t stateEntries() const { return entries; }

 private:
  Game& game;
  std::uint32_t currentState = 0;
  std::uint32_t delivered = 0;
  std::uint32_t entries = 0;
  std::uint32_t dwell = 0;
  std::uint32_t updateRoutine = 0;
  std::uint32_t presentRoutine = 0;
  std::uint32_t lastRootScene = 0;
  std::uint32_t rootSceneChanges = 0;
  std::uint32_t lastScene = 0;
  std::uint32_t sceneChanges = 0;
};

}  // namespace jostleton
