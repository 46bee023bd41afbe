#pragma once
// 16-bit stereo PCM into a RIFF/WAVE file while sound plays. The header is written at once with
// both sizes 0; syncSizes patches them whenever the owner asks and the destructor does it a last
// time, so the file is a valid WAV at every moment after it was opened.

#include <cstdint>
#include <cstdio>
#include <string>

namespace psx::audio {

class WavWriter {
 public:
  WavWriter(std::string path, std::uint32_t rate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool isOpen() const { return file != nullptr; }
  // Appends interleaved stereo frames; returns the bytes written (fewer once a write has failed,
  // and nothing after that).
  std::uint32_t append(const std::int16_t* frames, std::uint32_t count);
  void syncSizes();
  static void putU32(std::FILE* f, std::uint32_t value);

  std::FILE* file = nullptr;
  std::string path;
  std::uint32_t rate = 0;
  std::uint32_t bytes = 0;
};

}  // namespace psx::audio
