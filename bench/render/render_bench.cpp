// The renderer's own paths at product sizes: one device-path build and present per iteration (the
// whole 1 MiB VRAM upload, the present pass at the default 960x720 sink and the swapchain present),
// one present-shot round trip, and the display presenter's poll with nothing scheduled, which runs
// between every pair of executor slices.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/render_state.h"

namespace {

class Bare final : public psx::game::GameRuntime {};

std::unique_ptr<Game> deviceGame(Bare& runtime) {
  psx::config::set_runtime("KESTRUN_RENDER_PATH", "device");
  auto game = std::make_unique<Game>(runtime);
  psx::gpu::gp1Write(game->core, 0x08000001);
  psx::gpu::gp1Write(game->core, 0x03000000);
  return game;
}

void BM_DevicePathBuildAndPresent(benchmark::State& state) {
  Bare runtime;
  auto game = deviceGame(runtime);
  for (auto _ : state) {
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    game->displayPresenter.show();
  }
  state.SetItemsProcessed(state.iterations());
  // The share of shows that reached the window: a show without a swapchain image is skipped.
  const psx::render::SinkIdleState& sink = game->renderState->sinkIdle;
  state.counters["presented"] = static_cast<double>(sink.presented) / static_cast<double>(sink.presented + sink.skipped);
}
BENCHMARK(BM_DevicePathBuildAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentShotRoundTrip(benchmark::State& state) {
  Bare runtime;
  auto game = deviceGame(runtime);
  game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  game->displayPresenter.show();
  const std::string path = (std::filesystem::temp_directory_path() / "bench_render_present.ppm").string();
  for (auto _ : state) benchmark::DoNotOptimize(game->renderState->presentShot(path.c_str()));
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentShotRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShowIfDueIdleMicro(benchmark::State& state) {
  Bare runtime;
  auto game = deviceGame(runtime);
  for (auto _ : state) game->displayPresenter.showIfDue();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowIfDueIdleMicro);

}  // namespace
