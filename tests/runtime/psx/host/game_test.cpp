// The Game aggregate and the title runtime interface's own logic.
#include <gtest/gtest.h>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "support/log_capture.h"

namespace {

TEST(TitleIntSetting, TextSnapsToTheGrid) {
  brisel::cvar::Var<long> value("KESTRUN_TEST_TITLE_SETTING", 0);
  const char* const names[] = {"off", "low"};
  struct Case {
    std::int64_t minimum, maximum, increment;
    long stored;
    std::size_t nameCount;
    const char* text;
  };
  const Case cases[] = {
      {0, 10, 0, 7, 0, "0 px"},   // no increment: always the minimum
      {0, 10, 4, 9, 0, "8 px"},   // at the top: the top grid point
      {0, 10, 4, 10, 0, "8 px"},
      {0, 10, 4, 5, 0, "4 px"},   // nearest grid point, halves round up
      {0, 10, 4, 6, 0, "8 px"},
      {0, 10, 4, -3, 0, "0 px"},  // below the minimum
      {0, 10, 4, 0, 2, "off"},    // named grid points, then numbers
      {0, 10, 4, 4, 2, "low"},
      {0, 10, 4, 8, 2, "8 px"},
      {5, 5, 1, 9, 0, "5 px"},    // an empty range holds its minimum
  };
  for (const Case& c : cases) {
    value.set(c.stored, brisel::cvar::Layer::Runtime);
    const psx::game::TitleIntSetting setting{"k", "Caption", " px", &value, c.minimum, c.maximum, c.increment,
                                             names, c.nameCount};
    EXPECT_EQ(setting.text(), c.text) << c.minimum << ".." << c.maximum << " by " << c.increment << " at "
                                      << c.stored;
  }
}

class Bare final : public psx::game::GameRuntime {};

TEST(GameAggregate, WiresItsMembersAndLogsTheRenderPath) {
  kestrun::test::LogCapture log;
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_RENDER_PATH", "sideways"));
  Bare runtime;
  {
    auto game = std::make_unique<Game>(runtime);
    EXPECT_EQ(game->core.game, game.get());
    ASSERT_EQ(game->input.overlays.size(), 1u);
    EXPECT_EQ(game->input.overlays[0].overlay, &game->overlay);
    EXPECT_EQ(game->core.mem_r32(0x80009010), 1u) << "the C library's random seed";
    EXPECT_EQ(game->hostIdentity().cardPath, nullptr);
    EXPECT_EQ(game->frameDriver, nullptr);
    EXPECT_TRUE(static_cast<bool>(game->hle.discReader)) << "the BIOS reads files from the Game's disc";
  }
  psx::config::clear_runtime("KESTRUN_RENDER_PATH");
  EXPECT_TRUE(log.has("render", "render path: record"));
  EXPECT_TRUE(log.contains("[cfg:warn]")) << log.all();
}

TEST(GameAggregateDeathTest, WithoutAFrameDriverTheFirstRequestAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bare runtime;
  auto game = std::make_unique<Game>(runtime);
  EXPECT_DEATH(game->requireFrameDriver(), "the title runtime installed no FrameDriver");
}

}  // namespace

namespace {

TEST(GameAggregate, ReleasesOnlyTheBindingsItHolds) {
  Bare runtime;
  auto first = std::make_unique<Game>(runtime);
  auto second = std::make_unique<Game>(runtime);
  first->spu.bind();
  first->mdec.bind();
  second.reset();
  EXPECT_EQ(SpuDevice::bound(), &first->spu);
  EXPECT_EQ(psx::movie::MdecCoreInstance::bound_, &first->mdec);
  first.reset();
  EXPECT_EQ(SpuDevice::bound(), nullptr);
  EXPECT_EQ(psx::movie::MdecCoreInstance::bound_, nullptr);
}

}  // namespace
