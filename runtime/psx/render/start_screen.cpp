#include "runtime/psx/render/start_screen.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "brisel/log.h"

namespace psx::render {

namespace {

constexpr const char* kStartChannel = "render";

double msBetween(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

const char* formatName(SDL_GPUTextureFormat format) {
  switch (format) {
    case SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM: return "B8G8R8A8";
    case SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM: return "R8G8B8A8";
    case SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM_SRGB: return "B8G8R8A8 sRGB";
    case SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM_SRGB: return "R8G8B8A8 sRGB";
    case SDL_GPU_TEXTUREFORMAT_R10G10B10A2_UNORM: return "R10G10B10A2";
    case SDL_GPU_TEXTUREFORMAT_B5G6R5_UNORM: return "B5G6R5";
    case SDL_GPU_TEXTUREFORMAT_INVALID: return "none";
    default: return "another";
  }
}

}  // namespace

// The picture's device and what it draws with; the window's thread's alone.
struct StartScreen::Drawing {
  SDL_Window* window = nullptr;
  SDL_GPUDevice* device = nullptr;
  bool bgra = true;
  SDL_GPUTexture* texture = nullptr;
  SDL_GPUTransferBuffer* transfer = nullptr;
  psx::present::PixelSize size;
  // Not filled when made: the first picture at a size draws every pixel of it.
  std::unique_ptr<std::uint8_t[]> pixels;
  std::size_t pixelBytes = 0;
  StartPicture picture;
  StartStage stage;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  bool mapped = false;  // the window is shown: what goes to it stays
  bool said = false;    // what the picture says changed since it was last drawn
  bool whole = true;    // the texture holds nothing yet of the pixels
  bool refused = false;  // the swapchain refused a picture, which the log said once
  bool held = false;     // the present the test seam holds was held
  std::optional<std::chrono::steady_clock::time_point> firstShown;
  std::chrono::steady_clock::time_point lastShown{};
  double longestStillMs = 0;

  ~Drawing() {
    if (device == nullptr) return;
    letGo();
    if (texture != nullptr) SDL_ReleaseGPUTexture(device, texture);
    if (transfer != nullptr) SDL_ReleaseGPUTransferBuffer(device, transfer);
    SDL_DestroyGPUDevice(device);
  }

  void letGo() {
    if (device == nullptr || window == nullptr) return;
    // Only copies were asked of it: idle at once, unless the display server holds a present.
    SDL_WaitForGPUIdle(device);
    SDL_ReleaseWindowFromGPUDevice(device, window);
    window = nullptr;
  }

  // Makes the texture and the buffer for a picture of this size; false when the GPU refuses.
  bool resize(psx::present::PixelSize to) {
    if (texture != nullptr) SDL_ReleaseGPUTexture(device, texture);
    if (transfer != nullptr) SDL_ReleaseGPUTransferBuffer(device, transfer);
    texture = nullptr;
    transfer = nullptr;
    if (pixels == nullptr || to.width != size.width || to.height != size.height) {
      pixelBytes = std::size_t{to.width} * to.height * 4;
      pixels = std::make_unique_for_overwrite<std::uint8_t[]>(pixelBytes);
    }
    size = to;
    whole = true;
    SDL_GPUTextureCreateInfo info{};
    info.type = SDL_GPU_TEXTURETYPE_2D;
    info.format = bgra ? SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM : SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
    info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER;
    info.width = size.width;
    info.height = size.height;
    info.layer_count_or_depth = 1;
    info.num_levels = 1;
    texture = SDL_CreateGPUTexture(device, &info);
    SDL_GPUTransferBufferCreateInfo buffer{};
    buffer.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
    buffer.size = size.width * size.height * 4;
    transfer = SDL_CreateGPUTransferBuffer(device, &buffer);
    return texture != nullptr && transfer != nullptr;
  }

  // Draws the picture at this size into the texture: only the rows that changed go up.
  bool update(SDL_GPUCopyPass* copy, psx::present::PixelSize at);
  // Draws the first picture, before the window is shown.
  void prepare();
  // Draws the picture and puts it on the window.
  void present();
  void shown(std::chrono::steady_clock::time_point when) {
    if (!firstShown) {
      firstShown = when;
    } else {
      longestStillMs = std::max(longestStillMs, msBetween(lastShown, when));
    }
    lastShown = when;
  }
};

bool StartScreen::Drawing::update(SDL_GPUCopyPass* copy, psx::present::PixelSize at) {
  if ((at.width != size.width || at.height != size.height || texture == nullptr) && !resize(at)) {
    if (!refused)
      brisel::warn(kStartChannel, "the start picture of {}x{} could not be made: {}", at.width, at.height,
                   SDL_GetError());
    refused = true;
    return false;
  }
  StartPicture::Rows rows = picture.draw({pixels.get(), pixelBytes}, size, bgra, stage,
                                         msBetween(began, std::chrono::steady_clock::now()) / 1000);
  said = false;
  if (whole) rows = {0, size.height};
  if (rows.count == 0) return true;
  // Only the rows drawn go up: a buffer mapped with cycling holds nothing of earlier uploads.
  const std::size_t rowBytes = std::size_t{size.width} * 4;
  const std::size_t offset = rows.first * rowBytes;
  auto* mapped = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device, transfer, true));
  if (mapped == nullptr) return true;
  std::memcpy(mapped + offset, pixels.get() + offset, rows.count * rowBytes);
  SDL_UnmapGPUTransferBuffer(device, transfer);
  SDL_GPUTextureTransferInfo from{};
  from.transfer_buffer = transfer;
  from.offset = static_cast<std::uint32_t>(offset);
  from.pixels_per_row = size.width;
  from.rows_per_layer = rows.count;
  SDL_GPUTextureRegion to{};
  to.texture = texture;
  to.y = rows.first;
  to.w = size.width;
  to.h = rows.count;
  to.d = 1;
  // Not cycled: the texture keeps the rows that did not change.
  SDL_UploadToGPUTexture(copy, &from, &to, false);
  whole = false;
  return true;
}

void StartScreen::Drawing::prepare() {
  int width = 0;
  int height = 0;
  if (!SDL_GetWindowSizeInPixels(window, &width, &height) || width <= 0 || height <= 0) return;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (cmd == nullptr) return;
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  update(copy, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  SDL_EndGPUCopyPass(copy);
  SDL_SubmitGPUCommandBuffer(cmd);
}

void StartScreen::Drawing::present() {
  if (holdPresentMs > 0 && firstShown && !held) {
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(holdPresentMs));
  }
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (cmd == nullptr) return;
  SDL_GPUTexture* target = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!SDL_AcquireGPUSwapchainTexture(cmd, window, &target, &width, &height) || target == nullptr) {
    // Too many pictures still on their way, or a window that takes none now (minimised): the next
    // redraw tries again.
    SDL_SubmitGPUCommandBuffer(cmd);
    return;
  }
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  if (update(copy, {width, height})) {
    // A swapchain image holds nothing of the pictures before it: the whole picture goes to it.
    const SDL_GPUTextureLocation from{texture, 0, 0, 0, 0, 0};
    const SDL_GPUTextureLocation to{target, 0, 0, 0, 0, 0};
    SDL_CopyGPUTextureToTexture(copy, &from, &to, size.width, size.height, 1, false);
  }
  SDL_EndGPUCopyPass(copy);
  if (!SDL_SubmitGPUCommandBuffer(cmd)) {
    if (!refused) brisel::warn(kStartChannel, "the start picture was refused: {}", SDL_GetError());
    refused = true;
    return;
  }
  if (texture != nullptr) shown(std::chrono::steady_clock::now());
}

StartScreen::StartScreen() = default;

StartScreen::~StartScreen() { end(); }

bool StartScreen::begin(SDL_Window* window, std::string title, std::string doing) {
  end();
  if (window == nullptr) return false;
  auto drawing = std::make_unique<Drawing>();
  drawing->window = window;
  drawing->stage = {std::move(title), std::move(doing), 0};
  drawing->device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  if (drawing->device == nullptr) {
    brisel::info(kStartChannel,
                 "the start picture has no GPU device ({}): the window shows nothing until its "
                 "first picture",
                 SDL_GetError());
    // SDL keeps the error text on this thread; nothing else of it is kept.
    return false;
  }
  if (!SDL_ClaimWindowForGPUDevice(drawing->device, window)) {
    brisel::info(kStartChannel,
                 "the start picture cannot have the window ({}): the window shows nothing until "
                 "its first picture",
                 SDL_GetError());
    SDL_DestroyGPUDevice(drawing->device);
    drawing->device = nullptr;
    return false;
  }
  // A picture waits for no refresh of the display where the window can do without.
  for (const SDL_GPUPresentMode mode : {SDL_GPU_PRESENTMODE_MAILBOX, SDL_GPU_PRESENTMODE_IMMEDIATE}) {
    if (SDL_WindowSupportsGPUPresentMode(drawing->device, window, mode) &&
        SDL_SetGPUSwapchainParameters(drawing->device, window, SDL_GPU_SWAPCHAINCOMPOSITION_SDR,
                                      mode))
      break;
  }
  format_ = SDL_GetGPUSwapchainTextureFormat(drawing->device, window);
  if (format_ != SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM &&
      format_ != SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM) {
    brisel::info(kStartChannel,
                 "the window's pixels are not of 8 bits a channel ({}): it has no start picture, "
                 "and shows nothing until its first picture",
                 formatName(format_));
    return false;
  }
  drawing->bgra = format_ == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  // The first picture is drawn and on the GPU before the window is shown, which then shows it at
  // once.
  drawing->prepare();
  drawing_ = std::move(drawing);
  return true;
}

void StartScreen::show() {
  if (!showing() || drawing_->mapped) return;
  drawing_->mapped = true;
  drawing_->present();
}

void StartScreen::step(std::string doing, double done) {
  if (!showing()) return;
  if (doing != drawing_->stage.doing) {
    drawing_->stage.doing = std::move(doing);
    drawing_->said = true;
  }
  drawing_->stage.done = done;
  redraw();
}

void StartScreen::retitle(std::string title, std::string doing) {
  if (!showing()) return;
  drawing_->stage = {std::move(title), std::move(doing), 0};
  drawing_->said = true;
  redraw();
}

void StartScreen::redraw() {
  if (!showing() || !drawing_->mapped) return;
  if (!drawing_->said && drawing_->firstShown &&
      msBetween(drawing_->lastShown, std::chrono::steady_clock::now()) < kRedrawMs)
    return;
  drawing_->present();
}

void StartScreen::letGo() {
  if (drawing_ != nullptr) drawing_->letGo();
}

void StartScreen::end() { drawing_.reset(); }

bool StartScreen::showing() const { return drawing_ != nullptr && drawing_->window != nullptr; }

std::optional<std::chrono::steady_clock::time_point> StartScreen::firstShown() const {
  if (drawing_ == nullptr) return std::nullopt;
  return drawing_->firstShown;
}

std::chrono::steady_clock::time_point StartScreen::lastShown() const {
  if (drawing_ == nullptr) return {};
  return drawing_->lastShown;
}

double StartScreen::longestStillMs() const { return drawing_ == nullptr ? 0 : drawing_->longestStillMs; }

StartStage StartScreen::stage() const { return drawing_ == nullptr ? StartStage{} : drawing_->stage; }

}  // namespace psx::render
