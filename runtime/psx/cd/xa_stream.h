#pragma once
// CD-XA ADPCM audio: the sector decoder and the stream the SPU pulls CD audio from.
//
// The drive pushes every audio sector meant for the player; each is decoded at once into a fixed
// ring of stereo frames at the sector's own rate (37,800 or 18,900 Hz). The SPU pulls one frame per
// 44,100 Hz output sample through CDC_GetCDAudioSample; the pull resamples by linear interpolation
// and, for a drive-fed stream, nudges its step by the ring's fill level (up to 6 % faster when the
// ring is full, slower when it runs low) so a drive slightly ahead of or behind the SPU neither
// starves nor overflows the ring. Without a drive feeding it the stream reads sectors straight
// from the disc: a clip of one channel between two LBAs, or what the controller's filter passes.

#include <array>
#include <cstdint>

namespace psx::cd {
class CdController;
class Disc;
}  // namespace psx::cd

namespace psx::audio {

struct XaFormat {
  std::uint32_t rate = 0;    // 37,800 or 18,900 Hz
  std::uint32_t frames = 0;  // stereo frames the sector decodes to
};

// Per-channel ADPCM history {older, last}; mono uses channel 0.
using XaHistory = std::array<std::array<std::int16_t, 2>, 2>;

constexpr std::size_t kXaMaxSectorFrames = 4032;
constexpr std::size_t kXaSectorBytes = 2352;

// The rate and frame count of an XA audio sector, from its coding byte (byte 19).
XaFormat xaSectorFormat(const std::uint8_t* sector);

// Decodes the 18 sound groups of a raw 2,352-byte sector into interleaved left/right frames (out
// holds at least 2 × kXaMaxSectorFrames samples), carrying history across sectors.
XaFormat decodeXaSector(const std::uint8_t* sector, std::int16_t* out, XaHistory& history);

class XaStream {
 public:
  static constexpr std::uint32_t kRingFrames = 65536;
  static constexpr std::uint32_t kTrimmedFill = 61504;  // room for the largest sector after a trim
  static constexpr std::uint32_t kPrimeFrames = 4096;
  static constexpr std::uint32_t kPrimeSilentPulls = 4778;
  static constexpr std::uint32_t kOutputRate = 44100;

  XaStream() = default;
  XaStream(const XaStream&) = delete;
  XaStream& operator=(const XaStream&) = delete;

  void reset();
  void resetHistory() { history = {}; }
  void resetBuffers();
  void attach(psx::cd::Disc* d, psx::cd::CdController* c) {
    disc = d;
    controller = c;
  }

  // The stream CDC_GetCDAudioSample pulls from (one per process).
  void bindSamplePull() { bound_ = this; }
  void releaseSamplePull() {
    if (bound_ == this) bound_ = nullptr;
  }
  static XaStream* bound() { return bound_; }

  void setLoc(std::uint32_t sectorLba);
  void start();
  void play(std::uint8_t clipChannel, std::uint32_t first, std::uint32_t last, bool looping);
  void stop();
  void stopForMode(std::uint8_t mode);
  bool isActive() const { return active != 0; }
  bool isLooping() const { return loop && active != 0; }

  void pushAudioSector(const std::uint8_t* sector, std::uint32_t sectorLba);
  std::uint32_t decodeAndStoreSector(const std::uint8_t* sector, std::uint32_t sectorLba);
  std::uint32_t decodeNextSector();
  void pullSample(std::int32_t out[2]);

  std::uint32_t fillLevel() const {
    return writeIndex - static_cast<std::uint32_t>(static_cast<std::uint64_t>(readPosition));
  }

  // --- fields, in order ---
  std::uint32_t active = 0;
  std::uint32_t driveFed = 0;
  std::uint32_t lba = 0;
  std::uint32_t clipEnd = 0;
  std::uint32_t clipStart = 0;
  std::uint8_t channel = 0;
  bool loop = false;
  std::array<std::uint32_t, kRingFrames> ring{};
  std::uint32_t writeIndex = 0;
  double readPosition = 0.0;
  XaHistory history{};
  std::uint32_t rate = 37800;
  std::uint32_t pulls = 0;
  std::uint32_t sectorsDecoded = 0;
  std::uint32_t overflowStreak = 0;
  std::uint32_t primed = 0;
  std::uint32_t silentPulls = 0;
  psx::cd::Disc* disc = nullptr;
  psx::cd::CdController* controller = nullptr;

 private:
  static inline XaStream* bound_ = nullptr;
};

}  // namespace psx::audio

// The SPU's CD-audio input: one 44,100 Hz stereo frame from the bound stream, {0, 0} when none is
// bound. The SPU uses the low 16 bits of each element.
extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]);
