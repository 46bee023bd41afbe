// A movie frame encoder for tests: RGB pictures into BS frames (colour conversion, 2x2 chroma
// subsampling, forward DCT, quantisation, zig-zag scan and MPEG-1 variable-length codes), the
// form the STR video sectors of a disc carry.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrun::test {

// Encodes width x height RGB bytes (row-major, 3 bytes a pixel) with a quantisation scale of
// 1..63. Macroblocks go in column order, each Cr, Cb and four luma blocks; pixels past the picture
// repeat its last row and column.
std::vector<uint8_t> encodeBsFrame(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                   unsigned scale);

// One variable-length AC code with its sign bit, as the bit string the frame carries ("0100" then
// the sign); empty when (run, level) has no code of its own and needs the escape.
std::vector<bool> acCodeBits(unsigned run, int level);

}  // namespace kestrun::test
