#pragma once
// The program's own picture in a shown window while a start is prepared (StartPicture: the title,
// what is being prepared and a bar that fills, with a light sweeping along it), drawn on the CPU
// and put on the window by the thread that owns the window, through SDL's GPU API on a small GPU
// device of its own. That device makes no program and draws nothing: a picture is the rows that
// changed copied into a texture and the texture copied onto the swapchain. So it is up before the
// start's own device (made on a thread of its own meanwhile), and nothing that device does holds
// it: not the making of its programs, not a compile at a program's first draw in its queue (a
// software driver runs each device's queue on a thread of its own). It shows the same on every
// desktop SDL's GPU presents on, X11 and Wayland alike.
//
// It stays until the first picture of the game (or of the selector) is ready: `letGo` lets go of
// the window, and the start's own device takes it. Its owner calls it from the window's thread
// only, as often as it can (`redraw` puts a new picture on the window once kRedrawMs have passed);
// while that thread does something else, the picture stands still.

#include <SDL3/SDL.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/psx/render/start_picture.h"

namespace psx::render {

class StartScreen {
 public:
  StartScreen();
  ~StartScreen();
  StartScreen(const StartScreen&) = delete;
  StartScreen& operator=(const StartScreen&) = delete;

  // Makes the picture's device, claims the window for it and draws the first picture; false when
  // it cannot (no device, a window whose pixels it cannot draw), which the log says: the window
  // then shows nothing until the first picture of the GPU's.
  bool begin(SDL_Window* window, std::string title, std::string doing);
  // The window is shown: the first picture goes to it now.
  void show();
  // Says what is being prepared and how much of it is done (0 to 1), drawn at the next redraw; a
  // change of what is said is drawn at once.
  void step(std::string doing, double done);
  // Says another title (and what is being prepared), drawn at once.
  void retitle(std::string title, std::string doing);
  // Puts the picture on the window again once kRedrawMs have passed since it last did (or what it
  // says changed).
  void redraw();
  // Lets go of the window, for the start's own device to take it; what it showed stays on the
  // window until a picture of that device's replaces it. The picture's device stays until `end`,
  // so that its teardown does not hold that picture.
  void letGo();
  // Lets go of the window if it has not, and releases the device.
  void end();
  // Between begin and letGo (or end).
  bool showing() const;
  // The swapchain format the window had for the picture's device (the window's own pixels); none
  // before begin.
  SDL_GPUTextureFormat windowFormat() const { return format_; }

  // When the picture was first on the window (after show), when it last went there, and the
  // longest the window went without a new picture of it; none before.
  std::optional<std::chrono::steady_clock::time_point> firstShown() const;
  std::chrono::steady_clock::time_point lastShown() const;
  double longestStillMs() const;
  StartStage stage() const;

  static constexpr int kRedrawMs = 33;
  // Test seam: the first picture put on the shown window after its first is held this long before
  // it goes to the driver, as a driver waiting for an answer of the display server's holds it.
  static inline int holdPresentMs = 0;

 private:
  struct Drawing;
  std::unique_ptr<Drawing> drawing_;
  SDL_GPUTextureFormat format_ = SDL_GPU_TEXTUREFORMAT_INVALID;
};

}  // namespace psx::render
