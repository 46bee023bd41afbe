#pragma once
// Movie frames through the MDEC core: the run-length codes of one frame are decoded as 24-bit
// colour macroblocks (16x16 pixels, 192 words each, in column order) and laid out into an RGB or
// RGBA picture. Macroblocks the decoder did not produce (a truncated or corrupt frame) are black.

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/gpu/pixel_size.h"

namespace psx::movie {

// Bytes per output pixel: R, G, B or R, G, B, 255.
enum class FramePixels : std::uint8_t { rgb = 3, rgba = 4 };

class FrameDecoder {
 public:
  static constexpr std::size_t kMaxCodes = 262'144;
  static constexpr std::uint64_t kMaxPixels = 699'051;

  FrameDecoder();

  // Uploads both quantisation tables and the IDCT matrix to the bound core.
  void start(MdecDevice& mdec) const;
  // Decodes the codes into output words; the words produced, or -1 for too many codes and -2 for
  // too large a picture.
  int decodeMacroblocks(MdecDevice& mdec, std::span<const std::uint16_t> codes, psx::present::PixelSize size);
  // Decodes and lays out width x height pixels at out (width * height * format bytes); returns
  // width * height or the negative error of decodeMacroblocks.
  int decode(MdecDevice& mdec, std::span<const std::uint16_t> codes, psx::present::PixelSize size,
             FramePixels format, std::uint8_t* out);

  std::uint8_t quantTables[128];
  std::int16_t idctMatrix[64];
  std::vector<std::uint32_t> inputWords;
  std::vector<std::uint32_t> outputWords;
};

// The output words of a picture: whole macroblocks of 192 words.
std::uint64_t macroblockWords(psx::present::PixelSize size);

}  // namespace psx::movie
