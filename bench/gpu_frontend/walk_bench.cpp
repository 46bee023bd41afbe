// The ordering-table walk into the software core and the ownership ledger's store path, at the
// title's sizes: a 4,096-entry table holding 2,000 small primitives (about 21,000 GP0 words).
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"

namespace {

using psx::cpu::ExecutableWriteSource;

class NullRuntime final : public psx::game::GameRuntime {};

constexpr std::uint32_t kTable = 0x80100000;
constexpr std::uint32_t kEntries = 4096;
constexpr std::uint32_t kPackets = 0x80110000;
constexpr std::uint32_t kPrimitives = 2000;

struct Frame {
  NullRuntime runtime;
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  std::uint64_t words = 0;

  void put(std::uint32_t at, std::uint32_t value) { core.mem_w32(at, value, ExecutableWriteSource::mapped_store); }

  // A cleared table (entry i links to entry i-1) with primitives linked into its slots: textured
  // quads and textured gouraud quads of about 8 x 8 pixels, alternating.
  Frame() {
    put(kTable, 0x00FFFFFF);
    for (std::uint32_t i = 1; i < kEntries; ++i) put(kTable + 4 * i, (kTable + 4 * (i - 1)) & 0xFFFFFF);
    for (const std::uint32_t w : {0xE1000200u, 0xE3000000u, 0xE407FFFFu, 0xE5000000u}) core.gpuDevice->gp0(w, {});
    std::uint32_t at = kPackets;
    for (std::uint32_t p = 0; p < kPrimitives; ++p) {
      const std::uint32_t slot = (p * 7) % kEntries;
      const std::uint32_t x = (p * 37) % 600;
      const std::uint32_t y = (p * 13) % 400;
      const bool gouraud = (p & 1) != 0;
      const std::uint32_t count = gouraud ? 12 : 9;
      const std::uint32_t link = core.mem_r32(kTable + 4 * slot);
      put(at, count << 24 | (link & 0xFFFFFF));
      put(kTable + 4 * slot, at & 0xFFFFFF);
      std::uint32_t w = at + 4;
      put(w, gouraud ? 0x3C808080 : 0x2C808080);
      w += 4;
      for (std::uint32_t v = 0; v < 4; ++v) {
        if (gouraud && v != 0) {
          put(w, 0x00406080);
          w += 4;
        }
        put(w, (y + 8 * (v >> 1)) << 16 | (x + 8 * (v & 1)));
        put(w + 4, v == 0 ? 0x78000000u : v == 1 ? 0x00280000u : 0);
        w += 8;
      }
      at += 4 * (count + 1);
      words += count;
    }
  }
};

void BM_OrderingTableWalkWithCore(benchmark::State& state) {
  Frame frame;
  for (auto _ : state) psx::gpu::dma2LinkedList(frame.core, kTable + 4 * (kEntries - 1));
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(frame.words) * state.iterations());
  state.counters["nodes"] =
      benchmark::Counter(iterations * (kEntries + kPrimitives), benchmark::Counter::kIsRate);
  state.counters["words_per_frame"] = static_cast<double>(frame.words);
}
BENCHMARK(BM_OrderingTableWalkWithCore)->Unit(benchmark::kMicrosecond);

// Word stores from one code place, as a guest loop building its packets makes them.
void BM_OwnerLedgerNoteStore(benchmark::State& state) {
  NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  core->writerLatch.blockPc = 0x80020000;
  core->writerLatch.push(0x80030000, 0x80010000);
  psx::present::OwnerLedger& ledger = core->ownerLedger;
  std::uint32_t address = 0x80100000;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      ledger.noteStore({address, 4});
      address = 0x80100000 + ((address + 4) & 0xFFFF);
    }
    benchmark::DoNotOptimize(ledger.owners.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_OwnerLedgerNoteStore);

}  // namespace
