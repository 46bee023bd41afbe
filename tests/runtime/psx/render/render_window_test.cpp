// The render window on the X server the tests run on: the state it is created in, the refresh
// period it follows, the present mode it claims, the fullscreen setting it follows while shown and
// the error boxes only a shown window opens.

#include "runtime/psx/render/render_window.h"

#include <gtest/gtest.h>

#include <string>

#include "brisel/platform.h"
#include "runtime/psx/config/config.h"
#include "support/log_capture.h"
#include "support/sdl_video.h"

namespace {

using psx::render::RenderWindow;

// How many logged lines hold the fragment.
int linesWith(const kestrun::test::LogCapture& log, const std::string& fragment) {
  const std::string all = log.all();
  int count = 0;
  for (std::size_t at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1)) ++count;
  return count;
}

class RenderWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  ~RenderWindowTest() override {
    window.destroy();
    psx::config::setFullscreen(false);
  }

  RenderWindow window;
};

TEST_F(RenderWindowTest, AHiddenWindowOnlyLogsErrorsAndNeverGoesFullscreen) {
  kestrun::test::LogCapture log;
  window.create(false, "kestrun test", {64, 48}, false);
  ASSERT_NE(window.window, nullptr);
  EXPECT_FALSE(window.shown);
  EXPECT_NE(SDL_GetWindowFlags(window.window) & SDL_WINDOW_HIDDEN, 0u);
  EXPECT_TRUE(log.has("render", "window 64x48 pixels hidden (video driver " + std::string(SDL_GetCurrentVideoDriver()) + ")"))
      << log.all();

  window.showError("kestrun", "The game stopped.\nIt will close.");
  EXPECT_TRUE(log.has("render:error", "kestrun: The game stopped. It will close."));
  EXPECT_FALSE(log.contains("the error box could not open"));

  psx::config::setFullscreen(true);
  window.followFullscreen();
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(linesWith(log, "fullscreen on"), 0);
}

// Nobody answers the box in a test: it is closed after its time, its process gone with it, and
// the call returns.
TEST_F(RenderWindowTest, AShownWindowsErrorBoxLeftUnansweredIsClosedAfterItsTime) {
  window.create(true, "kestrun test", {64, 48}, false);
  ASSERT_TRUE(window.shown);
  const int previous = RenderWindow::errorBoxSeconds;
  RenderWindow::errorBoxSeconds = 1;
  kestrun::test::LogCapture log;
  window.showError("kestrun", "The game stopped.\nIt will close.");
  RenderWindow::errorBoxSeconds = previous;
  EXPECT_TRUE(log.has("render:error", "kestrun: The game stopped. It will close."));
  EXPECT_TRUE(log.has("render", "the error box was not answered within 1 s and was closed")) << log.all();
  EXPECT_TRUE(brisel::platform::child_processes().empty());
}

TEST_F(RenderWindowTest, AShownWindowFollowsEachChangeOfTheFullscreenSettingOnce) {
  psx::config::setFullscreen(false);
  window.create(true, "kestrun test", {64, 48}, false);
  ASSERT_TRUE(window.shown);
  EXPECT_FALSE(window.fullscreen);
  kestrun::test::LogCapture log;
  psx::config::setFullscreen(true);
  window.followFullscreen();
  window.followFullscreen();
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(linesWith(log, "fullscreen on"), 1) << log.all();  // applied, or refused and not retried
  psx::config::setFullscreen(false);
  window.followFullscreen();
  window.followFullscreen();
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(linesWith(log, "fullscreen off"), 1) << log.all();
}

// The period follows the display's mode: 0 when it reports no rate.
TEST_F(RenderWindowTest, TheRefreshPeriodIsReadAgainWhenTheDisplayModeChanges) {
  window.create(false, "kestrun test", {64, 48}, false);
  const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window.window));
  const double period = mode != nullptr && mode->refresh_rate > 0 ? 1000.0 / mode->refresh_rate : 0.0;
  EXPECT_DOUBLE_EQ(window.refreshPeriodMs, period);

  SDL_Event other{};
  other.type = SDL_EVENT_WINDOW_DISPLAY_CHANGED;
  other.window.windowID = SDL_GetWindowID(window.window) + 1;
  window.refreshPeriodMs = 123;
  EXPECT_TRUE(RenderWindow::watchDisplay(&window, &other));
  EXPECT_DOUBLE_EQ(window.refreshPeriodMs, 123) << "another window's display change";

  SDL_Event moved = other;
  moved.window.windowID = SDL_GetWindowID(window.window);
  EXPECT_TRUE(RenderWindow::watchDisplay(&window, &moved));
  EXPECT_DOUBLE_EQ(window.refreshPeriodMs, period);

  SDL_Event modeChanged{};
  modeChanged.type = SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED;
  window.refreshPeriodMs = 123;
  EXPECT_TRUE(RenderWindow::watchDisplay(&window, &modeChanged));
  EXPECT_DOUBLE_EQ(window.refreshPeriodMs, period);

  window.destroy();
  EXPECT_EQ(window.window, nullptr);
  EXPECT_DOUBLE_EQ(window.refreshPeriodMs, 0);
}

// MAILBOX when the window supports it, else IMMEDIATE, else VSYNC, which blocks the guest thread.
TEST_F(RenderWindowTest, ClaimTakesTheFirstPresentModeTheWindowSupports) {
  window.create(false, "kestrun test", {64, 48}, false);
  SDL_GPUDevice* gpu = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  ASSERT_NE(gpu, nullptr) << SDL_GetError();
  kestrun::test::LogCapture log;
  window.claim(gpu);
  const bool mailbox = SDL_WindowSupportsGPUPresentMode(gpu, window.window, SDL_GPU_PRESENTMODE_MAILBOX);
  const bool immediate = SDL_WindowSupportsGPUPresentMode(gpu, window.window, SDL_GPU_PRESENTMODE_IMMEDIATE);
  const std::string expected = mailbox     ? "swapchain present mode: MAILBOX"
                               : immediate ? "swapchain present mode: IMMEDIATE"
                                           : "swapchain present mode: VSYNC (blocking: every present stalls the "
                                             "guest thread until vblank)";
  EXPECT_TRUE(log.has("render", expected)) << log.all();
  EXPECT_NE(window.swapchainFormat, SDL_GPU_TEXTUREFORMAT_INVALID);
  window.releaseDevice(gpu);
  window.destroy();
  EXPECT_EQ(window.swapchainFormat, SDL_GPU_TEXTUREFORMAT_INVALID);
  SDL_DestroyGPUDevice(gpu);
}

}  // namespace
