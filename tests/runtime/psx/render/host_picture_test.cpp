// Host pictures: where the picture goes in a window (4:3, centred) and in a pane (covering it,
// cropped around the centre), and the real device's drawing of a banded picture with its fade,
// compared with a CPU model of the crop and the fade; routing to a pane runs the host's callbacks
// and keeps the picture out of the present clip.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_state.h"
#include "support/test_support.h"

namespace {

using psx::present::PixelSize;

TEST(HostPictureLayout, WindowFitsFourThreeAndPaneCoversWithACentredCrop) {
  struct Case {
    PixelSize picture, present;
    bool pane;
    SDL_Rect viewport;
    std::array<float, 4> source;
  };
  const Case cases[] = {
      {{640, 480}, {1280, 720}, false, {160, 0, 960, 720}, {0, 0, 640, 480}},
      {{640, 480}, {640, 960}, false, {0, 240, 640, 480}, {0, 0, 640, 480}},
      {{640, 480}, {1280, 720}, true, {0, 0, 1280, 720}, {0, 60, 640, 360}},
      {{640, 480}, {480, 720}, true, {0, 0, 480, 720}, {160, 0, 320, 480}},
      {{320, 240}, {800, 600}, true, {0, 0, 800, 600}, {0, 0, 320, 240}},
  };
  for (const Case& c : cases) {
    const psx::render::HostPictureLayout got = psx::render::hostPictureLayout(c.picture, c.present, c.pane);
    SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height << " into " << c.present.width
                                    << "x" << c.present.height << (c.pane ? " pane" : " window"));
    EXPECT_EQ(got.viewport.x, c.viewport.x);
    EXPECT_EQ(got.viewport.y, c.viewport.y);
    EXPECT_EQ(got.viewport.w, c.viewport.w);
    EXPECT_EQ(got.viewport.h, c.viewport.h);
    EXPECT_EQ(got.source, c.source);
  }
}

class BarePictureRuntime final : public psx::game::GameRuntime {};

// A 640x480 picture in three bands: rows 0..59 red, 60..419 orange, 420..479 blue.
std::vector<std::uint8_t> bandedPicture() {
  std::vector<std::uint8_t> rgba(640 * 480 * 4);
  for (std::size_t y = 0; y < 480; ++y) {
    const std::array<std::uint8_t, 3> colour = y < 60    ? std::array<std::uint8_t, 3>{240, 0, 0}
                                               : y < 420 ? std::array<std::uint8_t, 3>{200, 100, 50}
                                                         : std::array<std::uint8_t, 3>{0, 0, 240};
    for (std::size_t x = 0; x < 640; ++x) {
      std::uint8_t* p = &rgba[(y * 640 + x) * 4];
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
      p[3] = 255;
    }
  }
  return rgba;
}

class HostPicture : public ::testing::Test {
 protected:
  HostPicture() {
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", "1280x720");
    game = std::make_unique<Game>(runtime);
  }
  ~HostPicture() override {
    game.reset();
    psx::config::clear_runtime("KESTRUN_PRESENT_SINK");
  }

  kestrun::test::PpmPicture shot() {
    const std::filesystem::path path = dir / "host.ppm";
    EXPECT_TRUE(game->renderState->presentShot(path.c_str()));
    return kestrun::test::readPpm(path);
  }

  // The colour the picture shows at (x, y) of the shot, by the CPU model: the pixel's centre mapped
  // through the viewport onto the source rectangle, the band found there, times the fade.
  static std::array<int, 3> model(const psx::render::HostPictureLayout& layout, int x, int y, float fade) {
    const SDL_Rect& v = layout.viewport;
    if (x < v.x || x >= v.x + v.w || y < v.y || y >= v.y + v.h) return {0, 0, 0};
    const float row = layout.source[1] + (static_cast<float>(y - v.y) + 0.5F) * layout.source[3] / static_cast<float>(v.h);
    const std::array<int, 3> band = row < 60 ? std::array<int, 3>{240, 0, 0}
                                    : row < 420 ? std::array<int, 3>{200, 100, 50}
                                                : std::array<int, 3>{0, 0, 240};
    return {static_cast<int>(std::lround(band[0] * fade)), static_cast<int>(std::lround(band[1] * fade)),
            static_cast<int>(std::lround(band[2] * fade))};
  }

  // Compares the shot with the model at points clear of band edges and viewport edges.
  void expectModel(const kestrun::test::PpmPicture& picture, bool pane, float fade) {
    ASSERT_EQ(picture.width, 1280);
    ASSERT_EQ(picture.height, 720);
    const psx::render::HostPictureLayout layout = psx::render::hostPictureLayout({640, 480}, {1280, 720}, pane);
    const std::array<std::array<int, 2>, 8> points{
        {{80, 360}, {1200, 360}, {640, 4}, {640, 360}, {640, 715}, {170, 200}, {1110, 600}, {300, 45}}};
    for (const auto& [x, y] : points) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 3;
      const std::array<int, 3> want = model(layout, x, y, fade);
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(picture.rgb[i + c], want[c], 2) << "at " << x << "," << y << " channel " << c << " fade " << fade
                                                   << (pane ? " pane" : " window");
    }
  }

  BarePictureRuntime runtime;
  std::unique_ptr<Game> game;
  kestrun::test::TempDir dir;
};

TEST_F(HostPicture, DrawnFourThreeInAWindowWithItsFadeKeptWithinZeroToOne) {
  const std::vector<std::uint8_t> picture = bandedPicture();
  for (const auto& [fade, drawn] : {std::pair{0.5F, 0.5F}, {-0.5F, 0.0F}, {1.7F, 1.0F}}) {
    game->displayPresenter.buildHostPicture(picture.data(), {640, 480}, fade);
    EXPECT_TRUE(game->renderState->showPending);
    expectModel(shot(), false, drawn);
  }
  const auto& v = game->renderState->viewport;
  EXPECT_EQ((std::array<std::int32_t, 4>{v[0], v[1], v[2], v[3]}), (std::array<std::int32_t, 4>{160, 0, 960, 720}));
}

TEST_F(HostPicture, RoutedToAPaneItCoversThePaneRunsTheHostAndStaysOutOfTheClip) {
  game->renderState->clip.enabled = true;
  int built = 0;
  int shown = 0;
  game->renderState->setPaneHost({[&] { built += 1; }, [&] { shown += 1; }});
  game->renderState->presentToPane({0, 0});
  EXPECT_EQ(game->renderState->presentImageSize(), game->device.sinkSize()) << "a pane of 0x0 presents at the sink";
  game->renderState->presentToPane({1280, 720});
  const std::vector<std::uint8_t> picture = bandedPicture();
  game->displayPresenter.buildHostPicture(picture.data(), {640, 480}, 1.0F);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(shown, 0);
  game->displayPresenter.show();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(game->renderState->clip.frames(), 0);
  expectModel(shot(), true, 1.0F);

  game->renderState->presentToWindow();
  game->displayPresenter.buildHostPicture(picture.data(), {640, 480}, 1.0F);
  EXPECT_EQ(built, 1) << "the window route leaves the pane host alone";
  EXPECT_EQ(game->renderState->clip.frames(), 1);
}

}  // namespace
