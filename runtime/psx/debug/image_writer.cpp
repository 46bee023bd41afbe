#include "runtime/psx/debug/image_writer.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/platform/fs.h"

namespace psx::debug {
namespace {

constexpr std::string_view kChannel = "image_write";

const char* shown(const char* path) { return path ? path : "(null)"; }

bool makeParents(const char* path) {
  if (Fs::ensureParentDirs(path)) return true;
  brisel::error(kChannel, "cannot create the parent directory of {} — NOTHING written", path);
  return false;
}

bool isPpmPath(std::string_view path) {
  return path.size() >= 5 && path.substr(path.size() - 4) == ".ppm";
}

// Closes the file, logging a failed close; false when the close failed.
bool closeFile(std::FILE* file, const char* path) {
  if (std::fclose(file) == 0) return true;
  brisel::error(kChannel, "fclose({}) failed: {}", path, std::strerror(errno));
  return false;
}

std::FILE* openForWrite(const char* path) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) brisel::error(kChannel, "fopen({}) failed: {}", path, std::strerror(errno));
  return file;
}

bool writePpm(const char* path, const std::uint8_t* rgb, int width, int height) {
  std::FILE* file = openForWrite(path);
  if (!file) return false;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  bool ok = std::fprintf(file, "P6\n%d %d\n255\n", width, height) >= 0;
  ok = ok && std::fwrite(rgb, 3, pixels, file) == pixels;
  if (!ok) brisel::error(kChannel, "short write to {}: {}", path, std::strerror(errno));
  return closeFile(file, path) && ok;
}

bool writePng(const char* path, const std::uint8_t* rgb, int width, int height) {
  // The surface only borrows the caller's pixels; SDL never writes through it here.
  SDL_Surface* surface =
      SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGB24, const_cast<std::uint8_t*>(rgb), 3 * width);
  if (!surface) {
    brisel::error(kChannel, "SDL_CreateSurfaceFrom failed for {}: {}", path, SDL_GetError());
    return false;
  }
  const bool saved = IMG_SavePNG(surface, path);
  SDL_DestroySurface(surface);
  if (!saved) brisel::error(kChannel, "IMG_SavePNG({}) failed: {}", path, SDL_GetError());
  return saved;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Appends one chunk: length, type, the data (`head` then `body`), CRC-32 of type and data.
void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body = {}) {
  putU32(out, static_cast<std::uint32_t>(head.size() + body.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, out.data() + typeAt, out.size() - typeAt);
  putU32(out, static_cast<std::uint32_t>(crc));
}

// Rows of filter type 1 (Sub) over the RGB channels of one RGBA frame.
void filterSub(const std::uint8_t* rgba, int width, int height, std::uint8_t* out) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    *out++ = 1;
    std::uint8_t prev[3] = {0, 0, 0};
    for (int x = 0; x < width; ++x, src += 4) {
      for (int c = 0; c < 3; ++c) {
        *out++ = static_cast<std::uint8_t>(src[c] - prev[c]);
        prev[c] = src[c];
      }
    }
  }
}

}  // namespace

bool writeImageRgb24(const char* path, const std::uint8_t* rgb, int width, int height) {
  if (!path || !rgb || width <= 0 || height <= 0) {
    brisel::error(kChannel, "refusing to write: path={} rgb={} {}x{}", shown(path),
                  static_cast<const void*>(rgb), width, height);
    return false;
  }
  if (!makeParents(path)) return false;
  return isPpmPath(path) ? writePpm(path, rgb, width, height) : writePng(path, rgb, width, height);
}

bool writeAnimationRgba(const char* path, std::span<const std::byte> frames, int width, int height,
                        std::span<const std::uint16_t> delays) {
  const std::size_t frameBytes =
      width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 : 0;
  if (!path || frameBytes == 0 || delays.empty() || frames.size() / frameBytes != delays.size() ||
      frames.size() % frameBytes != 0) {
    brisel::error(kChannel, "refusing to write clip {}: {}x{}, {} frame(s)", shown(path), width, height,
                  delays.size());
    return false;
  }
  if (!makeParents(path)) return false;

  std::vector<std::uint8_t> file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> data;
  putU32(data, static_cast<std::uint32_t>(width));
  putU32(data, static_cast<std::uint32_t>(height));
  data.insert(data.end(), {8, 2, 0, 0, 0});
  putChunk(file, "IHDR", data);
  data.clear();
  putU32(data, static_cast<std::uint32_t>(delays.size()));
  putU32(data, 1);
  putChunk(file, "acTL", data);

  const std::size_t filteredBytes = static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width));
  std::vector<std::uint8_t> filtered(filteredBytes);
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(filteredBytes)));
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    filterSub(reinterpret_cast<const std::uint8_t*>(frames.data()) + i * frameBytes, width, height, filtered.data());
    uLongf packedBytes = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &packedBytes, filtered.data(), static_cast<uLong>(filtered.size()), 1) != Z_OK) {
      brisel::error(kChannel, "deflate failed on frame {} of {}", i, path);
      return false;
    }
    data.clear();
    putU32(data, sequence++);
    putU32(data, static_cast<std::uint32_t>(width));
    putU32(data, static_cast<std::uint32_t>(height));
    putU32(data, 0);
    putU32(data, 0);
    putU16(data, delays[i]);
    putU16(data, 1000);
    data.insert(data.end(), {0, 0});
    putChunk(file, "fcTL", data);
    const std::span<const std::uint8_t> stream(packed.data(), packedBytes);
    if (i == 0) {
      putChunk(file, "IDAT", stream);
    } else {
      data.clear();
      putU32(data, sequence++);
      putChunk(file, "fdAT", data, stream);
    }
  }
  putChunk(file, "IEND", {});

  std::FILE* out = openForWrite(path);
  if (!out) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  if (!ok) brisel::error(kChannel, "short write to {}: {}", path, std::strerror(errno));
  return closeFile(out, path) && ok;
}

}  // namespace psx::debug
