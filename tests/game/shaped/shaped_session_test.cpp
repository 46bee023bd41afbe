// The retail-shaped title in this process: what its tracing stubs saw of the native crt0, the boot
// prefix and a frame, and a save state of the running title (16 sections with the title's) that
// restores to the same bytes and the same bindings.
#include <gtest/gtest.h>

#include "game/boot/boot_prefix.h"
#include "game/runtime/session.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/state_file.h"
#include "shaped_title.h"
#include "support/present_shots.h"
#include "support/test_support.h"

namespace kestrun::shaped {
namespace {

struct Traced {
  std::uint32_t routine, a0, a1, ra;
  friend bool operator==(const Traced&, const Traced&) = default;
};

std::vector<Traced> traceOf(Core& core, std::uint32_t from) {
  std::vector<Traced> calls;
  for (std::uint32_t i = from; i < core.mem_r32(kTrace) && i < kTraceCap; ++i) {
    const std::uint32_t at = kTrace + 32 + i * 32;
    calls.push_back({core.mem_r32(at), core.mem_r32(at + 4), core.mem_r32(at + 8), core.mem_r32(at + 20)});
  }
  return calls;
}

class ShapedSessionTest : public ::testing::Test {
 protected:
  ShapedSession shaped{SHAPED_DISC};
};

TEST_F(ShapedSessionTest, BootAndAFrameCallTheGameRoutinesInOrder) {
  ASSERT_TRUE(shaped.booted());
  Core& core = shaped.game().core;
  const std::vector<Traced> boot = traceOf(core, 0);
  const auto steps = jostleton::bootPrefixSteps();
  ASSERT_EQ(boot.size(), 1 + steps.size());
  EXPECT_EQ(boot[0].routine, SHAPED_AREA + 0x200) << "crt0's library call";
  EXPECT_EQ(boot[0].a0, 0x800E0004u) << "the heap base plus 4";
  EXPECT_EQ(boot[0].a1, 0x117FF0u) << "the heap size";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(boot[1 + i].routine, steps[i].routine) << "step " << i + 1;
    EXPECT_EQ(boot[1 + i].ra, steps[i].returnAddress) << "step " << i + 1;
  }
  EXPECT_EQ(core.mem_r32(kBootReadWord), 0u) << "the boot module's read succeeded";
  const auto& bindings = jostleton::session(core).execution.bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1].image, jostleton::runtime::GuestImage::boot);

  shaped.session().step();
  const std::uint32_t table = 0x8005B790;
  const std::vector<Traced> frame = traceOf(core, static_cast<std::uint32_t>(boot.size()));
  ASSERT_EQ(frame.size(), 12u);
  const std::vector<Traced> expected = {
      {SHAPED_AREA + 0x280, frame[0].a0, frame[0].a1, 0x80027120},  // enter
      {SHAPED_AREA + 0x300, frame[1].a0, frame[1].a1, 0x80027144},  // update
      {0x8002EDD0, 0x8004D040, SHAPED_AREA + 0x1400, 0x8003168C},   // the transfer's two calls
      {0x8003194C, 2, 0x8003189C, 0x8003171C},
      {SHAPED_AREA + 0x240, 0x800679EC, frame[4].a1, 0x80031784},   // and the driver's send
      {0x80010278, frame[5].a0, frame[5].a1, 0x80027154},          // present
      {0x800338E8, 0x1234, frame[6].a1, 0x800272D8},                // the display frame's calls
      {0x8002ED68, 0, frame[7].a1, 0x800272E0},
      {0x8002F598, frame[8].a0, frame[8].a1, 0x80027398},
      {0x8002F35C, table + 0x3FFC, frame[9].a1, 0x800273A8},
      {0x8002F254, 0x8005F79C, 4096, 0x800273DC},
      {0x80017388, frame[11].a0, frame[11].a1, 0x800273F0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frame[i], expected[i]) << "call " << i;
  EXPECT_EQ(core.mem_r32(0x8005B68C), 0x8005F79Cu) << "the tables swapped";
  EXPECT_EQ(shaped.game().framePresenter.fence, 1u);
}

TEST_F(ShapedSessionTest, AStateOfTheRunningTitleRestoresToTheSameBytesAndBindings) {
  ASSERT_TRUE(shaped.booted());
  for (int i = 0; i < 5; ++i) shaped.session().step();
  Game& game = shaped.game();
  const auto bindings = jostleton::session(game.core).execution.boundImages();
  psx::state::MachineState state(game);
  std::string error;
  const auto first = state.capture(error);
  ASSERT_TRUE(first) << error;
  for (int i = 0; i < 3; ++i) shaped.session().step();
  const auto outcome = state.restore(*first, error);
  ASSERT_TRUE(outcome) << error;
  EXPECT_EQ(outcome->sections.size(), 16u);
  EXPECT_EQ(outcome->sections.back(), "title");
  EXPECT_EQ(jostleton::session(game.core).execution.boundImages(), bindings);
  const auto second = state.capture(error);
  ASSERT_TRUE(second) << error;
  EXPECT_TRUE(*second == *first) << "capture, restore, capture is byte-identical";
  const std::uint64_t fence = game.framePresenter.fence;
  shaped.session().step();
  EXPECT_EQ(game.framePresenter.fence, fence + 1) << "the restored title runs on";
}

TEST_F(ShapedSessionTest, ALoadedStateShowsItsPictureAtOnceWhileTheGameIsHeld) {
  ASSERT_TRUE(shaped.booted());
  Game& game = shaped.game();
  kestrun::test::TempDir dir;
  // What the window shows; a step's picture dropped while the one before was still drawing is
  // built first, so that the shot is the machine's picture of that moment.
  const auto shot = [&](const char* name, bool built) {
    if (built) game.displayPresenter.catchUp();
    const std::filesystem::path path = dir.path() / name;
    EXPECT_TRUE(game.renderState->presentShot(path.c_str()));
    return kestrun::test::readImage(path).value_or(kestrun::test::RgbImage{});
  };
  for (int i = 0; i < 10; ++i) shaped.session().step();
  std::string error;
  const std::string state = (dir.path() / "square.state").string();
  ASSERT_TRUE(psx::state::saveToFile(game.core, state, error)) << error;
  const kestrun::test::RgbImage saved = shot("saved.png", true);
  for (int i = 0; i < 6; ++i) shaped.session().step();
  ASSERT_NE(shot("moved.png", true).rgb, saved.rgb) << "the square moved on";

  // No step follows the load, as when the debugger holds the game, and nothing builds a picture
  // but the load itself.
  ASSERT_TRUE(psx::state::loadFromFile(game.core, state, error)) << error;
  const kestrun::test::RgbImage loaded = shot("loaded.png", false);
  ASSERT_FALSE(saved.rgb.empty());
  EXPECT_TRUE(loaded.rgb == saved.rgb) << "the loaded machine's picture is shown";
}

}  // namespace
}  // namespace kestrun::shaped
