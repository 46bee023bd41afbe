/*
 * Drives whole Game objects through pad.serviceFrame and pad.pollHostInput, fed by queued SDL key
 * events and by forced-input knobs, and checks the port words, the press and release edges, and
 * the pause, step and bug report requests. A port word is active low: 0xFFFF means nothing is
 * held, and a press clears its bit. Key events wait in SDL's process-wide queue until the next
 * service or poll takes them, so the cases also queue the releases of the keys they press.
 */
#include "runtime/psx/input/pad_input.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <memory>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/input/host_input.h"
#include "support/sdl_video.h"

namespace {

// Overrides nothing, so it runs on GameRuntime's defaults, which give it one controller port.
class OnePort final : public psx::game::GameRuntime {};

// A Game of its own per case, with the forced-input knobs of the case set for its first frame.
class PadService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  void TearDown() override { clearKnobs(); }
  static void clearKnobs() {
    for (const char* knob : {"KESTRUN_FORCE_BUTTONS", "KESTRUN_FORCE_HOLD", "KESTRUN_FORCE_HOLD_AT",
                             "KESTRUN_FORCE_STOP_AT"}) {
      psx::config::clear_runtime(knob);
    }
  }
  std::unique_ptr<Game> game(std::initializer_list<std::pair<const char*, const char*>> knobs) {
    // One case builds several Games in turn; without this, KESTRUN_FORCE_BUTTONS of the first
    // would still force the second.
    clearKnobs();
    for (const auto& [name, value] : knobs) EXPECT_TRUE(psx::config::set_runtime(name, value)) << name;
    auto made = std::make_unique<Game>(runtime);
    made->pad.init();
    return made;
  }
  static void key(int scancode, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.scancode = static_cast<SDL_Scancode>(scancode);
    event.key.down = down;
    ASSERT_TRUE(SDL_PushEvent(&event));
  }
  // The port 1 word of each of `frames` serviced frames.
  static std::vector<std::uint16_t> words(Game& g, int frames) {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < frames; ++i) {
      g.pad.serviceFrame();
      out.push_back(g.pad.word);
    }
    return out;
  }

  OnePort runtime;
};

TEST_F(PadService, ForcedInputTakesOverTheWord) {
  {
    auto g = game({{"KESTRUN_FORCE_BUTTONS", "BFFF"}});
    key(SDL_SCANCODE_UP, true);  // the keyboard is ignored while forcing
    // 72 frames end on the last held frame of the third burst: bursts start at frames 0, 32 and 64
    // and last 8 frames, and 71 % 32 = 7.
    const std::vector<std::uint16_t> seen = words(*g, 72);
    key(SDL_SCANCODE_UP, false);
    for (int frame = 0; frame < 72; ++frame) {
      EXPECT_EQ(seen[frame], (frame % 32) < 8 ? 0xBFFF : 0xFFFF) << "frame " << frame;
    }
    EXPECT_EQ(g->pad.pressed, 0);
    g->pad.serviceFrame();  // frame 72 lets Cross go
    EXPECT_EQ(g->pad.released, 0x4000);
  }
  {
    auto g = game({{"KESTRUN_FORCE_HOLD", "FFF7"}, {"KESTRUN_FORCE_HOLD_AT", "100"}});
    const std::vector<std::uint16_t> seen = words(*g, 102);
    EXPECT_EQ(seen[0], 0xFFFF);
    EXPECT_EQ(seen[99], 0xFFFF);
    EXPECT_EQ(seen[100], 0xFFF7);
    EXPECT_EQ(g->pad.pressed, 0);
    EXPECT_EQ(seen[101], 0xFFF7);
  }
  {
    auto g = game({{"KESTRUN_FORCE_BUTTONS", "BFFF"}, {"KESTRUN_FORCE_HOLD", "FFFF"}, {"KESTRUN_FORCE_STOP_AT", "50"}});
    const std::vector<std::uint16_t> seen = words(*g, 52);
    EXPECT_EQ(seen[32], 0xBFFF);  // a hold of FFFF is no hold
    key(SDL_SCANCODE_K, true);
    g->pad.serviceFrame();  // frame 52: live input passes
    key(SDL_SCANCODE_K, false);
    // The forced pattern would be neutral here (52 % 32 = 20), so the Cross bit can come only from
    // the K key.
    EXPECT_EQ(g->pad.word, 0xBFFF);
    EXPECT_EQ(seen[50], 0xFFFF);
    g->pad.serviceFrame();
    EXPECT_EQ(g->pad.word, 0xFFFF);
  }
}

TEST_F(PadService, ASuppressedGameSeesNothingAndPressesNothing) {
  auto g = game({{"KESTRUN_FORCE_BUTTONS", "BFFF"}});
  g->pad.setPlayerInputSuppressed(true);
  EXPECT_FALSE(g->input.overlays[0].live);
  g->pad.serviceFrame();
  // Frame 0 of the forced pattern would hold Cross, so suppression wins over forced input too.
  EXPECT_EQ(g->pad.word, 0xFFFF);
  EXPECT_EQ(g->pad.port2Word, 0xFFFF);
  using psx::input::InjectedPress;
  EXPECT_EQ(g->pad.injectButtons(0x4000, InjectedPress::tap, 1, 0),
            "pad: this Game does not hold the player's input; nothing was pressed");
  // The Game is still suppressed, yet the reply is about the port: the port number, counted from
  // 0, is checked first.
  EXPECT_EQ(g->pad.injectButtons(0x4000, InjectedPress::press, 1, 1),
            "pad: this title reads 1 controller port(s); port 2 was not pressed");
  // A release passes while presses are refused, so a button held from before can still be let go.
  EXPECT_EQ(g->pad.injectButtons(0x4000, InjectedPress::release, 1, 0), "gamepad a up");
  g->pad.setPlayerInputSuppressed(false);
  EXPECT_TRUE(g->input.overlays[0].live);

  psx::input::PadRecording recorded;
  recorded.append({psx::input::kUnkeyedPhase, 0xFFFF});
  g->pad.recorder.replay = std::make_unique<psx::input::PhaseReplay>(std::move(recorded), 10);
  EXPECT_EQ(g->pad.injectButtons(0x4000, InjectedPress::tap, 1, 0),
            "pad: a pad replay owns the guest's input; nothing was pressed");
  EXPECT_EQ(g->pad.injectButtons(0x4000, InjectedPress::release, 1, 0), "gamepad a up");
}

TEST_F(PadService, PauseAndStepHotkeys) {
  auto g = game({});
  key(SDL_SCANCODE_P, true);
  g->pad.serviceFrame();
  key(SDL_SCANCODE_P, false);
  // This poll takes the key's release, so the P below counts as a fresh press and toggles the
  // pause back off.
  g->pad.pollHostInput();
  EXPECT_TRUE(g->dbgServer.paused);
  key(SDL_SCANCODE_P, true);
  g->pad.pollHostInput();
  key(SDL_SCANCODE_P, false);
  g->pad.pollHostInput();
  EXPECT_FALSE(g->dbgServer.paused);
  key(SDL_SCANCODE_PERIOD, true);
  g->pad.serviceFrame();
  key(SDL_SCANCODE_PERIOD, false);
  EXPECT_TRUE(g->dbgServer.paused);
  EXPECT_EQ(g->dbgServer.stepBudget, 1);
  key(SDL_SCANCODE_B, true);
  g->pad.pollHostInput();
  key(SDL_SCANCODE_B, false);
  g->pad.pollHostInput();
  EXPECT_EQ(g->bugReport.state, psx::debug::BugReportSession::State::requested);
}

// Presses that arrive in one batch of events reach the guest one by one, each for a frame with a
// released frame between, and each press of the step key lets one more frame through.
TEST_F(PadService, PressesInOneBatchCountOneByOne) {
  auto g = game({});
  for (int i = 0; i < 3; ++i) {
    key(SDL_SCANCODE_L, true);
    key(SDL_SCANCODE_L, false);
  }
  constexpr std::uint16_t kCircle = 0xFFFF & ~psx::input::button::kCircle;
  // Presses fill frames 0, 2 and 4 and releases 1, 3 and 5; frame 6 shows that no extra press is
  // left over.
  EXPECT_EQ(words(*g, 7), (std::vector<std::uint16_t>{kCircle, 0xFFFF, kCircle, 0xFFFF, kCircle, 0xFFFF, 0xFFFF}));

  for (int i = 0; i < 3; ++i) {
    key(SDL_SCANCODE_PERIOD, true);
    key(SDL_SCANCODE_PERIOD, false);
  }
  for (int i = 0; i < 6; ++i) g->pad.pollHostInput();
  EXPECT_TRUE(g->dbgServer.paused);
  // Six polls take three presses and three releases, and the budget adds up because no frame is
  // run to spend it.
  EXPECT_EQ(g->dbgServer.stepBudget, 3);
}

}  // namespace
