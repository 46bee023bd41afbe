#include "support/bs_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace kestrun::test {
namespace {

// Raster quantisation matrix with DC entry 2, and the scan order, as movie decoders use them.
constexpr uint8_t kQuant[64] = {2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
constexpr uint8_t kScan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// (code, length) by run and level, from the MPEG-1 table of DCT coefficients (sign excluded).
struct Vlc {
  const char* bits;
  unsigned run;
  int level;
};
constexpr Vlc kCodes[] = {
    {"11", 0, 1}, {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1}, {"00101", 0, 3}, {"00111", 3, 1},
    {"00110", 4, 1}, {"000110", 1, 2}, {"000111", 5, 1}, {"000101", 6, 1}, {"000100", 7, 1},
    {"0000110", 0, 4}, {"0000100", 2, 2}, {"0000111", 8, 1}, {"0000101", 9, 1},
    {"00100110", 0, 5}, {"00100001", 0, 6}, {"00100101", 1, 3}, {"00100100", 3, 2},
    {"00100111", 10, 1}, {"00100011", 11, 1}, {"00100010", 12, 1}, {"00100000", 13, 1},
    {"0000001010", 0, 7}, {"0000001100", 1, 4}, {"0000001011", 2, 3}, {"0000001111", 4, 2},
    {"0000001001", 5, 2}, {"0000001110", 14, 1}, {"0000001101", 15, 1}, {"0000001000", 16, 1},
    {"000000011101", 0, 8}, {"000000011000", 0, 9}, {"000000010011", 0, 10}, {"000000010000", 0, 11},
    {"000000011011", 1, 5}, {"000000010100", 2, 4}, {"000000011100", 3, 3}, {"000000010010", 4, 3},
    {"000000011110", 6, 2}, {"000000010101", 7, 2}, {"000000010001", 8, 2}, {"000000011111", 17, 1},
    {"000000011010", 18, 1}, {"000000011001", 19, 1}, {"000000010111", 20, 1}, {"000000010110", 21, 1},
    {"0000000011010", 0, 12}, {"0000000011001", 0, 13}, {"0000000011000", 0, 14},
    {"0000000010111", 0, 15}, {"0000000010110", 1, 6}, {"0000000010101", 1, 7},
    {"0000000010100", 2, 5}, {"0000000010011", 3, 4}, {"0000000010010", 5, 3},
    {"0000000010001", 9, 2}, {"0000000010000", 10, 2}, {"0000000011111", 22, 1},
    {"0000000011110", 23, 1}, {"0000000011101", 24, 1}, {"0000000011100", 25, 1},
    {"0000000011011", 26, 1},
    {"00000000011111", 0, 16}, {"00000000011110", 0, 17}, {"00000000011101", 0, 18},
    {"00000000011100", 0, 19}, {"00000000011011", 0, 20}, {"00000000011010", 0, 21},
    {"00000000011001", 0, 22}, {"00000000011000", 0, 23}, {"00000000010111", 0, 24},
    {"00000000010110", 0, 25}, {"00000000010101", 0, 26}, {"00000000010100", 0, 27},
    {"00000000010011", 0, 28}, {"00000000010010", 0, 29}, {"00000000010001", 0, 30},
    {"00000000010000", 0, 31},
    {"000000000011000", 0, 32}, {"000000000010111", 0, 33}, {"000000000010110", 0, 34},
    {"000000000010101", 0, 35}, {"000000000010100", 0, 36}, {"000000000010011", 0, 37},
    {"000000000010010", 0, 38}, {"000000000010001", 0, 39}, {"000000000010000", 0, 40},
    {"000000000011111", 1, 8}, {"000000000011110", 1, 9}, {"000000000011101", 1, 10},
    {"000000000011100", 1, 11}, {"000000000011011", 1, 12}, {"000000000011010", 1, 13},
    {"000000000011001", 1, 14},
    {"0000000000010011", 1, 15}, {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17},
    {"0000000000010000", 1, 18}, {"0000000000010100", 6, 3}, {"0000000000011010", 11, 2},
    {"0000000000011001", 12, 2}, {"0000000000011000", 13, 2}, {"0000000000010111", 14, 2},
    {"0000000000010110", 15, 2}, {"0000000000010101", 16, 2}, {"0000000000011111", 27, 1},
    {"0000000000011110", 28, 1}, {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1},
    {"0000000000011011", 31, 1},
};

class BitWriter {
 public:
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit(((value >> i) & 1) != 0);
  }
  void bits(const std::vector<bool>& b) {
    for (bool v : b) bit(v);
  }
  // Pads to whole 16-bit words and returns them little-endian.
  std::vector<uint8_t> finish() {
    while (count % 16 != 0) bit(false);
    return bytes;
  }
  size_t bitCount() const { return count; }

 private:
  void bit(bool v) {
    if (count % 16 == 0) bytes.resize(bytes.size() + 2, 0);
    const size_t word = count / 16, within = count % 16;
    // Within a word bit 15 goes first; the word is stored low byte first.
    if (v) bytes[2 * word + (within < 8 ? 1 : 0)] |= static_cast<uint8_t>(0x80 >> (within % 8));
    ++count;
  }
  std::vector<uint8_t> bytes;
  size_t count = 0;
};

// Orthonormal 2-D DCT of a block of samples, scaled by 16 to the MDEC's coefficient scale.
std::array<double, 64> forwardDct(const std::array<double, 64>& block) {
  std::array<double, 64> out{};
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += block[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
      const double cu = u == 0 ? M_SQRT1_2 : 1.0, cv = v == 0 ? M_SQRT1_2 : 1.0;
      out[8 * v + u] = 16 * 0.25 * cu * cv * sum;
    }
  }
  return out;
}

void encodeBlock(BitWriter& w, const std::array<double, 64>& samples, unsigned scale) {
  const std::array<double, 64> f = forwardDct(samples);
  // The decoder makes coefficient 0 about 32 times the DC term and coefficient k about
  // 2 x quant x scale times its level.
  const int dc = std::clamp(static_cast<int>(std::lround(f[0] / 32)), -512, 511);
  w.put(static_cast<uint32_t>(dc) & 0x3FF, 10);
  unsigned run = 0;
  for (int i = 1; i < 64; ++i) {
    const double step = 2.0 * kQuant[kScan[i]] * scale;
    const int level = std::clamp(static_cast<int>(std::lround(f[kScan[i]] / step)), -511, 511);
    if (level == 0) {
      ++run;
      continue;
    }
    const std::vector<bool> code = acCodeBits(run, level);
    if (!code.empty()) {
      w.bits(code);
    } else {
      w.put(0b000001, 6);
      w.put(run, 6);
      w.put(static_cast<uint32_t>(level) & 0x3FF, 10);
    }
    run = 0;
  }
  w.put(0b10, 2);
}

}  // namespace

std::vector<bool> acCodeBits(unsigned run, int level) {
  for (const Vlc& c : kCodes) {
    if (c.run != run || c.level != std::abs(level)) continue;
    std::vector<bool> bits;
    for (const char* p = c.bits; *p; ++p) bits.push_back(*p == '1');
    bits.push_back(level < 0);
    return bits;
  }
  return {};
}

std::vector<uint8_t> encodeBsFrame(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                   unsigned scale) {
  const auto pixel = [&](uint32_t x, uint32_t y, int c) {
    x = std::min(x, width - 1);
    y = std::min(y, height - 1);
    return static_cast<double>(rgb[3 * (static_cast<size_t>(y) * width + x) + static_cast<size_t>(c)]);
  };
  BitWriter w;
  const uint32_t across = (width + 15) / 16, down = (height + 15) / 16;
  for (uint32_t mx = 0; mx < across; ++mx) {
    for (uint32_t my = 0; my < down; ++my) {
      std::array<double, 64> luma[4], cb{}, cr{};
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          const double r = pixel(16 * mx + x, 16 * my + y, 0), g = pixel(16 * mx + x, 16 * my + y, 1),
                       b = pixel(16 * mx + x, 16 * my + y, 2);
          const double l = 0.299 * r + 0.587 * g + 0.114 * b;
          luma[(y / 8) * 2 + x / 8][8 * (y % 8) + x % 8] = l - 128;
          cb[8 * (y / 2) + x / 2] += (b - l) / 1.772 / 4;
          cr[8 * (y / 2) + x / 2] += (r - l) / 1.402 / 4;
        }
      }
      encodeBlock(w, cr, scale);
      encodeBlock(w, cb, scale);
      for (const auto& block : luma) encodeBlock(w, block, scale);
    }
  }
  const std::vector<uint8_t> body = w.finish();
  const size_t codeWords = (body.size() / 2 + 1) / 2;
  const uint8_t header[8] = {static_cast<uint8_t>(codeWords), static_cast<uint8_t>(codeWords >> 8), 0x00, 0x38,
                             static_cast<uint8_t>(scale), 0, 2, 0};
  std::vector<uint8_t> frame(8 + body.size());
  std::copy(std::begin(header), std::end(header), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  return frame;
}

}  // namespace kestrun::test
