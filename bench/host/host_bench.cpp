// Display fields per second of the synthetic title with pacing off, its pictures drawn into a
// hidden window: the whole frame loop (guest execution, the display-frame boundary, commit, the
// pictures and the emulated clock) as a title session steps it, in wall-clock time. Real time is
// about 59.8 fields per second (NTSC). A pad resume's fast-forward through a recording of 3,000
// fields. The synthetic title shown in a window and paced in real time for 20 s at internal
// resolutions 1, 2, 4 and 8, and at 1 on a GPU made to take 50 ms over every picture: the rate its
// fields keep against the console's (`field_rate_share`, 1 when kept), the share of fields whose
// deadline had passed, the pictures shown and dropped, the share of every picture built that was
// drawn at the scale from its frame record (every one of the synthetic title's records is
// complete, so only the picture of the VRAM the program finds falls short), the time from the
// boot's start to the window's appearance (`window_s`), from the GPU device's being up to the
// window's appearance and to the game's first picture at the scale (`device_to_window_s`,
// `device_to_at_scale_s`), the fields the game ran before the window appeared (`unseen_fields`),
// from the appearance to the first picture the game drew in it and to the first picture at the
// scale, how long the window was black and its longest stand after its first picture (as the
// program saw its presents, and as another X client saw the window: `seen_black_s`,
// `seen_first_picture_s`, `seen_longest_stand_ms`), the median and the worst interval between the
// pictures shown from the window's appearance on (the wait for the first picture included) and the
// sound's underruns (run it held to two cores beside a CPU-heavy job, e.g. `taskset -c 0,1`; the
// guest should keep the rate within a few percent and miss few fields, also on the slow GPU, where
// most pictures are dropped). Each shown row starts as a first start does, on an empty driver
// shader cache of its own; the rows marked warm start on a cache a run of the same row filled
// first, as every later start does. The shown runs play through a sound server (the test script's,
// PULSE_SERVER, or one of the program's own): fields of sound dropped and the device's underruns
// (goal 0 where the rate is kept), the times the queue ran dry and was refilled, the spans the
// device itself was fed too late and ran dry and their length (goal 0 where the pacer gave up no
// time), and the median and 99th percentile of the queue each field found (goal near 90 ms, never
// past 180 ms); BM_ShownShapedRun plays the retail-shaped title so. And the title selector's frame
// over eight panels against its focused panel's step alone.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/render/start_picture.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "support/wayland_output.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"
#ifdef SHAPED_DISC
#include "shaped_title.h"
#endif

namespace {

void BM_SyntheticTitleFields(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  if (!title.loaded()) {
    state.SkipWithError("the synthetic title's executable is missing");
    return;
  }
  kestrun::synth::SynthSession synth(title, kestrun::synth::kSerial);
  psx::host::TitleSession& session = synth.open();
  if (!session.boot()) {
    state.SkipWithError("the synthetic title did not boot");
    return;
  }
  // The first pictures build the pipelines the rest reuse: not what a field costs.
  for (int warm = 0; warm < 60; ++warm) session.step();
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
BENCHMARK(BM_SyntheticTitleFields)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Whether the sessions below play the retail-shaped title (BM_ShownShapedRun) in place of the
// synthetic one.
bool shownShaped = false;

// The synthetic title in a session of its own, paced or not; or the retail-shaped title, whose
// modules come from its disc (KESTRUN_DISC).
struct PacedSession {
  explicit PacedSession(bool paced) {
    synth.process.config.nopace = !paced;
    synth.open();
  }
  Game& game() { return synth.game(); }

#ifdef SHAPED_DISC
  std::unique_ptr<kestrun::shaped::ShapedTitle> shaped =
      shownShaped ? std::make_unique<kestrun::shaped::ShapedTitle>(SHAPED_EXE, SHAPED_BOOT_EXE) : nullptr;
  kestrun::synth::SynthTitle title{shaped ? SHAPED_EXE : SYNTH_EXE};
  kestrun::synth::SynthSession synth{
      title, shaped ? kestrun::shaped::makeShapedCatalog(*shaped) : kestrun::synth::makeCatalog(title),
      shaped ? shaped->data().identity.serial : kestrun::synth::kSerial};
#else
  kestrun::synth::SynthTitle title{SYNTH_EXE};
  kestrun::synth::SynthSession synth{title, kestrun::synth::kSerial};
#endif
  std::unique_ptr<psx::host::TitleSession>& session = synth.session;
};

// Runs in a fresh directory and puts the working directory back afterwards.
struct InTempDir {
  InTempDir() : previous(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
  ~InTempDir() { std::filesystem::current_path(previous); }
  kestrun::test::TempDir dir;
  std::filesystem::path previous;
};

void BM_ResumeFastForward(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    InTempDir here;
    constexpr std::uint64_t kRecordedFields = 3'000;
    const std::string recording = (here.dir.path() / "resume.pad").string();
    {
      PacedSession recorder(false);
      if (!recorder.session->boot()) {
        state.SkipWithError("the synthetic title did not boot");
        return;
      }
      std::uint64_t fields = 0;
      while (fields < kRecordedFields) {
        recorder.session->step();
        fields += recorder.session->lastStepFields;
      }
      if (!recorder.game().pad.recorder.saveRecording(recording.c_str(), 0)) {
        state.SkipWithError("the recording was not written");
        return;
      }
    }
    psx::config::set_runtime("KESTRUN_PAD_RESUME", recording);
    std::uint64_t fields = 0;
    double seconds = 0;
    for (auto _ : state) {
      PacedSession resumed(true);
      if (!resumed.session->boot()) {
        state.SkipWithError("the synthetic title did not boot");
        break;
      }
      const auto start = std::chrono::steady_clock::now();
      do {
        resumed.session->step();
        fields += resumed.session->lastStepFields;
      } while (resumed.game().pad.fastForwarding());
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    psx::config::clear_runtime("KESTRUN_PAD_RESUME");
    state.counters["fields"] = benchmark::Counter(static_cast<double>(fields) / static_cast<double>(state.iterations()));
    state.counters["fields_per_s"] = benchmark::Counter(seconds > 0 ? static_cast<double>(fields) / seconds : 0);
  }
  brisel::set_sink({});
}
BENCHMARK(BM_ResumeFastForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The driver's shader cache of a shown row: an empty folder of its own (a first start), or one a
// short run of the row filled first (a later start); the environment is put back afterwards.
struct DriverCache {
  explicit DriverCache(bool warm) : warm(warm) {
    if (const char* before = std::getenv("MESA_SHADER_CACHE_DIR")) previous = before;
    setenv("MESA_SHADER_CACHE_DIR", dir.path().c_str(), 1);
  }
  ~DriverCache() { previous ? setenv("MESA_SHADER_CACHE_DIR", previous->c_str(), 1) : unsetenv("MESA_SHADER_CACHE_DIR"); }
  bool warm;
  kestrun::test::TempDir dir;
  std::optional<std::string> previous;
};

// Plays a shown run through the sound server: SDL's driver and server for this process, put back
// afterwards.
struct ThroughSoundServer {
  ThroughSoundServer() : server(kestrun::test::sharedSoundServer()) {
    for (const char* name : {"SDL_AUDIO_DRIVER", "PULSE_SERVER"}) {
      const char* value = std::getenv(name);
      before.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("SDL_AUDIO_DRIVER", "pulseaudio", 1);
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ThroughSoundServer() {
    for (const auto& [name, value] : before)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  std::string server;
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
};

// The stream the Game feeds, passed through, with the queue each field found before it was put
// (milliseconds); in place for its lifetime.
class QueueLevels final : public psx::audio::AudioStream {
 public:
  explicit QueueLevels(SpuAudio& fed) : audio(fed), inner(*fed.sink) { audio.sink = this; }
  ~QueueLevels() override { audio.sink = &inner; }
  double percentileMs(double p) {
    if (levels.empty()) return 0;
    const auto at =
        levels.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(levels.size() - 1));
    std::nth_element(levels.begin(), at, levels.end());
    return *at;
  }

  bool open(int rate) override { return inner.open(rate); }
  bool isOpen() const override { return inner.isOpen(); }
  bool put(const std::int16_t* frames, int count) override {
    levels.push_back(inner.queuedBytes() / 4 * 1000.0 / psx::audio::SpuFieldCadence::kSampleRateHz);
    return inner.put(frames, count);
  }
  bool taking() const override { return inner.taking(); }
  void clear() override { inner.clear(); }
  void pause() override { inner.pause(); }
  void resume() override { inner.resume(); }
  int queuedBytes() const override { return inner.queuedBytes(); }
  void setConsumptionRatio(double ratio) override { inner.setConsumptionRatio(ratio); }
  double consumptionRatio() const override { return inner.consumptionRatio(); }
  std::uint64_t underruns() const override { return inner.underruns(); }
  std::uint64_t starved() const override { return inner.starved(); }
  double starvedMs() const override { return inner.starvedMs(); }

 private:
  SpuAudio& audio;
  psx::audio::AudioStream& inner;
  std::vector<double> levels;
};

void BM_ShownRun(benchmark::State& state) {
  brisel::set_sink([](brisel::Level, std::string_view) {});
  {
    InTempDir here;
    const ThroughSoundServer sound;
    if (sound.server.empty()) {
      state.SkipWithError("no sound server could be started");
      return;
    }
    const auto runSeconds = static_cast<double>(state.range(2));
    const DriverCache cache(state.range(3) != 0);
    psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1");
    psx::config::set_runtime("KESTRUN_NOAUDIO", "0");
    psx::config::set_runtime("KESTRUN_IRES", std::to_string(state.range(0)));
    psx::render::RenderState::pictureLatencyMs = static_cast<double>(state.range(1));
    if (cache.warm) {
      // A start before this one, which leaves the driver's compiled programs in the cache.
      PacedSession earlier(true);
      if (earlier.session->boot())
        for (const auto start = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - start < std::chrono::seconds(5);)
          earlier.session->step();
    }
    // Every synthetic picture differs from the one before, so that a window that stands still shows.
    if (!shownShaped) kestrun::synth::SynthRuntime::fillStep = 3;
    for (auto _ : state) {
      PacedSession shown(true);
      // The window, named as the product host names it, as another client sees it from the moment
      // it appears.
      const std::string title(shown.synth.catalog->productName());
      shown.synth.process.device.windowTitle = title.c_str();
      std::optional<kestrun::test::WindowWatch> watch;
      if (const char* display = std::getenv("DISPLAY")) watch.emplace(display, title);
      const auto booting = std::chrono::steady_clock::now();
      if (!shown.session->boot()) {
        state.SkipWithError("the synthetic title did not boot");
        break;
      }
      QueueLevels queue(shown.game().spuAudio);
      Game& game = shown.game();
      const auto start = std::chrono::steady_clock::now();
      for (double t = 0; t < runSeconds;
           t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        shown.session->step();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const psx::frame::FramePacer& pacer = game.framePacer;
      const double pacedSeconds = (pacer.lastPacedMs - pacer.firstPacedMs) / 1000.0;
      state.counters["logic_fields_per_s"] = pacedSeconds > 0 ? pacer.fieldsSinceFirst / pacedSeconds : 0;
      state.counters["pictures_per_s"] = static_cast<double>(game.renderState->sinkIdle.presented) / seconds;
      state.counters["dropped"] = static_cast<double>(game.displayPresenter.droppedPictures);
      state.counters["late"] = static_cast<double>(game.displayPresenter.lateShows);
      state.counters["missed"] = pacer.missedFields;
      state.counters["audio_underruns"] = static_cast<double>(game.spuAudio.underrunsInPlay);
      state.counters["audio_drops"] = static_cast<double>(game.spuAudio.drops);
      state.counters["audio_reprimes"] = static_cast<double>(game.spuAudio.reprimes);
      state.counters["starved"] = static_cast<double>(game.spuAudio.stream.starved());
      state.counters["starved_ms"] = game.spuAudio.stream.starvedMs();
      state.counters["queue_ms_p50"] = queue.percentileMs(0.5);
      state.counters["queue_ms_p99"] = queue.percentileMs(0.99);
      const psx::render::RenderState::RecordPictureCounts& record = game.renderState->recordPictures;
      state.counters["at_scale"] = static_cast<double>(record.atScale);
      state.counters["enlarged"] = static_cast<double>(record.enlarged);
      state.counters["warming"] = static_cast<double>(record.warming);
      const psx::present::DisplayPresenter& presenter = game.displayPresenter;
      const double built = static_cast<double>(presenter.pictures + presenter.inBetweenPictures -
                                               presenter.droppedPictures);
      state.counters["at_scale_share"] =
          built > 0 ? static_cast<double>(record.atScale) / built : 0;
      state.counters["first_at_scale_s"] =
          record.firstAtScaleMs >= 0 ? record.firstAtScaleMs / 1000 : -1;
      state.counters["first_picture_s"] = game.gpuPerf.firstPictureMs >= 0 ? game.gpuPerf.firstPictureMs / 1000 : -1;
      state.counters["black_s"] = game.gpuPerf.blackMs >= 0 ? game.gpuPerf.blackMs / 1000 : -1;
      state.counters["longest_stand_ms"] = game.gpuPerf.longestStandMs;
      // From the boot's start to the window's appearance, and from the GPU device's being up to the
      // window's appearance and to the game's first picture at the scale; the fields the game ran
      // before the window appeared.
      const std::optional<std::chrono::steady_clock::time_point>& appeared = game.renderState->seriesStart;
      state.counters["window_s"] = appeared ? std::chrono::duration<double>(*appeared - booting).count() : -1;
      const std::chrono::steady_clock::time_point deviceUp = game.device.deviceUpAt();
      state.counters["device_to_window_s"] =
          appeared ? std::chrono::duration<double>(*appeared - deviceUp).count() : -1;
      state.counters["device_to_at_scale_s"] =
          appeared && record.firstAtScaleMs >= 0
              ? std::chrono::duration<double>(*appeared - deviceUp).count() +
                    record.firstAtScaleMs / 1000
              : -1;
      state.counters["unseen_fields"] = game.gpuPerf.unseenFields;
      if (watch) {
        // What the other client saw: how long the window was black after it appeared, when the
        // game's first picture came (the first change after the start picture, whose row the watch
        // reads is its plain background), and the longest stand from then on (-1: never seen, or
        // never lit).
        const kestrun::test::WindowWatch::Seen seen = watch->stop();
        const std::vector<double> stands = seen.stands();
        state.counters["seen_black_s"] = stands.empty() ? -1 : stands.front() / 1000;
        state.counters["seen_first_picture_s"] =
            stands.size() < 2 ? -1 : (stands[0] + stands[1]) / 1000;
        state.counters["seen_longest_stand_ms"] =
            stands.size() < 3 ? -1 : *std::max_element(stands.begin() + 2, stands.end());
      }
      state.counters["median_present_ms"] = game.gpuPerf.intervalHistogram.percentileMs(0.5);
      state.counters["worst_present_ms"] = game.gpuPerf.intervalHistogram.maximum;
      const double target = pacer.pacedRate / 1000.0;
      state.counters["field_rate_share"] = target > 0 ? state.counters["logic_fields_per_s"] / target : 0;
      state.counters["missed_share"] =
          pacer.pacedFields > 0 ? pacer.missedFields / static_cast<double>(pacer.pacedFields) : 0;
      state.counters["resyncs"] = static_cast<double>(pacer.resyncs);
      state.counters["shown"] = static_cast<double>(game.renderState->sinkIdle.presented);
    }
    psx::render::RenderState::pictureLatencyMs = 0;
    kestrun::synth::SynthRuntime::fillStep = 0;
    for (const char* knob : {"KESTRUN_SHOW_WINDOW", "KESTRUN_NOAUDIO", "KESTRUN_IRES"}) psx::config::clear_runtime(knob);
  }
  brisel::set_sink({});
}
// Arguments: the internal resolution, the milliseconds the GPU is made to take over a picture, the
// run's length in seconds (the sound queue's figures want a minute), and 1 for a warm driver cache.
BENCHMARK(BM_ShownRun)
    ->ArgNames({"ires", "latency_ms", "seconds", "warm"})
    ->Args({1, 0, 20, 0})
    ->Args({2, 0, 20, 0})
    ->Args({4, 0, 20, 0})
    ->Args({8, 0, 20, 0})
    ->Args({4, 0, 20, 1})
    ->Args({1, 50, 20, 0})
    ->Args({1, 0, 60, 0})
    ->Args({4, 0, 60, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A shown start as a player meets it: the program started by a command, in a folder of its own, on
// an X server of its own read from another client every 20 ms (a row across the game's picture and
// one through the start picture's bar), played through a sound server, on an empty driver shader
// cache (a first start), on the cache a start before it filled (a later start) or with the driver's
// cache switched off, beside as many busy loops as asked (run it held to two cores, as
// `taskset -c 0,1`). Seconds from the command to the window's appearance and to the GPU device's
// being up, and from the device to the game's first picture (at the scale, as all of its are);
// how long the window was black; the longest the start picture stood still; how long after the
// game's first field its first picture was seen; the longest stand from the game's first picture
// on, the change included (goal: under 250 ms each); the run's own at_scale_share and
// unseen_fields.
constexpr double kStartWatchMs = 20;

struct BusyLoops {
  explicit BusyLoops(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
      loops.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stopping.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~BusyLoops() {
    stopping = true;
    for (std::thread& loop : loops) loop.join();
  }
  std::atomic<bool> stopping{false};
  std::vector<std::thread> loops;
};

double reportNumber(const std::string& output, const std::string& name) {
  const std::size_t at = output.rfind(name + "=");
  return at == std::string::npos ? -1 : std::atof(output.c_str() + at + name.size() + 1);
}

// The synthetic title's disc in `dir`; false, the benchmark skipped with the reason, when it
// cannot be made.
bool synthDiscIn(benchmark::State& state, const std::filesystem::path& dir) {
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  if (kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// A shown start's settings: its driver cache in `dir` (0 and 1 kept, 2 switched off), its sound
// through `server` (SDL's choice when empty).
std::vector<std::string> startEnvironment(const std::filesystem::path& dir, int ires, std::int64_t cache,
                                          const std::string& server) {
  std::vector<std::string> env = {"MESA_SHADER_CACHE_DIR=" + (dir / "shader-cache").string(),
                                  "KESTRUN_DISC=synth.chd",
                                  "KESTRUN_IRES=" + std::to_string(ires),
                                  "KESTRUN_SHOW_WINDOW=1",
                                  "KESTRUN_NATIVE_FRAMES=0",
                                  "SYNTH_FILL_STEP=3",
                                  "KESTRUN_DEBUG=fielddigest",
                                  "KESTRUN_NOAUDIO=0"};
  if (!server.empty()) env.insert(env.end(), {"SDL_AUDIO_DRIVER=pulseaudio", "PULSE_SERVER=" + server});
  if (cache == 2) env.push_back("MESA_SHADER_CACHE_DISABLE=true");
  return env;
}

double msFrom(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The start picture's ground as the watches read it (0xRRGGBB).
constexpr std::uint32_t kStartGround = std::uint32_t{psx::render::StartPicture::kBackground[0]} << 16 |
                                       std::uint32_t{psx::render::StartPicture::kBackground[1]} << 8 |
                                       psx::render::StartPicture::kBackground[2];

void BM_StartFromTheCommand(benchmark::State& state) {
  const int ires = static_cast<int>(state.range(0));
  const std::int64_t cache = state.range(1);  // 0 empty, 1 filled by a start before, 2 switched off
  kestrun::test::TempDir dir;
  if (!synthDiscIn(state, dir.path())) return;
  // A sound server of its own where it is stopped (SIGSTOP) before the measured start.
  std::optional<kestrun::test::SoundServer> own;
  if (state.range(3) == 1) {
    own.emplace();
    if (!own->ready()) {
      state.SkipWithError(own->failure().c_str());
      return;
    }
  }
  const std::string server = own ? own->address() : kestrun::test::sharedSoundServer();
  const std::vector<std::string> env = startEnvironment(dir.path(), ires, cache, server);
  // One start watched: what the other client saw and the run's log.
  const auto start = [&](bool watched) {
    const kestrun::test::PrivateDisplay display;
    std::vector<std::string> shown = env;
    shown.push_back("DISPLAY=" + display.name());
    std::optional<kestrun::test::WindowWatch> watch;
    if (watched)
      watch.emplace(display.name(), "Synthetic Title", std::chrono::milliseconds(20),
                    std::vector<double>{1.0 / 16, 0.58 + 1.0 / 128});
    const auto command = std::chrono::system_clock::now();
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, shown);
    if (run.waitForLine("booted")) std::this_thread::sleep_for(std::chrono::seconds(3));
    if (const pid_t program = run.pid(); program > 0) ::kill(program, SIGINT);
    const kestrun::test::ProcessResult r = run.result();
    return std::make_tuple(command, r, watch ? watch->stop() : kestrun::test::WindowWatch::Seen{});
  };
  if (cache == 1) start(false);  // the start before, which fills the cache
  const BusyLoops busy(state.range(2));
  for (auto _ : state) {
    if (own) own->stop();
    const auto [command, r, seen] = start(true);
    if (own) own->resume();
    const std::optional<std::chrono::system_clock::time_point> deviceUp =
        kestrun::test::lineTime(r.output, "SDL_GPU device up");
    const std::optional<std::chrono::system_clock::time_point> firstField =
        kestrun::test::lineTime(r.output, "[fielddigest] field=");
    if (!seen.appeared || !seen.lit || !deviceUp || !firstField) {
      state.SkipWithError("the start was not seen through");
      break;
    }
    const std::optional<double> game = seen.firstUnlike(0, kStartGround, *seen.lit);
    if (!game) {
      state.SkipWithError("the game's picture was never seen");
      break;
    }
    const auto gameSeen =
        seen.appearedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double, std::milli>(*game));
    // The start picture's stands, up to the game's first picture, and every stand that ends at or
    // after it.
    double startStill = 0;
    double gameStill = 0;
    for (const kestrun::test::WindowWatch::Seen::Stand& stand : seen.standsFrom(*seen.lit)) {
      double& longest = stand.until < *game ? startStill : gameStill;
      longest = std::max(longest, stand.ms);
    }
    state.counters["status"] = r.status;
    state.counters["window_s"] = msFrom(command, seen.appearedAt) / 1000;
    state.counters["device_s"] = msFrom(command, *deviceUp) / 1000;
    state.counters["black_ms"] = *seen.lit;
    state.counters["start_still_ms"] = startStill;
    state.counters["game_after_field_ms"] = msFrom(*firstField, gameSeen);
    state.counters["game_still_ms"] = gameStill;
    state.counters["device_to_game_s"] = msFrom(*deviceUp, gameSeen) / 1000;
    state.counters["game_s"] = msFrom(command, gameSeen) / 1000;
    state.counters["at_scale_share"] = reportNumber(r.output, "at_scale_share");
    state.counters["unseen_fields"] = reportNumber(r.output, "unseen_fields");
  }
}

// The same start on a Wayland compositor of its own (weston, headless), watched through pictures
// of its whole output (the window is where it differs from the desktop; the start picture the
// window while most of it is of the start picture's ground, the game's once almost none of it is).
void BM_StartFromTheCommandOnWayland(benchmark::State& state) {
  const int ires = static_cast<int>(state.range(0));
  const std::int64_t cache = state.range(1);
  kestrun::test::TempDir dir;
  if (!synthDiscIn(state, dir.path())) return;
  const std::string server = kestrun::test::sharedSoundServer();
  std::vector<std::string> env = startEnvironment(dir.path(), ires, cache, server);
  env.insert(env.end(), {"DISPLAY=", "SDL_VIDEO_DRIVER=wayland"});
  using Shot = kestrun::test::OutputWatch::Shot;
  const auto start = [&](bool watched) {
    const kestrun::test::PrivateCompositor compositor;
    std::vector<std::string> shown = env;
    shown.insert(shown.end(), {"WAYLAND_DISPLAY=" + compositor.socket(), "XDG_RUNTIME_DIR=" + compositor.runtimeDir()});
    std::optional<kestrun::test::OutputWatch> watch;
    if (watched) watch.emplace(compositor, kStartGround);
    const auto command = std::chrono::system_clock::now();
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, shown);
    if (run.waitForLine("booted")) std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto interrupted = std::chrono::system_clock::now();
    if (const pid_t program = run.pid(); program > 0) ::kill(program, SIGINT);
    const kestrun::test::ProcessResult r = run.result();
    return std::make_tuple(command, interrupted, r, watch ? watch->stop() : kestrun::test::OutputWatch::Seen{});
  };
  if (cache == 1) start(false);
  const BusyLoops busy(state.range(2));
  for (auto _ : state) {
    const auto [command, interrupted, r, seen] = start(true);
    const std::optional<std::chrono::system_clock::time_point> deviceUp =
        kestrun::test::lineTime(r.output, "SDL_GPU device up");
    const std::optional<std::chrono::system_clock::time_point> firstField =
        kestrun::test::lineTime(r.output, "[fielddigest] field=");
    const std::optional<Shot> picture =
        seen.appearedMs ? seen.firstWith([](const Shot& shot) { return shot.ground * 2 > shot.windowPixels; },
                                         *seen.appearedMs)
                        : std::nullopt;
    const std::optional<Shot> game =
        picture ? seen.firstWith(
                      [](const Shot& shot) { return shot.windowPixels > 10'000 && shot.ground * 100 < shot.windowPixels; },
                      picture->at)
                : std::nullopt;
    if (!picture || !game || !deviceUp || !firstField) {
      state.SkipWithError("the start was not seen through");
      break;
    }
    const double endMs = msFrom(seen.startedAt, interrupted);
    double startStill = 0;
    double gameStill = 0;
    for (const kestrun::test::OutputWatch::Seen::Stand& stand : seen.standsFrom(picture->at)) {
      if (stand.from >= endMs) continue;
      double& longest = stand.until <= game->at ? startStill : gameStill;
      longest = std::max(longest, std::min(stand.until, endMs) - stand.from);
    }
    state.counters["status"] = r.status;
    state.counters["window_s"] = msFrom(command, picture->sentAt) / 1000;
    state.counters["device_s"] = msFrom(command, *deviceUp) / 1000;
    state.counters["start_still_ms"] = startStill;
    state.counters["game_after_field_ms"] = msFrom(*firstField, game->sentAt);
    state.counters["game_still_ms"] = gameStill;
    state.counters["game_s"] = msFrom(command, game->sentAt) / 1000;
    state.counters["at_scale_share"] = reportNumber(r.output, "at_scale_share");
    state.counters["unseen_fields"] = reportNumber(r.output, "unseen_fields");
    state.counters["shot_ms"] = seen.medianPeriod();
  }
}
BENCHMARK(BM_StartFromTheCommandOnWayland)
    ->ArgNames({"ires", "cache", "busy"})
    ->Args({1, 0, 2})
    ->Args({4, 0, 0})
    ->Args({4, 0, 2})
    ->Args({4, 1, 1})
    ->Args({8, 0, 2})
    ->Args({4, 2, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Leaving a start while its picture shows, and a display server that goes away: seconds from the
// signal, the window's close or the server's death to the program's end, and its status. Arguments:
// the desktop (0 X, 1 Wayland), what happens (0 SIGTERM, 1 the window closed, 2 the display server
// killed during the start picture, 3 killed during the game), and the busy loops beside.
void BM_EndOfAStart(benchmark::State& state) {
  const bool wayland = state.range(0) == 1;
  const std::int64_t what = state.range(1);
  kestrun::test::TempDir dir;
  if (!synthDiscIn(state, dir.path())) return;
  const std::string server = kestrun::test::sharedSoundServer();
  const BusyLoops busy(state.range(2));
  for (auto _ : state) {
    std::optional<kestrun::test::PrivateDisplay> display;
    std::optional<kestrun::test::PrivateCompositor> compositor;
    std::vector<std::string> env = startEnvironment(dir.path(), 4, 0, server);
    pid_t serverProcess = -1;
    if (wayland) {
      compositor.emplace();
      serverProcess = compositor->process();
      env.insert(env.end(), {"DISPLAY=", "SDL_VIDEO_DRIVER=wayland", "WAYLAND_DISPLAY=" + compositor->socket(),
                             "XDG_RUNTIME_DIR=" + compositor->runtimeDir()});
    } else {
      display.emplace();
      serverProcess = display->process();
      env.push_back("DISPLAY=" + display->name());
    }
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, env);
    if (!run.waitForLine(what == 3 ? "[fielddigest] field=60 " : "window appeared with the program's own picture")) {
      state.SkipWithError("the moment never came");
      break;
    }
    const auto at = std::chrono::steady_clock::now();
    if (what == 0) ::kill(run.pid(), SIGTERM);
    if (what == 1 && display) kestrun::test::askWindowsToClose(display->name(), "Synthetic Title");
    if (what >= 2) ::kill(serverProcess, SIGKILL);
    if (!run.endsWithin(std::chrono::seconds(30))) {
      state.SkipWithError("the run did not end");
      break;
    }
    state.counters["end_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
    state.counters["status"] = run.result().status;
  }
}
BENCHMARK(BM_EndOfAStart)
    ->ArgNames({"wayland", "what", "busy"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 2})
    ->Args({0, 1, 0})
    ->Args({0, 1, 2})
    ->Args({1, 0, 2})
    ->Args({0, 2, 2})
    ->Args({0, 3, 2})
    ->Args({1, 2, 2})
    ->Args({1, 3, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Arguments: the internal resolution, the driver's cache (0 empty, 1 filled by a start before, 2
// switched off), the busy loops beside, and the sound server (0 answering, 1 stopped before the
// start: its window should come no later than an answering server's).
BENCHMARK(BM_StartFromTheCommand)
    ->ArgNames({"ires", "cache", "busy", "stopped_server"})
    ->Args({1, 0, 0, 0})
    ->Args({1, 0, 2, 0})
    ->Args({1, 1, 2, 0})
    ->Args({2, 0, 2, 0})
    ->Args({4, 0, 0, 0})
    ->Args({4, 0, 0, 1})
    ->Args({4, 0, 1, 0})
    ->Args({4, 1, 1, 0})
    ->Args({4, 1, 2, 0})
    ->Args({8, 0, 0, 0})
    ->Args({8, 0, 2, 0})
    ->Args({4, 2, 1, 0})
    ->Args({4, 2, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Two first starts at once (IRES 8, empty driver caches of their own), beside a busy loop: each
// ends with status 0 and no GPU-fault marker is left.
void BM_TwoFirstStartsAtOnce(benchmark::State& state) {
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  const BusyLoops busy(1);
  for (auto _ : state) {
    kestrun::test::TempDir dir;
    const kestrun::test::PrivateDisplay display;
    std::string error;
    if (!kestrun::synth::makeDisc(title.exe(), dir.path() / "synth.chd", &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<std::unique_ptr<kestrun::synth::Running>> runs;
    for (int i = 0; i < 2; ++i) {
      const std::filesystem::path own = dir.path() / std::to_string(i);
      std::filesystem::create_directories(own);
      std::filesystem::copy_file(dir.path() / "synth.chd", own / "synth.chd");
      runs.push_back(std::make_unique<kestrun::synth::Running>(
          own, KESTRUN_SYNTH, std::vector<std::string>{},
          std::vector<std::string>{"DISPLAY=" + display.name(),
                                   "MESA_SHADER_CACHE_DIR=" + (own / "cache").string(),
                                   "KESTRUN_DISC=synth.chd", "KESTRUN_IRES=8",
                                   "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=300"}));
    }
    double failed = 0;
    double markers = 0;
    for (int i = 0; i < 2; ++i) {
      if (runs[static_cast<std::size_t>(i)]->result().status != 0) failed += 1;
      if (std::filesystem::exists(dir.path() / std::to_string(i) / "kestrun" / "gpu_fault"))
        markers += 1;
    }
    state.counters["failed"] = failed;
    state.counters["markers"] = markers;
  }
}
BENCHMARK(BM_TwoFirstStartsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

#ifdef SHAPED_DISC
// The same over the retail-shaped title, whose frames last two to four fields.
void BM_ShownShapedRun(benchmark::State& state) {
  setenv("KESTRUN_DISC", SHAPED_DISC, 1);
  shownShaped = true;
  BM_ShownRun(state);
  shownShaped = false;
  unsetenv("KESTRUN_DISC");
}
BENCHMARK(BM_ShownShapedRun)
    ->ArgNames({"ires", "latency_ms", "seconds", "warm"})
    ->Args({1, 0, 20, 0})
    ->Args({1, 0, 60, 0})
    ->Args({4, 0, 60, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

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
