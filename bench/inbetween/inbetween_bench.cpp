// In-between frames at the title's sizes: one field position of a draw section that builds 2,000
// primitives (the redraw with its rollback, the chain capture and the lazy assembly), the
// ownership verdict over two 2,000-primitive records, and the write-rollback log on its own.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/frame/replay_frame.h"

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::present::FrameRecord;

class NullRuntime final : public psx::game::GameRuntime {};

constexpr std::uint32_t kPosition = 0x80100000;
constexpr std::uint32_t kPackets = 0x80110000;
constexpr std::uint32_t kPrimitives = 2000;

std::uint32_t xy(std::uint32_t x, std::uint32_t y) { return (y & 0x7FF) << 16 | (x & 0x7FF); }

// Builds a chain of 2,000 gouraud triangles (seven words each) moved by the position word, the
// way a draw routine stores its packets; the chain's head is the first packet.
class TrianglesSection final : public psx::present::ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override {
    build(core, [&](std::uint32_t at, std::uint32_t value) { redraw.writeWord(at, value); });
    return kPackets;
  }
  bool linked(std::uint32_t head) const override { return (head & 0x1FFFFC) == (kPackets & 0x1FFFFC); }

  template <typename Store>
  static void build(Core& core, Store&& store) {
    const std::uint32_t dx = core.mem_r32(kPosition);
    for (std::uint32_t p = 0; p < kPrimitives; ++p) {
      const std::uint32_t at = kPackets + 32 * p;
      const std::uint32_t next = p + 1 < kPrimitives ? (at + 32) & 0xFFFFFF : 0xFFFFFF;
      const std::uint32_t x = (p * 37 + dx) % 600, y = (p * 13) % 400;
      store(at, 6u << 24 | next);
      store(at + 4, 0x30808080);
      store(at + 8, xy(x, y));
      store(at + 12, 0x00406080);
      store(at + 16, xy(x + 8, y));
      store(at + 20, 0x00204060);
      store(at + 24, xy(x, y + 8));
    }
  }
};

struct Scene {
  NullRuntime runtime;
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  TrianglesSection section;
  psx::present::MotionWord position[1] = {{0, psx::present::Motion::word}};
  psx::present::MotionTrack track;
  psx::present::ReplayFrame replay;
  FrameRecord previous;
  FrameRecord shown;
  std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);

  Scene() : track(makeTrack()), replay(section, {&track, 1}, {}, nullptr) {
    for (const std::uint32_t w : {0xE1000200u, 0xE3000000u, 0xE407FFFFu, 0xE5000000u}) core.gpuDevice->gp0(w, {});
    previous = frame(0);
    shown = frame(8);
    replay.motion.sample(core);
    core.mem_w32(kPosition, 0, ExecutableWriteSource::mapped_store);
    replay.motion.sample(core);
  }

  psx::present::MotionTrack makeTrack() {
    psx::present::MotionTrack t;
    t.name = "position";
    t.base = kPosition;
    t.words = position;
    t.stride = 4;
    t.count = 1;
    return t;
  }

  FrameRecord frame(std::uint32_t dx) {
    core.mem_w32(kPosition, dx, ExecutableWriteSource::mapped_store);
    TrianglesSection::build(core, [&](std::uint32_t at, std::uint32_t v) {
      core.mem_w32(at, v, ExecutableWriteSource::mapped_store);
    });
    psx::gpu::submitOrderingTable(core, *core.gpuDevice, kPackets);
    FrameRecord record;
    core.gpuDevice->sealRecord(record);
    return record;
  }
};

// Micro-benchmark of the in-between machinery for one field position.
void BM_InBetweenPosition(benchmark::State& state) {
  Scene scene;
  psx::present::ReplayFrame::Capture capture;
  for (auto _ : state) {
    if (!scene.replay.replay(scene.core, 0.5f, capture)) state.SkipWithError("the redraw was refused");
    const FrameRecord* between =
        scene.replay.assemble(scene.shown, {&scene.previous, 0.5f, nullptr}, capture, 1, scene.vram);
    if (between == nullptr) state.SkipWithError("the assembly failed");
    benchmark::DoNotOptimize(between);
  }
  state.SetItemsProcessed(state.iterations() * kPrimitives);
}
BENCHMARK(BM_InBetweenPosition)->Unit(benchmark::kMicrosecond);

// Micro-benchmark of the verdict as the frame presenter runs it: consecutive judgements, each
// collecting the record shown now and reusing the groups of the one shown before.
void BM_VerdictJudge(benchmark::State& state) {
  Scene scene;
  psx::present::OwnershipVerdict verdict;
  bool forward = true;
  for (auto _ : state) {
    const FrameRecord& from = forward ? scene.previous : scene.shown;
    const FrameRecord& to = forward ? scene.shown : scene.previous;
    benchmark::DoNotOptimize(verdict.judge(from, to, scene.core.ownerLedger));
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * kPrimitives);
}
BENCHMARK(BM_VerdictJudge)->Unit(benchmark::kMicrosecond);

// Micro-benchmark of the verdict after a gap: both records collected.
void BM_VerdictJudgeRecollected(benchmark::State& state) {
  Scene scene;
  psx::present::OwnershipVerdict verdict;
  for (auto _ : state) {
    verdict.judged = false;
    benchmark::DoNotOptimize(verdict.judge(scene.previous, scene.shown, scene.core.ownerLedger));
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPrimitives);
}
BENCHMARK(BM_VerdictJudgeRecollected)->Unit(benchmark::kMicrosecond);

// Micro-benchmark of the rollback log: 64 KiB of word stores noted and rolled back.
void BM_WriteRollbackLogging(benchmark::State& state) {
  std::vector<std::uint8_t> memory(65536, 0x5A);
  psx::WriteRollback rollback;
  for (auto _ : state) {
    rollback.arm();
    for (std::size_t at = 0; at < memory.size(); at += 4) rollback.note(memory.data() + at, 4);
    rollback.rollBack();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * memory.size()));
}
BENCHMARK(BM_WriteRollbackLogging);

}  // namespace
