/*
 * Reads the headers of raw STR sectors and joins the payloads of one frame into a single buffer. A
 * sector goes through videoChunk first, and its result goes with the same sector to
 * FrameAssembler::add.
 */
#include "runtime/psx/movie/video_chunk.h"

#include <cstring>

namespace psx::movie {
namespace {

std::uint32_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}

std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) { return u16At(b, at) | u16At(b, at + 2) << 16; }

}  // namespace

VideoChunk videoChunk(std::span<const std::uint8_t> sector) {
  VideoChunk c;
  // The size check comes first because the reads below reach byte 43.
  if (sector.size() < kRawSectorBytes) return c;
  if ((sector[18] & 0x04) != 0 || u16At(sector, 24) != 0x0160) return c;
  c.chunkIndex = u16At(sector, 28);
  c.chunkCount = u16At(sector, 30);
  c.frameNumber = u32At(sector, 32);
  c.width = u16At(sector, 40);
  c.height = u16At(sector, 42);
  c.valid = true;
  return c;
}

AssembledFrame FrameAssembler::add(const VideoChunk& chunk, std::span<const std::uint8_t> sector) {
  if (buffer.empty()) buffer.resize(kCapacity);
  if (chunk.chunkIndex == 0) {
    gathered = 0;
    frameNumber = chunk.frameNumber;
    expected = chunk.chunkCount;
    seen = 0;
    width = chunk.width != 0 ? chunk.width : 320;
    height = chunk.height != 0 ? chunk.height : 240;
  } else if (chunk.frameNumber != frameNumber) {
    return {};
  }
  // Payloads are appended in arrival order, whatever their chunkIndex. At most 260 fit, 524,160
  // bytes.
  if (sector.size() >= 56 + kChunkDataBytes && gathered + kChunkDataBytes <= kCapacity) {
    std::memcpy(buffer.data() + gathered, sector.data() + 56, kChunkDataBytes);
    gathered += kChunkDataBytes;
  }
  seen += 1;
  if (expected == 0 || seen < expected) return {};
  AssembledFrame frame{buffer.data(), gathered, frameNumber, width, height, expected, true};
  gathered = 0;
  // Forgetting the frame makes its late chunks fall out at the number check until a chunk 0 starts
  // another.
  frameNumber = 0xFFFFFFFF;
  expected = 0;
  seen = 0;
  return frame;
}

}  // namespace psx::movie
