#include "runtime/psx/audio/wav_writer.h"

#include <algorithm>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "cores/psx/state/blob.h"

namespace psx::audio {

namespace {

void tag(psx::platform::BlobWriter& out, const char (&text)[5]) {
  for (int i = 0; i < 4; ++i) out.u8(static_cast<std::uint8_t>(text[i]));
}

}  // namespace

std::vector<std::uint8_t> WavWriter::header(std::uint32_t rate, std::uint32_t bytes) {
  psx::platform::BlobWriter out;
  tag(out, "RIFF");
  out.u32(bytes + 36);
  tag(out, "WAVE");
  tag(out, "fmt ");
  out.u32(16);
  out.u16(1);  // PCM
  out.u16(2);  // channels
  out.u32(rate);
  out.u32(rate * 4);
  out.u16(4);   // bytes per frame
  out.u16(16);  // bits per sample
  tag(out, "data");
  out.u32(bytes);
  return std::move(out.bytes);
}

WavWriter::WavWriter(std::string filePath, std::uint32_t sampleRate) : path(std::move(filePath)), rate(sampleRate) {
  // Both sizes 0 until the first update.
  std::vector<std::uint8_t> head = header(rate, 0);
  std::fill(head.begin() + 4, head.begin() + 8, std::uint8_t{0});
  file = brisel::platform::open_replacing(path, {reinterpret_cast<const char*>(head.data()), head.size()}, failure);
  if (file == nullptr) brisel::error("wav", "cannot open {}: {}", path, failure);
}

WavWriter::~WavWriter() {
  if (file == nullptr) return;
  syncSizes();
  std::fclose(file);
  brisel::info("wav", "{}: {} PCM bytes ({:.2f} s @ {} Hz)", path, bytes,
               rate != 0 ? static_cast<double>(bytes) / (rate * 4.0) : 0.0, rate);
}

std::uint32_t WavWriter::append(const std::int16_t* frames, std::uint32_t count) {
  // After a failed write (a full disk) the stream's error stays set: nothing more is appended, and
  // the sizes count only what the file holds.
  if (file == nullptr || std::ferror(file) != 0) return 0;
  // Little-endian samples on a little-endian host: the frames go out as they are.
  const std::size_t written = std::fwrite(frames, 4, count, file);
  bytes += static_cast<std::uint32_t>(written * 4);
  if (written < count) {
    brisel::error("wav", "writing to {} failed after {} PCM bytes; the capture stops there", path, bytes);
  }
  return static_cast<std::uint32_t>(written * 4);
}

void WavWriter::syncSizes() {
  if (file == nullptr) return;
  const long at = std::ftell(file);
  std::fseek(file, 4, SEEK_SET);
  putU32(file, bytes + 36);
  std::fseek(file, 40, SEEK_SET);
  putU32(file, bytes);
  std::fseek(file, at, SEEK_SET);
  std::fflush(file);
}

void WavWriter::putU32(std::FILE* f, std::uint32_t value) {
  const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                               static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::fwrite(le, 1, 4, f);
}

}  // namespace psx::audio
