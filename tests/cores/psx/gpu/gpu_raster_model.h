#pragma once
// Per-channel models of the pixel rules, written plainly for the rasterizer tests to compare
// against: the blends, modulation and the ordered dither.

#include <algorithm>
#include <cstdint>

namespace gpu_test {

inline constexpr int kDitherOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

// One 5-bit channel of semi-transparency mode abr over background b.
inline int blendChannel(int abr, int b, int f) {
  switch (abr) {
    case 0: return (b + f) >> 1;
    case 1: return std::min(b + f, 31);
    case 2: return std::max(b - f, 0);
    default: return std::min(b + (f >> 2), 31);
  }
}

// A blended pixel: bit 15 set.
inline uint16_t blendModel(int abr, uint16_t b, uint16_t f) {
  int out = 0x8000;
  for (int s = 0; s < 15; s += 5) out |= blendChannel(abr, (b >> s) & 31, (f >> s) & 31) << s;
  return static_cast<uint16_t>(out);
}

// One 5-bit texel channel times an 8-bit colour channel (128 = 1.0), with a dither offset.
inline int modulateChannel(int t, int c, int offset = 0) { return std::clamp((((t * c) >> 4) + offset) >> 3, 0, 31); }

// A texel modulated by colour 0xBBGGRR, bit 15 kept.
inline uint16_t modulateModel(uint16_t t, uint32_t colour, int offset = 0) {
  int out = t & 0x8000;
  for (int c = 0; c < 3; ++c) out |= modulateChannel((t >> (5 * c)) & 31, int((colour >> (8 * c)) & 0xFF), offset) << (5 * c);
  return static_cast<uint16_t>(out);
}

}  // namespace gpu_test
