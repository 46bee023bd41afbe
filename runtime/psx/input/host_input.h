#pragma once
// The one place where the host's keyboard, game controllers and window events enter the runtime.
// It drains SDL's event queue, keeps its own key-down table, opens up to four game controllers,
// turns keyboard and controller state into the console's active-low pad words through the fixed
// binding tables, latches the pause, step and bug-report hotkeys, hands every event to the live
// in-game overlay, and switches the prompt glyphs to the device used last. One per process.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/input/input_injection.h"
#include "runtime/psx/input/overlay_input.h"
#include "runtime/psx/input/pad_bindings.h"

struct SDL_Gamepad;
union SDL_Event;

namespace psx::input {

// SDL's event pump reads SDL's account of its audio devices (their lock, and the events owed),
// which SDL's audio start makes and its quit unmakes, with no lock of SDL's. Whoever starts or
// quits SDL's audio off the thread that takes the events holds this lock meanwhile, and SDL's
// events are pumped only under it. The pump only tries it: while a sound server holds such a start,
// the window's events wait in the display server's queue (what SDL queued is still taken).
std::mutex& eventPumpLock();

// Whoever watches the window's display server says through this whether SDL's events may still be
// pumped: once its connection is gone they are not (the Wayland client library and its decorations
// would loop for good over events queued before the loss, which it can no longer dispatch).
void guardEventPump(bool (*displayAlive)());

struct HostPoll {
  std::uint16_t port[2] = {0xFFFF, 0xFFFF};
  bool port2Driven = false;
};

class HostInput {
 public:
  struct AttachedOverlay {
    OverlayInput* overlay = nullptr;
    bool live = true;
  };
  static constexpr int kSlots = 4;
  static constexpr int kKeys = 512;

  HostInput();
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // The flag a window-close request sets; with none bound the process exits.
  void bindQuitFlag(bool* flag) { quitFlag = flag; }
  void requestQuit() {
    if (quitFlag != nullptr) *quitFlag = true;
  }
  // Whether the window was asked to close (or the menu's Quit chosen).
  bool quitRequested() const { return quitFlag != nullptr && *quitFlag; }

  void attachOverlay(OverlayInput* overlay) { overlays.push_back({overlay, true}); }
  void detachOverlay(OverlayInput* overlay);
  void setOverlayLive(OverlayInput* overlay, bool live);

  void drainEvents();
  // One input turn: events, hotkeys and the pad words of `ports` controller ports.
  HostPoll poll(bool allowRealPads, unsigned ports);
  void rescanControllers(bool allowRealPads);

  // Presses, releases or taps PS1 buttons on an injected virtual gamepad.
  std::string padButton(std::uint16_t mask, InjectedPress press, int count, unsigned port);
  std::string padButtons(std::uint16_t mask, InjectedPress press, int count, unsigned port);

  // Hotkey requests, each taken (and cleared) by the pad service.
  bool takePauseRequest() { return take(pauseRequested); }
  bool takeStepRequest() { return take(stepRequested); }
  bool takeBugReportRequest() { return take(bugReportRequested); }

  std::vector<AttachedOverlay> overlays;
  InputInjection injection;
  GlyphSet glyphs;
  std::array<bool, kKeys> keys{};
  std::array<SDL_Gamepad*, kSlots> gamepads{};
  std::array<std::int64_t, kSlots> gamepadIds{-1, -1, -1, -1};
  bool gamepadSubsystemStarted = false;
  bool rescanRequested = true;
  bool realPadsAllowedAtRescan = false;
  int noPadKnob = -1;
  bool previousPauseKey = false;
  bool previousStepKey = false;
  bool previousBugReportKey = false;
  bool directionsNoticeGiven = false;
  bool pauseRequested = false;
  bool stepRequested = false;
  bool bugReportRequested = false;
  bool* quitFlag = nullptr;

 private:
  // A key's or a controller button's presses as the polls report them: each press that arrived
  // counts for a poll of its own, with a poll that reports the control let go between two of them,
  // so presses that came in one batch of events reach the pad and the hotkeys one by one.
  struct Presses {
    std::uint16_t owed = 0;  // presses not reported yet
    bool reported = false;   // the last poll reported the control down
    // The state this poll reports for a control that is held or not.
    bool report(bool held);
  };

  static bool take(bool& request) {
    const bool was = request;
    request = false;
    return was;
  }
  // The key's state in this poll, as reportKeys settled it.
  bool keyDown(int scancode) const { return keysReported[static_cast<std::size_t>(scancode)]; }
  // Settles every key's state for this poll: held (in the drained events or SDL's own state), or an
  // owed press, or let go between two.
  void reportKeys();
  const AttachedOverlay* liveOverlay() const;

  std::array<Presses, kKeys> keyPresses{};
  std::array<bool, kKeys> keysReported{};
  std::vector<std::pair<std::pair<std::int64_t, int>, Presses>> buttonPresses;  // by joystick id and button
};

}  // namespace psx::input
