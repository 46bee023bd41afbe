#pragma once
// The program's own picture in a shown window while a start is prepared (StartPicture: the title,
// what is being prepared and a bar that fills, with a light sweeping along it), drawn on the CPU
// and handed to the display server as it is, by a thread of its own over a connection of its own to
// the X server: it needs no GPU device, so the window appears with it before one is made, and
// nothing the start does holds it, neither a GPU queue (a compile at a program's first draw, a slow
// device) nor a long step of the thread that prepares the start. It stays until the first picture
// of the game (or of the selector) goes to the window through the GPU device (`end`).
//
// Only an X window can have it (the X library is loaded as SDL loads it, at run time); elsewhere
// the window appears with its first picture of the GPU's. Its owner calls it from one thread.

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/psx/render/start_picture.h"

namespace psx::render {

class StartScreen {
 public:
  StartScreen();
  ~StartScreen();
  StartScreen(const StartScreen&) = delete;
  StartScreen& operator=(const StartScreen&) = delete;

  // Takes the window for the picture, whose thread connects and draws the first picture at once;
  // false when it cannot have it (not an X window), which the log says.
  bool begin(SDL_Window* window, std::string title, std::string doing);
  // The window is mapped (an unmapped window keeps nothing): the picture goes to it from now on.
  // Waits a little for the first picture to be on it.
  void show();
  // Says what is being prepared and how much of it is done (0 to 1): drawn within kRedrawMs, as the
  // light moves on.
  void step(std::string doing, double done);
  // Says another title (and what is being prepared), drawn at once.
  void retitle(std::string title, std::string doing);
  // The drawing ends; what it showed stays on the window until a picture of the GPU's replaces it.
  void end();
  bool showing() const { return drawing_ != nullptr; }

  // When the picture was first on the window (after show), when it last went there, and the
  // longest the window went without a new picture of it; none before.
  std::optional<std::chrono::steady_clock::time_point> firstShown() const;
  std::chrono::steady_clock::time_point lastShown() const;
  double longestStillMs() const;
  StartStage stage() const;

  static constexpr int kRedrawMs = 40;

 private:
  struct Drawing;
  std::unique_ptr<Drawing> drawing_;
};

}  // namespace psx::render
