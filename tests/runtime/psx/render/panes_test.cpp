// Panes on a real GPU device (Xvfb and lavapipe), read back with a present shot: a pane without a
// texture is skipped, a filled pane is a flat tinted rectangle cut at its two slanted edges, and a
// tint's fourth value greys it.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Draws panes on a real device into a 640x720 sink and checks single pixels of the result. The
// fixture builds a fresh Game for each test. The test hands its panes to the display presenter,
// then the picture goes through a PPM file in a temporary directory and is sampled by coordinates.
class BarePanesRuntime final : public psx::game::GameRuntime {};

class Panes : public ::testing::Test {
 protected:
  Panes() {
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", "640x720");
    brisel::enable_channel("pane", true);
    game = std::make_unique<Game>(runtime);
  }
  ~Panes() override {
    // Reset by hand because members are destroyed only after this body, which would leave the Game
    // alive while its sink setting is cleared.
    game.reset();
    brisel::enable_channel("pane", false);
    psx::config::clear_runtime("KESTRUN_PRESENT_SINK");
  }

  kestrun::test::PpmPicture shot() {
    const std::filesystem::path path = dir / "panes.ppm";
    EXPECT_TRUE(game->renderState->presentShot(path.c_str()));
    return kestrun::test::readPpm(path);
  }

  static std::array<int, 3> at(const kestrun::test::PpmPicture& picture, int x, int y) {
    // Rows are packed at three bytes a pixel: (200, 250) in a picture 640 wide starts at (250 x
    // 640 + 200) x 3 = 480600. Nothing is bounds-checked, so x and y must lie inside the picture.
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) + static_cast<std::size_t>(x)) * 3;
    return {picture.rgb[i], picture.rgb[i + 1], picture.rgb[i + 2]};
  }

  static bool near(std::array<int, 3> got, std::array<int, 3> want) {
    // One step of slack per channel absorbs rounding: a tint of 0.5 is 127.5 of 255, so 127 and
    // 128 both pass.
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(got[c] - want[c]) > 1) return false;
    return true;
  }

  BarePanesRuntime runtime;
  std::unique_ptr<Game> game;
  kestrun::test::TempDir dir;
};

TEST_F(Panes, AFilledPaneIsCutAtItsSlantedEdgesAndAPaneWithoutTextureIsSkipped) {
  // It has a full size but neither a texture nor the filled flag, so its size cannot be why it is
  // skipped.
  psx::render::Pane none;
  none.width = 640;
  none.height = 720;
  psx::render::Pane flat;
  flat.filled = true;
  flat.width = 640;
  flat.height = 720;
  flat.seam = {0, 100, 500, 400};  // left edge 0 -> 100, right edge 500 -> 400, top to bottom
  flat.tint = {1, 0.5f, 0, 0};
  const psx::render::Pane panes[] = {none, flat};
  kestrun::test::LogCapture log;
  game->displayPresenter.buildPanes(panes);
  EXPECT_TRUE(log.has("pane", "1 of 2 pane(s) drawn into 640x720")) << log.all();

  const kestrun::test::PpmPicture picture = shot();
  ASSERT_EQ(picture.width, 640);
  const std::array<int, 3> orange{255, 128, 0};
  const std::array<int, 3> black{0, 0, 0};
  struct Sample {
    int x, y;
    std::array<int, 3> want;
  };
  // Points sit a few pixels either side of each cut, so rounding on the edge itself cannot decide
  // the result.
  const Sample samples[] = {
      {1, 0, orange},   {497, 0, orange},   {503, 0, black},    // the top row keeps 0..500
      {97, 719, black}, {103, 719, orange}, {397, 719, orange}, {403, 719, black},  // the bottom 100..400
      {48, 360, black}, {52, 360, orange},  {448, 360, orange}, {452, 360, black},  // half-way 50..450
  };
  for (const Sample& s : samples)
    EXPECT_TRUE(near(at(picture, s.x, s.y), s.want))
        << s.x << "," << s.y << ": " << at(picture, s.x, s.y)[0] << "," << at(picture, s.x, s.y)[1] << ","
        << at(picture, s.x, s.y)[2];
}

TEST_F(Panes, TheTintsFourthValueGreysThePane) {
  psx::render::Pane grey;
  grey.filled = true;
  grey.x = 100;
  grey.y = 200;
  grey.width = 200;
  grey.height = 100;
  // Both edges are vertical and further apart than the pane is wide, so the seam cuts nothing
  // here.
  grey.seam = {0, 0, 640, 640};
  grey.tint = {1, 0.5f, 0, 1};  // grey = 0.299 + 0.587 x 0.5 = 0.5925
  game->displayPresenter.buildPanes({&grey, 1});
  const kestrun::test::PpmPicture picture = shot();
  // 0.5925 x 255 is about 151, the same in each channel because a fourth value of 1 leaves no
  // colour.
  EXPECT_TRUE(near(at(picture, 200, 250), {151, 151, 151})) << at(picture, 200, 250)[0];
  EXPECT_TRUE(near(at(picture, 50, 250), {0, 0, 0})) << "outside the pane's rectangle";
  EXPECT_TRUE(near(at(picture, 200, 350), {0, 0, 0})) << "below it";
}

}  // namespace
