// Movie decoding rates: colour macroblocks through the MDEC core (SSE2 kernels and the plain
// ones), and whole 320 x 240 frames from BS bitstream to RGB pixels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "cores/psx/mdec/mdec_internal.h"
#include "runtime/psx/movie/bs_frame.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/movie/mdec_device.h"
#include "support/bs_encoder.h"

namespace {

constexpr psx::present::PixelSize kSize{320, 240};
// A macroblock covers 16 x 16 pixels, so the picture is 20 across and 15 down, 300 in all.
constexpr int kMacroblocks = 20 * 15;

// A movie-like picture: soft gradients, edges and some grain.
std::vector<uint8_t> picture() {
  std::vector<uint8_t> rgb(3 * kSize.width * kSize.height);
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < kSize.height; ++y) {
    for (uint32_t x = 0; x < kSize.width; ++x) {
      uint8_t* p = &rgb[3 * (y * kSize.width + x)];
      const double wave = std::sin(x / 23.0) * std::cos(y / 17.0);
      // Cells of 40 x 30 pixels alternate like a checkerboard: red gains 40 in one kind, blue
      // gains 30 in the other. Pixel (0, 0) is in the first kind, (40, 0) in the second.
      const bool edge = ((x / 40) + (y / 30)) % 2 == 0;
      // The remainder is cast before the subtraction because the generator's values are unsigned;
      // 0 to 8 becomes -4 to 4.
      const int grain = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<uint8_t>(std::clamp(90 + 70 * wave + (edge ? 40 : 0) + grain, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(110 + 50 * std::sin((x + y) / 31.0) + grain, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(140 - 60 * wave + (edge ? 0 : 30) + grain, 0.0, 255.0));
    }
  }
  return rgb;
}

struct MovieFixture {
  MovieFixture() {
    core.bind();
    frame = kestrun::test::encodeBsFrame(picture(), kSize.width, kSize.height, 2);
    codes.resize(200'000);
    // The decoder fills the roomy buffer first, then the resize trims it to the returned count, so
    // only this frame's codes remain.
    codes.resize(static_cast<size_t>(psx::movie::decodeBsFrame(frame, kSize, codes)));
    decoder.start(mdec);
  }
  psx::movie::MdecCoreInstance core;
  MdecDevice mdec;
  psx::movie::FrameDecoder decoder;
  std::vector<uint8_t> frame;
  std::vector<uint16_t> codes;
};

// Times macroblock decoding alone, since the fixture has already turned the bitstream into codes.
void colourMacroblocks(benchmark::State& state, bool scalar) {
  MovieFixture f;
  mdec_core::setScalarKernels(scalar);
  for (auto _ : state) {
    const int words = f.decoder.decodeMacroblocks(f.mdec, f.codes, kSize);
    // A 16 x 16 macroblock at three bytes a pixel is 768 bytes, or 192 four-byte words, so a whole
    // frame comes to 57,600 words.
    if (words != kMacroblocks * 192) state.SkipWithError("the frame did not decode whole");
    benchmark::DoNotOptimize(f.decoder.outputWords.data());
  }
  // The kernel choice is not part of the fixture and would carry over, so later cases get the SSE2
  // kernels back.
  mdec_core::setScalarKernels(false);
  state.SetItemsProcessed(state.iterations() * kMacroblocks);
  state.counters["codes"] = static_cast<double>(f.codes.size());
}

void BM_MdecColourMacroblocksSimd(benchmark::State& state) { colourMacroblocks(state, false); }
void BM_MdecColourMacroblocksScalar(benchmark::State& state) { colourMacroblocks(state, true); }

void BM_MovieFrameBsToRgb320x240(benchmark::State& state) {
  MovieFixture f;
  // Unlike the fixture's codes, this buffer keeps its full length, so each pass has the same room;
  // only the first n entries go on to the decoder.
  std::vector<uint16_t> codes(200'000);
  std::vector<uint8_t> rgb(3 * kSize.width * kSize.height);
  for (auto _ : state) {
    const int n = psx::movie::decodeBsFrame(f.frame, kSize, codes);
    const int pixels = f.decoder.decode(f.mdec, std::span<const uint16_t>(codes.data(), static_cast<size_t>(n)), kSize,
                                        psx::movie::FramePixels::rgb, rgb.data());
    benchmark::DoNotOptimize(pixels);
  }
  state.SetItemsProcessed(state.iterations());
  // The byte rate counts the compressed bitstream, not the RGB output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.frame.size()));
}

// Micro-benchmarks of the two kernel pairs on one block.
void idctMicro(benchmark::State& state, bool scalar) {
  std::mt19937 rng(9);
  alignas(16) int16_t coefficients[64], matrix[64];
  for (int i = 0; i < 64; ++i) {
    // Ten leading values from -1000 to 999, then zeros; the fixed seed gives both kernels the same
    // sparse block.
    coefficients[i] = static_cast<int16_t>(i < 10 ? static_cast<int>(rng() % 2000) - 1000 : 0);
    matrix[i] = static_cast<int16_t>(static_cast<int>(rng() % 8000) - 4000);
  }
  int8_t out[64];
  for (auto _ : state) {
    (scalar ? mdec_core::idctScalar : mdec_core::idctSse2)(coefficients, matrix, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_MicroIdctBlockSimd(benchmark::State& state) { idctMicro(state, false); }
void BM_MicroIdctBlockScalar(benchmark::State& state) { idctMicro(state, true); }

}  // namespace

BENCHMARK(BM_MdecColourMacroblocksSimd);
BENCHMARK(BM_MdecColourMacroblocksScalar);
BENCHMARK(BM_MovieFrameBsToRgb320x240);
BENCHMARK(BM_MicroIdctBlockSimd);
BENCHMARK(BM_MicroIdctBlockScalar);
