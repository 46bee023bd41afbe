/*
 * Turns the run-length codes of one frame into an RGB or RGBA picture by driving the bound MDEC
 * core through its ports and MdecDevice. The constructor computes the tables, start uploads them,
 * and decode calls decodeMacroblocks, which leaves raw macroblocks in outputWords for decode to
 * lay out. A core needs start before its first frame, since decodeMacroblocks sends no tables.
 * inputWords and outputWords are reused from frame to frame.
 */
#include "runtime/psx/movie/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/movie/bs_frame.h"

namespace psx::movie {
namespace {

constexpr std::uint32_t kDataPort = 0x1F801820;
constexpr std::uint32_t kControlPort = 0x1F801824;
constexpr std::int32_t kDecoderRunClocks = 0x40000000;

std::uint32_t packPair(std::uint32_t lo, std::uint32_t hi) { return (lo & 0xFFFF) | (hi & 0xFFFF) << 16; }

std::uint32_t macroblocksDown(psx::present::PixelSize size) { return (size.height + 15) / 16; }

}  // namespace

std::uint64_t macroblockWords(psx::present::PixelSize size) {
  // Widening to 64 bits before adding 15 keeps the rounding from wrapping. A 320x240 picture gives
  // 20 * 15 * 192 = 57,600 words.
  return ((std::uint64_t{size.width} + 15) / 16) * ((std::uint64_t{size.height} + 15) / 16) * 192;
}

FrameDecoder::FrameDecoder() {
  // Both halves hold the same matrix in scan order: entry 2 takes raster position 8, whose value
  // is 16.
  for (int i = 0; i < 64; ++i) quantTables[i] = quantTables[64 + i] = kQuantRaster[kZigZag[i]];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const double s = i == 0 ? 0.7071067811865475 : 1.0;
      // Row i is a cosine basis scaled by 32,768; row 0 is also scaled by the square root of one
      // half, so its entries are all 23170.
      const long v = std::lround(std::cos((2 * j + 1) * i * M_PI / 16) * s * 32768);
      idctMatrix[8 * i + j] = static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L));
    }
  }
}

void FrameDecoder::start(MdecDevice& mdec) const {
  std::uint32_t words[32];
  MDEC_Write(0, kControlPort, 0x80000000);
  MDEC_Write(0, kControlPort, 0x60000000);
  MDEC_Write(0, kDataPort, 0x40000001);
  std::memcpy(words, quantTables, sizeof words);
  mdec.dmaIn(words, 32);
  MDEC_Run(kDecoderRunClocks);
  MDEC_Write(0, kDataPort, 0x60000000);
  for (int w = 0; w < 32; ++w)
    words[w] = packPair(static_cast<std::uint16_t>(idctMatrix[2 * w]), static_cast<std::uint16_t>(idctMatrix[2 * w + 1]));
  mdec.dmaIn(words, 32);
  MDEC_Run(kDecoderRunClocks);
}

int FrameDecoder::decodeMacroblocks(MdecDevice& mdec, std::span<const std::uint16_t> codes,
                                    psx::present::PixelSize size) {
  if (codes.size() > kMaxCodes) return -1;
  if (std::uint64_t{size.width} * size.height > kMaxPixels) return -2;
  const std::size_t inCount = (codes.size() + 1) / 2;
  MDEC_Write(0, kControlPort, 0x80000000);
  MDEC_Write(0, kControlPort, 0x60000000);
  MDEC_Write(0, kDataPort, 0x30000000 | (static_cast<std::uint32_t>(inCount) & 0xFFFF));

  inputWords.resize(inCount);
  for (std::size_t w = 0; w < inCount; ++w) {
    const std::size_t i = 2 * w;
    // An odd count fills the last high half with 0xFE00: five codes make three words.
    inputWords[w] = packPair(codes[i], i + 1 < codes.size() ? codes[i + 1] : 0xFE00);
  }
  const std::size_t outCount = static_cast<std::size_t>(macroblockWords(size));
  outputWords.assign(outCount, 0);

  std::size_t in = 0, out = 0;
  int stalls = 0;
  // Feeding and draining alternate because the core can refuse input while its output waits. Four
  // passes in a row that move nothing end the loop, so truncated codes cannot hang it.
  while ((in < inCount || out < outCount) && stalls < 4) {
    bool moved = false;
    if (in < inCount && MDEC_DMACanWrite()) {
      const int n = static_cast<int>(std::min<std::size_t>(16, inCount - in));
      const int accepted = mdec.dmaIn(inputWords.data() + in, n);
      in += static_cast<std::size_t>(accepted);
      moved = moved || accepted > 0;
    }
    MDEC_Run(kDecoderRunClocks);
    if (out < outCount) {
      const int taken = mdec.dmaOut(outputWords.data(), out, outCount);
      out += static_cast<std::size_t>(taken);
      moved = moved || taken > 0;
    }
    stalls = moved ? 0 : stalls + 1;
  }
  const std::size_t scattered = out;
  std::size_t tail = 0;
  if (out < outCount) tail = static_cast<std::size_t>(mdec.dmaOutRest(outputWords.data(), out, outCount));
  brisel::debug("fmv", "  drain: {} scattered + {} tail = {}/{} words", scattered, tail, scattered + tail, outCount);
  return static_cast<int>(scattered + tail);
}

int FrameDecoder::decode(MdecDevice& mdec, std::span<const std::uint16_t> codes, psx::present::PixelSize size,
                         FramePixels format, std::uint8_t* out) {
  const int words = decodeMacroblocks(mdec, codes, size);
  if (words < 0) return words;
  const std::size_t bpp = static_cast<std::size_t>(format);
  const std::uint32_t down = macroblocksDown(size);
  const std::uint64_t total = macroblockWords(size) / 192;
  // The division drops a macroblock that came out only in part: 400 words count as two, and the
  // others are painted black.
  const std::uint64_t produced = static_cast<std::uint64_t>(words) / 192;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(outputWords.data());
  for (std::uint64_t mb = 0; mb < total; ++mb) {
    // Macroblocks run down each column first: with 15 down, number 17 starts at x 16, y 32. An
    // empty picture has no macroblocks, so a zero divisor is never reached.
    const std::uint32_t x0 = static_cast<std::uint32_t>(16 * (mb / down));
    const std::uint32_t y0 = static_cast<std::uint32_t>(16 * (mb % down));
    // Edge macroblocks are cropped: a height of 232 leaves 8 rows at y 224.
    const std::uint32_t rows = std::min<std::uint32_t>(16, size.height - y0);
    const std::uint32_t cols = std::min<std::uint32_t>(16, size.width - x0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* dst = out + (x0 + std::size_t{size.width} * (y0 + r)) * bpp;
      if (mb >= produced) {
        std::memset(dst, 0, cols * bpp);
        if (format == FramePixels::rgba)
          for (std::uint32_t c = 0; c < cols; ++c) dst[4 * c + 3] = 255;
        continue;
      }
      // A macroblock is 768 bytes, and each of its rows is 48 bytes, 16 pixels of three.
      const std::uint8_t* src = bytes + mb * 768 + r * 48;
      if (format == FramePixels::rgb) {
        std::memcpy(dst, src, cols * 3);
      } else {
        for (std::uint32_t c = 0; c < cols; ++c) {
          dst[4 * c + 0] = src[3 * c + 0];
          dst[4 * c + 1] = src[3 * c + 1];
          dst[4 * c + 2] = src[3 * c + 2];
          dst[4 * c + 3] = 255;
        }
      }
    }
  }
  return static_cast<int>(std::uint64_t{size.width} * size.height);
}

}  // namespace psx::movie
