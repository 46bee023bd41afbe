#pragma once
// The pad service of one Game. Once per title logic frame it turns host input into the word the
// guest's controller port reports: it polls host input, applies forced buttons from the
// environment, lets the recorder replace or record the word, derives pressed and released edges
// and hands the title a PadDelivery. While the game is held paused it is polled too, so hotkeys and
// the overlay keep working. The SIO0 port reads the latched port 1 word whenever the guest clocks
// the pad.

#include <cstdint>
#include <string>

#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/input/input_injection.h"
#include "runtime/psx/input/pad_record_replay.h"

class Game;

namespace psx::input {
class HostInput;

// What the BIOS pad buffers would hold: status 0x00, the digital pad's id 0x41, the word's low and
// high bytes, for each port.
struct PadDelivery {
  std::uint8_t port1[4] = {0x00, 0x41, 0xFF, 0xFF};
  std::uint8_t port2[4] = {0x00, 0x41, 0xFF, 0xFF};
  bool port2Driven = false;
};
}  // namespace psx::input

class Pad {
 public:
  void init() { word = 0xFFFF; }
  // One input turn: host events, the pad words and the hotkeys.
  void pollHostInput();
  // One pad frame, once per title logic frame.
  void serviceFrame();
  // Stores the flag; the Game's overlay gets host events exactly when not suppressed.
  void setPlayerInputSuppressed(bool suppressed);
  // Presses, releases or taps buttons on an injected virtual controller; the reply says what
  // happened or why nothing was pressed.
  std::string injectButtons(std::uint16_t mask, psx::input::InjectedPress press, int count, unsigned port);
  // A resume still fast-forwarding through its recording: pacing and sound stand aside.
  bool fastForwarding() const { return recorder.fastForwarding(); }
  // After a save state's "sio" section: the saved word, no edges.
  void restoreWord(std::uint16_t saved);

  Game* game = nullptr;
  std::uint16_t word = 0xFFFF;  // port 1, active low
  psx::input::HostInput* hostInput = nullptr;
  std::uint16_t previousWord = 0xFFFF;
  std::uint16_t pressed = 0;   // positive logic: newly pressed at the last serviced frame
  std::uint16_t released = 0;  // positive logic: newly released
  bool forcedInputRead = false;
  psx::config::ForcedInput forcedInput;
  std::uint32_t forcedFrames = 0;
  std::uint16_t port2Word = 0xFFFF;
  bool port2Driven = false;
  psx::input::PadRecordReplay recorder;
  bool hostOnlyScreen = false;
  bool playerInputSuppressed = false;
  // Called once per pad frame with its 0-based index, for the pad frame probes.
  void (*frameProbe)(Game&, std::uint32_t frame) = nullptr;

 private:
  std::uint16_t forcedWord(std::uint16_t polled);
};
