// The ground an X window is mapped in: the X server paints it there at the map, before any picture
// of the program's reaches the window, whatever the visual SDL chose (the tests' X server gives
// SDL a direct-colour one).

#include "runtime/psx/render/display_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/sdl_video.h"
#include "support/x11_windows.h"

namespace {

TEST(DisplayConnection, AnXWindowIsMappedInTheGroundItWasGiven) {
  kestrun::test::startSdlVideo();
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* display = SDL_getenv("DISPLAY");
  ASSERT_TRUE(driver != nullptr && std::string(driver) == "x11" && display != nullptr)
      << "the tests run on an X server";
  SDL_Window* window = SDL_CreateWindow("Ground Test", 320, 240, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  kestrun::test::WindowWatch watch(display, "Ground Test", std::chrono::milliseconds(5));
  constexpr std::uint8_t kGround[3] = {18, 22, 32};
  psx::render::paintWindowGround(window, kGround);
  ASSERT_TRUE(SDL_ShowWindow(window)) << SDL_GetError();
  // Nothing draws on the window: every read, the first one on, is of the ground.
  const auto began = std::chrono::steady_clock::now();
  while (watch.changes() == 0 && std::chrono::steady_clock::now() - began < std::chrono::milliseconds(300))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const kestrun::test::WindowWatch::Seen seen = watch.stop();
  SDL_DestroyWindow(window);
  ASSERT_TRUE(seen.appeared);
  ASSERT_FALSE(seen.history.empty());
  EXPECT_EQ(seen.history.front().uniform, std::optional<std::uint32_t>(0x121620));
  EXPECT_TRUE(seen.changes.empty());
}

}  // namespace
