#pragma once
// The SDL window inside the render device. It exists in every run: a hidden window is still
// claimed by the GPU device, and its size in pixels is the present sink's size. It keeps the
// display's refresh period current, makes room for whole pictures in its X connection, chooses
// the swapchain present mode, follows the saved fullscreen setting while shown and shows error
// boxes to the player.

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <string>

#include "runtime/psx/gpu/pixel_size.h"

namespace psx::render {

// The smallest a shown window can be made; the in-game menu is laid out to fit it at its own size
// (and shrinks as a whole in a smaller sink).
inline constexpr psx::present::PixelSize kSmallestWindow{320, 240};

class RenderWindow {
 public:
  RenderWindow() = default;
  RenderWindow(const RenderWindow&) = delete;
  RenderWindow& operator=(const RenderWindow&) = delete;

  // Creates the window, to be shown or hidden; a failure ends the process with status 2. A window
  // to be shown is made hidden all the same and appears only when `reveal` is called, with a
  // picture of its own to show at once: a window mapped before it has one would show black.
  void create(bool shown, const char* title, psx::present::PixelSize size, bool highDensity);
  // Maps a window made to be shown, once; true when this call mapped it. `with` says with what
  // picture, for the log. A display server that has not shown it within showWithinMs (the time the
  // process did not run not counted) ends the process with status 2 and a line saying so.
  bool reveal(const char* with);
  void readRefreshPeriod();
  // Lets the window's local X connection (if any) hold a whole picture of the window at its
  // display's size, so a present queues the picture and returns; never shrinks its send buffer.
  void roomForPictures();
  static bool watchDisplay(void* self, SDL_Event* event);
  psx::present::PixelSize pixelSize() const;
  // Claims the window for the device, picks the present mode and records the swapchain format.
  void claim(SDL_GPUDevice* device);
  void followFullscreen();
  // Logs the message (newlines flattened) and, for a shown window, opens an error box. The box is a
  // process of its own, which inherits none of this one's descriptors on an exec and never outlives
  // this one, however it ends; one the player leaves unanswered is closed after errorBoxSeconds, and
  // SIGINT or SIGTERM closes it at once, so a process that must end never waits on it for ever.
  void showError(const char* title, const std::string& message) const;
  void releaseDevice(SDL_GPUDevice* device);
  void destroy();

  SDL_Window* window = nullptr;
  bool shown = false;
  // A window made to be shown has been mapped (by `reveal`), and when.
  bool revealed = false;
  std::chrono::steady_clock::time_point revealedAt{};
  bool fullscreen = false;
  // Written by the display watch on the thread that pumps SDL's events, read by the emulation
  // thread's frame meter; one atomic word, so either sees a whole value.
  std::atomic<double> refreshPeriodMs{0};
  SDL_GPUTextureFormat swapchainFormat = SDL_GPU_TEXTUREFORMAT_INVALID;
  // How long an error box waits for the player. A test seam sets it shorter.
  static inline int errorBoxSeconds = 60;
  // How long the display server may take to show the window.
  static inline int showWithinMs = 10'000;
};

// Without XDG_RUNTIME_DIR (and without a WAYLAND_DISPLAY socket path) no Wayland compositor can be
// reached, and the Wayland library says so on standard error when SDL probes it: SDL is then told
// to take X11, unless SDL_VIDEO_DRIVER chose. Call before SDL's video starts.
void preferReachableVideoDriver();

// Ends the process with status 2 on the line "{call} failed: {SDL error}" (channel "render"), its
// last words.
[[noreturn]] void fatalSdl(const char* call);
// The same with SDL's error text taken on another thread.
[[noreturn]] void fatalSdl(const char* call, const char* error);

}  // namespace psx::render
