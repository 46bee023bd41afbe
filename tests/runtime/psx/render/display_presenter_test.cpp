// The display presenter's schedule on an injected clock, its dump and screenshot settings, and
// the present clip, all on the real device path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/render_state.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using psx::present::DisplayPresenter;
using psx::present::PresentCompletion;

class BarePresenterRuntime final : public psx::game::GameRuntime {};

// A clock the test moves; sleeping moves it to the end of the sleep.
double gNow = 1000.0;
std::vector<double> gSleeps;
double fakeNow() { return gNow; }
void fakeSleep(double ms) {
  gSleeps.push_back(ms);
  gNow += ms;
}

class PresenterTest : public ::testing::Test {
 protected:
  PresenterTest() {
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    gNow = 1000.0;
    gSleeps.clear();
  }
  ~PresenterTest() override {
    game.reset();
    std::filesystem::current_path(previous);
  }
  void start() {
    psx::config::set_runtime("KESTRUN_RENDER_PATH", "device");
    game = std::make_unique<Game>(runtime);
    psx::config::clear_runtime("KESTRUN_RENDER_PATH");
    presenter().clock = {&fakeNow, &fakeSleep};
    psx::gpu::gp1Write(game->core, 0x08000001);
  }
  DisplayPresenter& presenter() { return game->displayPresenter; }
  psx::present::PresentNote note(std::uint64_t fence) {
    psx::present::PresentNote n;
    n.presentSequence = fence;
    return n;
  }

  kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  std::filesystem::path previous;
  BarePresenterRuntime runtime;
  std::unique_ptr<Game> game;
};

TEST(DumpSetting, IntervalOnlyFromAPositiveDecimalAfterTheLastColon) {
  struct Case {
    const char* text;
    const char* directory;
    int interval;
  };
  const Case cases[] = {
      {"scratch/framedump", "scratch/framedump", 1},   {"scratch/framedump:3", "scratch/framedump", 3},
      {"scratch/framedump:0", "scratch/framedump:0", 1}, {"scratch/framedump:", "scratch/framedump:", 1},
      {"d:-2", "d:-2", 1},                               {"d:+2", "d:+2", 1},
      {"d:2x", "d:2x", 1},                               {"d:99999999999", "d:99999999999", 1},
      {"a:b:12", "a:b", 12},                             {"", "", 1},
  };
  for (const Case& c : cases) {
    const psx::present::DumpSetting setting = psx::present::parseDumpSetting(c.text);
    EXPECT_EQ(setting.directory, c.directory) << c.text;
    EXPECT_EQ(setting.interval, c.interval) << c.text;
  }
}

// The GPU is let finish every picture before the next build: this is about the schedule alone.
TEST_F(PresenterTest, ShowsAreNeverDroppedOrOvertaken) {
  start();
  const auto build = [&] {
    game->renderState->settlePicture();
    presenter().build(PresentCompletion::mainPresent);
  };
  build();
  // No due time: shown at once.
  presenter().showAt(std::nullopt, note(1));
  EXPECT_EQ(presenter().shows, 1u);

  build();
  presenter().showAt(1010.0, note(2));
  EXPECT_EQ(presenter().shows, 1u);
  presenter().showIfDue();  // not yet due
  EXPECT_EQ(presenter().shows, 1u);
  gNow = 1010.0;
  presenter().showIfDue();
  EXPECT_EQ(presenter().shows, 2u);
  presenter().showIfDue();  // nothing left
  EXPECT_EQ(presenter().shows, 2u);
  EXPECT_TRUE(gSleeps.empty());

  // A new build waits for the show scheduled before it; so does a new schedule.
  presenter().showAt(1020.0, note(3));
  build();
  EXPECT_EQ(gSleeps, std::vector<double>{10.0});
  EXPECT_EQ(presenter().shows, 3u);
  presenter().showAt(1030.0, note(4));
  presenter().showAt(1040.0, note(5));
  EXPECT_EQ(gSleeps, (std::vector<double>{10.0, 10.0}));
  EXPECT_EQ(presenter().shows, 4u);
  presenter().finishShow();
  EXPECT_EQ(presenter().shows, 5u);
  EXPECT_EQ(gNow, 1040.0);
  // A due time already passed shows at once, without sleeping.
  presenter().showAt(1.0, note(6));
  EXPECT_EQ(presenter().shows, 6u);
  EXPECT_EQ(gSleeps.size(), 3u);
  EXPECT_EQ(presenter().lastNote->presentSequence, 6u);
  EXPECT_EQ(game->renderState->builds, 3u);
}

// The GPU (held busy by the seam for 150 ms a picture) never makes the guest wait: a show whose
// picture is still being drawn goes out late, a build over running work is dropped unless a
// capture asks for that very picture (which waits, and is not counted as the game's wait), and a
// screenshot of a dropped picture builds it after all.
TEST_F(PresenterTest, PicturesTheGpuHasNotFinishedAreShownLateOrDropped) {
  psx::config::set_runtime("KESTRUN_SHOT_AT", "3");
  start();
  psx::config::clear_runtime("KESTRUN_SHOT_AT");
  psx::render::RenderState::pictureLatencyMs = 150;
  const auto steadyWait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(160)); };
  psx::render::RenderState& state = *game->renderState;

  presenter().build(PresentCompletion::mainPresent);
  presenter().showAt(1010.0, note(1));
  gNow = 1010.0;
  presenter().showIfDue();
  EXPECT_EQ(presenter().shows, 1u) << "the show came due";
  EXPECT_EQ(state.sinkIdle.presented + state.sinkIdle.skipped, 0u) << "but the window waits for the picture";
  EXPECT_TRUE(gSleeps.empty());

  presenter().build(PresentCompletion::mainPresent);  // over the first picture's running work
  EXPECT_EQ(presenter().droppedPictures, 1u);
  EXPECT_EQ(state.builds, 1u);
  presenter().build(PresentCompletion::mainPresent);  // picture 3 is listed for a screenshot: built
  EXPECT_EQ(presenter().droppedPictures, 1u);
  EXPECT_EQ(state.builds, 2u);
  EXPECT_EQ(presenter().lateShows, 1u) << "the first picture went out late, before the third was built";
  EXPECT_EQ(state.pictureWaits, 1u) << "the screenshot's picture waited for the first";
  EXPECT_EQ(presenter().gameWaits, 0u) << "which is not the game's own wait";

  steadyWait();
  presenter().build(PresentCompletion::mainPresent);  // the GPU is free again
  EXPECT_EQ(state.builds, 3u);
  presenter().build(PresentCompletion::mainPresent);
  EXPECT_EQ(presenter().droppedPictures, 2u);
  steadyWait();
  EXPECT_TRUE(presenter().shot((dir.path() / "dropped.ppm").string()));
  EXPECT_EQ(state.builds, 4u) << "the screenshot built the dropped picture";
  EXPECT_EQ(presenter().pictures, 5u);
  const std::string summary = presenter().pictureSummary();
  EXPECT_TRUE(summary.starts_with("built=4 dropped=1 sh") &&
              summary.find(" waits=0 at_scale_share=") != std::string::npos)
      << summary;
  psx::render::RenderState::pictureLatencyMs = 0;
}

TEST_F(PresenterTest, DumpsEveryNthBuildAndShootsListedBuilds) {
  psx::config::set_runtime("KESTRUN_GPU_DUMP", "dumps:3");
  psx::config::set_runtime("KESTRUN_SHOT_AT", "2,1");
  psx::config::set_runtime("KESTRUN_PRESENT_SHOT_AT", "2");
  start();
  psx::config::clear_runtime("KESTRUN_GPU_DUMP");
  psx::config::clear_runtime("KESTRUN_SHOT_AT");
  psx::config::clear_runtime("KESTRUN_PRESENT_SHOT_AT");
  EXPECT_EQ(presenter().shotFrames, (std::vector<std::uint32_t>{1, 2}));
  for (int i = 0; i < 7; ++i) {
    presenter().build(PresentCompletion::mainPresent);
    presenter().show();
    presenter().captureFrame();
  }
  for (const char* name : {"f00000.ppm", "f00003.ppm", "f00006.ppm"})
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "dumps" / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dumps" / "f00001.ppm"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "scratch/screenshots/shot_1.ppm"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "scratch/screenshots/shot_2.ppm"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "scratch/screenshots/shot_3.ppm"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "scratch/screenshots/present_2.png"));
  // A 320x240 display dump: a binary PPM of the guest-visible rectangle.
  const std::vector<std::uint8_t> dump = kestrun::test::readFile(dir.path() / "dumps" / "f00003.ppm");
  const std::string header = "P6\n320 240\n255\n";
  ASSERT_GE(dump.size(), header.size());
  EXPECT_EQ(std::string(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  EXPECT_EQ(dump.size(), header.size() + 320u * 240 * 3);
}

// A dump folder that cannot be made (a file stands there): the first failure is logged with its
// reason, the others only counted, and the count is logged when the presenter goes.
TEST_F(PresenterTest, FrameDumpsThatCannotBeWrittenAreLoggedOnceAndCounted) {
  kestrun::test::writeFile(dir.path() / "dumps", {1});
  psx::config::set_runtime("KESTRUN_GPU_DUMP", "dumps");
  start();
  psx::config::clear_runtime("KESTRUN_GPU_DUMP");
  kestrun::test::LogCapture log;
  for (int i = 0; i < 5; ++i) {
    presenter().build(PresentCompletion::mainPresent);
    presenter().show();
  }
  game.reset();
  EXPECT_EQ(kestrun::test::linesHolding(log, "[gpudump:error]"), 2u) << log.all();
  EXPECT_TRUE(log.contains("[gpudump:error] f0: cannot create the parent directory of dumps/f00000.ppm")) << log.all();
  EXPECT_TRUE(log.has("gpudump:error", "5 of 5 frame dump(s) could not be written to dumps")) << log.all();
  EXPECT_EQ(kestrun::test::linesHolding(log, "[image_write"), 0u) << "the writer leaves the telling to the dump";
}

// Screenshots and frame dumps make their folders for a picture they write: one that a full disk
// refuses leaves no folder behind. A link planted inside the scratch folder after the start is
// not written through, and the line says which.
TEST_F(PresenterTest, CapturesThatCannotBeWrittenLeaveNoFolderAndFollowNoLink) {
  psx::config::set_runtime("KESTRUN_GPU_DUMP", "dumps/deep");
  psx::config::set_runtime("KESTRUN_SHOT_AT", "1,2");
  psx::config::set_runtime("KESTRUN_PRESENT_SHOT_AT", "1,2");
  start();
  psx::config::clear_runtime("KESTRUN_GPU_DUMP");
  psx::config::clear_runtime("KESTRUN_SHOT_AT");
  psx::config::clear_runtime("KESTRUN_PRESENT_SHOT_AT");
  const auto picture = [this] {
    presenter().build(PresentCompletion::mainPresent);
    presenter().show();
    presenter().captureFrame();
  };
  kestrun::test::LogCapture log;
  {
    const kestrun::test::FileSizeLimit full(16);
    picture();
  }
  EXPECT_TRUE(log.contains("scratch/screenshots/shot_1.ppm")) << log.all();
  EXPECT_TRUE(log.contains("scratch/screenshots/present_1.png")) << log.all();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "scratch"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dumps"));

  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir.path() / "scratch");
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "scratch/screenshots");
  picture();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  const std::string refusal = "scratch/screenshots is a link (to " + elsewhere.string() + "): ";
  EXPECT_TRUE(log.contains("[gpu_shot:error] " + refusal)) << log.all();
  EXPECT_TRUE(log.contains("[present_shot:error] " + refusal)) << log.all();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dumps/deep/f00001.ppm"));
}

// The chunk types of a PNG file in order, and the first chunk of a type.
std::vector<std::string> chunkTypes(const std::vector<std::uint8_t>& png, std::vector<std::uint8_t>* ihdr,
                                    std::vector<std::uint8_t>* actl) {
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = kestrun::test::getWord(png, at);
    const std::uint32_t big = (length >> 24) | ((length >> 8) & 0xFF00) | ((length << 8) & 0xFF0000) | (length << 24);
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const auto body = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (type == "IHDR" && ihdr->empty()) ihdr->assign(body, body + big);
    if (type == "acTL" && actl->empty()) actl->assign(body, body + big);
    types.push_back(type);
    at += 12 + big;
  }
  return types;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST_F(PresenterTest, ClipKeepsTheLastSixtyPicturesAsAnAnimatedPng) {
  start();
  for (int i = 0; i < 61; ++i) {
    presenter().build(PresentCompletion::mainPresent);
    presenter().show();
  }
  EXPECT_EQ(game->renderState->clip.frames(), 60);
  const auto path = dir.path() / "clip.png";
  ASSERT_TRUE(game->renderState->clip.write(path.string().c_str()));
  std::vector<std::uint8_t> ihdr, actl;
  const std::vector<std::string> types = chunkTypes(kestrun::test::readFile(path), &ihdr, &actl);
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(ihdr, 0), 640u);
  EXPECT_EQ(be32(ihdr, 4), 360u);
  ASSERT_EQ(actl.size(), 8u);
  EXPECT_EQ(be32(actl, 0), 60u);
  EXPECT_EQ(std::count(types.begin(), types.end(), "fcTL"), 60);
  EXPECT_EQ(types.back(), "IEND");
}

TEST(PresentClipPlan, DelaysAndPlacement) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{};
  const std::vector<clock::time_point> times = {t0, t0 + std::chrono::milliseconds(16),
                                                t0 + std::chrono::microseconds(33'900)};
  EXPECT_EQ(psx::render::clipDelays(times), (std::vector<std::uint16_t>{16, 17, 17}));
  const std::vector<clock::time_point> odd = {t0, t0, t0 + std::chrono::seconds(5)};
  EXPECT_EQ(psx::render::clipDelays(odd), (std::vector<std::uint16_t>{1, 1000, 17}));
  const SDL_Rect place = psx::render::fitInto({960, 720}, {640, 360});
  EXPECT_EQ(place.x, 80);
  EXPECT_EQ(place.y, 0);
  EXPECT_EQ(place.w, 480);
  EXPECT_EQ(place.h, 360);
}

}  // namespace
