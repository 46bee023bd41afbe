#include "runtime/psx/debug/image_writer.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::debug {
namespace {

constexpr std::string_view kChannel = "image_write";

const char* shown(const char* path) { return path ? path : "(null)"; }

// A failure: handed to the caller when it asked for the reason, else logged.
bool fail(std::string* why, std::string reason) {
  if (why != nullptr) {
    *why = std::move(reason);
  } else {
    brisel::error(kChannel, "{}", reason);
  }
  return false;
}

// The picture's folders, made for this write: a write that fails takes away those it made.
bool makeParents(const Fs::NewFolders& folders, const char* path, std::string* why) {
  if (folders.ready()) return true;
  return fail(why, folders.why(fmt::format("cannot create the parent directory of {}", path)) +
                       " — NOTHING written");
}

bool isPpmPath(std::string_view path) {
  return path.size() >= 5 && path.substr(path.size() - 4) == ".ppm";
}

// The whole file under a temporary name, then in the path's place: never half a picture at the
// path, never a write through a link or into a pipe planted there.
bool writeWhole(const char* path, const std::uint8_t* bytes, std::size_t count, std::string* why) {
  std::string error;
  if (brisel::platform::replace_file(path, {reinterpret_cast<const char*>(bytes), count}, error)) return true;
  return fail(why, fmt::format("nothing written to {}: {}", path, error));
}

bool writePpm(const char* path, const std::uint8_t* rgb, int width, int height, std::string* why) {
  const std::string header = fmt::format("P6\n{} {}\n255\n", width, height);
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  std::vector<std::uint8_t> file(header.size() + pixels);
  std::memcpy(file.data(), header.data(), header.size());
  std::memcpy(file.data() + header.size(), rgb, pixels);
  return writeWhole(path, file.data(), file.size(), why);
}

bool writePng(const char* path, const std::uint8_t* rgb, int width, int height, std::string* why) {
  // The surface only borrows the caller's pixels; SDL never writes through it here.
  SDL_Surface* surface =
      SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGB24, const_cast<std::uint8_t*>(rgb), 3 * width);
  if (!surface) return fail(why, fmt::format("SDL_CreateSurfaceFrom failed for {}: {}", path, SDL_GetError()));
  // Encoded in memory, then written whole: the encoder's own file output would write in place.
  SDL_IOStream* memory = SDL_IOFromDynamicMem();
  const bool encoded = memory != nullptr && IMG_SavePNG_IO(surface, memory, false);
  SDL_DestroySurface(surface);
  if (!encoded) {
    const std::string reason = fmt::format("IMG_SavePNG({}) failed: {}", path, SDL_GetError());
    if (memory != nullptr) SDL_CloseIO(memory);
    return fail(why, reason);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(
      SDL_GetPointerProperty(SDL_GetIOProperties(memory), SDL_PROP_IOSTREAM_DYNAMIC_MEMORY_POINTER, nullptr));
  const Sint64 size = SDL_TellIO(memory);
  const bool written = bytes != nullptr && size > 0 ? writeWhole(path, bytes, static_cast<std::size_t>(size), why)
                                                    : fail(why, fmt::format("IMG_SavePNG({}) gave no bytes", path));
  SDL_CloseIO(memory);
  return written;
}

std::uint8_t* putU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
  return at + 4;
}

std::uint8_t* putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
  return at + 2;
}

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t bytes) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, bytes));
}

// A chunk's length and type; the data follows.
std::uint8_t* putChunkHead(std::uint8_t* at, const char* type, std::size_t dataBytes) {
  at = putU32(at, static_cast<std::uint32_t>(dataBytes));
  std::memcpy(at, type, 4);
  return at + 4;
}

// A whole chunk: length, type, the data, CRC-32 of type and data.
std::uint8_t* putChunk(std::uint8_t* at, const char* type, std::span<const std::uint8_t> data) {
  std::uint8_t* typeAt = putChunkHead(at, type, data.size()) - 4;
  if (!data.empty()) std::memcpy(typeAt + 4, data.data(), data.size());
  return putU32(typeAt + 4 + data.size(), crcOf(0, typeAt, 4 + data.size()));
}

// Byte-wise a - b (mod 256) of four bytes at once.
std::uint32_t subtractBytes(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kHigh = 0x80808080u;
  return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
}

// Rows of filter type 1 (Sub) over the RGB channels of one RGBA frame. A pixel is stored as four
// bytes, the fourth landing where the next pixel (or the next row's filter byte) is written after
// it; a row's last pixel is stored as three.
void filterSub(const std::uint8_t* rgba, int width, int height, std::uint8_t* out) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    *out++ = 1;
    std::uint32_t prev = 0;
    for (int x = 0; x + 1 < width; ++x, src += 4, out += 3) {
      std::uint32_t pixel;
      std::memcpy(&pixel, src, 4);
      const std::uint32_t difference = subtractBytes(pixel, prev);
      std::memcpy(out, &difference, 4);
      prev = pixel;
    }
    std::uint32_t pixel;
    std::memcpy(&pixel, src, 4);
    const std::uint32_t difference = subtractBytes(pixel, prev);
    std::memcpy(out, &difference, 3);
    out += 3;
  }
}

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kChunk = 12;                                    // length, type, CRC
constexpr std::size_t kHeadBytes = 8 + (kChunk + 13) + (kChunk + 8);  // signature, "IHDR", "acTL"
constexpr std::size_t kControlBytes = kChunk + 26;                    // "fcTL"

// An APNG clip's file in one buffer. Every frame first gets a slot of one size: its "fcTL", its
// data chunk's length, type and sequence number, zlib's bound for the stream, and the CRC. A few
// workers, each with its own filter buffer, deflate the frames into their slots in whatever order
// they take them, and take the data chunk's CRC while the stream is fresh. The chunks are then
// written around the streams and the slots slid down, in frame order, into one run of bytes.
class ClipFile {
 public:
  ClipFile(const std::uint8_t* frames, int width, int height, std::span<const std::uint16_t> delays)
      : frames_(frames),
        width_(width),
        height_(height),
        delays_(delays),
        frameBytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4),
        filteredBytes_(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width))),
        boundBytes_(compressBound(static_cast<uLong>(filteredBytes_))),
        slotBytes_(kControlBytes + kChunk + 4 + boundBytes_),
        buffer_(new std::uint8_t[kHeadBytes + delays.size() * slotBytes_ + kChunk]),
        packed_(delays.size()) {}

  // Deflates every frame; the calling thread is one of the workers.
  void pack() {
    const std::size_t workers =
        std::min<std::size_t>({packed_.size(), std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers});
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers: those running take every frame
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  }

  // The first frame zlib refused, if any.
  std::optional<std::size_t> firstFailure() const {
    for (std::size_t i = 0; i < packed_.size(); ++i)
      if (!packed_[i].ok) return i;
    return std::nullopt;
  }

  // Writes the chunks around the deflated frames and closes the gaps; the whole file.
  std::span<const std::uint8_t> assemble() {
    std::uint8_t* at = buffer_.get();
    std::memcpy(at, kSignature, sizeof kSignature);
    at += sizeof kSignature;
    std::uint8_t header[13] = {};
    putU32(putU32(header, static_cast<std::uint32_t>(width_)), static_cast<std::uint32_t>(height_));
    header[8] = 8;  // bit depth; colour type 2 (truecolour), no compression, filter or interlace options
    header[9] = 2;
    at = putChunk(at, "IHDR", header);
    std::uint8_t animation[8];
    putU32(putU32(animation, static_cast<std::uint32_t>(delays_.size())), 1);
    at = putChunk(at, "acTL", animation);
    for (std::size_t frame = 0; frame < packed_.size(); ++frame) {
      std::uint8_t control[26] = {};
      std::uint8_t* field = putU32(control, sequenceOfControl(frame));
      field = putU32(putU32(field, static_cast<std::uint32_t>(width_)), static_cast<std::uint32_t>(height_));
      putU16(putU16(field + 8, delays_[frame]), 1000);  // after the zero offsets; dispose and blend 0
      at = putChunk(at, "fcTL", control);
      const Packed& packed = packed_[frame];
      std::uint8_t* head = at + 4;
      const std::size_t headBytes = putDataHead(head, frame);
      putU32(at, static_cast<std::uint32_t>(headBytes - 4 + packed.bytes));
      at = head + headBytes;
      std::memmove(at, streamOf(frame), packed.bytes);
      at = putU32(at + packed.bytes, packed.crc);
    }
    at = putChunk(at, "IEND", {});
    return {buffer_.get(), static_cast<std::size_t>(at - buffer_.get())};
  }

 private:
  static constexpr std::size_t kMaxWorkers = 8;

  struct Packed {
    std::size_t bytes = 0;
    std::uint32_t crc = 0;
    bool ok = false;
  };

  // One sequence counter for "fcTL" and "fdAT": frame 0's "fcTL" has 0, frame k's 2k - 1 and its
  // "fdAT" 2k.
  static std::uint32_t sequenceOfControl(std::size_t frame) {
    return frame == 0 ? 0 : static_cast<std::uint32_t>(2 * frame - 1);
  }
  static std::uint32_t sequenceOfData(std::size_t frame) { return static_cast<std::uint32_t>(2 * frame); }

  // A frame's data chunk type and, past the first frame, its sequence number; their byte count
  // (4 or 8), which the chunk's length and CRC cover.
  static std::size_t putDataHead(std::uint8_t* at, std::size_t frame) {
    if (frame == 0) {
      std::memcpy(at, "IDAT", 4);
      return 4;
    }
    std::memcpy(at, "fdAT", 4);
    putU32(at + 4, sequenceOfData(frame));
    return 8;
  }

  std::uint8_t* streamOf(std::size_t frame) const {
    return buffer_.get() + kHeadBytes + frame * slotBytes_ + kControlBytes + 8 + 4;
  }

  void work() {
    // One spare byte: the filter stores a row's pixels four bytes at a time.
    std::vector<std::uint8_t> filtered(filteredBytes_ + 1);
    for (std::size_t frame = next_.fetch_add(1); frame < packed_.size(); frame = next_.fetch_add(1)) {
      filterSub(frames_ + frame * frameBytes_, width_, height_, filtered.data());
      std::uint8_t* stream = streamOf(frame);
      uLongf bytes = static_cast<uLongf>(boundBytes_);
      Packed& packed = packed_[frame];
      packed.ok = compress2(stream, &bytes, filtered.data(), static_cast<uLong>(filteredBytes_), 1) == Z_OK;
      if (!packed.ok) continue;
      packed.bytes = bytes;
      std::uint8_t head[8];
      packed.crc = crcOf(crcOf(0, head, putDataHead(head, frame)), stream, bytes);
    }
  }

  const std::uint8_t* frames_;
  int width_;
  int height_;
  std::span<const std::uint16_t> delays_;
  std::size_t frameBytes_;
  std::size_t filteredBytes_;
  std::size_t boundBytes_;
  std::size_t slotBytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<Packed> packed_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

bool writeImageRgb24(const char* path, const std::uint8_t* rgb, int width, int height, std::string* why) {
  if (!path || !rgb || width <= 0 || height <= 0) {
    return fail(why, fmt::format("refusing to write: path={} rgb={} {}x{}", shown(path), static_cast<const void*>(rgb),
                                 width, height));
  }
  Fs::NewFolders folders(path);
  if (!makeParents(folders, path, why)) return false;
  if (!(isPpmPath(path) ? writePpm(path, rgb, width, height, why)
                        : writePng(path, rgb, width, height, why)))
    return false;
  folders.keep();
  return true;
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
  Fs::NewFolders folders(path);
  if (!makeParents(folders, path, nullptr)) return false;

  ClipFile clip(reinterpret_cast<const std::uint8_t*>(frames.data()), width, height, delays);
  clip.pack();
  if (const std::optional<std::size_t> failed = clip.firstFailure()) {
    brisel::error(kChannel, "deflate failed on frame {} of {}", *failed, path);
    return false;
  }
  const std::span<const std::uint8_t> file = clip.assemble();

  if (!writeWhole(path, file.data(), file.size(), nullptr)) return false;
  folders.keep();
  return true;
}

}  // namespace psx::debug
