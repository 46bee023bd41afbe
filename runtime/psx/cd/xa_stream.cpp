// CD-XA ADPCM decoding and the XA ring.
//
// Sector layout (offsets in the raw 2,352-byte sector): 15 mode (2), 16 file, 17 channel,
// 18 submode (0x04 audio, 0x20 form 2, 0x40 real time, 0x80 end of file), 19 coding (bit 0
// stereo, bit 2 18,900 Hz, bit 4 8-bit). Bytes 24..2327 are 18 sound groups of 128 bytes: a
// 16-byte header area (unit headers 0-3, their copies, headers 4-7, their copies) and 28 words
// of sample data. A 4-bit group carries 8 units, an 8-bit group 4; each unit is 28 samples.
//
// A unit whose header disagrees with its copy is silenced, but the history still runs through
// its decoded values so the next unit starts from where the encoder was.

#include "runtime/psx/cd/xa_stream.h"

#include <algorithm>
#include <cmath>

#include "brisel/log.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"

namespace psx::audio {
namespace {

// Turns raw XA sectors into 16-bit stereo frames, queues them in a ring and hands them out one
// resampled frame per call. Sectors come by two paths: pushAudioSector is given them, while
// decodeNextSector reads them from the disc when pullSample finds the ring nearly empty. Both end
// in decodeAndStoreSector and share one decoder history, write index and sample rate. The first
// push sets driveFed, after which pullSample leaves the disc alone and steers its speed by the
// ring's fill. start plays from the current lba, so setLoc must come first; play brings its own
// range.
const brisel::Channel kXa{"xa"};
const brisel::Channel kXaSector{"xasec"};

constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kSamplesPerUnit = 28;
// Bounds the disc reads of one decodeNextSector call, so a long run of unwanted sectors cannot
// stall a single output sample indefinitely.
constexpr std::uint32_t kMaxSectorsPerSearch = 64;

struct FilterWeights {
  int k0;
  int k1;
};
// Weights are in 64ths, matching the shift by 6 in decodeUnit: {60, 0} predicts 60/64 of the last
// sample. The header's upper nibble indexes this unchecked, so all 16 rows must exist; rows 5 to
// 15 predict nothing.
constexpr std::array<FilterWeights, 16> kFilters = {
    {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}, {0, 0}, {0, 0}, {0, 0},
     {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};

std::int16_t clamp16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// Decodes one unit's 28 samples into `samples`, running `hist` ({older, last}).
void decodeUnit(const std::uint8_t* group, int unit, bool eightBit, std::array<std::int16_t, 2>& hist,
                std::int16_t* samples) {
  const int headerAt = (unit & 3) + ((unit >= 4) ? 8 : 0);
  const std::uint8_t header = group[headerAt];
  const bool intact = header == group[headerAt + 4];
  const int shift = header & 0x0F;
  const FilterWeights w = kFilters[header >> 4];
  int older = hist[0];
  int last = hist[1];
  for (int k = 0; k < kSamplesPerUnit; ++k) {
    int raw;
    if (eightBit) {
      raw = static_cast<std::int16_t>(group[16 + 4 * k + unit] << 8);
    } else {
      const std::uint8_t byte = group[16 + 4 * k + unit / 2];
      const int nibble = (unit & 1) != 0 ? byte >> 4 : byte & 0x0F;
      // Moving the nibble to the top four bits lets the cast give it its sign: 0xF becomes 0xF000,
      // which is -4096.
      raw = static_cast<std::int16_t>(nibble << 12);
    }
    // With nibble 1, shift 4, filter 1 and a last sample of 640, this is (4096 >> 4) + (60 * 640
    // >> 6) = 256 + 600 = 856. The clamped value is what enters the history, so later predictions
    // build on it.
    const int sample = clamp16((raw >> shift) + ((w.k0 * last + w.k1 * older) >> 6));
    older = last;
    last = sample;
    samples[k] = intact ? static_cast<std::int16_t>(sample) : 0;
  }
  hist = {static_cast<std::int16_t>(older), static_cast<std::int16_t>(last)};
}

std::uint32_t readFrame(std::uint64_t position) { return static_cast<std::uint32_t>(position); }

}  // namespace

XaFormat xaSectorFormat(const std::uint8_t* sector) {
  const std::uint8_t coding = sector[19];
  const bool stereo = (coding & 0x01) != 0;
  const bool eightBit = (coding & 0x10) != 0;
  // 18 groups of 8 units of 28 samples make 4,032; 8-bit groups hold 4 units, hence 2,016. Stereo
  // spends two samples on each frame, which halves the count.
  std::uint32_t frames = eightBit ? 2016 : 4032;
  if (stereo) frames /= 2;
  return {(coding & 0x04) != 0 ? 18900u : 37800u, frames};
}

// Writes two values per frame even for mono, so `out` needs room for 8,064 values in the largest
// case, 4-bit mono. `history` carries on from the previous sector; the caller clears it when
// playback jumps. Mono uses only history[0].
XaFormat decodeXaSector(const std::uint8_t* sector, std::int16_t* out, XaHistory& history) {
  const XaFormat format = xaSectorFormat(sector);
  const bool stereo = (sector[19] & 0x01) != 0;
  const bool eightBit = (sector[19] & 0x10) != 0;
  const int units = eightBit ? 4 : 8;
  std::int16_t samples[kSamplesPerUnit];
  std::size_t frame = 0;
  for (int g = 0; g < kGroups; ++g) {
    const std::uint8_t* group = sector + 24 + g * kGroupBytes;
    if (stereo) {
      // Even units are left and odd ones right, each with its own history, interleaved into the
      // same 28 frames.
      for (int u = 0; u < units; u += 2) {
        std::int16_t* at = out + 2 * frame;
        decodeUnit(group, u, eightBit, history[0], samples);
        for (int k = 0; k < kSamplesPerUnit; ++k) at[2 * k] = samples[k];
        decodeUnit(group, u + 1, eightBit, history[1], samples);
        for (int k = 0; k < kSamplesPerUnit; ++k) at[2 * k + 1] = samples[k];
        frame += kSamplesPerUnit;
      }
    } else {
      for (int u = 0; u < units; ++u) {
        std::int16_t* at = out + 2 * frame;
        decodeUnit(group, u, eightBit, history[0], samples);
        for (int k = 0; k < kSamplesPerUnit; ++k) at[2 * k] = at[2 * k + 1] = samples[k];
        frame += kSamplesPerUnit;
      }
    }
  }
  return format;
}

void XaStream::reset() {
  psx::cd::Disc* keepDisc = disc;
  psx::cd::CdController* keepController = controller;
  active = driveFed = lba = clipEnd = clipStart = 0;
  channel = 0;
  loop = false;
  ring.fill(0);
  writeIndex = 0;
  readPosition = 0.0;
  history = {};
  rate = 37800;
  pulls = sectorsDecoded = overflowStreak = primed = silentPulls = 0;
  disc = keepDisc;
  controller = keepController;
}

// Leaves lba alone, because start relies on the position set earlier. driveFed, rate and
// overflowStreak also survive; reset clears those.
void XaStream::resetBuffers() {
  writeIndex = 0;
  readPosition = 0.0;
  history = {};
  pulls = sectorsDecoded = 0;
  primed = 0;
  silentPulls = 0;
}

void XaStream::setLoc(std::uint32_t sectorLba) {
  lba = sectorLba;
  brisel::debug(kXa, "setloc LBA {}", lba);
}

void XaStream::start() {
  const std::uint8_t mode = controller != nullptr ? controller->mode : 0;
  // Without a controller the mode counts as 0, so nothing starts.
  if ((mode & 0x40) == 0) {
    brisel::debug(kXa, "ReadS without STRSND (mode={:02X}) is a data read", mode);
    return;
  }
  resetBuffers();
  // A zero clipEnd marks "no clip": decodeNextSector then lets the controller choose the sectors.
  clipEnd = 0;
  loop = false;
  active = 1;
  brisel::debug(kXa, "start @ LBA {} (mode={:02X})", lba, mode);
}

// `last` is inclusive: a clip 100..103 ends or loops once lba reaches 104.
void XaStream::play(std::uint8_t clipChannel, std::uint32_t first, std::uint32_t last, bool looping) {
  lba = clipStart = first;
  clipEnd = last;
  channel = clipChannel;
  loop = looping;
  resetBuffers();
  active = 1;
  brisel::debug(kXa, "play clip chan={} [{}..{}] loop={}", channel, first, last, loop);
}

void XaStream::stop() {
  if (active == 0) return;
  brisel::debug(kXa, "stop @ LBA {}: {} pull(s) from the SPU, {} audio sector(s) decoded", lba, pulls, sectorsDecoded);
  active = 0;
}

void XaStream::stopForMode(std::uint8_t mode) {
  if (active == 0) return;
  active = 0;
  brisel::debug(kXa, "stop (STRSND cleared, mode={:02X})", mode);
}

void XaStream::pushAudioSector(const std::uint8_t* sector, std::uint32_t sectorLba) {
  driveFed = 1;
  const std::uint32_t fill = fillLevel();
  if (fill >= kTrimmedFill) {
    const std::uint32_t dropped = fill - kTrimmedFill;
    // Skips the oldest frames, and the fraction with them, so that kTrimmedFill frames remain
    // before the new sector is added.
    readPosition = std::trunc(readPosition) + dropped;
    overflowStreak += 1;
    // True only for powers of two, so a lasting overflow warns at 1, 2, 4, 8 and so on instead of
    // at every sector.
    if ((overflowStreak & (overflowStreak - 1)) == 0) {
      brisel::warn("xa",
                   "ring overflow (wr={} rd={}): dropped {} oldest frames for audio sector LBA {} ({} consecutive); "
                   "the SPU is not draining CD audio",
                   writeIndex, readFrame(static_cast<std::uint64_t>(readPosition)), dropped, sectorLba,
                   overflowStreak);
    }
  } else {
    overflowStreak = 0;
  }
  decodeAndStoreSector(sector, sectorLba);
}

std::uint32_t XaStream::decodeAndStoreSector(const std::uint8_t* sector, std::uint32_t sectorLba) {
  std::int16_t frames[2 * kXaMaxSectorFrames];
  const XaFormat format = decodeXaSector(sector, frames, history);
  rate = format.rate;
  for (std::uint32_t i = 0; i < format.frames; ++i) {
    // Going through uint16 keeps a negative left sample out of the right half: left -2 and right 3
    // pack to 0x0003FFFE.
    const std::uint32_t left = static_cast<std::uint16_t>(frames[2 * i]);
    const std::uint32_t right = static_cast<std::uint16_t>(frames[2 * i + 1]);
    ring[(writeIndex + i) % kRingFrames] = left | (right << 16);
  }
  writeIndex += format.frames;
  sectorsDecoded += 1;
  active = 1;
  brisel::debug(kXaSector, "LBA {} file={} chan={} submode={:02X} n={} freq={} (wr={} rd={})", sectorLba, sector[16],
                sector[17], sector[18], format.frames, format.rate, writeIndex,
                readFrame(static_cast<std::uint64_t>(readPosition)));
  return format.frames;
}

// Returns the frames added, or 0. A finished clip or an unreadable sector also clears `active`;
// running out of tries does not, so the next call resumes at lba.
std::uint32_t XaStream::decodeNextSector() {
  const bool inClip = clipEnd != 0;
  if (inClip && lba > clipEnd) {
    if (!loop) {
      brisel::debug(kXa, "clip done @ LBA {} (end {})", lba, clipEnd);
      active = 0;
      return 0;
    }
    brisel::debug(kXa, "loop chan={} back to {} (passed end {})", channel, clipStart, clipEnd);
    lba = clipStart;
    // The clip's start must not be predicted from the samples at its end.
    history = {};
  }
  std::uint8_t sector[kXaSectorBytes];
  for (std::uint32_t tries = 0; tries < kMaxSectorsPerSearch; ++tries) {
    const std::uint32_t at = lba;
    if (disc == nullptr || !disc->readRaw(at, sector, kXaSectorBytes) || sector[15] != 2) {
      active = 0;
      return 0;
    }
    // Advancing before the choice keeps skipped sectors from being read again.
    lba += 1;
    const std::uint8_t submode = sector[18];
    bool chosen;
    if (inClip) {
      chosen = (submode & 0x04) != 0 && sector[16] == 1 && sector[17] == channel;
    } else {
      chosen = controller != nullptr && controller->sectorRoute(sector) == 1;
    }
    if (!chosen) {
      if ((submode & 0x80) != 0) {
        brisel::debug(kXa, "skipping non-matching EOF @ LBA {} (file={} chan={})", at, sector[16], sector[17]);
      }
      continue;
    }
    const std::uint32_t frames = decodeAndStoreSector(sector, at);
    if (!inClip && (submode & 0x80) != 0) {
      brisel::debug(kXa, "EOF @ LBA {}", at);
      // Must follow the decode, which sets `active`.
      active = 0;
    }
    return frames;
  }
  return 0;
}

void XaStream::pullSample(std::int32_t out[2]) {
  out[0] = out[1] = 0;
  if (active == 0) return;
  pulls += 1;
  if (driveFed == 0) {
    // A search that found nothing to decode ends this pull's attempts: the next pull goes on from
    // where it stopped.
    while (fillLevel() <= 1 && active != 0) {
      if (decodeNextSector() == 0) break;
    }
  }
  const std::uint32_t fill = fillLevel();
  if (fill == 0) {
    // An emptied ring has to prime again before pushed audio resumes.
    primed = 0;
    silentPulls = 0;
    return;
  }
  double step;
  if (driveFed != 0) {
    if (primed == 0) {
      // Waits for a cushion of frames, but the limit on silent pulls lets a stream too short to
      // fill it play anyway.
      if (fill < kPrimeFrames && silentPulls < kPrimeSilentPulls) {
        silentPulls += 1;
        return;
      }
      primed = 1;
    }
    const double level = static_cast<double>(static_cast<std::int64_t>(fill) - kPrimeFrames);
    // Nudges the speed to hold the fill near kPrimeFrames: 4,096 frames too many give 4096 / 65536
    // * 0.06, or 0.375% faster, and too few slow it down.
    step = (level * (1.0 / 65536.0) * 0.06 + 1.0) * rate / kOutputRate;
  } else {
    step = static_cast<double>(rate) / kOutputRate;
  }
  const double whole = std::trunc(readPosition);
  const double f = readPosition - whole;
  const std::uint32_t i = readFrame(static_cast<std::uint64_t>(whole));
  const std::uint32_t a = ring[i % kRingFrames];
  const std::uint32_t b = fill == 1 ? a : ring[(i + 1) % kRingFrames];
  for (int c = 0; c < 2; ++c) {
    const double sa = static_cast<std::int16_t>(a >> (16 * c));
    const double sb = static_cast<std::int16_t>(b >> (16 * c));
    const double mixed = (1.0 - f) * sa + f * sb;
    // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    const double rounded = std::trunc(mixed + (mixed < 0 ? -0.5 : 0.5));
    out[c] = static_cast<std::int32_t>(std::clamp(rounded, -32768.0, 32767.0));
  }
  readPosition += step;
}

}  // namespace psx::audio

// C entry point for the sound side; `out` is filled on every path, with silence when no stream is
// bound.
extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]) {
  psx::audio::XaStream* stream = psx::audio::XaStream::bound();
  if (stream == nullptr) {
    out[0] = out[1] = 0;
    return;
  }
  stream->pullSample(out);
}
