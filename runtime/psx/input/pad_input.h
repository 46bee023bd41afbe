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
#include "runtime/psx/machine/platform/card_snapshot.h"

namespace psx::input {
class HostInput;
struct PadDelivery;

// What the pad service asks of the session it serves; the Game answers, once per input turn or
// pad frame.
class PadSession {
 public:
  virtual bool padWindowShown() const = 0;
  // The controller ports the title reads.
  virtual int padPorts() const = 0;
  // Whether the session's overlay takes host events.
  virtual void setOverlayLive(HostInput& input, bool live) = 0;
  // The hotkeys: pause, step one frame, file a bug report.
  virtual void togglePause() = 0;
  virtual void stepOneFrame() = 0;
  virtual void requestBugReport() = 0;
  virtual psx::input::CardSnapshot cardSnapshot() = 0;
  virtual std::uint64_t inputPhase() = 0;
  // Called once per pad frame with its 0-based index, for the pad frame probes.
  virtual void padFrameProbe(std::uint32_t frame) = 0;
  // Hands the title the frame's pad bytes; the session passes them on when the BIOS pad service
  // is due.
  virtual void deliverPad(const PadDelivery& delivery) = 0;

 protected:
  ~PadSession() = default;
};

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

  psx::input::PadSession* session = nullptr;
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

 private:
  std::uint16_t forcedWord(std::uint16_t polled);
};
