// Input costs: one pad frame of a Game with the recording sink on (target: under 2 us, 0.02% of a
// 16.7 ms frame); recording decode and encode (target: at least 200 MB/s); one five-byte SIO0 pad
// poll (target: at least 1,000 times the console's rate, one poll in about 170 us).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/input/pad_recording.h"
#include "runtime/psx/machine/sio/sio_pad.h"

namespace {

class Bare final : public psx::game::GameRuntime {
 public:
  // A title phase that moves now and then, as a game's menus do.
  std::uint64_t inputPhase(Core&) const override { return phase; }
  std::uint64_t phase = 0;
};

void BM_PadServiceFrameWithSink(benchmark::State& state) {
  const std::filesystem::path sink = std::filesystem::temp_directory_path() / "bench_input_sink.pad";
  psx::config::set_runtime("KESTRUN_PAD_RECORD", sink.string());
  Bare runtime;
  auto game = std::make_unique<Game>(runtime);
  game->pad.init();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    // Phases of 600 frames; a button held for 4 of every 64 frames.
    runtime.phase = frame / 600;
    game->pad.hostInput->keys[14] = (frame & 63) < 4;
    game->pad.serviceFrame();
    benchmark::DoNotOptimize(game->pad.word);
    ++frame;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  game.reset();
  psx::config::clear_runtime("KESTRUN_PAD_RECORD");
  std::filesystem::remove(sink);
}
BENCHMARK(BM_PadServiceFrameWithSink);

// An hour of play at 60 frames a second, in phases, with short presses.
psx::input::PadRecording hourOfPlay() {
  psx::input::PadRecording recording(psx::input::CardIdentity{1, {}});
  for (std::uint32_t frame = 0; frame < 216000; ++frame) {
    const std::uint16_t word = (frame % 37) < 5 ? static_cast<std::uint16_t>(~(1u << (frame % 16))) : 0xFFFF;
    recording.append({frame / 900, word});
  }
  return recording;
}

void BM_RecordingEncode(benchmark::State& state) {
  const psx::input::PadRecording recording = hourOfPlay();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> encoded = recording.encode(0);
    bytes += encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecordingEncode);

void BM_RecordingDecode(benchmark::State& state) {
  const std::vector<std::uint8_t> encoded = hourOfPlay().encode(0);
  for (auto _ : state) {
    psx::input::DecodedPadRecording decoded = psx::input::PadRecording::decode(encoded);
    benchmark::DoNotOptimize(decoded.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_RecordingDecode);

void BM_Sio0PollExchange(benchmark::State& state) {
  struct Clock {
    std::uint64_t ticks = 0;
  } clock;
  std::uint16_t word = 0xBFF7;
  Sio0 sio;
  sio.wire({[](void* c) { return static_cast<Clock*>(c)->ticks; }, &clock, [](void*) {}, nullptr, &word});
  sio.baud = 0x88;
  sio.ctrlWrite(Sio0::kTxEnable | Sio0::kSelect | Sio0::kAckIrqEnable);
  static constexpr std::uint8_t kPoll[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
  for (auto _ : state) {
    for (std::uint8_t byte : kPoll) {
      sio.dataWrite(byte);
      clock.ticks += 1088 + 96;
      sio.service();
      benchmark::DoNotOptimize(sio.dataRead());
    }
    sio.ctrlWrite(Sio0::kTxEnable | Sio0::kSelect | Sio0::kAckIrqEnable | Sio0::kAcknowledge);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sio0PollExchange);

}  // namespace
