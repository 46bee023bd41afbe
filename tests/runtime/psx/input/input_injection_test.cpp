/*
 * Checks injected gamepad, keyboard, mouse and touch input against a running SDL: the reply each
 * call gives, the events it puts in SDL's queue, and when a tap lets go. Most cases use a bare
 * InputInjection and read the queue back through queued(); those that hold a pad button go through
 * a HostInput, because its poll is what opens the virtual pads and turns their buttons into a port
 * word. A tap's release waits in pendingReleases until the clock it was given, afterInputTurn or
 * afterPadFrame, has been called often enough.
 */
#include "runtime/psx/input/input_injection.h"

#include <SDL3/SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/psx/input/host_input.h"
#include "support/sdl_video.h"

namespace psx::input {
namespace {

class InjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  // SDL's queue belongs to the process, so events left by an earlier case would be counted by this
  // one.
  void SetUp() override { SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST); }

  // The events now queued.
  static std::vector<SDL_Event> queued() {
    SDL_PumpEvents();
    std::vector<SDL_Event> events;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      // Keeps the keyboard, text and mouse range, so window and controller events that SDL queues
      // by itself don't upset the exact counts the cases expect.
      if (event.type >= SDL_EVENT_KEY_DOWN && event.type < SDL_EVENT_JOYSTICK_AXIS_MOTION) events.push_back(event);
      if (event.type >= SDL_EVENT_FINGER_DOWN && event.type <= SDL_EVENT_FINGER_CANCELED) events.push_back(event);
    }
    return events;
  }
};

TEST_F(InjectionTest, TapsReleaseOnTheirOwnClockAfterTheirCount) {
  const struct {
    int count;
    TapClock clock;
    // A count of 0 still holds the button for one turn; only the reply repeats the 0.
    int turnsUntilRelease;
  } cases[] = {{0, TapClock::inputTurns, 1}, {1, TapClock::inputTurns, 1}, {5, TapClock::inputTurns, 5},
               {5, TapClock::padFrames, 5}};
  for (const auto& c : cases) {
    HostInput input;
    const std::string reply = input.injection.gamepadButton(SDL_GAMEPAD_BUTTON_SOUTH, InjectedPress::tap, c.count,
                                                            c.clock, 0);
    EXPECT_EQ(reply, fmt::format("gamepad a tap for {} {}", c.count,
                                 c.clock == TapClock::inputTurns ? "input turn(s)" : "pad frame(s)"));
    for (int turn = 1; turn <= c.turnsUntilRelease; ++turn) {
      input.poll(false, 1);
      // Index 0 is SDL_GAMEPAD_BUTTON_SOUTH. With a count of 5 the button is still down at the
      // check in turn 5, and the matching tick after that check lets it go.
      EXPECT_EQ(input.injection.pads[0].buttons[0], 1) << "count " << c.count << " turn " << turn;
      // The other clock never releases it.
      c.clock == TapClock::inputTurns ? input.injection.afterPadFrame() : input.injection.afterInputTurn();
      c.clock == TapClock::inputTurns ? input.injection.afterInputTurn() : input.injection.afterPadFrame();
    }
    EXPECT_EQ(input.injection.pads[0].buttons[0], 0) << "count " << c.count;
    EXPECT_TRUE(input.injection.pendingReleases.empty());
  }
}

TEST_F(InjectionTest, KeysTextAndMouseBecomeSdlEvents) {
  InputInjection injection;
  EXPECT_EQ(injection.key(7, "Left Shift", InjectedPress::tap, 1), "key Left Shift tap for 1 input turn(s)");
  // Digits are read as a scancode number, not as the key with that label: 4 is SDL_SCANCODE_A.
  EXPECT_EQ(injection.key(7, "4", InjectedPress::press, 0), "key A down");
  EXPECT_EQ(injection.text(7, "héllo"), "text \"héllo\"");
  EXPECT_EQ(injection.mouseMove(7, {10, 20}), "mouse at 10,20");
  EXPECT_EQ(injection.mouseButton(7, "right", InjectedPress::tap, 2), "mouse right tap for 2 input turn(s) at 10,20");
  EXPECT_EQ(injection.mouseWheel(7, {0, -2.5f}), "mouse wheel 0,-2.5 at 10,20");
  std::vector<SDL_Event> events = queued();
  // One event for each of the six calls: the two taps have queued only their presses, and their
  // releases come from later turns.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].key.scancode, SDL_SCANCODE_LSHIFT);
  // The key code is SDL's for the letter while Shift is held.
  EXPECT_EQ(events[1].key.key, SDL_GetKeyFromScancode(SDL_SCANCODE_A, SDL_KMOD_LSHIFT, true));
  EXPECT_NE(events[1].key.mod & SDL_KMOD_LSHIFT, 0);
  EXPECT_STREQ(events[2].text.text, "héllo");  // still readable by whoever drains it
  // Relative motion is counted from the injection's own last position, which starts at 0,0: 10 - 0
  // = 10.
  EXPECT_EQ(events[3].motion.xrel, 10.0f);
  EXPECT_EQ(events[4].button.button, SDL_BUTTON_RIGHT);
  EXPECT_EQ(events[5].wheel.y, -2.5f);
  // Ends the life of the stored text, so the text event copied into `events` must not be read
  // after this.
  injection.afterDrain();
  EXPECT_TRUE(injection.texts.empty());

  injection.afterInputTurn();  // Shift's tap is due; the mouse tap waits one more turn
  events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, SDL_EVENT_KEY_UP);
  EXPECT_EQ(SDL_GetModState() & SDL_KMOD_LSHIFT, 0);
  injection.afterPadFrame();
  EXPECT_TRUE(queued().empty());
  injection.afterInputTurn();
  events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, SDL_EVENT_MOUSE_BUTTON_UP);
}

TEST_F(InjectionTest, RefusalsAreReplies) {
  InputInjection injection;
  const struct {
    std::string reply;
    // Only the start of a reply is compared, as some go on with a longer list of names.
    std::string_view starts;
  } cases[] = {
      {injection.key(1, "NoSuchKey", InjectedPress::press, 0), "key: \"NoSuchKey\" is not a key; names: A, B, C"},
      {injection.key(1, "600", InjectedPress::press, 0), "key: \"600\" is not a key; names: A"},
      {injection.text(1, ""), "text: nothing to type"},
      {injection.mouseButton(1, "x3", InjectedPress::press, 0),
       "mouse: \"x3\" is not a button; buttons: left, middle, right, x1, x2"},
      {injection.touch(1, 10, InjectedPress::press, {}, 0), "touch: finger 10 is outside 0..9"},
      {injection.touch(1, 0, InjectedPress::release, {}, 0), "touch: finger 0 is already up"},
      {injection.touchMove(1, 2, {}), "touch: finger 2 is not down; `down` or `tap` it first"},
      {injection.touch(999, 0, InjectedPress::press, {}, 0), "touch: the window has no size: "},
      {injection.gamepadButton("zz", InjectedPress::press, 0), "gamepad: \"zz\" is not a button; buttons: a, b, x, y"},
      {injection.gamepadAxis("zz", 0), "gamepad axis: \"zz\" is not an axis; axes: leftx, lefty, rightx, righty, "
                                       "lefttrigger, righttrigger"},
      {injection.gamepadAxis("leftx", 40000), "gamepad axis: 40000 is outside -32768..32767"},
      {injection.gamepadMake("sticks"), "gamepad make: \"sticks\" is not one of abxy, shapes, abxy-swapped, generic"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply.rfind(c.starts, 0), 0u) << c.reply;
  EXPECT_TRUE(injection.pendingReleases.empty());
}

TEST_F(InjectionTest, TouchNormalisesToTheWindow) {
  SDL_Window* window = SDL_CreateWindow("touch", 640, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  InputInjection injection;
  // Touch needs a real window, since pixels are divided by its size: 320 / 640 and 240 / 480 both
  // give 0.5.
  const WindowId id = SDL_GetWindowID(window);
  EXPECT_EQ(injection.touch(id, 3, InjectedPress::press, {320, 240}, 0), "touch 3 down at 320,240");
  EXPECT_EQ(injection.touch(id, 3, InjectedPress::press, {320, 240}, 0), "touch: finger 3 is already down; `move` it");
  EXPECT_EQ(injection.touchMove(id, 3, {640, 0}), "touch 3 moved to 640,0");
  const std::vector<SDL_Event> events = queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FLOAT_EQ(events[0].tfinger.x, 0.5f);
  EXPECT_FLOAT_EQ(events[0].tfinger.y, 0.5f);
  // Finger numbers are sent one higher, so finger 0 does not become SDL's invalid finger id 0.
  EXPECT_EQ(events[0].tfinger.fingerID, 4u);
  // dx is the move as a share of the width: (640 - 320) / 640.
  EXPECT_FLOAT_EQ(events[1].tfinger.dx, 0.5f);
  SDL_DestroyWindow(window);
}

TEST_F(InjectionTest, PadValuesWaitForTheOpenAndAMakeChangeReattaches) {
  HostInput input;
  // Pressed before host input opened the pad: held once it is opened.
  EXPECT_EQ(input.injection.gamepadButton(SDL_GAMEPAD_BUTTON_EAST, InjectedPress::press, 0, TapClock::inputTurns, 0),
            "gamepad b down");
  EXPECT_FALSE(input.injection.pads[0].opened);
  for (int i = 0; i < 3; ++i) input.poll(false, 1);
  EXPECT_TRUE(input.injection.pads[0].opened);
  // The pad word is active low: holding 0x2000 gives 0xDFFF.
  EXPECT_EQ(input.poll(false, 1).port[0], static_cast<std::uint16_t>(~0x2000));
  const std::uint32_t oldId = input.injection.pads[0].id;
  EXPECT_EQ(input.injection.gamepadMake("shapes"), "gamepad make shapes (054c:09cc)");
  // Changing the make replaces the virtual controller, so an id kept from before is stale and held
  // buttons are dropped rather than carried over.
  EXPECT_NE(input.injection.pads[0].id, oldId);
  EXPECT_EQ(input.injection.pads[0].buttons[SDL_GAMEPAD_BUTTON_EAST], 0);
  for (int i = 0; i < 3; ++i) input.poll(false, 1);
  EXPECT_EQ(input.poll(false, 1).port[0], 0xFFFF);
}

}  // namespace
}  // namespace psx::input
