// Headless display fields per second of the synthetic title with pacing off: the whole frame loop
// (guest execution, the display-frame boundary, commit, presentation planning and the emulated
// clock) as a title session steps it. Real time is about 59.8 fields per second (NTSC). And the
// title selector's frame over eight panels against its focused panel's step alone.
#include <benchmark/benchmark.h>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/host/title_session.h"
#include "support/test_support.h"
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

namespace {

// The title selector with eight panels of the synthetic title, seven of them paused: one selector
// frame (input, the focused panel's step, the layout, the panes built and shown). Compare with
// BM_SelectorFocusedPanelStep, the same panel's step alone: the difference is the selector's own
// cost per frame (its target is under 1 ms).
struct EightPanels {
  EightPanels() : catalog(kestrun::synth::makePickerCatalog(title, kSlugs, root.path())) {
    for (const psx::host::TitleIdentity& identity : catalog->titles()) {
      const std::filesystem::path path = identity.defaultExecutable(root.path());
      std::filesystem::create_directories(path.parent_path());
      kestrun::test::writeFile(path, title.exe());
    }
    found = psx::host::TitleAvailabilityProbe(root.path(), catalog->titles()).probe();
    content = std::make_unique<psx::host::PickerContent>(found);
  }

  static constexpr const char* kSlugs[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  kestrun::synth::SynthTitle title{SYNTH_EXE};
  kestrun::test::TempDir root;
  std::unique_ptr<kestrun::synth::SynthCatalog> catalog;
  std::vector<psx::host::TitleAvailability> found;
  std::unique_ptr<psx::host::PickerContent> content;
  kestrun::synth::HeadlessServices process;
};

void BM_SelectorFrameEightPanels(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    EightPanels eight;
    psx::host::PickerRuntime runtime;
    psx::host::PickerSession selector(runtime, *eight.catalog, *eight.content, eight.process.services);
    selector.start();
    for (int i = 0; i < 30; ++i) selector.frame();  // past the boot
    for (auto _ : state) selector.frame();
    state.SetItemsProcessed(state.iterations());
  }
  brisel::set_sink({});
}
BENCHMARK(BM_SelectorFrameEightPanels)->Unit(benchmark::kMicrosecond);

void BM_SelectorFocusedPanelStep(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    EightPanels eight;
    psx::host::PickerRuntime runtime;
    psx::host::PickerSession selector(runtime, *eight.catalog, *eight.content, eight.process.services);
    selector.start();
    selector.frame();
    // The focused panel steps on its own, into a pane of the size the selector gives it.
    psx::host::TitleSession& panel = *selector.panels().session(0);
    panel.setPaneHost({});
    for (int i = 0; i < 30; ++i) panel.step();
    for (auto _ : state) panel.step();
    state.SetItemsProcessed(state.iterations());
  }
  brisel::set_sink({});
}
BENCHMARK(BM_SelectorFocusedPanelStep)->Unit(benchmark::kMicrosecond);

}  // namespace
