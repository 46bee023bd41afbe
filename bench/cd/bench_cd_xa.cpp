// The CD-ROM controller's idle service path and the XA decoder and sample pull.

#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/xa_stream.h"
#include "support/cd_fixtures.h"

namespace {

std::uint64_t gClock = 1'000'000;

// The clock asks for the next deadline and services the controller many times a field; with
// nothing due both must cost next to nothing.
void BM_CdControllerServiceIdle(benchmark::State& state) {
  auto cdc = std::make_unique<psx::cd::CdController>();
  cdc->bindTickSource(&gClock, [](void* c) { return *static_cast<std::uint64_t*>(c); });
  std::uint64_t tick = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cdc->service());
    benchmark::DoNotOptimize(cdc->nextDeadlineTicks(tick));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CdControllerServiceIdle);

const std::vector<kestrun::test::RawSector>& sineSectors() {
  static const auto sectors =
      kestrun::test::encodeXaSectors(kestrun::test::sinePcm(1000, 37800, 2016 * 4, 12000, true), {});
  return sectors;
}

void BM_XaDecodeSector(benchmark::State& state) {
  const auto& sectors = sineSectors();
  std::vector<std::int16_t> out(2 * psx::audio::kXaMaxSectorFrames);
  psx::audio::XaHistory history{};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(psx::audio::decodeXaSector(sectors[i++ % sectors.size()].data(), out.data(), history));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2352);
}
BENCHMARK(BM_XaDecodeSector);

// A primed drive-fed stream pulled one 44,100 Hz frame at a time, as the SPU does.
void BM_XaPullSample(benchmark::State& state) {
  auto stream = std::make_unique<psx::audio::XaStream>();
  stream->reset();
  for (std::uint32_t i = 0; i < 28; ++i) stream->pushAudioSector(sineSectors()[i % 4].data(), i);
  std::int32_t out[2];
  for (auto _ : state) {
    stream->pullSample(out);
    benchmark::DoNotOptimize(out);
    // Rewind over frames already in the ring instead of decoding more.
    if (stream->fillLevel() < 8192) stream->readPosition -= 40000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XaPullSample);

}  // namespace
