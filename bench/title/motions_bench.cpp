// The motions of one logic frame: 1,000 noted components, 64 draw contexts and 16 texture scrolls
// are sampled from guest memory and written at the middle of the interval through a guest redraw,
// as a replay of a two-field frame does: once for a still scene, once for one in which everything
// moves between the frames. Reported per record.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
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

// Scene set-up writes RAM directly: it stands for the game's own frame, not for what is measured.
void w32(Core& core, std::uint32_t address, std::uint32_t value) {
  std::memcpy(core.host_ptr({address, 4}), &value, 4);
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

std::uint32_t halves(std::int32_t low, std::int32_t high) {
  return (static_cast<std::uint32_t>(low) & 0xFFFF) | static_cast<std::uint32_t>(high) << 16;
}

// The same records in motion at `frame`: positions, views and scroll strips move; models turn
// about their vertical axis (a quarter of them through their angle words instead), step their
// animation frames on and keep their word +108; screen panels slide.
void layOutMoving(Core& core, std::uint32_t frame) {
  layOut(core, frame);
  const auto f = static_cast<std::int32_t>(frame);
  for (std::uint32_t i = 0; i < kComponents; ++i) {
    const std::uint32_t c = kComponentBase + 168 * i;
    const auto k = static_cast<std::int32_t>(i);
    w32(core, c + 108, 0x1000 + i);
    for (std::uint32_t w = 0; w < 3; ++w)
      w32(core, c + 4 + 4 * w,
          static_cast<std::uint32_t>(k * 4096 +
                                     f * (40 + k % 11) * static_cast<std::int32_t>(w + 1)));
    for (std::uint32_t w = 0; w < 3; ++w)
      w32(core, c + 32 + 4 * w, static_cast<std::uint32_t>(4096 + (f * (k % 7)) % 512));
    if (i % 5 == 0) {
      w32(core, c, 0x10000000);
      w32(core, c + 112, halves((f * 3 + k) % 320, (f * 2 + k) % 240));
      w32(core, c + 116, halves((f * 3 + k) % 320 + 32, (f * 2 + k) % 240 + 16));
      w32(core, c + 120, halves(f * 5 + k, 0));
      continue;
    }
    const std::uint32_t step = (frame * 2 + i) & 0x3F;
    w32(core, c, i % 5 == 1 ? 0x80000000 : 0);
    w32(core, c + 112, frame * 0x8000 + i * 0x100);
    w32(core, c + 116, 0x4000 | step);
    if (i % 4 == 3) {
      w32(core, c + 16, halves((f * 24 + k * 5) & 0xFFF, (f * 40 + k) & 0xFFF));
      w32(core, c + 20, static_cast<std::uint32_t>((f * 8 + k * 3) & 0xFFF));
      continue;
    }
    w32(core, c + 16, 0);
    w32(core, c + 20, 0);
    const double a = (f * 16 + k * 13) * (2 * 3.14159265358979 / 4096);
    const auto cs = static_cast<std::int32_t>(std::lround(4096 * std::cos(a)));
    const auto sn = static_cast<std::int32_t>(std::lround(4096 * std::sin(a)));
    w32(core, c + 48, halves(cs, 0));
    w32(core, c + 52, halves(sn, 0));
    w32(core, c + 56, halves(4096, 0));
    w32(core, c + 60, halves(-sn, 0));
    w32(core, c + 64, halves(cs, 0));
    for (std::uint32_t w = 0; w < 3; ++w)
      w32(core, c + 68 + 4 * w, static_cast<std::uint32_t>(k * 64 + f * (w + 2)));
  }
  for (std::uint32_t i = 0; i < kContexts; ++i) {
    const std::uint32_t context = kContextBase + 96 * i;
    w32(core, context + 84,
        halves((f * 12 + static_cast<std::int32_t>(i)) & 0xFFF, (f * 20) & 0xFFF));
    w32(core, context + 88, (frame * 6) & 0xFFF);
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

// A title machine whose draw replay notes the laid-out records each frame.
struct MotionScene {
  // Notes the frame's records and samples them, as the frame's draw does.
  void sample() {
    note(replay);
    for (psx::present::MotionSource* source : sources) source->sample(core);
    replay.components.openDraw();
    replay.contexts.openDraw();
  }
  // Writes the motions at the middle of the interval, then rolls them back.
  void write() {
    psx::present::GuestRedraw redraw(core);
    for (psx::present::MotionSource* source : sources) unpaired += source->write(redraw, 0.5f).unpaired;
  }
  void report(benchmark::State& state) const {
    state.counters["unpaired"] = static_cast<double>(unpaired);
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kComponents + kContexts + kScrolls)));
  }

  jostleton::Runtime runtime{jostleton::kRetail};
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  jostleton::DrawReplay& replay = jostleton::session(core).drawReplay;
  std::array<psx::present::MotionSource*, 3> sources = {&replay.contexts, &replay.components,
                                                        &replay.scrolls};
  std::uint64_t unpaired = 0;
};

void BM_MotionsSampleAndWrite(benchmark::State& state) {
  MotionScene scene;
  layOut(scene.core, 1);
  scene.sample();
  for (auto _ : state) {
    scene.sample();
    scene.write();
  }
  scene.report(state);
}
BENCHMARK(BM_MotionsSampleAndWrite)->Unit(benchmark::kMicrosecond);

// Every record moves between the frames: each iteration lays out the next frame (untimed) and
// samples and writes it against the one before.
void BM_MotionsSampleAndWriteMoving(benchmark::State& state) {
  MotionScene scene;
  std::uint32_t frame = 1;
  layOutMoving(scene.core, frame);
  scene.sample();
  for (auto _ : state) {
    state.PauseTiming();
    layOutMoving(scene.core, ++frame);
    state.ResumeTiming();
    scene.sample();
    scene.write();
  }
  scene.report(state);
}
BENCHMARK(BM_MotionsSampleAndWriteMoving)->Unit(benchmark::kMicrosecond);

// The sampling half alone: notes and reads of the same frame, no redraw.
void BM_MotionsSampleOnly_Micro(benchmark::State& state) {
  MotionScene scene;
  layOut(scene.core, 1);
  for (auto _ : state) scene.sample();
  scene.report(state);
}
BENCHMARK(BM_MotionsSampleOnly_Micro)->Unit(benchmark::kMicrosecond);

}  // namespace
