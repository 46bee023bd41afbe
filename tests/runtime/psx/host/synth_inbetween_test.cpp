// The synthetic title with interpolated frames on: its moving scene lasts two fields a frame, and
// every frame's second field is an in-between picture re-drawn by the scene's own guest code.
#include <gtest/gtest.h>

#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/frame/replay_frame.h"
#include "synth_title.h"

namespace {

TEST(SynthInBetweens, ATwoFieldCadenceShowsAnInBetweenEveryOtherField) {
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  ASSERT_TRUE(title.loaded());
  kestrun::synth::SynthSession synth(title);
  psx::host::TitleSession& session = synth.open();
  ASSERT_TRUE(session.boot());
  Game& game = *session.game();
  ASSERT_EQ(game.core.renderPath, psx::present::RenderPath::record);
  game.mods.fps60 = true;
  for (int step = 0; step < 10; ++step) session.step();
  const std::uint64_t showsBefore = game.displayPresenter.shows;
  const std::uint64_t inBetweensBefore = game.displayPresenter.inBetweenPictures;
  for (int step = 0; step < 30; ++step) session.step();
  const std::uint64_t shows = game.displayPresenter.shows - showsBefore;
  const std::uint64_t inBetweens = game.displayPresenter.inBetweenPictures - inBetweensBefore;
  EXPECT_GE(shows, 58u);
  EXPECT_EQ(inBetweens * 2, shows) << "one in-between and one sealed picture a frame";

  const psx::present::ReplayFrame& replay = *game.runtime.replayFrame(game.core);
  EXPECT_GE(replay.intervalsReplayed, 30u);
  EXPECT_EQ(replay.refusedBySection, 0u);
  EXPECT_GE(replay.inBetweensShown, 30u) << "the presenter asked for them and they were assembled";
  EXPECT_EQ(replay.heldAtAssembly, 0u);
}

}  // namespace
