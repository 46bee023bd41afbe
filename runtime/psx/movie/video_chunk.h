#pragma once
// The video sectors of an STR stream and the frames they carry. Each raw 2,352-byte sector holds
// 2,016 bytes of one frame's bitstream behind a small header naming the frame, its size and the
// sector's place among the frame's chunks.

#include <cstdint>
#include <span>
#include <vector>

namespace psx::movie {

inline constexpr std::size_t kRawSectorBytes = 2352;
inline constexpr std::size_t kChunkDataBytes = 2016;

struct VideoChunk {
  std::uint32_t chunkIndex = 0;
  std::uint32_t chunkCount = 0;
  std::uint32_t frameNumber = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool valid = false;
};

// Reads the video header of a raw sector; invalid for audio sectors and sectors without the
// video marker 0x0160 (and for anything shorter than a raw sector).
VideoChunk videoChunk(std::span<const std::uint8_t> sector);

// A gathered frame: the bytes point into the assembler's buffer until its next add.
struct AssembledFrame {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t byteCount = 0;
  std::uint32_t frameNumber = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t chunkCount = 0;
  bool present = false;
};

class FrameAssembler {
 public:
  static constexpr std::uint32_t kCapacity = 524'288;

  // Adds one sector of a frame; returns the frame once all its chunks were seen.
  AssembledFrame add(const VideoChunk& chunk, std::span<const std::uint8_t> sector);

 private:
  std::vector<std::uint8_t> buffer;
  std::uint32_t gathered = 0;
  std::uint32_t frameNumber = 0xFFFFFFFF;
  std::uint32_t expected = 0;
  std::uint32_t seen = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace psx::movie
