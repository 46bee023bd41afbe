#include "runtime/psx/render/start_screen.h"

#include <algorithm>
#include <utility>

#include "brisel/log.h"

namespace psx::render {

namespace {
constexpr const char* kStartChannel = "render";

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
}  // namespace

StartScreen::~StartScreen() { end(); }

bool StartScreen::watchExposed(void* screen, SDL_Event* event) {
  auto* self = static_cast<StartScreen*>(screen);
  if (self->window_ != nullptr && event->window.windowID == SDL_GetWindowID(self->window_) &&
      (event->type == SDL_EVENT_WINDOW_EXPOSED || event->type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED))
    self->exposed_ = true;
  return true;
}

bool StartScreen::begin(SDL_Window* window, std::string title, std::string doing) {
  end();
  if (window == nullptr) return false;
  // The display server's own surface, never one of a renderer's: a renderer would take the window
  // for a graphics context of its own, which the GPU device claims.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_GetWindowSurface(window) == nullptr) {
    brisel::info(kStartChannel,
                 "the window has no surface of its own here ({}): it appears with its first picture of "
                 "the GPU's",
                 SDL_GetError());
    return false;
  }
  window_ = window;
  if (!picture_) picture_ = std::make_unique<StartPicture>();
  stage_ = {std::move(title), std::move(doing), 0};
  began_ = std::chrono::steady_clock::now();
  firstShown_.reset();
  longestStillMs_ = 0;
  if (!SDL_AddEventWatch(&StartScreen::watchExposed, this))
    brisel::warn(kStartChannel, "SDL_AddEventWatch failed: {}", SDL_GetError());
  // Drawn now, before the window appears, which then shows it at once.
  paint(true);
  return true;
}

void StartScreen::step(std::string doing, double done) {
  if (window_ == nullptr) return;
  const bool said = doing != stage_.doing;
  stage_.doing = std::move(doing);
  stage_.done = done;
  // Events come in here too: an exposed window (its picture lost) is drawn again whole.
  SDL_PumpEvents();
  const auto now = std::chrono::steady_clock::now();
  if (!said && !exposed_ && msBetween(drawn_, now) < kRedrawMs) return;
  draw(exposed_);
}

void StartScreen::retitle(std::string title, std::string doing) {
  if (window_ == nullptr) return;
  stage_.title = std::move(title);
  stage_.doing = std::move(doing);
  stage_.done = 0;
  draw(false);
}

bool StartScreen::draw(bool whole) {
  const StartPicture::Rows rows = paint(whole);
  return rows.count > 0 && put(rows);
}

StartPicture::Rows StartScreen::paint(bool whole) {
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr || surface->w <= 0 || surface->h <= 0) return {};
  const psx::present::PixelSize size{static_cast<std::uint32_t>(surface->w), static_cast<std::uint32_t>(surface->h)};
  if (surface != surface_ || !(size == size_)) {
    // A new surface (the window was resized) holds nothing of the picture.
    surface_ = surface;
    size_ = size;
    pixels_.assign(std::size_t{size.width} * size.height * 4, 0);
    whole = true;
  }
  exposed_ = false;
  const auto now = std::chrono::steady_clock::now();
  StartPicture::Rows rows = picture_->draw(pixels_, size, true, stage_, msBetween(began_, now) / 1000);
  if (whole) rows = {0, size.height};
  if (rows.count == 0) return {};
  const std::size_t rowBytes = std::size_t{size.width} * 4;
  if (SDL_MUSTLOCK(surface) && !SDL_LockSurface(surface)) return {};
  const bool converted = SDL_ConvertPixels(
      static_cast<int>(size.width), static_cast<int>(rows.count), SDL_PIXELFORMAT_BGRA32,
      pixels_.data() + rows.first * rowBytes, static_cast<int>(rowBytes), surface->format,
      static_cast<std::uint8_t*>(surface->pixels) + static_cast<std::size_t>(rows.first) * surface->pitch,
      surface->pitch);
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  return converted ? rows : StartPicture::Rows{};
}

bool StartScreen::put(StartPicture::Rows rows) {
  const SDL_Rect changed{0, static_cast<int>(rows.first), static_cast<int>(size_.width), static_cast<int>(rows.count)};
  if (!SDL_UpdateWindowSurfaceRects(window_, &changed, 1)) return false;
  const auto shown = std::chrono::steady_clock::now();
  if (!firstShown_) {
    firstShown_ = shown;
  } else {
    longestStillMs_ = std::max(longestStillMs_, msBetween(drawn_, shown));
  }
  drawn_ = shown;
  return true;
}

void StartScreen::show() {
  if (window_ == nullptr) return;
  // Drawn by begin: the window shows it as soon as the display server has it.
  if (size_.height == 0 || !put({0, size_.height})) draw(true);
}

void StartScreen::end() {
  if (window_ == nullptr) return;
  SDL_RemoveEventWatch(&StartScreen::watchExposed, this);
  SDL_DestroyWindowSurface(window_);
  window_ = nullptr;
  surface_ = nullptr;
  size_ = {};
  pixels_ = {};
}

}  // namespace psx::render
