/*
 * Feeds made-up input into SDL so that it arrives like a device's. Keys, text, mouse and touch
 * become pushed events, while gamepad input goes through up to two virtual joysticks, attached on
 * first use and then opened by HostInput. A tap presses at once and queues a release, which
 * releaseDue counts down on the tap's own clock. Pushed events leave SDL's pointer and touch state
 * alone, so mouse position, held buttons and fingers are remembered here for the events that
 * follow. Commands answer with text that says what was done or why it was refused.
 */
#include "runtime/psx/input/input_injection.h"

#include <SDL3/SDL.h>

#include <array>

#include "brisel/log.h"
#include "runtime/psx/config/parse.h"

namespace psx::input {

namespace {

struct Make {
  std::string_view name;
  std::uint16_t vendor, product;
};
// SDL derives the gamepad type from these ids, and the prompt glyphs follow from that type. The
// first three names are the ones padFamilyName gives.
constexpr std::array<Make, 4> kMakes{{
    {"abxy", 0x045e, 0x02ea},
    {"shapes", 0x054c, 0x09cc},
    {"abxy-swapped", 0x057e, 0x2009},
    {"generic", 0x0000, 0x0000},
}};

// The position plus one is SDL's button number: left is 1, middle 2, right 3.
constexpr std::array<std::string_view, 5> kMouseButtons{"left", "middle", "right", "x1", "x2"};

// SDL copies the event into its queue, so callers can pass one from their own stack. Memory the
// event points to is not copied.
void push(SDL_Event& event) {
  if (!SDL_PushEvent(&event)) {
    brisel::warn("input", "injected event 0x{:x} refused: {}", event.type, SDL_GetError());
  }
}

// The modifier bit of scancodes 224..231: left Ctrl, Shift, Alt, GUI, then the right ones.
constexpr std::array<SDL_Keymod, 8> kModifierBits{SDL_KMOD_LCTRL, SDL_KMOD_LSHIFT, SDL_KMOD_LALT, SDL_KMOD_LGUI,
                                                  SDL_KMOD_RCTRL, SDL_KMOD_RSHIFT, SDL_KMOD_RALT, SDL_KMOD_RGUI};

// Returns a copy, because cleanup calls made after a failure may replace SDL's own error text.
std::string sdlError() { return SDL_GetError(); }

}  // namespace

std::string pressText(InjectedPress press, int count, TapClock clock) {
  switch (press) {
    case InjectedPress::press: return "down";
    case InjectedPress::release: return "up";
    default:
      return fmt::format("tap for {} {}", count, clock == TapClock::inputTurns ? "input turn(s)" : "pad frame(s)");
  }
}

// Detaching a pad that is not attached does nothing, so both can be asked without a check.
InputInjection::~InputInjection() {
  detach(0);
  detach(1);
}

// A modifier key changes SDL's modifier state before the event is built, so the event itself and
// later keys carry it. Injecting left Alt down and then Return therefore gives a Return with Alt
// in its mod field, which is what the fullscreen check reads. The table index is the distance from
// left Ctrl: left Shift, 225, is entry 1.
void InputInjection::pushKey(WindowId window, int scancode, bool down) {
  if (scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI) {
    const SDL_Keymod bit = kModifierBits[static_cast<std::size_t>(scancode - SDL_SCANCODE_LCTRL)];
    const SDL_Keymod state = SDL_GetModState();
    SDL_SetModState(down ? static_cast<SDL_Keymod>(state | bit) : static_cast<SDL_Keymod>(state & ~bit));
  }
  SDL_Event event{};
  event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  event.key.windowID = window;
  event.key.scancode = static_cast<SDL_Scancode>(scancode);
  event.key.mod = SDL_GetModState();
  event.key.key = SDL_GetKeyFromScancode(event.key.scancode, event.key.mod, true);
  event.key.down = down;
  push(event);
}

void InputInjection::schedule(Device device, std::int32_t code, WindowId window, TapClock clock, int count,
                              unsigned pad) {
  // A release waits for at least one tick of its clock, so a count of 0 or below acts as 1.
  pendingReleases.push_back({device, code, window, clock, count < 2 ? 1 : count, pad});
}

std::string InputInjection::key(WindowId window, std::string_view name, InjectedPress press, int count) {
  int scancode = 0;
  // A number is taken as a scancode, not as the key's caption: "4" is scancode 4, the A key, while
  // the 4 key is scancode 33. Numbers above 511 become 0 and are refused below.
  if (const std::optional<std::uint32_t> number = psx::config::parseUnsigned(name, 10)) {
    scancode = *number <= 511 ? static_cast<int>(*number) : 0;
  } else {
    // SDL wants a terminated string, which a string_view does not promise, hence the copy.
    scancode = SDL_GetScancodeFromName(std::string(name).c_str());
  }
  if (scancode < 1 || scancode > 511) {
    std::string names;
    // SDL's key scancodes begin at 4 with A. Codes without a name are left out of the list.
    for (int code = 4; code <= 511; ++code) {
      const char* keyName = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
      if (keyName == nullptr || *keyName == '\0') continue;
      if (!names.empty()) names += ", ";
      names += keyName;
    }
    return fmt::format("key: \"{}\" is not a key; names: {}", name, names);
  }
  // A tap starts out as a plain press; only its queued release sets it apart.
  pushKey(window, scancode, press != InjectedPress::release);
  if (press == InjectedPress::tap) schedule(Device::key, scancode, window, TapClock::inputTurns, count, 0);
  return fmt::format("key {} {}", SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode)),
                     pressText(press, count, TapClock::inputTurns));
}

std::string InputInjection::text(WindowId window, std::string_view typed) {
  if (typed.empty()) return "text: nothing to type";
  // The event carries only a pointer, so the text has to live here until the event has been
  // handled. The container must not move earlier strings as it grows, since a short string can
  // keep its characters inside the object.
  texts.emplace_back(typed);
  SDL_Event event{};
  event.type = SDL_EVENT_TEXT_INPUT;
  event.text.windowID = window;
  event.text.text = texts.back().c_str();
  push(event);
  return fmt::format("text \"{}\"", typed);
}

std::string InputInjection::mouseMove(WindowId window, WindowXY point) {
  SDL_Event event{};
  event.type = SDL_EVENT_MOUSE_MOTION;
  event.motion.windowID = window;
  event.motion.state = mouseButtons;
  event.motion.x = point.x;
  event.motion.y = point.y;
  // The relative motion needs the old position, so mouse is replaced only afterwards: from 100,50
  // to 130,40 gives 30 and -10.
  event.motion.xrel = point.x - mouse.x;
  event.motion.yrel = point.y - mouse.y;
  mouse = point;
  push(event);
  return fmt::format("mouse at {},{}", point.x, point.y);
}

// Keeps the held-button mask that later motion events report. Button n is bit n - 1, so right, 3,
// is 0x4.
void InputInjection::pushMouseButton(WindowId window, int button, bool down) {
  if (down) {
    mouseButtons |= 1u << (button - 1);
  } else {
    mouseButtons &= ~(1u << (button - 1));
  }
  SDL_Event event{};
  event.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  event.button.windowID = window;
  event.button.button = static_cast<Uint8>(button);
  event.button.down = down;
  // Each press counts as a first click, so two quick ones are not marked as a double click.
  event.button.clicks = 1;
  event.button.x = mouse.x;
  event.button.y = mouse.y;
  push(event);
}

std::string InputInjection::mouseButton(WindowId window, std::string_view name, InjectedPress press, int count) {
  int button = 0;
  for (std::size_t i = 0; i < kMouseButtons.size(); ++i) {
    if (kMouseButtons[i] == name) button = static_cast<int>(i) + 1;
  }
  if (button == 0) return fmt::format("mouse: \"{}\" is not a button; buttons: left, middle, right, x1, x2", name);
  pushMouseButton(window, button, press != InjectedPress::release);
  if (press == InjectedPress::tap) schedule(Device::mouseButton, button, window, TapClock::inputTurns, count, 0);
  return fmt::format("mouse {} {} at {},{}", name, pressText(press, count, TapClock::inputTurns), mouse.x, mouse.y);
}

std::string InputInjection::mouseWheel(WindowId window, WindowXY amount) {
  SDL_Event event{};
  event.type = SDL_EVENT_MOUSE_WHEEL;
  event.wheel.windowID = window;
  event.wheel.x = amount.x;
  event.wheel.y = amount.y;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  // The wheel turns at the last injected position, so move the mouse first to scroll over
  // something.
  event.wheel.mouse_x = mouse.x;
  event.wheel.mouse_y = mouse.y;
  push(event);
  return fmt::format("mouse wheel {},{} at {},{}", amount.x, amount.y, mouse.x, mouse.y);
}

void InputInjection::pushFinger(WindowId window, int finger, bool down, WindowXY normalised, WindowXY motion) {
  SDL_Event event{};
  event.type = down ? SDL_EVENT_FINGER_DOWN : SDL_EVENT_FINGER_UP;
  event.tfinger.touchID = 1;
  // SDL treats finger id 0 as invalid, so finger 0 goes out as 1.
  event.tfinger.fingerID = static_cast<SDL_FingerID>(finger + 1);
  event.tfinger.x = normalised.x;
  event.tfinger.y = normalised.y;
  event.tfinger.dx = motion.x;
  event.tfinger.dy = motion.y;
  event.tfinger.pressure = down ? 1.0f : 0.0f;
  event.tfinger.windowID = window;
  // Both records must follow each event sent: touch refuses a second down or up by the first, and
  // touchMove measures from the second.
  fingerDown[finger] = down;
  fingerAt[finger] = normalised;
  push(event);
}

namespace {
// The window's size in pixels, or none with SDL's reason.
std::optional<WindowXY> windowSize(WindowId window) {
  SDL_Window* handle = SDL_GetWindowFromID(window);
  int width = 0;
  int height = 0;
  // Callers divide by both sides, so a size of zero counts as no size.
  if (handle == nullptr || !SDL_GetWindowSize(handle, &width, &height) || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  return WindowXY{static_cast<float>(width), static_cast<float>(height)};
}
}  // namespace

std::string InputInjection::touch(WindowId window, int finger, InjectedPress press, WindowXY point, int count) {
  if (finger < 0 || finger >= kFingers) return fmt::format("touch: finger {} is outside 0..{}", finger, kFingers - 1);
  const bool down = press != InjectedPress::release;
  // Refusing a second press also covers a finger whose tap has not ended yet, so one finger has at
  // most one release pending from taps.
  if (down && fingerDown[finger]) return fmt::format("touch: finger {} is already down; `move` it", finger);
  if (!down && !fingerDown[finger]) return fmt::format("touch: finger {} is already up", finger);
  const std::optional<WindowXY> size = windowSize(window);
  if (!size) return fmt::format("touch: the window has no size: {}", sdlError());
  // SDL gives touch positions as fractions of the window: x 320 in a window 640 wide is 0.5.
  pushFinger(window, finger, down, {point.x / size->x, point.y / size->y}, {});
  if (press == InjectedPress::tap) schedule(Device::touchFinger, finger, window, TapClock::inputTurns, count, 0);
  return fmt::format("touch {} {} at {},{}", finger, pressText(press, count, TapClock::inputTurns), point.x, point.y);
}

std::string InputInjection::touchMove(WindowId window, int finger, WindowXY point) {
  if (finger < 0 || finger >= kFingers) return fmt::format("touch: finger {} is outside 0..{}", finger, kFingers - 1);
  if (!fingerDown[finger]) return fmt::format("touch: finger {} is not down; `down` or `tap` it first", finger);
  const std::optional<WindowXY> size = windowSize(window);
  if (!size) return fmt::format("touch: the window has no size: {}", sdlError());
  const WindowXY at{point.x / size->x, point.y / size->y};
  SDL_Event event{};
  event.type = SDL_EVENT_FINGER_MOTION;
  event.tfinger.touchID = 1;
  event.tfinger.fingerID = static_cast<SDL_FingerID>(finger + 1);
  event.tfinger.x = at.x;
  event.tfinger.y = at.y;
  // The motion is a fraction as well: from 0.5 to 0.75 is 0.25. It is taken before fingerAt moves
  // on.
  event.tfinger.dx = at.x - fingerAt[finger].x;
  event.tfinger.dy = at.y - fingerAt[finger].y;
  event.tfinger.pressure = 1.0f;
  event.tfinger.windowID = window;
  fingerAt[finger] = at;
  push(event);
  return fmt::format("touch {} moved to {},{}", finger, point.x, point.y);
}

// Calling this for an attached pad changes nothing and succeeds, so each gamepad command can start
// with it. A success keeps one start of SDL's gamepad subsystem, which detach gives back; the
// failures after that start give it back themselves.
bool InputInjection::attach(unsigned index, std::string& error) {
  if (index > 1) {
    error = "no such virtual pad";
    return false;
  }
  VirtualPad& pad = pads[index];
  if (pad.joystick != nullptr) return true;
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
    error = sdlError();
    return false;
  }
  SDL_VirtualJoystickDesc desc;
  // Clears the description and fills in its version, so it must come before the fields are set.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.vendor_id = vendorId;
  desc.product_id = productId;
  desc.naxes = 6;
  desc.nbuttons = 26;
  // One bit for each of the 26 buttons, and below one for each of the 6 axes. The range checks and
  // replay loops elsewhere use the same counts and must change with these.
  desc.button_mask = 0x3FFFFFF;
  desc.axis_mask = 0x3F;
  desc.name = index == 0 ? "kestrun injected gamepad" : "kestrun injected gamepad 2";
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  if (id == 0) {
    error = sdlError();
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    return false;
  }
  SDL_Joystick* joystick = SDL_OpenJoystick(id);
  if (joystick == nullptr) {
    error = sdlError();
    SDL_DetachVirtualJoystick(id);
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    return false;
  }
  // A non-null joystick marks the pad as attached, so it is stored only after the last step that
  // can fail.
  pad.joystick = joystick;
  pad.id = id;
  brisel::info("input", "virtual gamepad {} attached for injected port {} input", id, index + 1);
  return true;
}

// The order undoes attach: close the handle, remove the device, then give back the subsystem
// start. The reset also forgets stored buttons and axes and the opened mark.
void InputInjection::detach(unsigned index) {
  VirtualPad& pad = pads[index];
  if (pad.joystick == nullptr) return;
  SDL_CloseJoystick(pad.joystick);
  SDL_DetachVirtualJoystick(pad.id);
  SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
  pad = VirtualPad{};
}

// The state is stored in each case but passed to SDL only once HostInput has opened the pad. A
// press made right after attaching therefore waits in the table until afterGamepadOpened replays
// it. Callers check the button's range, as the index is used directly.
bool InputInjection::setPadButton(unsigned pad, int button, bool down) {
  VirtualPad& target = pads[pad];
  target.buttons[button] = down ? 1 : 0;
  return !target.opened || SDL_SetJoystickVirtualButton(target.joystick, button, down);
}

// Works like setPadButton: until the pad is open the value is only stored.
bool InputInjection::setPadAxis(unsigned pad, int axis, std::int16_t value) {
  VirtualPad& target = pads[pad];
  target.axes[axis] = value;
  return !target.opened || SDL_SetJoystickVirtualAxis(target.joystick, axis, value);
}

std::string InputInjection::gamepadButton(std::string_view name, InjectedPress press, int count) {
  const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(std::string(name).c_str());
  if (button == SDL_GAMEPAD_BUTTON_INVALID) {
    std::string names;
    for (int b = 0; b < 26; ++b) {
      const char* buttonName = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(b));
      if (buttonName == nullptr) continue;
      if (!names.empty()) names += ", ";
      names += buttonName;
    }
    return fmt::format("gamepad: \"{}\" is not a button; buttons: {}; or `gamepad axis <name> <value>`", name, names);
  }
  // Buttons given by name go to the first virtual pad and count taps in input turns.
  return gamepadButton(button, press, count, TapClock::inputTurns, 0);
}

std::string InputInjection::gamepadButton(int button, InjectedPress press, int count, TapClock clock, unsigned pad) {
  std::string error;
  // The number indexes the pad's button table, so it is checked before anything is attached or
  // stored.
  if (button < 0 || button >= 26) return "gamepad: no virtual pad: no such button";
  if (!attach(pad, error)) return fmt::format("gamepad: no virtual pad: {}", error);
  if (!setPadButton(pad, button, press != InjectedPress::release)) {
    return fmt::format("gamepad: no virtual pad: {}", sdlError());
  }
  if (press == InjectedPress::tap) schedule(Device::gamepadButton, button, 0, clock, count, pad);
  return fmt::format("gamepad {}{} {}", pad == 1 ? "port 2 " : "",
                     SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(button)),
                     pressText(press, count, clock));
}

std::string InputInjection::gamepadTrigger(int axis, InjectedPress press, int count, TapClock clock, unsigned pad) {
  std::string error;
  if (axis < 0 || axis >= 6) return "gamepad: no virtual pad: no such axis";
  if (!attach(pad, error)) return fmt::format("gamepad: no virtual pad: {}", error);
  // A trigger is either fully pulled or at rest. poll compares it with its stick threshold, and
  // 32767 is the highest value an axis has.
  if (!setPadAxis(pad, axis, press != InjectedPress::release ? 32767 : 0)) {
    return fmt::format("gamepad: no virtual pad: {}", sdlError());
  }
  if (press == InjectedPress::tap) schedule(Device::gamepadAxis, axis, 0, clock, count, pad);
  return fmt::format("gamepad {}{} {}", pad == 1 ? "port 2 " : "",
                     SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(axis)), pressText(press, count, clock));
}

std::string InputInjection::gamepadAxis(std::string_view name, int value) {
  const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(std::string(name).c_str());
  if (axis == SDL_GAMEPAD_AXIS_INVALID) {
    std::string names;
    for (int a = 0; a < 6; ++a) {
      if (!names.empty()) names += ", ";
      names += SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(a));
    }
    return fmt::format("gamepad axis: \"{}\" is not an axis; axes: {}", name, names);
  }
  // Checked before narrowing, since 40000 would not fit into the 16-bit axis value. The axis then
  // keeps its value until another command changes it.
  if (value < -32768 || value > 32767) return fmt::format("gamepad axis: {} is outside {}..{}", value, -32768, 32767);
  std::string error;
  if (!attach(0, error)) return fmt::format("gamepad: no virtual pad: {}", error);
  if (!setPadAxis(0, axis, static_cast<std::int16_t>(value))) {
    return fmt::format("gamepad: no virtual pad: {}", sdlError());
  }
  return fmt::format("gamepad axis {} = {}", SDL_GetGamepadStringForAxis(axis), value);
}

std::string InputInjection::gamepadMake(std::string_view name) {
  const Make* make = nullptr;
  for (const Make& m : kMakes) {
    if (m.name == name) make = &m;
  }
  if (make == nullptr) return fmt::format("gamepad make: \"{}\" is not one of abxy, shapes, abxy-swapped, generic", name);
  // Stored for later as well, so a pad attached after this command takes the chosen make.
  vendorId = make->vendor;
  productId = make->product;
  for (unsigned index = 0; index < 2; ++index) {
    if (pads[index].joystick == nullptr) continue;
    // The ids are fixed when a device is attached, so a live pad has to be replaced. The new one
    // has a new joystick id, nothing held, and waits for HostInput to open it.
    detach(index);
    std::string error;
    if (!attach(index, error)) return fmt::format("gamepad make: no virtual pad: {}", error);
  }
  return fmt::format("gamepad make {} ({:04x}:{:04x})", make->name, make->vendor, make->product);
}

// A virtual pad's index is also its console port. Real controllers give no value, and poll deals
// those out by slot order.
std::optional<unsigned> InputInjection::virtualPadPort(std::uint32_t joystickId) const {
  for (unsigned index = 0; index < 2; ++index) {
    if (pads[index].joystick != nullptr && pads[index].id == joystickId) return index;
  }
  return std::nullopt;
}

void InputInjection::afterGamepadOpened(std::uint32_t joystickId) {
  const std::optional<unsigned> index = virtualPadPort(joystickId);
  if (!index) return;
  VirtualPad& pad = pads[*index];
  // Set before the replay; from here on changes go straight to SDL instead of only into the
  // tables.
  pad.opened = true;
  for (int axis = 0; axis < 6; ++axis) SDL_SetJoystickVirtualAxis(pad.joystick, axis, pad.axes[axis]);
  for (int button = 0; button < 26; ++button) {
    if (pad.buttons[button] != 0) SDL_SetJoystickVirtualButton(pad.joystick, button, true);
  }
}

void InputInjection::releaseDue(TapClock clock) {
  for (std::size_t i = 0; i < pendingReleases.size();) {
    PendingRelease& entry = pendingReleases[i];
    // Entries on the other clock are passed over without being counted, as the first test already
    // decides. With a count of 2, the first matching call leaves 1 and the second reaches 0 and
    // releases.
    if (entry.clock != clock || --entry.remaining > 0) {
      ++i;
      continue;
    }
    // Copied first, because erasing ends the life of what entry refers to. The index stays put, as
    // the next entry has moved into this place.
    const PendingRelease due = entry;
    pendingReleases.erase(pendingReleases.begin() + static_cast<std::ptrdiff_t>(i));
    std::string error;
    switch (due.device) {
      case Device::key: pushKey(due.window, due.code, false); break;
      case Device::mouseButton: pushMouseButton(due.window, due.code, false); break;
      case Device::gamepadButton:
        // If the pad was attached again since the press, the release simply sets a button that is
        // already up.
        if (attach(due.pad, error)) setPadButton(due.pad, due.code, false);
        break;
      case Device::gamepadAxis:
        if (attach(due.pad, error)) setPadAxis(due.pad, due.code, 0);
        break;
      // The finger is lifted where it is now, so a touchMove during the tap turns it into a drag
      // that ends at the new point.
      case Device::touchFinger: pushFinger(due.window, due.code, false, fingerAt[due.code], {}); break;
    }
  }
}

}  // namespace psx::input
