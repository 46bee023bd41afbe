// The motions of one logic frame: 1,000 noted components, 64 draw contexts and 16 texture scrolls
// are sampled from guest memory and written at the middle of the interval through a guest redraw,
// as a replay of a two-field frame does. Reported per record.

#include <benchmark/benchmark.h>

#include <memory>

#include "game/entry/retail.h"
#include "game/runtime/runtime.h"
#include "game/runtime/session.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/present/guest_redraw.h"

namespace {

constexpr std::uint32_t kComponents = 1000, kContexts = 64, kScrolls = 16;
constexpr std::uint32_t kComponentBase = 0x80100000;  // 168 bytes each
constexpr std::uint32_t kContextBase = 0x80140000;
constexpr std::uint32_t kScrollBase = 0x80150000;
constexpr std::uint32_t kPacketBase = 0x80160000;

void w32(Core& core, std::uint32_t address, std::uint32_t value) {
  core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

// Guest records: models and screen panels with transforms, views, and scroll strips of 64 rows.
void layOut(Core& core, std::uint32_t frame) {
  for (std::uint32_t i = 0; i < kComponents; ++i) {
    const std::uint32_t c = kComponentBase + 168 * i;
    for (std::uint32_t offset = 0; offset < 168; offset += 4) w32(core, c + offset, 0x100 + offset + frame * 3);
    w32(core, c, i % 5 == 0 ? 0x10000000 : 0);
    w32(core, c + 80, 0x0100);
    w32(core, c + 48, 0x00001000);
    w32(core, c + 56, 0x00001000);
    w32(core, c + 64, 0x00001000);
  }
  for (std::uint32_t i = 0; i < kContexts; ++i) {
    for (std::uint32_t offset = 0; offset < 92; offset += 4) w32(core, kContextBase + 96 * i + offset, frame * 7 + offset);
  }
  for (std::uint32_t i = 0; i < kScrolls; ++i) {
    const std::uint32_t scroll = kScrollBase + 64 * i, table = scroll + 32, entry = kScrollBase + 0x1000 + 64 * i;
    w32(core, scroll, 0);
    w32(core, scroll + 8, (frame * 300 + i * 40) % (64 * 256));
    w32(core, scroll + 12, entry + 40);
    w32(core, table + 8, entry);
    w32(core, entry + 28, 16 | (64u << 16));
    w32(core, entry + 32, entry + 44);
  }
}

void note(jostleton::DrawReplay& replay) {
  for (std::uint32_t i = 0; i < kComponents; ++i) {
    const auto kind = i % 5 == 0 ? jostleton::render::ComponentMotion::Kind::screenPanel
                                 : jostleton::render::ComponentMotion::Kind::model;
    replay.noteDrawn(kComponentBase + 168 * (kComponents - 1 - i), kind);
  }
  for (std::uint32_t i = 0; i < kContexts; ++i) replay.noteSelected(kContextBase + 96 * i);
  for (std::uint32_t i = 0; i < kScrolls; ++i) {
    replay.noteScrolled(kScrollBase + 64 * i, kScrollBase + 64 * i + 32, kPacketBase + 64 * i);
  }
}

void BM_MotionsSampleAndWrite(benchmark::State& state) {
  jostleton::Runtime runtime(jostleton::kRetail);
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  jostleton::DrawReplay& replay = jostleton::session(core).drawReplay;
  std::array<psx::present::MotionSource*, 3> sources = {&replay.contexts, &replay.components, &replay.scrolls};
  layOut(core, 1);
  const auto sampleFrame = [&] {
    note(replay);
    for (psx::present::MotionSource* source : sources) source->sample(core);
    replay.components.openDraw();
    replay.contexts.openDraw();
  };
  sampleFrame();
  std::uint64_t unpaired = 0;
  for (auto _ : state) {
    sampleFrame();
    psx::present::GuestRedraw redraw(core);
    for (psx::present::MotionSource* source : sources) unpaired += source->write(redraw, 0.5f).unpaired;
  }
  state.counters["unpaired"] = static_cast<double>(unpaired);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kComponents + kContexts + kScrolls)));
}
BENCHMARK(BM_MotionsSampleAndWrite)->Unit(benchmark::kMicrosecond);

// The sampling half alone: notes and reads of the same frame, no redraw.
void BM_MotionsSampleOnly_Micro(benchmark::State& state) {
  jostleton::Runtime runtime(jostleton::kRetail);
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  jostleton::DrawReplay& replay = jostleton::session(core).drawReplay;
  layOut(core, 1);
  for (auto _ : state) {
    note(replay);
    replay.contexts.sample(core);
    replay.components.sample(core);
    replay.scrolls.sample(core);
    replay.components.openDraw();
    replay.contexts.openDraw();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kComponents + kContexts + kScrolls)));
}
BENCHMARK(BM_MotionsSampleOnly_Micro)->Unit(benchmark::kMicrosecond);

}  // namespace
