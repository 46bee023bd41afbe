#pragma once
// The program's own picture in a shown window while a start is prepared (StartPicture: the title,
// what is being prepared and a bar that fills, with a light sweeping along it), put on the window
// through the window's own surface: drawn on the CPU and handed to the display server as it is. It
// needs no GPU device, so the window appears with it before one is made; and nothing a GPU queue
// holds (a compile at a program's first draw, a slow device) holds it: it moves at its pace as long
// as the thread that redraws it is not held. It stays until the first picture of the game (or of
// the selector) goes to the window through the GPU device (`end`).
//
// Main thread only, as every call on a window's surface is.

#include <SDL3/SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/gpu/pixel_size.h"
#include "runtime/psx/render/start_picture.h"

namespace psx::render {

class StartScreen {
 public:
  StartScreen() = default;
  ~StartScreen();
  StartScreen(const StartScreen&) = delete;
  StartScreen& operator=(const StartScreen&) = delete;

  // Makes the window's surface and draws the picture in it; false when the platform gives the
  // window none.
  bool begin(SDL_Window* window, std::string title, std::string doing);
  // Puts the whole picture on the window (one mapped by now: an unmapped window keeps nothing).
  void show();
  // Says what is being prepared and how much of it is done (0 to 1), and draws the picture again
  // when kRedrawMs have passed since it last was, when what it says changed, or when the window
  // lost what it showed (exposed again, resized). Only the rows a draw changed go to the window.
  void step(std::string doing, double done);
  // The same, saying what it said.
  void step() { step(stage_.doing, stage_.done); }
  // Says another title (and what is being prepared), drawn at once.
  void retitle(std::string title, std::string doing);
  // The window's surface goes; what it showed stays on the window until a picture of the GPU's
  // replaces it.
  void end();
  bool showing() const { return window_ != nullptr; }

  // When the picture was first on the window (after begin), and the longest the window went without
  // a new picture of it; none before.
  std::optional<std::chrono::steady_clock::time_point> firstShown() const { return firstShown_; }
  double longestStillMs() const { return longestStillMs_; }
  // When the picture last went to the window.
  std::chrono::steady_clock::time_point lastShown() const { return drawn_; }
  const StartStage& stage() const { return stage_; }

  static constexpr int kRedrawMs = 40;

 private:
  // Draws at the surface's size and hands the rows changed (all of them with `whole`) to the window.
  bool draw(bool whole);
  // The drawing into the surface, and the rows drawn (none when it could not draw); the rows going
  // to the window.
  StartPicture::Rows paint(bool whole);
  bool put(StartPicture::Rows rows);
  static bool watchExposed(void* screen, SDL_Event* event);

  SDL_Window* window_ = nullptr;
  std::unique_ptr<StartPicture> picture_;
  StartStage stage_;
  std::chrono::steady_clock::time_point began_{};
  std::chrono::steady_clock::time_point drawn_{};
  std::optional<std::chrono::steady_clock::time_point> firstShown_;
  double longestStillMs_ = 0;
  // The picture in the byte order B, G, R, A, converted to the surface's format as it goes up.
  std::vector<std::uint8_t> pixels_;
  psx::present::PixelSize size_;
  SDL_Surface* surface_ = nullptr;
  bool exposed_ = false;
};

}  // namespace psx::render
