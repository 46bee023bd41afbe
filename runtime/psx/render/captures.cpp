// Captures of what the renderer shows: the present shot (the window's picture, overlay included,
// read back at sink size), the display shot (the guest-visible picture at native size), VRAM
// pictures and raw VRAM, the present-sequence capture, and the clip of the last 60 present images
// kept on the GPU for a bug report. Every capture waits for the GPU, so each is taken on request
// only; a capture that fails logs one line and the run goes on.

#include <algorithm>
#include <cstdio>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {
namespace {

constexpr std::uint32_t kClipFrameBytes = PresentClip::kWidth * PresentClip::kHeight * 4;

// A texture for the clip, or null with the SDL error left set: the clip is a convenience for bug
// reports, so running short of memory for it costs the clip, not the run.
SDL_GPUTexture* clipTexture(SDL_GPUDevice* gpu, SDL_GPUTextureType type, psx::present::PixelSize size,
                            SDL_GPUTextureFormat format, SDL_GPUTextureUsageFlags usage, std::uint32_t layers) {
  const SDL_GPUTextureCreateInfo info = textureInfo(type, size, format, usage, layers);
  return SDL_CreateGPUTexture(gpu, &info);
}

}  // namespace

bool captureFailed(const char* channel, std::string* why, std::string reason) {
  brisel::error(channel, "{}", reason);
  if (why != nullptr) *why = std::move(reason);
  return false;
}

bool writePresentShot(const char* channel, const char* path, const std::uint8_t* pixels,
                      psx::present::PixelSize size, bool bgra, std::string* why) {
  const std::size_t count = std::size_t{size.width} * size.height;
  std::vector<std::uint8_t> rgb(count * 3);
  std::size_t lit = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels + i * 4;
    rgb[i * 3 + 0] = bgra ? p[2] : p[0];
    rgb[i * 3 + 1] = p[1];
    rgb[i * 3 + 2] = bgra ? p[0] : p[2];
    if ((p[0] | p[1] | p[2]) != 0) ++lit;
  }
  const double percent = count == 0 ? 0.0 : static_cast<double>(lit) * 100.0 / static_cast<double>(count);
  std::string reason;
  if (psx::debug::writeImageRgb24(path, rgb.data(), static_cast<int>(size.width), static_cast<int>(size.height),
                                  &reason)) {
    brisel::info(channel, "wrote {} ({}x{}) non-black {}/{} ({:.2f}%)", path, size.width, size.height, lit, count,
                 percent);
    return true;
  }
  return captureFailed(channel, why, fmt::format("{}; the picture was {:.2f}% non-black", reason, percent));
}

bool RenderState::presentShot(const char* path, std::string* why) {
  if (!device.usable || device.gpu() == nullptr || presentImage == nullptr) {
    return captureFailed("present_shot", why, fmt::format("no present image yet, nothing captured for {}", path));
  }
  const psx::present::PixelSize size = device.sinkSize();
  if (shotTexture == nullptr || !(size == shotSize)) {
    device.release(shotTexture);
    device.release(shotTransfer);
    shotTexture = device.makeTexture(size, device.sinkFormat(), SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    shotTransfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, size.width * size.height * 4);
    shotSize = size;
  }
  SDL_GPUCommandBuffer* cmd = device.acquire();
  recordScreen(cmd, shotTexture, size);
  device.submit(cmd, "present shot");
  const SDL_Rect whole{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
  const MappedTransfer data = device.download(shotTexture, whole, shotTransfer, "present shot");
  if (data.data() == nullptr) {
    return captureFailed("present_shot", why, fmt::format("the GPU refused the readback, nothing captured for {}", path));
  }
  return writePresentShot("present_shot", path, data.data(), size,
                          device.sinkFormat() == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, why);
}

bool RenderState::shot(const char* path, std::string* why) {
  if (recordPresented) return recordShot(path, why);
  psx::gpu::GpuDevice& gpu = *core.gpuDevice;
  const psx::gpu::RgbPicture picture = gpu.picture(displayedRect, gpu.displayArea().is24Bit);
  std::string reason;
  if (psx::debug::writeImageRgb24(path, picture.rgb.data(), picture.width, picture.height, &reason)) {
    brisel::info("gpu_shot", "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, displayedRect.x,
                 displayedRect.y);
    return true;
  }
  return captureFailed("gpu_shot", why, reason);
}

bool RenderState::preseqArm(int count, const char* dir, std::string& why) {
  captureRemaining = 0;
  const std::string first = std::string(dir) + "/p0000.ppm";
  Fs::NewFolders folders(first);
  if (!folders.ready()) {
    why = folders.why(fmt::format("cannot create the folder {}", dir)) + ", nothing armed";
    brisel::error("preseq", "{}", why);
    return false;
  }
  // A picture is written there now and removed again: a folder that cannot take one (a full disk,
  // say) is refused here, not found out at the first present with the reason only in the log.
  if (std::string reason; !shot(first.c_str(), &reason)) {
    why = fmt::format("cannot write a picture to {}, nothing armed: {}", dir, reason);
    return false;
  }
  Fs::discardPartial(first);
  folders.keep();
  captureDir = dir;
  captureIndex = 0;
  captureRemaining = count;
  return true;
}

void RenderState::preseqCapture() {
  if (captureRemaining <= 0) return;
  // The folder was checked when the capture was armed; a link planted on the way since is not
  // followed out of it.
  if (const std::string link = Fs::linkOnTheWay(captureDir); !link.empty()) {
    brisel::error("preseq", "{} is a link now; the capture stops after {} frames", link, captureIndex);
    captureRemaining = 0;
    return;
  }
  char name[16];
  std::snprintf(name, sizeof name, "/p%04d.ppm", captureIndex);
  if (!shot((captureDir + name).c_str())) {
    brisel::error("preseq", "the capture stops after {} frames -> {}", captureIndex, captureDir);
    captureRemaining = 0;
    return;
  }
  captureIndex += 1;
  captureRemaining -= 1;
  if (captureRemaining == 0) brisel::info("preseq", "done: {} frames -> {}", captureIndex, captureDir);
}

bool vramRegion(Core& core, const char* path, psx::gpu::VramRect rect, std::string* why) {
  const psx::gpu::RgbPicture picture = core.gpuDevice->picture(rect, false);
  std::string reason;
  if (psx::debug::writeImageRgb24(path, picture.rgb.data(), picture.width, picture.height, &reason)) {
    brisel::info("gpu_vram", "wrote {} ({}x{} @ {},{})", path, rect.width, rect.height, rect.x, rect.y);
    return true;
  }
  return captureFailed("gpu_vram", why, reason);
}

void vramWords(Core& core, std::int32_t x, std::int32_t y, std::span<std::uint16_t> out) {
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  // A negative row wraps into VRAM like any other: nothing outside it is ever read.
  const auto row = static_cast<std::size_t>(y & (psx::gpu::kVramHeight - 1));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto column = static_cast<std::size_t>((x + static_cast<std::int64_t>(i)) & (psx::gpu::kVramWidth - 1));
    out[i] = vram[row * psx::gpu::kVramWidth + column];
  }
}

bool vramRaw(Core& core, const char* path, std::string* why) {
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  std::vector<std::uint8_t> bytes(vram.size() * 2);
  for (std::size_t i = 0; i < vram.size(); ++i) {
    bytes[i * 2] = static_cast<std::uint8_t>(vram[i]);
    bytes[i * 2 + 1] = static_cast<std::uint8_t>(vram[i] >> 8);
  }
  Fs::NewFolders folders(path);
  if (!folders.ready()) {
    return captureFailed("gpu_vram", why,
                         folders.why(fmt::format("cannot create the folder of {}", path)) + ", nothing written");
  }
  std::string error;
  if (!brisel::platform::replace_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, error)) {
    return captureFailed("gpu_vram", why, fmt::format("nothing written to {}: {}", path, error));
  }
  folders.keep();
  brisel::info("gpu_vram", "wrote raw {} ({}x{} u16)", path, psx::gpu::kVramWidth, psx::gpu::kVramHeight);
  return true;
}

PresentClip::PresentClip(RenderDevice& renderDevice) : device(renderDevice) {}

PresentClip::~PresentClip() {
  if (device.gpu() == nullptr) return;
  device.release(texture);
  for (SDL_GPUTexture*& copy : copies) device.release(copy);
}

bool PresentClip::ensureTexture() {
  if (texture != nullptr) return true;
  texture = clipTexture(device.gpu(), SDL_GPU_TEXTURETYPE_2D_ARRAY, {kWidth, kHeight}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                        SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, kFrames);
  if (texture == nullptr) brisel::error("present_clip", "no {}-frame clip texture: {}", kFrames, SDL_GetError());
  return texture != nullptr;
}

// The image program scales the picture into its layer with the linear sampler. (The GPU API's own
// blit is a program of the driver's, which a driver that compiles at the first draw compiles anew
// in every process: drawn with a program of ours, the compile can be warmed.)
void PresentClip::blit(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size, int layer) {
  const SDL_Rect place = fitInto(size, {kWidth, kHeight});
  SDL_GPUColorTargetInfo target{};
  target.texture = texture;
  target.layer_or_depth_plane = static_cast<Uint32>(layer);
  target.load_op = SDL_GPU_LOADOP_CLEAR;
  target.clear_color = {0, 0, 0, 0};
  target.store_op = SDL_GPU_STOREOP_STORE;
  const float uniforms[8] = {1, 0, 0, 0, 0, 0, 1, 1};  // full brightness, the whole picture
  SDL_PushGPUFragmentUniformData(cmd, 0, uniforms, sizeof uniforms);
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &target, 1, nullptr);
  SDL_BindGPUGraphicsPipeline(pass, device.clipPipeline);
  drawFullscreen(pass, place, {kWidth, kHeight}, image, device.linearSampler);
  SDL_EndGPURenderPass(pass);
}

void PresentClip::advance() {
  times[static_cast<std::size_t>(next)] = std::chrono::steady_clock::now();
  next = (next + 1) % kFrames;
  count = std::min(count + 1, kFrames);
}

void PresentClip::record(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size) {
  if (!enabled || image == nullptr || size.width < 1 || size.height < 1 || !ensureTexture()) return;
  blit(cmd, image, size, next);
  pending[static_cast<std::size_t>(next)].decoded = nullptr;
  advance();
}

void PresentClip::drawOnce(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image,
                           psx::present::PixelSize size) {
  if (!enabled || image == nullptr || size.width < 1 || size.height < 1 || !ensureTexture()) return;
  blit(cmd, image, size, next);
}

bool PresentClip::keepScaled(SDL_GPUCommandBuffer* cmd, const ScaledPicture& picture) {
  if (!enabled) return true;
  // A copy larger than a layer would hold more than the layer does: such a picture goes into its
  // layer at once.
  const bool small = picture.decodedSize.width <= kWidth && picture.decodedSize.height <= kHeight;
  if (blitAtOnce || !small) return false;
  if (!ensureTexture()) return true;
  const auto slot = static_cast<std::size_t>(next);
  SDL_GPUTexture*& copy = copies[slot];
  // While a layer has a copy, its pending picture keeps the copy's size.
  if (copy == nullptr || !(pending[slot].decodedSize == picture.decodedSize)) {
    device.release(copy);
    copy = clipTexture(device.gpu(), SDL_GPU_TEXTURETYPE_2D, picture.decodedSize, device.presentFormat(),
                       SDL_GPU_TEXTUREUSAGE_SAMPLER, 1);
    if (copy == nullptr) {
      brisel::warn("present_clip", "no copy of a {}x{} picture, its present image is kept instead: {}",
                   picture.decodedSize.width, picture.decodedSize.height, SDL_GetError());
      return false;
    }
  }
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  const SDL_GPUTextureLocation from{picture.decoded, 0, 0, 0, 0, 0};
  const SDL_GPUTextureLocation to{copy, 0, 0, 0, 0, 0};
  SDL_CopyGPUTextureToTexture(pass, &from, &to, picture.decodedSize.width, picture.decodedSize.height, 1, false);
  SDL_EndGPUCopyPass(pass);
  pending[slot] = picture;
  pending[slot].decoded = copy;
  advance();
  return true;
}

std::optional<PresentClip::Frames> PresentClip::read() {
  Frames frames;
  const bool read = readMapped([&frames](std::span<const std::uint8_t> rgba,
                                         std::span<const std::chrono::steady_clock::time_point> times) {
    frames.rgba.assign(rgba.begin(), rgba.end());
    frames.times.assign(times.begin(), times.end());
  });
  if (!read) return std::nullopt;
  return frames;
}

bool PresentClip::readMapped(
    const std::function<void(std::span<const std::uint8_t>, std::span<const std::chrono::steady_clock::time_point>)>&
        use) {
  if (texture == nullptr || count == 0) return false;
  const int first = (next - count + kFrames) % kFrames;
  // Pictures kept as decoded copies are drawn at their present size, then blitted into their
  // layers exactly as a present image is when it is built: one image per present size first.
  std::vector<std::pair<psx::present::PixelSize, SDL_GPUTexture*>> images;
  const auto imageOf = [&images](psx::present::PixelSize size) {
    return std::find_if(images.begin(), images.end(), [&](const auto& made) { return made.first == size; });
  };
  const auto releaseImages = [&] {
    for (auto& image : images) device.release(image.second);
  };
  for (const ScaledPicture& picture : pending) {
    if (picture.decoded == nullptr || imageOf(picture.present) != images.end()) continue;
    SDL_GPUTexture* image = clipTexture(device.gpu(), SDL_GPU_TEXTURETYPE_2D, picture.present, device.presentFormat(),
                                        SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, 1);
    if (image == nullptr) {
      brisel::error("present_clip", "no {}x{} image to draw the clip's pictures in: {}", picture.present.width,
                    picture.present.height, SDL_GetError());
      releaseImages();
      return false;
    }
    images.emplace_back(picture.present, image);
  }
  SDL_GPUCommandBuffer* cmd = device.acquire();
  for (int i = 0; i < count; ++i) {
    const int layer = (first + i) % kFrames;
    ScaledPicture& picture = pending[static_cast<std::size_t>(layer)];
    if (picture.decoded == nullptr) continue;
    SDL_GPUTexture* image = imageOf(picture.present)->second;
    drawScaledPicture(device, cmd, image, picture);
    blit(cmd, image, picture.present, layer);
    picture.decoded = nullptr;
  }
  SDL_GPUTransferBuffer* transfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD,
                                                              static_cast<std::uint32_t>(count) * kClipFrameBytes);
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  std::vector<std::chrono::steady_clock::time_point> frameTimes;
  for (int i = 0; i < count; ++i) {
    const int layer = (first + i) % kFrames;
    frameTimes.push_back(times[static_cast<std::size_t>(layer)]);
    SDL_GPUTextureRegion region{};
    region.texture = texture;
    region.layer = static_cast<Uint32>(layer);
    region.w = kWidth;
    region.h = kHeight;
    region.d = 1;
    SDL_GPUTextureTransferInfo target{};
    target.transfer_buffer = transfer;
    target.offset = static_cast<Uint32>(i) * kClipFrameBytes;
    target.pixels_per_row = kWidth;
    target.rows_per_layer = kHeight;
    device.downloadInto(cmd, pass, region, target);
  }
  SDL_EndGPUCopyPass(pass);
  bool read = false;
  if (device.submit(cmd, "present clip")) {
    const MappedTransfer data = device.readBack(transfer, "present clip");
    if (data.data() != nullptr) {
      use(std::span<const std::uint8_t>(data.data(), static_cast<std::size_t>(count) * kClipFrameBytes), frameTimes);
      read = true;
    }
  }
  device.release(transfer);
  releaseImages();
  return read;
}

std::vector<std::uint16_t> clipDelays(std::span<const std::chrono::steady_clock::time_point> times) {
  std::vector<std::uint16_t> delays(times.size());
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count();
    delays[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 1, 1000));
  }
  if (!delays.empty()) delays.back() = 17;
  return delays;
}

bool PresentClip::write(const char* path) {
  bool written = false;
  const bool read = readMapped([&](std::span<const std::uint8_t> rgba,
                                   std::span<const std::chrono::steady_clock::time_point> frameTimes) {
    written = psx::debug::writeAnimationRgba(path, std::as_bytes(rgba), static_cast<int>(kWidth),
                                             static_cast<int>(kHeight), clipDelays(frameTimes));
  });
  return read && written;
}

}  // namespace psx::render
