#include "runtime/psx/input/host_input.h"

#include <SDL3/SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/psx/config/config.h"
#include "support/log_capture.h"
#include "support/sdl_video.h"

namespace psx::input {
namespace {

// SDL runs with the dummy video driver: events are real SDL events, controllers are SDL's
// virtual joysticks.
class HostInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }

  static void key(int scancode, bool down, SDL_Keymod mod = SDL_KMOD_NONE, bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.scancode = static_cast<SDL_Scancode>(scancode);
    event.key.mod = mod;
    event.key.down = down;
    event.key.repeat = repeat;
    ASSERT_TRUE(SDL_PushEvent(&event));
  }
  // A controller's button event as SDL queues it.
  static void padButton(std::int64_t which, int button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    event.gbutton.which = static_cast<SDL_JoystickID>(which);
    event.gbutton.button = static_cast<Uint8>(button);
    event.gbutton.down = down;
    ASSERT_TRUE(SDL_PushEvent(&event));
  }
  // Polls until the word settles (virtual pads are opened, then their values applied).
  HostPoll settle(HostInput& input, unsigned ports) {
    HostPoll result = input.poll(true, ports);
    for (int i = 0; i < 3; ++i) result = input.poll(true, ports);
    return result;
  }
};

TEST_F(HostInputTest, EveryKeyboardRowPressesItsButton) {
  HostInput input;
  for (const KeyBinding& row : kKeyboardBindings) {
    for (int scancode : {row.primary, row.second}) {
      if (scancode == 0) continue;
      key(scancode, true);
      EXPECT_EQ(input.poll(false, 1).port[0], static_cast<std::uint16_t>(~row.mask)) << "scancode " << scancode;
      key(scancode, false);
      EXPECT_EQ(input.poll(false, 1).port[0], 0xFFFF) << "scancode " << scancode;
    }
  }
  // W and Up together press Up once; letting W go keeps Up held.
  key(SDL_SCANCODE_W, true);
  key(SDL_SCANCODE_UP, true);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFEF);
  key(SDL_SCANCODE_W, false);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFEF);
  key(SDL_SCANCODE_UP, false);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFFF);
}

TEST_F(HostInputTest, EveryPadRowPressesItsButtonOnAVirtualPad) {
  HostInput input;
  for (const GamepadBinding& row : kGamepadBindings) {
    input.padButton(row.mask, InjectedPress::press, 0, 0);
    EXPECT_EQ(settle(input, 1).port[0], static_cast<std::uint16_t>(~row.mask)) << "mask " << row.mask;
    input.padButton(row.mask, InjectedPress::release, 0, 0);
    EXPECT_EQ(settle(input, 1).port[0], 0xFFFF) << "mask " << row.mask;
  }
}

TEST_F(HostInputTest, SticksAndTriggersCountOnlyBeyondTheThreshold) {
  HostInput input;
  const struct {
    const char* axis;
    int value;
    std::uint16_t word;
  } cases[] = {
      {"leftx", 22000, 0xFFFF},   {"leftx", 22001, 0xFFDF},  {"leftx", -22001, 0xFF7F}, {"lefty", -22000, 0xFFFF},
      {"lefty", -22001, 0xFFEF},  {"lefty", 22001, 0xFFBF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input.injection.gamepadAxis(c.axis, c.value), fmt::format("gamepad axis {} = {}", c.axis, c.value));
    EXPECT_EQ(settle(input, 1).port[0], c.word) << c.axis << " " << c.value;
    input.injection.gamepadAxis(c.axis, 0);
  }
  // Triggers: SDL maps the virtual pad's axis onto the trigger range, so find the raw values that
  // read 22,000 and 22,001 through the gamepad and check the word at each.
  const struct {
    const char* axis;
    SDL_GamepadAxis sdlAxis;
    std::uint16_t mask;
  } triggers[] = {{"lefttrigger", SDL_GAMEPAD_AXIS_LEFT_TRIGGER, button::kL2},
                  {"righttrigger", SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, button::kR2}};
  for (const auto& t : triggers) {
    int found = 0;
    for (int raw = -32768; raw <= 32767 && found < 2; raw += 1) {
      input.injection.gamepadAxis(t.axis, raw);
      const HostPoll polled = settle(input, 1);
      const int reads = SDL_GetGamepadAxis(input.gamepads[0], t.sdlAxis);
      if (reads < 21990) {
        raw += std::max(0, (21990 - reads) / 2 - 1);
        continue;
      }
      if (reads == 22000) {
        EXPECT_EQ(polled.port[0], 0xFFFF) << t.axis;
        found += 1;
      } else if (reads == 22001) {
        EXPECT_EQ(polled.port[0], static_cast<std::uint16_t>(~t.mask)) << t.axis;
        found += 1;
      } else if (reads > 22001) {
        break;
      }
    }
    EXPECT_EQ(found, 2) << t.axis;
    input.injection.gamepadAxis(t.axis, -32768);
  }
}

TEST_F(HostInputTest, ControllersShareOnePortOrSplitAcrossTwo) {
  {
  HostInput input;
  input.padButton(button::kCross, InjectedPress::press, 0, 0);
  input.padButton(button::kCircle, InjectedPress::press, 0, 1);
  const HostPoll one = settle(input, 1);
  EXPECT_EQ(one.port[0], static_cast<std::uint16_t>(~(button::kCross | button::kCircle)));
  EXPECT_FALSE(one.port2Driven);
  const HostPoll two = settle(input, 2);
  EXPECT_EQ(two.port[0], static_cast<std::uint16_t>(~button::kCross));
  EXPECT_EQ(two.port[1], static_cast<std::uint16_t>(~button::kCircle));
  EXPECT_TRUE(two.port2Driven);
  }

  // Virtual pad 1 drives port 2 even alone.
  HostInput alone;
  alone.padButton(button::kStart, InjectedPress::press, 0, 1);
  const HostPoll only = settle(alone, 2);
  EXPECT_EQ(only.port[0], 0xFFFF);
  EXPECT_EQ(only.port[1], static_cast<std::uint16_t>(~button::kStart));
  EXPECT_TRUE(only.port2Driven);
}

TEST_F(HostInputTest, InjectedPadsAreOpenedWithTheNoPadKnob) {
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_PAD_NOPAD", "1"));
  {
    HostInput input;
    input.padButton(button::kSquare, InjectedPress::press, 0, 0);
    EXPECT_EQ(settle(input, 1).port[0], static_cast<std::uint16_t>(~button::kSquare));
    EXPECT_EQ(input.noPadKnob, 1);
  }
  psx::config::clear_runtime("KESTRUN_PAD_NOPAD");
}

TEST_F(HostInputTest, HotkeysLatchOnePressEachUntilTaken) {
  HostInput input;
  const int sequence[] = {SDL_SCANCODE_P, SDL_SCANCODE_PERIOD, SDL_SCANCODE_B, SDL_SCANCODE_P};
  int pauses = 0;
  int steps = 0;
  int reports = 0;
  for (int scancode : sequence) {
    key(scancode, true);
    input.poll(false, 1);
    input.poll(false, 1);  // held down: no second request
    key(scancode, false);
    input.poll(false, 1);
    pauses += input.takePauseRequest();
    steps += input.takeStepRequest();
    reports += input.takeBugReportRequest();
  }
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(input.takePauseRequest());
  // A request stays pending until it is taken.
  key(SDL_SCANCODE_P, true);
  input.poll(false, 1);
  key(SDL_SCANCODE_P, false);
  input.poll(false, 1);
  input.poll(false, 1);
  EXPECT_TRUE(input.takePauseRequest());
}

// A press and its release that both arrive before one poll count for that poll only: for the pad's
// keys, a controller's buttons and the hotkeys.
TEST_F(HostInputTest, ATapBetweenTwoPollsCountsForOnePoll) {
  HostInput input;
  key(SDL_SCANCODE_K, true);
  key(SDL_SCANCODE_K, false);
  EXPECT_EQ(input.poll(false, 1).port[0], static_cast<std::uint16_t>(~button::kCross));
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFFF);

  for (int scancode : {SDL_SCANCODE_P, SDL_SCANCODE_PERIOD, SDL_SCANCODE_B}) {
    key(scancode, true);
    key(scancode, false);
  }
  input.poll(false, 1);
  EXPECT_TRUE(input.takePauseRequest());
  EXPECT_TRUE(input.takeStepRequest());
  EXPECT_TRUE(input.takeBugReportRequest());
  input.poll(false, 1);
  EXPECT_FALSE(input.takePauseRequest());

  input.padButton(button::kCircle, InjectedPress::press, 0, 0);
  settle(input, 1);
  input.padButton(button::kCircle, InjectedPress::release, 0, 0);
  ASSERT_EQ(settle(input, 1).port[0], 0xFFFF);
  for (const bool down : {true, false}) padButton(input.gamepadIds[0], SDL_GAMEPAD_BUTTON_SOUTH, down);
  EXPECT_EQ(input.poll(true, 1).port[0], static_cast<std::uint16_t>(~button::kCross));
  EXPECT_EQ(input.poll(true, 1).port[0], 0xFFFF);
}

// Every press counts: presses that came in one batch are reported one poll each, with a poll of
// the control let go between them, for the pad's keys, a controller's buttons and the hotkeys; a
// key let go and pressed again between two polls is seen let go once; a held key stays down.
TEST_F(HostInputTest, PressesInOneBatchAreReportedOneByOne) {
  HostInput input;
  constexpr std::uint16_t kCrossDown = 0xFFFF & ~button::kCross;
  const auto cross = [&](int polls) {
    std::vector<bool> out;
    for (int i = 0; i < polls; ++i) out.push_back(input.poll(false, 1).port[0] == kCrossDown);
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    key(SDL_SCANCODE_K, true);
    key(SDL_SCANCODE_K, false);
  }
  EXPECT_EQ(cross(7), (std::vector<bool>{true, false, true, false, true, false, false}));

  key(SDL_SCANCODE_K, true);
  EXPECT_EQ(cross(2), (std::vector<bool>{true, true}));
  key(SDL_SCANCODE_K, false);
  key(SDL_SCANCODE_K, true);
  EXPECT_EQ(cross(3), (std::vector<bool>{false, true, true})) << "let go and pressed again, still held";
  key(SDL_SCANCODE_K, false);
  EXPECT_EQ(cross(1), (std::vector<bool>{false}));

  for (int i = 0; i < 3; ++i) {
    key(SDL_SCANCODE_PERIOD, true);
    key(SDL_SCANCODE_PERIOD, false);
  }
  int steps = 0;
  for (int i = 0; i < 6; ++i) {
    input.poll(false, 1);
    steps += input.takeStepRequest();
  }
  EXPECT_EQ(steps, 3);

  input.padButton(button::kCircle, InjectedPress::press, 0, 0);
  settle(input, 1);
  input.padButton(button::kCircle, InjectedPress::release, 0, 0);
  ASSERT_EQ(settle(input, 1).port[0], 0xFFFF);
  for (int i = 0; i < 2; ++i)
    for (const bool down : {true, false}) padButton(input.gamepadIds[0], SDL_GAMEPAD_BUTTON_SOUTH, down);
  std::vector<bool> pad;
  for (int i = 0; i < 4; ++i) pad.push_back(input.poll(true, 1).port[0] == kCrossDown);
  EXPECT_EQ(pad, (std::vector<bool>{true, false, true, false}));
}

TEST_F(HostInputTest, AltReturnTogglesFullscreenOnlyWithoutRepeat) {
  HostInput input;
  const bool before = psx::config::fullscreen();
  key(SDL_SCANCODE_RETURN, true, SDL_KMOD_LALT);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFFF);  // the Return press never reaches the pad
  EXPECT_EQ(psx::config::fullscreen(), !before);
  key(SDL_SCANCODE_RETURN, true, SDL_KMOD_LALT, true);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFF7);  // a repeat is an ordinary key
  EXPECT_EQ(psx::config::fullscreen(), !before);
  key(SDL_SCANCODE_RETURN, false);
  input.poll(false, 1);
  key(SDL_SCANCODE_F11, true, SDL_KMOD_LCTRL);
  input.poll(false, 1);
  EXPECT_EQ(psx::config::fullscreen(), before);
  key(SDL_SCANCODE_F11, false);
  input.poll(false, 1);
}

// The overlay sees every event the drain takes.
class SeenEvents final : public OverlayInput {
 public:
  void event(const SDL_Event& event) override { types.push_back(event.type); }
  bool typingText() const override { return false; }
  bool holdsInput() const override { return false; }
  bool saw(Uint32 type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
  std::vector<Uint32> types;
};

// What SDL's audio start leaves for the pump (its devices' arrival) is pumped only once no other
// thread holds the pump's lock, as a start of SDL's audio off this thread does; events queued
// already are taken meanwhile.
TEST_F(HostInputTest, EventsArePumpedOnlyWhileNoAudioStartHoldsThePump) {
  HostInput input;
  SeenEvents seen;
  input.attachOverlay(&seen);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread start([&] {
    const std::lock_guard pump(eventPumpLock());
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
  SDL_Event user{};
  user.type = SDL_EVENT_USER;
  ASSERT_TRUE(SDL_PushEvent(&user));
  input.drainEvents();
  EXPECT_TRUE(seen.saw(SDL_EVENT_USER));
  EXPECT_FALSE(seen.saw(SDL_EVENT_AUDIO_DEVICE_ADDED)) << "pumped while the start held the pump";
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  start.join();
  input.drainEvents();
  EXPECT_TRUE(seen.saw(SDL_EVENT_AUDIO_DEVICE_ADDED))
      << "not pumped once the start let the pump go";
  input.detachOverlay(&seen);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

TEST_F(HostInputTest, ButtonNamesAreCaseSensitive) {
  EXPECT_EQ(buttonNamed("x"), 0x4000);
  EXPECT_EQ(buttonNamed("cross"), 0x4000);
  EXPECT_EQ(buttonNamed("Cross"), 0);
  EXPECT_EQ(buttonNamed("sq"), 0x8000);
  EXPECT_EQ(buttonNamed("l3"), 0x0002);
  HostInput input;
  EXPECT_EQ(input.padButton(0x0003, InjectedPress::press, 0, 0), "pad: 0x0003 is not one PSX button");
  EXPECT_EQ(input.padButtons(0, InjectedPress::press, 0, 0), "pad: no button named");
  EXPECT_EQ(input.padButtons(0x4008, InjectedPress::tap, 3, 1),
            "gamepad port 2 start tap for 3 pad frame(s); gamepad port 2 a tap for 3 pad frame(s)");
}

}  // namespace
}  // namespace psx::input
