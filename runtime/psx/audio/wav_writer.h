#pragma once
// 16-bit stereo PCM into a RIFF/WAVE file while sound plays. The file is made under a temporary
// name with its header (both sizes 0) and then takes the path's place, so the path never holds an
// empty file, a link there is replaced rather than written through, and a directory, pipe or
// device there is refused. syncSizes patches the sizes whenever the owner asks and the destructor
// does it a last time, so the file is a valid WAV at every moment after it was opened.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace psx::audio {

class WavWriter {
 public:
  WavWriter(std::string path, std::uint32_t rate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool isOpen() const { return file != nullptr; }
  // The 44-byte header of a file holding `bytes` bytes of PCM at `rate`.
  static std::vector<std::uint8_t> header(std::uint32_t rate, std::uint32_t bytes);
  // Appends interleaved stereo frames; returns the bytes written (fewer once a write has failed,
  // and nothing after that).
  std::uint32_t append(const std::int16_t* frames, std::uint32_t count);
  void syncSizes();
  static void putU32(std::FILE* f, std::uint32_t value);

  std::FILE* file = nullptr;
  std::string path;
  std::string failure;  // why the file could not be made; empty while it is open
  std::uint32_t rate = 0;
  std::uint32_t bytes = 0;
};

}  // namespace psx::audio
