// The diagnostics' costs: the field digest of all guest RAM, a bug report's motion clip, the
// census wrappers around one small copy, and one attributed store into a watched region.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/debug/memcensus.h"
#include "runtime/psx/game/game.h"

extern "C" void* __real_memcpy(void* destination, const void* source, std::size_t length);

namespace {

class NullRuntime final : public psx::game::GameRuntime {};

void BM_FieldDigestOfRam(benchmark::State& state) {
  std::vector<std::byte> ram(2 * 1024 * 1024);
  for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::byte>(i * 131);
  for (auto _ : state) benchmark::DoNotOptimize(psx::diag::FieldDigest::hashWords(ram));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(ram.size()));
}
BENCHMARK(BM_FieldDigestOfRam);

// Sixty frames of 640 x 360 like the present clip: a moving gradient with some noise.
void BM_MotionClipOf60Frames(benchmark::State& state) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 60;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4 * kFrames);
  std::uint32_t seed = 1;
  for (int f = 0; f < kFrames; ++f) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = &rgba[((static_cast<std::size_t>(f) * kHeight + y) * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + f * 4);
        p[1] = static_cast<std::uint8_t>(y * 2 + f);
        p[2] = static_cast<std::uint8_t>((x ^ y) + ((seed >> 29) & 3));
        p[3] = 255;
      }
    }
  }
  const std::vector<std::uint16_t> delays(kFrames, 17);
  const std::string path = "/tmp/bench_diag_" + std::to_string(getpid()) + ".png";
  for (auto _ : state) {
    if (!psx::debug::writeAnimationRgba(path.c_str(), std::as_bytes(std::span(rgba)), kWidth, kHeight, delays)) {
      state.SkipWithError("the clip was not written");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
  state.counters["x_realtime_60fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MotionClipOf60Frames)->Unit(benchmark::kMillisecond);

// Micro-benchmarks of one 64-byte copy: the C library's copy, then through the census wrapper
// with the census off and on.
void BM_MicroCopy64Plain(benchmark::State& state) {
  char source[64] = {1};
  char destination[64];
  std::size_t length = sizeof source;
  for (auto _ : state) {
    benchmark::DoNotOptimize(length);
    __real_memcpy(destination, source, length);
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
