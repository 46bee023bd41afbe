#pragma once
// The per-frame pad service of a Game. With no host devices read, the pad reports no buttons.

#include <cstdint>

class Game;

namespace psx::input {
// The pad delivery handed to a title's GameRuntime::deliverPad.
struct PadDelivery {
  std::uint16_t buttons = 0xFFFF;
};
}  // namespace psx::input

class Pad {
 public:
  void init() { started = true; }
  void setPlayerInputSuppressed(bool suppressed) { playerInputSuppressed = suppressed; }
  // Runs once per logic frame: newly pressed buttons from the previous and current pad words.
  void serviceFrame() {
    const std::uint16_t pressed = static_cast<std::uint16_t>(~current);
    newlyPressed = static_cast<std::uint16_t>(pressed & ~previousPressed);
    previousPressed = pressed;
  }

  Game* game = nullptr;
  bool started = false;
  bool playerInputSuppressed = false;
  std::uint16_t current = 0xFFFF;  // active low, nothing pressed
  std::uint16_t previousPressed = 0;
  std::uint16_t newlyPressed = 0;
};
