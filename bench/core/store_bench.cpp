// The cost of one guest store through the guarded path: the store watch test, the shadow
// bookkeeping, the write and the code invalidation notice.

#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/game/game.h"

namespace {

class NullRuntime final : public psx::game::GameRuntime {};

void BM_GuardedRamStore(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  std::uint32_t address = 0x80010000;
  for (auto _ : state) {
    core.mem_w32(address, address, psx::cpu::ExecutableWriteSource::cpu);
    address = 0x80010000 + ((address + 4) & 0xFFFC);
  }
  benchmark::DoNotOptimize(core.ram.data());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GuardedRamStore);

void BM_GuardedScratchpadStore(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  std::uint32_t offset = 0;
  for (auto _ : state) {
    core.mem_w16(0x1F800000 + offset, static_cast<std::uint16_t>(offset), psx::cpu::ExecutableWriteSource::cpu);
    offset = (offset + 2) & 0x3FE;
  }
  benchmark::DoNotOptimize(core.scratchpad.data());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GuardedScratchpadStore);

}  // namespace
