// GTE commands per second on a block that keeps every path busy: a rotated, translated
// projection and lit, depth-cued colours.

#include <benchmark/benchmark.h>

#include <cstring>

#include "cores/psx/gte/gte.h"

namespace {

// Joins two signed halves into one register word. The mask keeps a negative low half from spilling
// into the high one: pack(-0x80, -0x100) is 0xFF00FF80.
uint32_t pack(int32_t lo, int32_t hi) {
  return (static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16);
}

void setUp(GTE_State& s) {
  std::memset(&s, 0, sizeof s);
  GTE_Init();
  GTE_BindState(&s);
  const uint32_t matrix[5] = {pack(0xF00, 0x100), pack(-0x80, -0x100), pack(0xF00, 0x40),
                              pack(0x80, -0x40), 0xF80};
  // A matrix takes five words: nine 16-bit elements in row order, two to a word, the last alone.
  // One nearly diagonal matrix serves rotation, light and light colour.
  for (int i = 0; i < 5; ++i) s.CR[GTE_RT0 + i] = s.CR[GTE_L0 + i] = s.CR[GTE_LCM0 + i] = matrix[i];
  s.CR[GTE_TRX] = 40;
  s.CR[GTE_TRY] = -25;
  s.CR[GTE_TRZ] = 0x600;
  s.CR[GTE_RBK] = s.CR[GTE_GBK] = s.CR[GTE_BBK] = 0x200;
  s.CR[GTE_RFC] = 0x80;
  s.CR[GTE_OFX] = 160u << 16;
  s.CR[GTE_OFY] = 120u << 16;
  s.CR[GTE_H] = 0x140;
  s.CR[GTE_DQA] = static_cast<uint32_t>(-0x80);
  s.CR[GTE_DQB] = 0x1400000;
  s.DR[GTE_VXY0] = pack(-120, 80);
  s.DR[GTE_VZ0] = 60;
  s.DR[GTE_VXY1] = pack(200, -30);
  s.DR[GTE_VZ1] = -90;
  s.DR[GTE_VXY2] = pack(15, 170);
  s.DR[GTE_VZ2] = 0;
  s.DR[GTE_RGBC] = 0x30806040;
  s.DR[GTE_IR0] = 0x800;
}

// Registers are loaded once, outside the timed loop, so the timing covers only the command itself.
void run(benchmark::State& state, uint32_t instruction) {
  GTE_State s;
  setUp(s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GTE_Instruction(instruction));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The bound state is a local of this function, so it is unbound before it goes out of scope.
  GTE_BindState(nullptr);
}

void BM_GteRtpt(benchmark::State& state) { run(state, 0x4A080030u); }
void BM_GteNcdt(benchmark::State& state) { run(state, 0x4A080416u); }

BENCHMARK(BM_GteRtpt);
BENCHMARK(BM_GteNcdt);

} // namespace
