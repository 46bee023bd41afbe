// Save states of the synthetic machine: a whole capture and a whole restore (decode, the guard
// capture and apply), on the emulation thread as the product runs them; and runs of 2 MiB through
// the byte streams, the way RAM and VRAM are written and read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "cores/psx/state/blob.h"
#include "runtime/psx/state/machine_state.h"
#include "synth_title.h"

namespace {

// A booted synthetic machine some frames in, its card in a directory of its own.
class Machine {
 public:
  Machine() {
    brisel::set_sink([](brisel::Level, std::string_view) {});
    directory = std::filesystem::temp_directory_path() / ("kestrun-bench-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    psx::config::set_runtime("KESTRUN_CARD", (directory / "card.mcr").string());
    psx::config::set_runtime("KESTRUN_PAD_RECORD", "0");
    synth.emplace(title, kestrun::synth::kSerial);
    psx::host::TitleSession& session = synth->open();
    booted = title.loaded() && session.boot();
    for (int i = 0; booted && i < 30; ++i) session.step();
  }
  ~Machine() {
    synth->session.reset();
    std::filesystem::remove_all(directory);
    brisel::set_sink({});
  }
  Game& game() { return synth->game(); }

  kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::optional<kestrun::synth::SynthSession> synth;
  std::filesystem::path directory;
  bool booted = false;
};

void BM_CaptureSyntheticMachine(benchmark::State& state) {
  Machine machine;
  if (!machine.booted) return state.SkipWithError("the synthetic title did not boot");
  psx::state::MachineState states(machine.game());
  std::string error;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto image = states.capture(error);
    if (!image) return state.SkipWithError(error.c_str());
    bytes = image->size();
    benchmark::DoNotOptimize(image->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureSyntheticMachine)->Unit(benchmark::kMillisecond);

void BM_RestoreSyntheticMachine(benchmark::State& state) {
  Machine machine;
  if (!machine.booted) return state.SkipWithError("the synthetic title did not boot");
  psx::state::MachineState states(machine.game());
  std::string error;
  const auto image = states.capture(error);
  if (!image) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    if (!states.restore(*image, error)) return state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(image->size()) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(image->size());
}
BENCHMARK(BM_RestoreSyntheticMachine)->Unit(benchmark::kMillisecond);

constexpr std::size_t kRun = 2u << 20;

void BM_BlobWriterRun2MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> source(kRun, 0x5A);
  for (auto _ : state) {
    psx::platform::BlobWriter out;
    out.run(source);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kRun) * state.iterations());
}
BENCHMARK(BM_BlobWriterRun2MiB);

void BM_BlobReaderRun2MiB(benchmark::State& state) {
  psx::platform::BlobWriter in;
  in.run(std::vector<std::uint8_t>(kRun, 0xA5));
  std::vector<std::uint8_t> out(kRun);
  for (auto _ : state) {
    psx::platform::BlobReader reader(in.bytes);
    reader.run(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kRun) * state.iterations());
}
BENCHMARK(BM_BlobReaderRun2MiB);

}  // namespace
