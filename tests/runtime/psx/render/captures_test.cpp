// VRAM captures and the picture announce on the device path.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/render_state.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

// A title that declares the base widescreen projection, which follows the player's aspect.
class Widening final : public psx::game::GameRuntime {
 public:
  const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return &projection; }
  psx::present::GuestWidescreenProjection projection;
};

class CapturesTest : public ::testing::Test {
 protected:
  CapturesTest() {
    psx::config::set_runtime("KESTRUN_RENDER_PATH", "device");
    game = std::make_unique<Game>(runtime);
    psx::config::clear_runtime("KESTRUN_RENDER_PATH");
    // Row 7 holds its column number from 1016 to 1023 and 100 + column from 0 to 7.
    std::vector<std::uint32_t> words = {0xA0000000u, 7u << 16 | 1016, 1u << 16 | 16};
    for (std::uint32_t c = 0; c < 16; c += 2) {
      const std::uint32_t a = c < 8 ? 1016 + c : 100 + (c - 8);
      words.push_back(a | (a + 1) << 16);
    }
    for (std::uint32_t w : words) game->core.gpuDevice->gp0(w, {});
  }

  kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  Widening runtime;
  std::unique_ptr<Game> game;
};

TEST_F(CapturesTest, VramWordsWrapWithinTheRowAndRawVramIsLittleEndian) {
  std::vector<std::uint16_t> out(8);
  psx::render::vramWords(game->core, 1020, 7, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{1020, 1021, 1022, 1023, 100, 101, 102, 103}));
  psx::render::vramWords(game->core, 1020, 7 - 512, out);  // a negative row wraps into VRAM
  EXPECT_EQ(out[0], 1020);

  const auto raw = dir.path() / "vram.bin";
  ASSERT_TRUE(psx::render::vramRaw(game->core, raw.string().c_str()));
  const std::vector<std::uint8_t> bytes = kestrun::test::readFile(raw);
  ASSERT_EQ(bytes.size(), 1'048'576u);
  const std::size_t at = (7 * 1024 + 1020) * 2;
  EXPECT_EQ(bytes[at], 1020 & 0xFF);
  EXPECT_EQ(bytes[at + 1], 1020 >> 8);
  // A missing folder is made, as for a picture; one a file stands in the way of is not, and nothing
  // is written.
  EXPECT_TRUE(psx::render::vramRaw(game->core, (dir.path() / "made" / "vram.bin").string().c_str()));
  EXPECT_FALSE(psx::render::vramRaw(game->core, (raw / "vram.bin").string().c_str()));

  const auto picture = dir.path() / "region.ppm";
  ASSERT_TRUE(psx::render::vramRegion(game->core, picture.string().c_str(), {1016, 7, 16, 1}));
  EXPECT_EQ(kestrun::test::readFile(picture).size(), std::string("P6\n16 1\n255\n").size() + 16 * 3);
}

TEST_F(CapturesTest, AnnounceSaysOnceWhyTheDevicePathIsNotWidened) {
  game->mods.aspect = 1;
  psx::gpu::gp1Write(game->core, 0x08000001);
  kestrun::test::LogCapture log;
  for (int i = 0; i < 3; ++i) game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  EXPECT_TRUE(log.has("wide", "native picture: aspect=1 native_width=320 render_width=320")) << log.all();
  EXPECT_TRUE(log.contains("because RenderPath::Device presents the GPU device's own 4:3 picture")) << log.all();
  const std::string all = log.all();
  std::size_t count = 0;
  for (std::size_t at = all.find("native picture:"); at != std::string::npos; at = all.find("native picture:", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(psx::present::widePresentation(game->core));
  EXPECT_EQ(psx::present::nativeDisplaySize(game->core), (psx::present::PixelSize{320, 240}));
}

TEST(WideOutcome, ClassifiesInOrder) {
  using psx::picture::WideOutcome;
  using psx::present::PresentationAspect;
  struct Case {
    PresentationAspect aspect;
    bool crop, projection, record;
    int native, rendered;
    bool wideSink;
    WideOutcome outcome;
  };
  const Case cases[] = {
      {PresentationAspect::wide16x9, false, true, true, 320, 428, false, WideOutcome::widened},
      {PresentationAspect::wide16x9, true, true, true, 320, 320, false, WideOutcome::cropMode},
      {PresentationAspect::native, false, true, true, 320, 320, true, WideOutcome::nativeRequested},
      {PresentationAspect::wide16x9, false, false, true, 320, 320, false, WideOutcome::noProjection},
      {PresentationAspect::wide21x9, false, true, false, 320, 320, false, WideOutcome::devicePath},
      {PresentationAspect::automatic, false, true, true, 320, 320, false, WideOutcome::autoWithoutWideSink},
      {PresentationAspect::wide16x9, false, true, true, 320, 320, true, WideOutcome::notWider},
      // The window's own shape asks for no wide picture in a 4:3 window, with or without a projection
      // (no warning is due); in a wide window it does, and a title without one cannot give it.
      {PresentationAspect::automatic, false, false, true, 320, 320, false, WideOutcome::autoWithoutWideSink},
      {PresentationAspect::automatic, false, false, false, 320, 320, false, WideOutcome::autoWithoutWideSink},
      {PresentationAspect::automatic, false, false, true, 320, 320, true, WideOutcome::noProjection},
      {PresentationAspect::automatic, false, true, true, 320, 320, true, WideOutcome::notWider},
  };
  for (const Case& c : cases)
    EXPECT_EQ(psx::picture::classifyWide(c.aspect, c.crop, c.projection, c.record, c.native, c.rendered, c.wideSink),
              c.outcome);
  EXPECT_EQ(psx::picture::wideOutcomeReason(WideOutcome::widened), "");
}

}  // namespace
