// XA ADPCM sectors from arbitrary bytes: the input is cut into raw 2,352-byte sectors (the last one
// padded with zeros). Each is decoded on its own into a buffer of exactly the largest sector's
// size, with the history carried on; then the same sectors are pushed into a stream as the drive
// pushes them and pulled at the output rate, past the priming, as the SPU pulls them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "runtime/psx/cd/xa_stream.h"

using kestrun::fuzz::fail;
using psx::audio::kXaMaxSectorFrames;
using psx::audio::kXaSectorBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16 * kXaSectorBytes) return 0;
  kestrun::fuzz::workDirectory();
  std::vector<std::vector<std::uint8_t>> sectors;
  for (std::size_t at = 0; at < size; at += kXaSectorBytes) {
    std::vector<std::uint8_t> sector(kXaSectorBytes, 0);
    std::memcpy(sector.data(), data + at, std::min(kXaSectorBytes, size - at));
    sectors.push_back(std::move(sector));
  }

  psx::audio::XaHistory history{};
  std::vector<std::int16_t> out(2 * kXaMaxSectorFrames);
  std::uint64_t decoded = 0;
  for (const auto& sector : sectors) {
    const psx::audio::XaFormat format = psx::audio::xaSectorFormat(sector.data());
    const psx::audio::XaFormat done = psx::audio::decodeXaSector(sector.data(), out.data(), history);
    if (done.frames != format.frames || done.rate != format.rate) fail("xa_sector_fuzz", "the format and the decode disagree");
    if (done.frames > kXaMaxSectorFrames) fail("xa_sector_fuzz", "a sector decodes to more frames than the largest");
    if (done.rate != 37800 && done.rate != 18900) fail("xa_sector_fuzz", "a rate that is neither XA rate");
    decoded += done.frames;
  }

  static auto* stream = new psx::audio::XaStream();
  stream->reset();
  for (std::uint32_t i = 0; i < sectors.size(); ++i) {
    stream->pushAudioSector(sectors[i].data(), 1000 + i);
    if (stream->fillLevel() > psx::audio::XaStream::kRingFrames) fail("xa_sector_fuzz", "the ring holds more than it can");
  }
  const std::uint64_t pulls = psx::audio::XaStream::kPrimeSilentPulls + decoded * 44100 / 18900 + 16;
  for (std::uint64_t i = 0; i < pulls && stream->isActive(); ++i) {
    std::int32_t frame[2];
    stream->pullSample(frame);
    if (frame[0] < -32768 || frame[0] > 32767 || frame[1] < -32768 || frame[1] > 32767) {
      fail("xa_sector_fuzz", "a pulled sample is outside 16 bits");
    }
  }
  return 0;
}
