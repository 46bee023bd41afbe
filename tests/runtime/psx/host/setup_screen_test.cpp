// The first-run setup with the real setup screen in a window: the player presses Return, the
// file chooser (a stand-in) answers with the synthetic title's disc, and its path is saved.
#include "runtime/psx/host/setup_screen.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/psx/catalog/title_disc.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

using kestrun::test::ScopedEnv;

TEST(SetupScreen, AWindowedFirstRunSavesTheChosenDisc) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  std::ofstream(dir / "notes.chd") << "not a disc";

  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  auto press = [](SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    SDL_PushEvent(&e);
  };
  press(SDLK_RETURN);
  int browsed = 0;
  auto browser = [&]() -> std::optional<std::string> {
    // The first choice is refused; Return asks again.
    if (++browsed == 1) {
      press(SDLK_RETURN);
      return (dir / "notes.chd").string();
    }
    return (dir / "synth.chd").string();
  };
  psx::host::FirstRunSetup setup(title.identity(), psx::host::makeSetupScreen, browser);
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::DiscSaved);
  EXPECT_EQ(browsed, 2);
  EXPECT_EQ(psx::host::SavedDisc(title.identity()).load(), (dir / "synth.chd").string());
  SDL_Quit();
}

TEST(SetupScreen, EscapeClosesWithoutADisc) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = SDLK_ESCAPE;
  SDL_PushEvent(&e);
  psx::host::FirstRunSetup setup(title.identity(), psx::host::makeSetupScreen, [] { return std::nullopt; });
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::Closed);
  EXPECT_FALSE(psx::host::SavedDisc(title.identity()).load());
  SDL_Quit();
}

}  // namespace
