// The record path's rates: planning a busy synthetic record (1,600 textured quads, 200
// semi-transparent triangles, 150 lines, 50 fills and copies), planning linear in the entries up
// to the record limit (also all lines), drawing and presenting a new record per frame at each
// scale, also widened to 16:9, and showing an unchanged record again.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <random>
#include <vector>

#include "runtime/psx/gpu/record_raster_setup.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/record_rasterizer.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;

psx::present::RecordDrawState drawState() {
  psx::present::RecordDrawState s;
  s.areaRight = 319;
  s.areaBottom = 239;
  s.pageX = 640;
  s.textureMode = 2;
  return s;
}

DrawPrimitive polygon(std::mt19937& random, int vertices, int size, bool textured, bool semi) {
  DrawPrimitive p;
  p.vertexCount = vertices;
  p.textured = textured;
  p.modulated = textured;
  p.semiTransparent = semi;
  p.state = drawState();
  const int x = static_cast<int>(random() % 300), y = static_cast<int>(random() % 220);
  const int dx[4] = {0, size, 0, size}, dy[4] = {0, 0, size, size};
  for (int i = 0; i < vertices; ++i) {
    p.vertices[i].x = x + dx[i];
    p.vertices[i].y = y + dy[i];
    p.vertices[i].u = static_cast<std::uint8_t>(dx[i]);
    p.vertices[i].v = static_cast<std::uint8_t>(dy[i]);
    p.vertices[i].r = p.vertices[i].g = p.vertices[i].b = 128;
  }
  return p;
}

// About 2,000 primitives shaped like a busy game frame; `repeat` copies of that mix.
FrameRecord busyRecord(std::uint64_t sequence, int repeat = 1, bool linesOnly = false) {
  std::mt19937 random(7);
  FrameRecord r(sequence);
  for (int k = 0; k < repeat; ++k) {
    if (linesOnly) {
      for (int i = 0; i < 2000; ++i) {
        DrawPrimitive p = polygon(random, 2, 24, false, false);
        p.kind = DrawPrimitive::kLine;
        r.entries.push_back(p);
      }
      continue;
    }
    for (int i = 0; i < 25; ++i) r.entries.push_back(psx::present::VramFill{i * 12, 0, 16, 16, 0x1234, -1});
    for (int i = 0; i < 1600; ++i) r.entries.push_back(polygon(random, 4, 16, true, false));
    for (int i = 0; i < 200; ++i) r.entries.push_back(polygon(random, 3, 24, false, true));
    for (int i = 0; i < 150; ++i) {
      DrawPrimitive p = polygon(random, 2, 30, false, false);
      p.kind = DrawPrimitive::kLine;
      r.entries.push_back(p);
    }
    for (int i = 0; i < 25; ++i) {
      psx::present::VramCopy c;
      c.sourceX = 640;
      c.destX = 700 + i;
      c.destY = 300;
      c.width = 16;
      c.height = 16;
      r.entries.push_back(c);
    }
  }
  return r;
}

void BM_PlanBusyRecord(benchmark::State& state) {
  const FrameRecord record = busyRecord(1);
  psx::gpu::RecordPlanner planner;
  planner.plan(record, 1, {}, std::nullopt, false, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(planner.plan(record, 1, {}, std::nullopt, false, nullptr).ops.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(record.entries.size()));
}
BENCHMARK(BM_PlanBusyRecord);

void BM_PlanEntries(benchmark::State& state) {
  const int repeat = static_cast<int>(state.range(0) / 2000);
  const FrameRecord record = busyRecord(1, repeat, state.range(1) != 0);
  psx::gpu::RecordPlanner planner;
  planner.plan(record, 2, {}, std::nullopt, false, nullptr);  // the plan's lists reach their size once
  for (auto _ : state) benchmark::DoNotOptimize(planner.plan(record, 2, {}, std::nullopt, false, nullptr).ops.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(record.entries.size()));
  state.SetComplexityN(static_cast<std::int64_t>(record.entries.size()));
}
BENCHMARK(BM_PlanEntries)->ArgsProduct({{4000, 16000, 64000, 262000}, {0}})->Complexity(benchmark::oN);
BENCHMARK(BM_PlanEntries)->ArgsProduct({{4000, 16000, 64000, 262000}, {1}})->Complexity(benchmark::oN);

struct Gpu {
  // Each op class's own program, as a run draws once they are made.
  Gpu() {
    psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::awaited;
    device.bringUp();
    raster = std::make_unique<psx::render::RecordRasterizer>(device);
  }
  psx::render::RenderDevice device;
  std::unique_ptr<psx::render::RecordRasterizer> raster;
  std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0x4210);
};

Gpu& gpu() {
  static Gpu g;
  return g;
}

// CPU time of the whole process (the rasterizer's worker threads included), in microseconds.
double processCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void showAndWait(Gpu& g, const FrameRecord& record, std::int32_t scale, const psx::render::RecordView& view) {
  SDL_GPUCommandBuffer* cmd = g.device.acquire();
  g.raster->show(cmd, record, nullptr, false, false, g.vram, scale, view, nullptr);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  SDL_WaitForGPUFences(g.device.gpu(), true, &fence, 1);
  SDL_ReleaseGPUFence(g.device.gpu(), fence);
}

// A new record each frame, drawn on top of the last and submitted; frames per second. The image
// is built at the scale before timing starts, so every timed frame is an incremental one.
void presentFrames(benchmark::State& state, const psx::render::RecordView& view,
                   const psx::present::RecordWindows& windows, std::uint64_t firstSequence) {
  Gpu& g = gpu();
  const auto scale = static_cast<std::int32_t>(state.range(0));
  FrameRecord record = busyRecord(1);
  record.windows = windows;
  std::uint64_t sequence = firstSequence * static_cast<std::uint64_t>(scale);
  record.sequence = sequence;
  showAndWait(g, record, scale, view);
  g.raster->measure = true;
  const double cpuBefore = processCpuMicros();
  for (auto _ : state) {
    record.sequence = ++sequence;
    showAndWait(g, record, scale, view);
  }
  state.SetItemsProcessed(state.iterations());
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["cpuMsPerFrame"] = (processCpuMicros() - cpuBefore) / 1000.0 / iterations;
  const psx::render::GpuWork& w = g.raster->work;
  state.counters["passes"] = static_cast<double>(w.passes);
  state.counters["copies"] = static_cast<double>(w.copies);
  state.counters["draws"] = static_cast<double>(w.draws);
  state.counters["pixels"] = static_cast<double>(w.pixels);
  state.counters["copyPixels"] = static_cast<double>(w.copyPixels);
  g.raster->measure = false;
}

void BM_PresentFrames(benchmark::State& state) {
  presentFrames(state, {{0, 0, 320, 240}, 0, 0, 0}, {}, 1000);
}
BENCHMARK(BM_PresentFrames)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames widened to 16:9 on a canvas: the 320-wide picture drawn 428 wide, the primitives
// reaching into both margins.
void BM_PresentFramesWide16x9(benchmark::State& state) {
  psx::present::GuestProjectionInputs inputs;
  inputs.aspect = psx::present::PresentationAspect::wide16x9;
  inputs.display = inputs.projection = {320, 240};
  inputs.drawWidth = 320;
  const psx::present::GuestProjectionPlan plan = psx::present::guestProjectionPlan(inputs);
  const std::int32_t m = plan.displayMargin;
  presentFrames(state, {{0, 0, 320, 240}, 2 * m, 0, 0}, {{m, m}, {m, m}}, 100000);
}
BENCHMARK(BM_PresentFramesWide16x9)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same record shown again: nothing is drawn.
void BM_ShowUnchanged(benchmark::State& state) {
  Gpu& g = gpu();
  const FrameRecord record = busyRecord(77);
  const psx::render::RecordView view{{0, 0, 320, 240}, 0, 0, 0};
  SDL_GPUCommandBuffer* first = g.device.acquire();
  g.raster->show(first, record, nullptr, false, false, g.vram, 1, view, nullptr);
  g.device.submit(first, "bench");
  for (auto _ : state) {
    SDL_GPUCommandBuffer* cmd = g.device.acquire();
    g.raster->show(cmd, record, nullptr, false, false, g.vram, 1, view, nullptr);
    g.device.submit(cmd, "bench");
  }
}
BENCHMARK(BM_ShowUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
