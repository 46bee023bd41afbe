// The execution engine's fixed costs: a slice with a small budget, a native override reached from
// guest code, and the callback the recompiler makes before every block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/game.h"

namespace {

// Offsets of the routines in tests/runtime/psx/machine/exec/mips/exec.S.
constexpr std::uint32_t kBase = 0x80010000;
constexpr std::uint32_t kHalt = kBase + 0x000;
constexpr std::uint32_t kCountDown = kBase + 0x040;
constexpr std::uint32_t kSpin = kBase + 0x080;
constexpr std::uint32_t kDoubled = kBase + 0x180;
constexpr std::uint32_t kCallsDoubled = kBase + 0x1C0;

class NullRuntime final : public psx::game::GameRuntime {};

struct Machine {
  Machine() : game(std::make_unique<Game>(runtime)), core(game->core) {
    std::ifstream in(EXEC_EXE, std::ios::binary);
    const std::vector<std::uint8_t> exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("exec", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 1);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }

  psx::cpu::ExecutionResult call(std::uint32_t entry, std::uint32_t a0) {
    core.gpr[psx::cpu::kRa] = kHalt;
    core.gpr[psx::cpu::kA0] = a0;
    return psx::cpu::dispatchGuest(core, entry, {1'000'000'000, 1'000'000}, "bench");
  }

  NullRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
};

void tripled(Core* machine) { machine->gpr[psx::cpu::kV0] = machine->gpr[psx::cpu::kA0] * 3; }

// Runs of a spinning guest cut by budgets of a few dozen instructions: the cost of entering and
// leaving a slice, charging the clock and reading the exits.
void BM_SmallBudgetSlice(benchmark::State& state) {
  Machine machine;
  const auto cycles = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.core.executor->executeUntilExit(kSpin, {cycles, 0}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallBudgetSlice)->Arg(16)->Arg(64)->Arg(256);

// A guest routine that calls an overridden routine: the block boundary stops at the override,
// the host leaf runs it and the run continues behind it.
void BM_OverrideCallFromGuest(benchmark::State& state) {
  Machine machine;
  psx::cpu::tryInstallNativeOverride(machine.core, kDoubled, "tripled", tripled, psx::cpu::NativeReturn::Value);
  for (auto _ : state) benchmark::DoNotOptimize(machine.call(kCallsDoubled, 5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverrideCallFromGuest);

// A native call straight into an overridden address: classification and the host leaf alone.
void BM_OverrideCallFromHost(benchmark::State& state) {
  Machine machine;
  psx::cpu::tryInstallNativeOverride(machine.core, kDoubled, "tripled", tripled, psx::cpu::NativeReturn::Value);
  for (auto _ : state) benchmark::DoNotOptimize(machine.call(kDoubled, 5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverrideCallFromHost);

// A loop of two-instruction blocks: every iteration passes the block-boundary callback (writer
// latch, classification). Items are blocks entered.
void BM_BlockBoundary(benchmark::State& state) {
  brisel::enable_channels("blockstats");  // blocks entered are counted only when asked
  Machine machine;
  constexpr std::uint32_t kIterations = 100'000;
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    const std::uint64_t before = machine.core.executor->counters()[psx::cpu::kExecutedBlocks];
    benchmark::DoNotOptimize(machine.call(kCountDown, kIterations));
    blocks += machine.core.executor->counters()[psx::cpu::kExecutedBlocks] - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
}
BENCHMARK(BM_BlockBoundary);

}  // namespace
