// One in-between picture of the retail-shaped test title at two-field frames, as its frame
// presenter asks for it: the title's draw section re-run at the middle of the interval with the
// scene's motion blended (the redraw with its rollback and the chain capture), and the picture's
// record assembled from the shown record.
#include <benchmark/benchmark.h>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/frame/replay_frame.h"
#include "shaped_title.h"

namespace {

void BM_ShapedInBetweenTwoFieldFrame(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    kestrun::shaped::ShapedSession shaped(SHAPED_DISC);
    Game& game = shaped.game();
    game.mods.fps60 = true;
    // Past frame 101 the title's frames last two fields again.
    for (int frame = 0; shaped.booted() && frame < 110; ++frame) shaped.session().step();
    psx::present::ReplayFrame* replay = game.runtime.replayFrame(game.core);
    const psx::frame::FramePresenter& presenter = game.framePresenter;
    const psx::present::FrameRecord* shown = presenter.sealedSlots[2].record;
    const psx::present::FrameRecord* previous = presenter.sealedSlots[1].record;
    if (!shaped.booted() || replay == nullptr || shown == nullptr || previous == nullptr) {
      state.SkipWithError("the retail-shaped title did not reach its two-field frames");
    } else {
      psx::present::ReplayFrame::Capture capture;
      for (auto _ : state) {
        if (!replay->replay(game.core, 0.5f, capture)) state.SkipWithError("the redraw was refused");
        const psx::present::FrameRecord* between =
            replay->assemble(*shown, {previous, 0.5f, nullptr}, capture, 1, game.core.gpuDevice->vram());
        if (between == nullptr) state.SkipWithError("the assembly failed");
        benchmark::DoNotOptimize(between);
      }
      state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    }
  }
  brisel::set_sink({});
}
BENCHMARK(BM_ShapedInBetweenTwoFieldFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
