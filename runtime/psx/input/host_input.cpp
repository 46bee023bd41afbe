/*
 * Gathers SDL's events and device state into one pad word per console port. A call to poll drains
 * the queue, settles each key, latches hotkeys, builds the keyboard word, brings the open
 * controllers up to date and merges them into the port words. Draining only counts presses; the
 * reports then hand them out one poll at a time, so the drain has to come first. Injected gamepads
 * are opened and read like real ones, except that they have a fixed port.
 */
#include "runtime/psx/input/host_input.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"

namespace psx::input {

// The binding tables name SDL's own numbers.
static_assert(kKeyboardBindings[0].primary == SDL_SCANCODE_UP && kKeyboardBindings[0].second == SDL_SCANCODE_W);
// These rows are checked by position, so reordering the tables or changing one of these numbers
// stops the build.
static_assert(kKeyboardBindings[5].primary == SDL_SCANCODE_RSHIFT && kKeyboardBindings[5].second == SDL_SCANCODE_TAB);
static_assert(kKeyboardBindings[13].primary == SDL_SCANCODE_3);
static_assert(kGamepadBindings[0].button == SDL_GAMEPAD_BUTTON_DPAD_UP);
static_assert(kGamepadBindings[1].button == SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
static_assert(kGamepadBindings[4].button == SDL_GAMEPAD_BUTTON_START);
static_assert(kGamepadBindings[5].button == SDL_GAMEPAD_BUTTON_BACK);
static_assert(kGamepadBindings[9].button == SDL_GAMEPAD_BUTTON_NORTH);
static_assert(kGamepadBindings[13].button == SDL_GAMEPAD_BUTTON_RIGHT_STICK);
static_assert(kGamepadBindings[15].axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);

namespace {

constexpr int kPauseKey = SDL_SCANCODE_P;
constexpr int kStepKey = SDL_SCANCODE_PERIOD;
constexpr int kBugReportKey = SDL_SCANCODE_B;

struct ButtonName {
  std::string_view name;
  std::uint16_t mask;
};
// Face buttons answer to a short and a long name, so "t" and "triangle" give the same mask.
// Matching is exact, including case.
constexpr std::array<ButtonName, 20> kButtonNames{{
    {"select", button::kSelect}, {"l3", button::kL3},         {"r3", button::kR3},
    {"start", button::kStart},   {"up", button::kUp},         {"right", button::kRight},
    {"down", button::kDown},     {"left", button::kLeft},     {"l2", button::kL2},
    {"r2", button::kR2},         {"l1", button::kL1},         {"r1", button::kR1},
    {"t", button::kTriangle},    {"triangle", button::kTriangle}, {"o", button::kCircle},
    {"circle", button::kCircle}, {"x", button::kCross},       {"cross", button::kCross},
    {"sq", button::kSquare},     {"square", button::kSquare},
}};

// Key repeats are refused first, since holding F11 would otherwise flip the window back and forth.
// Either Alt key counts for the Enter combinations.
bool isFullscreenToggle(const SDL_KeyboardEvent& key) {
  if (key.repeat) return false;
  if (key.scancode == SDL_SCANCODE_F11) return true;
  return (key.scancode == SDL_SCANCODE_RETURN || key.scancode == SDL_SCANCODE_KP_ENTER) && (key.mod & SDL_KMOD_ALT) != 0;
}

}  // namespace

// The mutex is built on the first call, which C++ makes safe across threads, so it does not depend
// on the order in which globals are initialised.
std::mutex& eventPumpLock() {
  static std::mutex lock;
  return lock;
}

namespace {
// Atomic, so the guard can be installed while another thread drains. Null means that no guard was
// given and pumping is allowed.
std::atomic<bool (*)()> g_displayAlive{nullptr};
}  // namespace

void guardEventPump(bool (*displayAlive)()) { g_displayAlive.store(displayAlive); }

// An unknown name gives 0, the mask that padButtons answers with "no button named".
std::uint16_t buttonNamed(std::string_view name) {
  for (const ButtonName& row : kButtonNames) {
    if (row.name == name) return row.mask;
  }
  return 0;
}

// A failed start is not fatal: the flag stays false, rescanControllers then returns at once, and
// the keyboard goes on working.
HostInput::HostInput() {
  if (SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
    gamepadSubsystemStarted = true;
  } else {
    brisel::error("pad", "SDL_InitSubSystem(GAMEPAD) failed: {}; controllers disabled", SDL_GetError());
  }
}

HostInput::~HostInput() {
  for (SDL_Gamepad*& pad : gamepads) {
    if (pad != nullptr) SDL_CloseGamepad(pad);
    pad = nullptr;
  }
  // SDL counts the starts of a subsystem, so this gives back the constructor's own start. Each
  // attached virtual pad holds another one until it is detached.
  if (gamepadSubsystemStarted) SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
  // The injection member goes last, detaching its virtual pads.
}

void HostInput::detachOverlay(OverlayInput* overlay) {
  std::erase_if(overlays, [overlay](const AttachedOverlay& entry) { return entry.overlay == overlay; });
}

void HostInput::setOverlayLive(OverlayInput* overlay, bool live) {
  for (AttachedOverlay& entry : overlays) {
    if (entry.overlay == overlay) entry.live = live;
  }
}

// The first live entry in attach order wins. The result points into the vector, so attaching or
// detaching an overlay makes it stale.
const HostInput::AttachedOverlay* HostInput::liveOverlay() const {
  for (const AttachedOverlay& entry : overlays) {
    if (entry.live) return entry.overlay != nullptr ? &entry : nullptr;
  }
  return nullptr;
}

void HostInput::drainEvents() {
  // SDL_PollEvent would pump as well: the events are taken as they are queued.
  bool (*const displayAlive)() = g_displayAlive.load();
  // The guard is asked only once the lock is held, and the lock lasts until the pump returns. If
  // either says no, the queue below is still emptied.
  if (std::unique_lock pump(eventPumpLock(), std::try_to_lock);
      pump.owns_lock() && (displayAlive == nullptr || displayAlive()))
    SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENT_FIRST, SDL_EVENT_LAST) == 1) {
    // SDL_PollEvent's own marker, where another drain polled.
    if (event.type == SDL_EVENT_POLL_SENTINEL) continue;
    const bool keyEvent = event.type == SDL_EVENT_KEY_DOWN || event.type == SDL_EVENT_KEY_UP;
    // The key-down that toggles is consumed here: it owes no press and the overlay does not see
    // it. The matching key-up takes the normal path.
    if (event.type == SDL_EVENT_KEY_DOWN && isFullscreenToggle(event.key)) {
      psx::config::setFullscreen(!psx::config::fullscreen());
      continue;
    }
    if (keyEvent) {
      const int code = event.key.scancode;
      // Scancode 0 is SDL's unknown key, and the upper bound keeps the index inside the tables.
      if (code >= 1 && code < kKeys) {
        keys[static_cast<std::size_t>(code)] = event.type == SDL_EVENT_KEY_DOWN;
        // A key let go before the next poll still counts as down for a poll.
        Presses& presses = keyPresses[static_cast<std::size_t>(code)];
        // Repeats are not counted, or a long hold would owe presses after the key was let go. The
        // count stops at its maximum instead of wrapping to 0.
        if (event.type == SDL_EVENT_KEY_DOWN && !event.key.repeat && presses.owed < UINT16_MAX) ++presses.owed;
      }
      if (event.type == SDL_EVENT_KEY_DOWN && !event.key.repeat) glyphs.noteKeyboard();
    } else if (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN ||
               (event.type == SDL_EVENT_GAMEPAD_AXIS_MOTION && std::abs(int{event.gaxis.value}) > kStickThreshold)) {
      // Axis motion gets here only past the stick threshold, so slight drift of a stick does not
      // take the prompts away from the keyboard.
      const SDL_JoystickID id = event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN ? event.gbutton.which : event.gaxis.which;
      glyphs.noteGamepad(SDL_GetGamepadTypeForID(id));
      if (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        // Joystick id and button together form the key, so the same button on two controllers is
        // counted separately.
        const std::pair<std::int64_t, int> control{id, event.gbutton.button};
        auto found = std::find_if(buttonPresses.begin(), buttonPresses.end(),
                                  [&control](const auto& entry) { return entry.first == control; });
        if (found == buttonPresses.end()) found = buttonPresses.insert(buttonPresses.end(), {control, Presses{}});
        if (found->second.owed < UINT16_MAX) ++found->second.owed;
      }
    } else if (event.type == SDL_EVENT_GAMEPAD_ADDED || event.type == SDL_EVENT_GAMEPAD_REMOVED) {
      // Only a mark: the controllers are opened and closed later in the turn, and several notices
      // in one drain lead to a single rescan.
      rescanRequested = true;
    }
    // The live overlay is looked up again for each event, so a change made while handling one
    // already applies to the next.
    if (const AttachedOverlay* live = liveOverlay(); live != nullptr) live->overlay->event(event);
    if (event.type == SDL_EVENT_QUIT) {
      if (quitFlag == nullptr) std::exit(0);
      *quitFlag = true;
    }
  }
  injection.afterDrain();
}

// Call this once per poll and control, because it uses up owed presses. Two presses that arrive in
// one batch, with the control let go again, give true, false, true and then false: the owed count
// goes 2, 1, 1, 0 and the last answer comes from held.
bool HostInput::Presses::report(bool held) {
  if (owed > 0 && reported) {
    reported = false;  // let go between two presses
  } else if (owed > 0) {
    reported = true;
    --owed;
  } else {
    reported = held;
  }
  return reported;
}

void HostInput::reportKeys() {
  int count = 0;
  const bool* state = SDL_GetKeyboardState(&count);
  for (int code = 1; code < kKeys; ++code) {
    // Both sources are needed: events put in with SDL_PushEvent do not change SDL's own keyboard
    // state, so an injected key is held only in the drained table.
    const bool held = keys[static_cast<std::size_t>(code)] || (state != nullptr && code < count && state[code]);
    keysReported[static_cast<std::size_t>(code)] = keyPresses[static_cast<std::size_t>(code)].report(held);
  }
}

HostPoll HostInput::poll(bool allowRealPads, unsigned ports) {
  drainEvents();
  const AttachedOverlay* live = liveOverlay();
  const bool typing = live != nullptr && live->overlay->typingText();
  reportKeys();

  const bool pauseDown = keyDown(kPauseKey);
  const bool stepDown = keyDown(kStepKey);
  const bool bugDown = keyDown(kBugReportKey);
  if (!typing) {
    // A request needs a change from up to down and then stays set until it is taken, so holding
    // the key asks once.
    pauseRequested = pauseRequested || (pauseDown && !previousPauseKey);
    stepRequested = stepRequested || (stepDown && !previousStepKey);
    bugReportRequested = bugReportRequested || (bugDown && !previousBugReportKey);
  }
  // The previous states are updated during typing too; otherwise a key still held when the text
  // field closes would look freshly pressed.
  previousPauseKey = pauseDown;
  previousStepKey = stepDown;
  previousBugReportKey = bugDown;

  const bool readButtons = live == nullptr || !live->overlay->holdsInput();
  std::uint16_t keyboard = 0xFFFF;
  for (const KeyBinding& row : kKeyboardBindings) {
    if (!readButtons) {
      // The overlay took these presses: none is owed to the pad later.
      keyPresses[static_cast<std::size_t>(row.primary)].owed = 0;
      // A row without a second key has 0 here and clears entry 0, which counts no key.
      keyPresses[static_cast<std::size_t>(row.second)].owed = 0;
    } else if (keyDown(row.primary) || (row.second != 0 && keyDown(row.second))) {
      // Pressed means a cleared bit: a row with mask 0x0010 turns 0xFFFF into 0xFFEF.
      keyboard &= ~row.mask;
    }
  }
  // This covers all keys, not just the bound ones, as an owed P or B would otherwise fire its
  // hotkey after the text field closes.
  if (typing) {
    for (Presses& presses : keyPresses) presses.owed = 0;  // typed into a text field
  }

  // The rescan comes before the update and the reads, so a controller opened in this turn already
  // counts in it. The explicit update refreshes the pads even when the event pump was skipped.
  rescanControllers(allowRealPads);
  SDL_UpdateGamepads();

  HostPoll result;
  result.port[0] = keyboard;
  unsigned counter = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    SDL_Gamepad* pad = gamepads[static_cast<std::size_t>(slot)];
    if (pad == nullptr) continue;
    unsigned index = 0;
    // With one port, all controllers merge into the first word. With two, a virtual pad goes to
    // its own port and the others are dealt out in slot order: the first to index 0, the second
    // and later ones to index 1. Virtual pads do not advance the counter.
    if (ports >= 2) {
      const std::optional<unsigned> fixed =
          injection.virtualPadPort(static_cast<std::uint32_t>(gamepadIds[static_cast<std::size_t>(slot)]));
      if (fixed) {
        index = *fixed;
      } else {
        index = counter < ports - 1 ? counter : ports - 1;
        counter += 1;
      }
    }
    // There are only two words, so a third port's index 2 is folded onto 1.
    index = index > 1 ? 1 : index;
    if (readButtons) {
      // Sources only clear bits in the shared word, so a button counts as down if the keyboard or
      // any controller on that port holds it.
      std::uint16_t& word = result.port[index];
      for (const GamepadBinding& row : kGamepadBindings) {
        bool down = false;
        if (row.button >= 0) {
          const bool held = SDL_GetGamepadButton(pad, static_cast<SDL_GamepadButton>(row.button));
          const std::pair<std::int64_t, int> control{gamepadIds[static_cast<std::size_t>(slot)], row.button};
          const auto found = std::find_if(buttonPresses.begin(), buttonPresses.end(),
                                          [&control](const auto& entry) { return entry.first == control; });
          // A button without an entry has no press outstanding, so its present state is used as it
          // is.
          down = found != buttonPresses.end() ? found->second.report(held) : held;
        } else {
          // One-sided test: a trigger rests at 0 and runs up to 32767.
          down = SDL_GetGamepadAxis(pad, static_cast<SDL_GamepadAxis>(row.axis)) > kStickThreshold;
        }
        if (down) word &= ~row.mask;
      }
      // The left stick doubles as the direction buttons. SDL's y axis grows downwards, so a
      // negative y is up, and a diagonal clears two bits.
      const int x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
      const int y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
      if (y < -kStickThreshold) word &= ~button::kUp;
      if (x > kStickThreshold) word &= ~button::kRight;
      if (y > kStickThreshold) word &= ~button::kDown;
      if (x < -kStickThreshold) word &= ~button::kLeft;
    }
    // Set by an open controller on the second port, whether or not a button is down or the overlay
    // holds the input.
    if (index == 1) result.port2Driven = true;
  }
  // Presses the pad did not take now (the overlay held the input, or the controller is gone) are
  // owed to nobody; settled controls need no entry.
  std::erase_if(buttonPresses, [&](auto& entry) {
    if (!readButtons) entry.second.owed = 0;
    const bool open = std::find(gamepadIds.begin(), gamepadIds.end(), entry.first.first) != gamepadIds.end();
    // An entry last reported as down is kept with nothing owed, because the next press needs it to
    // place a released poll in between.
    return !open || (entry.second.owed == 0 && !entry.second.reported);
  });

  constexpr std::uint16_t kDirections = button::kUp | button::kRight | button::kDown | button::kLeft;
  // Bits are set when released, so this means that the keyboard holds no direction while a
  // controller does. The notice is given once per HostInput.
  if (!directionsNoticeGiven && (keyboard & kDirections) == kDirections && (result.port[0] & kDirections) != kDirections) {
    directionsNoticeGiven = true;
    brisel::info("pad",
                 "a game controller is driving DIRECTIONS (host pad mask=0x{:04x}). If WASD seems dead, an analog "
                 "stick / phantom pad is the input. Set KESTRUN_PAD_NOPAD=1 to use the keyboard only.",
                 result.port[0]);
  }
  return result;
}

void HostInput::rescanControllers(bool allowRealPads) {
  if (!gamepadSubsystemStarted) return;
  // The setting is read at the first rescan and then kept; -1 marks it as not yet read.
  if (noPadKnob < 0) noPadKnob = psx::config::no_host_pads() ? 1 : 0;
  const bool wanted = allowRealPads && noPadKnob == 0;
  // Listing devices is skipped unless one came or went or the permission for real pads changed.
  if (!rescanRequested && wanted == realPadsAllowedAtRescan) return;
  rescanRequested = false;
  realPadsAllowedAtRescan = wanted;

  for (int slot = 0; slot < kSlots; ++slot) {
    SDL_Gamepad*& pad = gamepads[static_cast<std::size_t>(slot)];
    if (pad == nullptr) continue;
    const SDL_JoystickID id = static_cast<SDL_JoystickID>(gamepadIds[static_cast<std::size_t>(slot)]);
    // Virtual pads stay open when real ones are not wanted, so injected input works with the
    // host's controllers shut out.
    if (!SDL_GamepadConnected(pad) || (!SDL_IsJoystickVirtual(id) && !wanted)) {
      SDL_CloseGamepad(pad);
      pad = nullptr;
      // With its id gone from this table, the controller's outstanding presses are dropped at the
      // end of poll.
      gamepadIds[static_cast<std::size_t>(slot)] = -1;
    }
  }
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  for (int i = 0; ids != nullptr && i < count; ++i) {
    const SDL_JoystickID id = ids[i];
    bool open = false;
    for (std::int64_t held : gamepadIds) open = open || held == std::int64_t{id};
    if (open || (!wanted && !SDL_IsJoystickVirtual(id))) continue;
    int slot = 0;
    while (slot < kSlots && gamepads[static_cast<std::size_t>(slot)] != nullptr) ++slot;
    // With all four slots taken the controller stays closed until a later rescan finds a free one.
    if (slot == kSlots) continue;
    SDL_Gamepad* pad = SDL_OpenGamepad(id);
    if (pad == nullptr) continue;
    gamepads[static_cast<std::size_t>(slot)] = pad;
    gamepadIds[static_cast<std::size_t>(slot)] = id;
    const char* name = SDL_GetGamepadName(pad);
    brisel::info("pad", "controller {} opened in slot {}: {}", id, slot, name != nullptr ? name : "");
    // The virtual pad takes on the buttons and axes set before it was open, in time for this
    // turn's reads.
    injection.afterGamepadOpened(id);
    glyphs.noteGamepad(SDL_GetGamepadType(pad));
  }
  // SDL hands the list over to the caller, and freeing null is allowed.
  SDL_free(ids);
}

// Wants exactly one bound button. The tap is counted in pad frames, unlike taps given by name,
// which count input turns.
std::string HostInput::padButton(std::uint16_t mask, InjectedPress press, int count, unsigned port) {
  const GamepadBinding* row = gamepadBindingFor(mask);
  if (row == nullptr) return fmt::format("pad: 0x{:04X} is not one PSX button", mask);
  if (row->button >= 0) return injection.gamepadButton(row->button, press, count, TapClock::padFrames, port);
  return injection.gamepadTrigger(row->axis, press, count, TapClock::padFrames, port);
}

// Splits the mask from the lowest bit up and joins the replies: 0x0011 becomes 0x0001 and 0x0010.
// A refused bit does not stop the ones after it.
std::string HostInput::padButtons(std::uint16_t mask, InjectedPress press, int count, unsigned port) {
  if (mask == 0) return "pad: no button named";
  std::string reply;
  for (int bit = 0; bit < 16; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!reply.empty()) reply += "; ";
    reply += padButton(static_cast<std::uint16_t>(1u << bit), press, count, port);
  }
  return reply;
}

}  // namespace psx::input
