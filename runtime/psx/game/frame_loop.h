#pragma once
// The three small pieces around every host step of a running title: the field turn that opens
// and closes the host services, the frame-loop shell that runs exactly one title frame through
// the title's frame driver and holds it to one presentation per step, and the logic frame that
// the frame driver begins inside its frame.

#include <cstdint>

class Core;
class Game;

namespace psx::game {

class FrameDriver;

class FrameLoopShell {
 public:
  // Makes the core's GTE, SPU and MDEC states the current ones (powering each on only once).
  void bindRunningCore(Core& core);
  // Forgets the bound core when it is this one (its session is ending).
  void forgetCore(const Core& core);
  // Checks that the title installed a frame driver and that the native frame-loop contract holds,
  // marks the game prepared and returns the driver.
  psx::game::FrameDriver& prepareProduct(Game& game);
  // Runs one title frame; a frame that does not advance the presentation fence exactly once ends
  // the process.
  void step(Core& core, std::uint32_t frame);

  Core* bound = nullptr;
};

class FieldTurn {
 public:
  static void beginField(Core& core);
  static void endField(Core& core, std::uint32_t frame);
};

class LogicFrame {
 public:
  static void begin(Game& game, std::uint32_t frame);
};

}  // namespace psx::game
