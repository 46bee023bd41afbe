// The picture sizes the overlay and the record path read, and the projection latch of a display
// build, on a Game with a real render device (Xvfb and lavapipe).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/render_state.h"

namespace {

class BareStatusRuntime final : public psx::game::GameRuntime {};

class VideoStatusTest : public ::testing::Test {
 protected:
  void start(const std::string& sink) {
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", sink);
    psx::config::set_runtime("KESTRUN_RENDER_PATH", "device");
    game = std::make_unique<Game>(runtime);
  }
  ~VideoStatusTest() override {
    game.reset();
    psx::config::clear_runtime("KESTRUN_PRESENT_SINK");
    psx::config::clear_runtime("KESTRUN_RENDER_PATH");
  }
  void gp1(std::uint32_t word) { psx::gpu::gp1Write(game->core, word); }
  void build() {
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    game->displayPresenter.show();
  }

  BareStatusRuntime runtime;
  std::unique_ptr<Game> game;
};

TEST_F(VideoStatusTest, ScaleFollowsTheSettingOrThePresentHeight) {
  start("1440x1080");
  gp1(0x08000001);  // 320 wide, 15-bit
  gp1(0x03000000);
  game->mods.ires = 0;
  build();
  psx::render::VideoStatus status = psx::render::videoStatus(game->core);
  EXPECT_EQ(status.presentWidth, 1440u);
  EXPECT_EQ(status.presentHeight, 1080u);
  EXPECT_EQ(status.pictureWidth, 320u);
  EXPECT_EQ(status.scale, 5u);  // 4.5 rounds up
  EXPECT_EQ(status.scaledWidth, 1600u);
  EXPECT_EQ(status.scaledHeight, 1200u);
  EXPECT_EQ(status.scaleLimit, 8u);

  struct Case {
    std::int32_t ires;
    std::uint32_t presentHeight;
    std::uint32_t scale;
  };
  const Case cases[] = {
      {12, 1080, 8}, {3, 1080, 3}, {1, 1080, 1}, {-2, 1080, 1},  // the setting wins, kept within 1..8
      {0, 0, 1},     {0, 359, 1},  {0, 360, 2}, {0, 600, 3},    {0, 2160, 8},
  };
  for (const Case& c : cases) {
    game->mods.ires = c.ires;
    game->renderState->presentSize.height = c.presentHeight;
    status = psx::render::videoStatus(game->core);
    EXPECT_EQ(status.scale, c.scale) << "ires " << c.ires << ", present height " << c.presentHeight;
    EXPECT_EQ(status.scaledHeight, 240 * c.scale);
  }

  gp1(0x08000000);  // 256 wide
  EXPECT_EQ(psx::render::videoStatus(game->core).pictureWidth, 256u);
}

TEST_F(VideoStatusTest, DisplayBuildsLatchTheProjectionOnTheRecordPathOnly) {
  start("1280x720");
  gp1(0x08000001);
  gp1(0x03000000);
  psx::render::RenderState& state = *game->renderState;

  // Device path: nothing is latched.
  build();
  EXPECT_EQ(game->projectionPlan.display.width, 0u);

  // Record path: a build latches the displayed size; rectangles are clamped to VRAM.
  game->core.renderPath = psx::present::RenderPath::record;
  build();
  EXPECT_EQ(game->projectionPlan.display.width, 320u);
  EXPECT_EQ(game->projectionPlan.display.height, 240u);
  EXPECT_EQ(game->projectionPlan.wideDisplay.width, 320u);
  state.latchDisplay({900, 400, 320, 240});
  EXPECT_EQ(game->projectionPlan.display.width, 124u);
  EXPECT_EQ(game->projectionPlan.display.height, 112u);

  // A 24-bit display is not drawn from records: the plan stays.
  gp1(0x08000011);
  state.latchDisplay({0, 0, 320, 240});
  EXPECT_EQ(game->projectionPlan.display.width, 124u);
}

}  // namespace
