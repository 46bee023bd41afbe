// SPU throughput in output samples per second of host time: 44,100 a second is real time. The
// targets: a busy SPU (24 looping voices at varied pitch, two modulated, one of noise, reverb on)
// at least 100 times real time on one core, an idle SPU at least 2,000 times, and a register
// write through the device's port inside a field with no sample due in at most 50 ns.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "cores/psx/spu/spu.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/game/game.h"

namespace {

constexpr int kSamplesPerIteration = 735;  // one NTSC field, near enough

struct OwnState {
  OwnState() : state(SPU_NewState()) {
    SPU_BindState(state);
    SPU_Init();
    SPU_Power();
  }
  ~OwnState() {
    SPU_BindState(nullptr);
    SPU_FreeState(state);
  }
  SpuState* state;
};

void w(std::uint32_t offset, std::uint16_t value) { SPU_Write(0, offset, value); }

// Runs the current state a field of samples an iteration; realtime_x is the multiple of 44,100/s.
void runFields(benchmark::State& state) {
  std::int16_t out[2 * 4096];
  for (auto _ : state) {
    SPU_UpdateFromCDC(kSamplesPerIteration * kSpuClocksPerSample);
    benchmark::DoNotOptimize(SPU_Render(out, -1));
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSamplesPerIteration / 44'100.0, benchmark::Counter::kIsRate);
}

// A looping sample of 16 blocks of a slowly varying wave at halfword 0x2000.
void loadSample() {
  for (std::uint32_t block = 0; block < 16; ++block) {
    const std::uint32_t at = 0x2000 + 8 * block;
    std::uint8_t flags = block == 0 ? 0x04 : 0;
    if (block == 15) flags |= 0x03;
    spu_current->SPURAM[at] = static_cast<std::uint16_t>(flags << 8 | (block % 5) << 4 | 4);
    for (std::uint32_t i = 1; i < 8; ++i) spu_current->SPURAM[at + i] = static_cast<std::uint16_t>(0x1F3D * (block + i));
  }
}

void BM_SpuBusy(benchmark::State& state) {
  OwnState own;
  loadSample();
  for (int v = 0; v < 24; ++v) {
    const auto base = static_cast<std::uint32_t>(v * 16);
    w(base + 0x0, 0x2000);
    w(base + 0x2, 0x1800);
    w(base + 0x4, static_cast<std::uint16_t>(0x0400 + v * 0x0150));
    w(base + 0x6, 0x2000 / 4);
    w(base + 0x8, 0x00FF);
    w(base + 0xA, 0x1FC0);
  }
  w(0x190, 0x0006);  // voices 1 and 2 follow their predecessors
  w(0x194, 0x0008);  // voice 3 plays noise
  w(0x198, 0xFFFF);
  w(0x19A, 0x00FF);
  const std::uint16_t reverb[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                                    0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                    0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                    0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
  for (std::uint32_t i = 0; i < 32; ++i) w(0x1C0 + 2 * i, reverb[i]);
  w(0x1A2, 0xE000);
  w(0x184, 0x3000);
  w(0x186, 0x3000);
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x1AA, 0xC080 | 0x3C00);
  w(0x188, 0xFFFF);
  w(0x18A, 0x00FF);
  runFields(state);
}
BENCHMARK(BM_SpuBusy);

void BM_SpuIdle(benchmark::State& state) {
  OwnState own;
  w(0x1AA, 0xC000);
  w(0x18C, 0xFFFF);  // every voice released; two samples bring their levels to 0
  w(0x18E, 0x00FF);
  for (int v = 0; v < 24; ++v) w(static_cast<std::uint32_t>(v * 16 + 0xA), 0x0000);
  SPU_UpdateFromCDC(4 * kSpuClocksPerSample);
  runFields(state);
}
BENCHMARK(BM_SpuIdle);

class Bare final : public psx::game::GameRuntime {};

// A voice-volume store through the machine's port: catch-up finds no sample due.
void BM_SpuRegisterWriteInField(benchmark::State& state) {
  Bare runtime;
  auto game = std::make_unique<Game>(runtime);
  game->spu.core = &game->core;
  game->spu.bind();
  psx::audio::spu::init();
  psx::audio::spu::beginField(game->timing.emulatedCpuTicks(), 566'206);
  std::uint16_t value = 0;
  for (auto _ : state) {
    psx::audio::spu::write(0x1F801C00, value);
    value = static_cast<std::uint16_t>(value + 1) & 0x3FFF;
  }
  game->spu.release();
  SPU_BindState(nullptr);
}
BENCHMARK(BM_SpuRegisterWriteInField);

}  // namespace
