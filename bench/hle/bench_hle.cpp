// Whole-machine snapshots (capture, and restore after a short call changed a few bytes) and the
// differential's own work for one sample: three captures, two restores and the judge, without
// the two guest runs it compares.

#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/psx/machine/exec/machine_snapshot.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/game/game.h"

namespace {

using psx::cpu::MachineSnapshot;

class NullRuntime final : public psx::game::GameRuntime {};

constexpr std::int64_t kMachineBytes = Core::kRamSize + Core::kScratchpadSize;

// What a short guest call leaves behind: a few words of stack and one global.
void touch(Core& core, std::uint32_t salt) {
  core.ram[0x1FFF00] = static_cast<std::uint8_t>(salt);
  core.ram[0x1FFF04] = static_cast<std::uint8_t>(salt >> 8);
  core.ram[0x0A0010] = static_cast<std::uint8_t>(salt + 1);
  core.scratchpad[0x20] = static_cast<std::uint8_t>(salt);
  core.gpr[16] = salt;
}

void BM_SnapshotCapture(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  for (auto _ : state) {
    // The snapshot dies at the end of each pass, so the time includes freeing it as well as
    // filling it.
    MachineSnapshot snap = MachineSnapshot::capture(game->core);
    benchmark::DoNotOptimize(snap.ram.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMachineBytes);
}
BENCHMARK(BM_SnapshotCapture)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRestoreAfterShortCall(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  const MachineSnapshot snap = MachineSnapshot::capture(game->core);
  std::uint32_t salt = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Dirties the core again outside the timing, since the previous restore undid the last write.
    // The OR keeps the low byte odd: 1, 3, 3, 5.
    touch(game->core, salt++ | 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(snap.restoreInto(game->core));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMachineBytes);
}
BENCHMARK(BM_SnapshotRestoreAfterShortCall)->Unit(benchmark::kMicrosecond);

void BM_DifferentialSampleOverhead(benchmark::State& state) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  // Puts the stack pointer 128 bytes above the byte written at 0x1FFF00, so the stack writes lie
  // below it.
  core.gpr[29] = 0x801FFF80;
  std::uint32_t salt = 1;
  for (auto _ : state) {
    const MachineSnapshot before = MachineSnapshot::capture(core);
    touch(core, salt);
    psx::cpu::CallObservation original{MachineSnapshot::capture(core), {}, {}};
    before.restoreInto(core);
    // With salt 1 the two sides store 1 and 3; the byte at 0x1FFF04 still matches.
    touch(core, salt + 2);
    psx::cpu::CallObservation native{MachineSnapshot::capture(core), {}, {}};
    original.snapshot.restoreInto(core);
    const auto outcome = psx::cpu::judgeCompletedCall(original, native, {core.gpr[29], 8192},
                                                      psx::cpu::NativeReturn::Value);
    benchmark::DoNotOptimize(outcome.rangesDiffering);
    salt += 4;
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the three captures only, not the two restores.
  state.SetBytesProcessed(state.iterations() * kMachineBytes * 3);
}
BENCHMARK(BM_DifferentialSampleOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
