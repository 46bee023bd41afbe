// Headless display fields per second of the synthetic title with pacing off: the whole frame loop
// (guest execution, the display-frame boundary, commit, presentation planning and the emulated
// clock) as a title session steps it. Real time is about 59.8 fields per second (NTSC).
#include <benchmark/benchmark.h>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "synth_title.h"

namespace {

void BM_SyntheticTitleFields(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  if (!title.loaded()) {
    state.SkipWithError("the synthetic title's executable is missing");
    return;
  }
  const std::unique_ptr<psx::host::TitleCatalog> catalog = kestrun::synth::makeCatalog(title);
  psx::host::TitleAvailability availability;
  availability.identity = &catalog->titles().front();
  availability.executable = kestrun::synth::kSerial;
  availability.bytes = title.exe();
  kestrun::synth::HeadlessServices process;
  psx::host::TitleSession session(*catalog, availability, psx::host::TitleSession::Role::Window, false, process.services);
  if (!session.boot()) {
    state.SkipWithError("the synthetic title did not boot");
    return;
  }
  std::uint64_t fields = 0;
  for (auto _ : state) {
    session.step();
    fields += session.lastStepFields;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(fields));
  state.counters["fields_per_step"] =
      benchmark::Counter(static_cast<double>(fields) / static_cast<double>(state.iterations()));
  brisel::set_sink({});
}
BENCHMARK(BM_SyntheticTitleFields)->Unit(benchmark::kMicrosecond);

}  // namespace
