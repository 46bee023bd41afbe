/*
 * Turns picture files into GPU textures and remembers the result by path. A request goes through
 * find, which on a miss has load read and decode the file and convert it to RGBA, then upload copy
 * the pixels through a staging buffer into a texture. Failures are remembered as entries without a
 * texture, so both outcomes end the work for that path. The set owns the textures and releases
 * them through the device it was given, which must therefore outlive it.
 */
#include "runtime/psx/ui/ui_images.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "brisel/log.h"
#include "brisel/platform.h"

namespace psx::ui {

namespace {

const brisel::Channel kImagesChannel{"ui"};
// A screenshot of the largest window, as a PNG, is well within this.
constexpr std::uintmax_t kMaxPictureBytes = 64u << 20;

// Rows of RGBA bytes into a new sampled texture, through one copy pass.
SDL_GPUTexture* upload(SDL_GPUDevice* device, const SDL_Surface& rgba) {
  SDL_GPUTextureCreateInfo info{};
  info.type = SDL_GPU_TEXTURETYPE_2D;
  info.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER;
  info.width = static_cast<Uint32>(rgba.w);
  info.height = static_cast<Uint32>(rgba.h);
  info.layer_count_or_depth = 1;
  info.num_levels = 1;
  SDL_GPUTexture* texture = SDL_CreateGPUTexture(device, &info);
  if (texture == nullptr) return nullptr;
  // Four bytes per pixel with no padding: a picture 100 wide and 50 high has rows of 400 bytes and
  // needs a staging buffer of 20000.
  const Uint32 rowBytes = static_cast<Uint32>(rgba.w) * 4;
  const SDL_GPUTransferBufferCreateInfo staging{SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, rowBytes * static_cast<Uint32>(rgba.h),
                                                0};
  SDL_GPUTransferBuffer* buffer = SDL_CreateGPUTransferBuffer(device, &staging);
  // Cycled, as every upload buffer is mapped (a new buffer has no copy to wait for either way).
  auto* mapped = buffer != nullptr
                     ? static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device, buffer, true))
                     : nullptr;
  // Each step runs only if the one before it succeeded, so a null falls through to the shared
  // clean-up below.
  SDL_GPUCommandBuffer* commands = mapped != nullptr ? SDL_AcquireGPUCommandBuffer(device) : nullptr;
  bool done = false;
  if (commands != nullptr) {
    // Copied row by row because the surface's pitch may be wider than the row, while the staging
    // rows are packed.
    for (int y = 0; y < rgba.h; ++y)
      std::memcpy(mapped + static_cast<std::size_t>(y) * rowBytes,
                  static_cast<const std::uint8_t*>(rgba.pixels) + static_cast<std::size_t>(y) * rgba.pitch, rowBytes);
    SDL_UnmapGPUTransferBuffer(device, buffer);
    // Cleared so that the clean-up does not unmap a second time; it unmaps only when no command
    // buffer could be had.
    mapped = nullptr;
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(commands);
    // The row length and height left at zero tell SDL that the rows are packed to the region's
    // size.
    SDL_GPUTextureTransferInfo from{};
    from.transfer_buffer = buffer;
    SDL_GPUTextureRegion to{};
    to.texture = texture;
    to.w = info.width;
    to.h = info.height;
    to.d = 1;
    SDL_UploadToGPUTexture(copy, &from, &to, false);
    SDL_EndGPUCopyPass(copy);
    done = SDL_SubmitGPUCommandBuffer(commands);
  }
  if (mapped != nullptr) SDL_UnmapGPUTransferBuffer(device, buffer);
  // Releasing right after the submit is allowed: SDL keeps the buffer until the GPU has finished
  // with it.
  if (buffer != nullptr) SDL_ReleaseGPUTransferBuffer(device, buffer);
  if (!done) {
    SDL_ReleaseGPUTexture(device, texture);
    return nullptr;
  }
  return texture;
}

}  // namespace

UiImages::~UiImages() {
  for (const Picture& picture : pictures_)
    if (picture.texture != nullptr) SDL_ReleaseGPUTexture(device_, picture.texture);
}

UiImages::Picture UiImages::load(const std::filesystem::path& path) const {
  Picture picture{path};
  // Through the bounded reader: a pipe, a device or a huge file there is refused by name, never
  // waited on or read; SDL3_image decodes the bytes read.
  brisel::platform::ReadFailure failure;
  const std::optional<std::string> bytes = brisel::platform::read_regular_file(path, kMaxPictureBytes, failure);
  if (!bytes) {
    brisel::warn(kImagesChannel.name(), "picture {} cannot be shown: {}", path.string(), failure.reason);
    return picture;
  }
  // The stream reads straight from bytes without copying, so bytes must stay alive until decoding
  // ends; the true passed to IMG_Load_IO closes the stream, even on failure.
  SDL_IOStream* stream = SDL_IOFromConstMem(bytes->data(), bytes->size());
  SDL_Surface* read = stream != nullptr ? IMG_Load_IO(stream, true) : nullptr;
  if (read == nullptr) {
    brisel::warn(kImagesChannel.name(), "picture {} cannot be shown: {}", path.string(), SDL_GetError());
    return picture;
  }
  // SDL names this format by packed value: on a little-endian machine ABGR8888 lies in memory as
  // R, G, B, A, the order the texture format expects.
  SDL_Surface* rgba = SDL_ConvertSurface(read, SDL_PIXELFORMAT_ABGR8888);
  SDL_DestroySurface(read);
  if (rgba != nullptr) {
    picture.texture = upload(device_, *rgba);
    picture.width = rgba->w;
    picture.height = rgba->h;
    SDL_DestroySurface(rgba);
  }
  if (picture.texture == nullptr)
    brisel::warn(kImagesChannel.name(), "picture {} cannot be shown: {}", path.string(), SDL_GetError());
  return picture;
}

unsigned long long UiImages::find(const std::filesystem::path& path, float& width, float& height) {
  if (device_ == nullptr) return 0;
  auto known = std::find_if(pictures_.begin(), pictures_.end(), [&](const Picture& p) { return p.path == path; });
  // A failed load is stored too, so a broken picture is neither read nor logged again on later
  // frames.
  if (known == pictures_.end()) known = pictures_.insert(pictures_.end(), load(path));
  // On 0 the caller's width and height are left as they were.
  if (known->texture == nullptr) return 0;
  width = static_cast<float>(known->width);
  height = static_cast<float>(known->height);
  return reinterpret_cast<std::uintptr_t>(known->texture);
}

}  // namespace psx::ui
