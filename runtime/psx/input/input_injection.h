#pragma once
// Injected input: the debug verbs act as if a person used the host's devices. Keyboard, text,
// mouse and touch input is pushed into SDL's event queue, so it reaches the overlay and the pad
// words through the same event drain as real input. Game-controller input goes through up to two
// SDL virtual joysticks presented as gamepads; host input opens them like any controller and maps
// virtual pad 0 to port 1 and virtual pad 1 to port 2. A tap presses now and releases after a
// count of input turns or pad frames. Every operation returns a one-line reply.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SDL_Joystick;

namespace psx::input {

enum class InjectedPress : std::uint8_t { press = 0, release = 1, tap = 2 };
enum class TapClock : std::uint8_t { inputTurns = 0, padFrames = 1 };
using WindowId = std::uint32_t;
struct WindowXY {
  float x = 0;
  float y = 0;
};

class InputInjection {
 public:
  enum class Device : std::uint8_t { key = 0, mouseButton = 1, gamepadButton = 2, gamepadAxis = 3, touchFinger = 4 };
  struct PendingRelease {
    Device device;
    std::int32_t code;
    WindowId window;
    TapClock clock;
    std::int32_t remaining;
    std::uint32_t pad;
  };
  struct VirtualPad {
    SDL_Joystick* joystick = nullptr;
    std::uint32_t id = 0;
    bool opened = false;
    std::int16_t axes[6] = {};
    std::uint8_t buttons[26] = {};
  };
  static constexpr int kFingers = 10;

  InputInjection() = default;
  ~InputInjection();
  InputInjection(const InputInjection&) = delete;
  InputInjection& operator=(const InputInjection&) = delete;

  std::string key(WindowId window, std::string_view name, InjectedPress press, int count);
  std::string text(WindowId window, std::string_view typed);
  std::string mouseMove(WindowId window, WindowXY point);
  std::string mouseButton(WindowId window, std::string_view name, InjectedPress press, int count);
  std::string mouseWheel(WindowId window, WindowXY amount);
  std::string touch(WindowId window, int finger, InjectedPress press, WindowXY point, int count);
  std::string touchMove(WindowId window, int finger, WindowXY point);
  std::string gamepadButton(std::string_view name, InjectedPress press, int count);
  std::string gamepadButton(int button, InjectedPress press, int count, TapClock clock, unsigned pad);
  std::string gamepadTrigger(int axis, InjectedPress press, int count, TapClock clock, unsigned pad);
  std::string gamepadAxis(std::string_view name, int value);
  std::string gamepadMake(std::string_view name);

  // 0 or 1 for an attached virtual pad's joystick id, else none.
  std::optional<unsigned> virtualPadPort(std::uint32_t joystickId) const;
  void afterGamepadOpened(std::uint32_t joystickId);
  void afterInputTurn() { releaseDue(TapClock::inputTurns); }
  void afterPadFrame() { releaseDue(TapClock::padFrames); }
  void afterDrain() { texts.clear(); }

  std::vector<PendingRelease> pendingReleases;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::deque<std::string> texts;
  WindowXY mouse;
  std::uint32_t mouseButtons = 0;
  bool fingerDown[kFingers] = {};
  WindowXY fingerAt[kFingers] = {};
  VirtualPad pads[2];

 private:
  bool attach(unsigned index, std::string& error);
  void detach(unsigned index);
  void pushKey(WindowId window, int scancode, bool down);
  void schedule(Device device, std::int32_t code, WindowId window, TapClock clock, int count, unsigned pad);
  void releaseDue(TapClock clock);
  bool setPadButton(unsigned pad, int button, bool down);
  bool setPadAxis(unsigned pad, int axis, std::int16_t value);
  void pushMouseButton(WindowId window, int button, bool down);
  void pushFinger(WindowId window, int finger, bool down, WindowXY normalised, WindowXY motion);
};

// "down", "up" or "tap for {count} input turn(s)|pad frame(s)".
std::string pressText(InjectedPress press, int count, TapClock clock);

}  // namespace psx::input
