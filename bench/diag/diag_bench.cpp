// The diagnostics' costs: the field digest of all guest RAM, a bug report's motion clip, the
// census wrappers around one small copy, and one attributed store into a watched region.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/machine/debug/field_digest.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/debug/memcensus.h"
#include "runtime/psx/game/game.h"

#if KESTRUN_MEMORY_COPIES_WRAPPED
extern "C" void* __real_memcpy(void* destination, const void* source, std::size_t length);
#endif

namespace {

// The C library's copy, past the census wrapper; a sanitizer build links the program unwrapped,
// and there memcpy is that copy itself.
void* plainCopy(void* destination, const void* source, std::size_t length) {
#if KESTRUN_MEMORY_COPIES_WRAPPED
  return __real_memcpy(destination, source, length);
#else
  return std::memcpy(destination, source, length);
#endif
}

class NullRuntime final : public psx::game::GameRuntime {};

void BM_FieldDigestOfRam(benchmark::State& state) {
  std::vector<std::byte> ram(2 * 1024 * 1024);
  for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::byte>(i * 131);
  for (auto _ : state) benchmark::DoNotOptimize(psx::diag::FieldDigest::hashWords(ram));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(ram.size()));
}
BENCHMARK(BM_FieldDigestOfRam);

constexpr int kClipWidth = 640;
constexpr int kClipHeight = 360;
constexpr int kClipFrames = 60;

// Writes the clip over and over; one iteration is one second of pictures at 60 frames/s, so the
// iteration rate is the multiple of real time. The writer deflates on several threads: the clip
// benchmarks are timed by the wall clock.
void writeClip(benchmark::State& state, const std::vector<std::uint8_t>& rgba) {
  const std::vector<std::uint16_t> delays(kClipFrames, 17);
  const std::string path = "/tmp/bench_diag_" + std::to_string(getpid()) + ".png";
  for (auto _ : state) {
    if (!psx::debug::writeAnimationRgba(path.c_str(), std::as_bytes(std::span(rgba)), kClipWidth, kClipHeight,
                                        delays)) {
      state.SkipWithError("the clip was not written");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClipFrames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(rgba.size()));
  state.counters["x_realtime_60fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

// Sixty pictures like the present clip holds: a 320 x 240 console picture (a sky gradient in 15-bit
// colour with the console's 4 x 4 dither, a checkered floor and eight sprites moving a few pixels a
// frame) scaled to 640 x 360 with linear filtering, as the clip's downscale of the present image does.
void BM_MotionClipOf60Frames(benchmark::State& state) {
  constexpr int kW = 320;
  constexpr int kH = 240;
  constexpr int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  const auto to15 = [](int value, int dither) { return std::clamp(value + dither, 0, 255) >> 3 << 3; };
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kClipWidth) * kClipHeight * 4 * kClipFrames);
  std::vector<std::uint8_t> console(static_cast<std::size_t>(kW) * kH * 3);
  for (int f = 0; f < kClipFrames; ++f) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = &console[(static_cast<std::size_t>(y) * kW + x) * 3];
        const int d = kDither[y & 3][x & 3];
        if (y < 150) {
          p[0] = static_cast<std::uint8_t>(to15(40 + y / 3, d));
          p[1] = static_cast<std::uint8_t>(to15(60 + y / 2, d));
          p[2] = static_cast<std::uint8_t>(to15(200 - y / 2, d));
        } else {
          const bool light = (((x + f) / 16) + (y / 12)) % 2 == 0;
          p[0] = p[1] = p[2] = static_cast<std::uint8_t>(to15(light ? 150 : 90, d));
        }
      }
    }
    for (int s = 0; s < 8; ++s) {
      const int sx = (s * 37 + f * (s + 1)) % (kW - 32);
      const int sy = 40 + s * 22;
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
          if ((x - 16) * (x - 16) + (y - 12) * (y - 12) > 150) continue;
          std::uint8_t* p = &console[(static_cast<std::size_t>(sy + y) * kW + sx + x) * 3];
          p[0] = static_cast<std::uint8_t>(s * 30 + x * 2);
          p[1] = static_cast<std::uint8_t>(200 - y * 4);
          p[2] = static_cast<std::uint8_t>(s * 10);
        }
      }
    }
    for (int y = 0; y < kClipHeight; ++y) {
      const double fy = std::max(0.0, (y + 0.5) * kH / kClipHeight - 0.5);
      const int y0 = static_cast<int>(fy);
      const int y1 = std::min(y0 + 1, kH - 1);
      const double wy = fy - y0;
      for (int x = 0; x < kClipWidth; ++x) {
        const double fx = std::max(0.0, (x + 0.5) * kW / kClipWidth - 0.5);
        const int x0 = static_cast<int>(fx);
        const int x1 = std::min(x0 + 1, kW - 1);
        const double wx = fx - x0;
        std::uint8_t* out = &rgba[((static_cast<std::size_t>(f) * kClipHeight + y) * kClipWidth + x) * 4];
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int px, int py) { return console[(static_cast<std::size_t>(py) * kW + px) * 3 + c]; };
          const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
          const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
          out[c] = static_cast<std::uint8_t>(top * (1 - wy) + bottom * wy + 0.5);
        }
        out[3] = 255;
      }
    }
  }
  writeClip(state, rgba);
}
BENCHMARK(BM_MotionClipOf60Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worst case: a moving gradient with random low bits in every pixel, which leaves deflate few
// matches.
void BM_MotionClipOf60NoisyFrames(benchmark::State& state) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kClipWidth) * kClipHeight * 4 * kClipFrames);
  std::uint32_t seed = 1;
  for (int f = 0; f < kClipFrames; ++f) {
    for (int y = 0; y < kClipHeight; ++y) {
      for (int x = 0; x < kClipWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = &rgba[((static_cast<std::size_t>(f) * kClipHeight + y) * kClipWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + f * 4);
        p[1] = static_cast<std::uint8_t>(y * 2 + f);
        p[2] = static_cast<std::uint8_t>((x ^ y) + ((seed >> 29) & 3));
        p[3] = 255;
      }
    }
  }
  writeClip(state, rgba);
}
BENCHMARK(BM_MotionClipOf60NoisyFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Micro-benchmarks of one 64-byte copy: the C library's copy, then through the census wrapper
// with the census off and on.
void BM_MicroCopy64Plain(benchmark::State& state) {
  char source[64] = {1};
  char destination[64];
  std::size_t length = sizeof source;
  for (auto _ : state) {
    benchmark::DoNotOptimize(length);
    plainCopy(destination, source, length);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MicroCopy64Plain);

void copyThroughWrapper(benchmark::State& state, bool on) {
  psx::debug::memcensus::resetForTest();
  psx::debug::memcensus::on.store(on);
  char source[64] = {1};
  char destination[64];
  std::size_t length = sizeof source;
  for (auto _ : state) {
    benchmark::DoNotOptimize(length);
    std::memcpy(destination, source, length);
    benchmark::ClobberMemory();
  }
  psx::debug::memcensus::resetForTest();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_MicroCopy64CensusOff(benchmark::State& state) { copyThroughWrapper(state, false); }
void BM_MicroCopy64CensusOn(benchmark::State& state) { copyThroughWrapper(state, true); }
BENCHMARK(BM_MicroCopy64CensusOff);
BENCHMARK(BM_MicroCopy64CensusOn);

// One store attributed while a watch region is registered: the word table and the pool test.
void BM_AttributedStoreInWatchedRegion(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  OtAttr& attr = game->core.otAttr;
  const std::vector<std::string_view> watch = {"otattr", "watch", "80100000", "1000"};
  attr.runCommand(game->core, watch, [](std::string_view) {});
  attr.resetIfNewFrame(1);
  game->core.hostDispatchPcs[0] = 0x80040000;
  game->core.hostDispatchDepth = 1;
  std::uint32_t offset = 0;
  for (auto _ : state) {
    attr.trackStoreSlow(&game->core, {0x80100000 + offset, 4});
    offset = (offset + 4) & 0xFFC;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AttributedStoreInWatchedRegion);

}  // namespace
