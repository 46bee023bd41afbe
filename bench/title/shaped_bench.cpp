// The retail-shaped test title run headless with pacing off, one host step per iteration, as the
// product runs it: the frame driver, the process state's update and present routines, the
// display frame and the GPU overrides. items_per_second counts display fields; realtime_x is that
// rate over the 59.817 fields a second of the console's NTSC display.
#include <benchmark/benchmark.h>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "shaped_title.h"

namespace {

constexpr double kNtscFieldsPerSecond = 59.817;

void BM_ShapedTitleHeadless(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    kestrun::shaped::ShapedSession shaped(SHAPED_DISC);
    if (!shaped.booted()) {
      state.SkipWithError("the retail-shaped title did not boot");
    } else {
      const std::uint64_t before = shaped.game().timing.displayField().field;
      for (auto _ : state) shaped.session().step();
      const double fields = static_cast<double>(shaped.game().timing.displayField().field - before);
      state.SetItemsProcessed(static_cast<std::int64_t>(fields));
      state.counters["realtime_x"] = benchmark::Counter(fields / kNtscFieldsPerSecond, benchmark::Counter::kIsRate);
    }
  }
  brisel::set_sink({});
}
BENCHMARK(BM_ShapedTitleHeadless)->Unit(benchmark::kMicrosecond);

}  // namespace
