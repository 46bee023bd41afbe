#pragma once
// Movie frame bitstreams ("BS" frames): an 8-byte header, then 16-bit little-endian words read
// most significant bit first, holding per 8x8 block a 10-bit DC term and MPEG-1 style
// variable-length run/level codes up to an end-of-block code. decodeBsFrame turns them into the
// MDEC's 16-bit run-length codes.

#include <array>
#include <cstdint>
#include <span>

#include "runtime/psx/gpu/pixel_size.h"

namespace psx::movie {

// The MPEG-1 default intra quantisation matrix in raster order, DC position 2.
inline constexpr std::uint8_t kQuantRaster[64] = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Scan index to raster position.
inline constexpr std::uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One AC code: its length without the sign bit (0: not a code), run and level.
struct AcCode {
  std::uint8_t length;
  std::uint8_t run;
  std::uint8_t level;
};

// Entries 0..255 by the top 8 bits; 256..1279 by the top 16 bits when they begin with six zeros.
extern const std::array<AcCode, 1280> kAcTables;

// Writes the frame's run-length codes into out; returns the halfwords written, 0 for a picture
// without blocks, -1 for a frame shorter than its header.
int decodeBsFrame(std::span<const std::uint8_t> frame, psx::present::PixelSize size,
                  std::span<std::uint16_t> out);

}  // namespace psx::movie
