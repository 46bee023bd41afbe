// Per-field audio: exact clocks and samples per field, the host queue's priming, dropping and
// rate trim (against a fake stream), no host feed while a resume fast-forwards, silence for empty fields,
// the title's tap and the capture.

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/clock/timing.h"
#include "support/test_support.h"

namespace {

using psx::audio::SpuFieldCadence;

TEST(SpuFieldCadence, FieldsFollowTheEmulatedClockWithoutDrift) {
  SpuFieldCadence cadence;
  psx::frame::Timing clock;
  constexpr std::uint64_t kFields = 100'000;
  std::uint64_t clocks = 0, samples = 0;
  for (std::uint64_t i = 0; i < kFields; ++i) {
    const SpuFieldCadence::Field f = cadence.next(psx::frame::kNtscFieldMilliHz, 1000);
    ASSERT_TRUE(f.samples == 737 || f.samples == 738) << f.samples;
    clocks += f.clocks;
    samples += f.samples;
    clock.advanceDisplayFields({1, 1}, psx::frame::kNtscFieldMilliHz);
  }
  EXPECT_EQ(clocks, clock.emulatedCpuTicks()) << "the budgets add up to the clock's advance";
  EXPECT_EQ(samples, 44'100ull * 1000 * kFields / psx::frame::kNtscFieldMilliHz);

  SpuFieldCadence pal;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t n = pal.next(psx::frame::kPalFieldMilliHz, 1000).samples;
    ASSERT_TRUE(n == 886 || n == 887) << n;
  }
}

TEST(SpuFieldCadence, ChangingTheRateRestartsTheCarriesOnce) {
  SpuFieldCadence mixed;
  SpuFieldCadence palOnly;
  for (int i = 0; i < 3; ++i) mixed.next(psx::frame::kNtscFieldMilliHz, 1000);
  EXPECT_NE(mixed.clockCarry, 0u);
  for (int i = 0; i < 5; ++i) {
    const SpuFieldCadence::Field a = mixed.next(psx::frame::kPalFieldMilliHz, 1000);
    const SpuFieldCadence::Field b = palOnly.next(psx::frame::kPalFieldMilliHz, 1000);
    EXPECT_EQ(a.clocks, b.clocks);
    EXPECT_EQ(a.samples, b.samples);
  }
  EXPECT_EQ(mixed.clockCarry, palOnly.clockCarry);
}

// A stream that keeps what is put: the queue grows by it and is set by the test, as are the
// device's requests and underruns.
class FakeStream final : public psx::audio::AudioStream {
 public:
  bool open(int) override { return opened = true; }
  bool isOpen() const override { return opened; }
  bool put(const std::int16_t* frames, int count) override {
    if (runsDryAtPut) shortfalls += 1, fades += 1;
    runsDryAtPut = false;
    queued += count * 4;
    puts += 1;
    heard.insert(heard.end(), frames, frames + 2 * count);
    return true;
  }
  bool taking() const override { return takes; }
  bool awaitingServer() override { return awaiting; }
  void clear() override { queued = 0; }
  void pause() override { playing = false; }
  void resume() override { playing = true; }
  int queuedBytes() const override { return queued; }
  void setConsumptionRatio(double r) override { ratio = r; }
  double consumptionRatio() const override { return ratio; }
  std::uint64_t underruns() const override { return shortfalls; }
  std::uint64_t fadesToSilence() const override { return fades; }
  std::uint64_t starved() const override { return spans; }
  double starvedMs() const override { return spanMs; }
  bool present() override {
    if (!there) queued = 0;
    return there;
  }

  bool opened = true;
  bool takes = true;
  bool awaiting = false;  // the open is under way, within the time its server is given
  std::uint64_t shortfalls = 0;
  std::uint64_t fades = 0;    // the sound ran out and was faded to silence: a gap heard
  bool runsDryAtPut = false;  // the device finds the queue dry just before the next put's frames
  std::uint64_t spans = 0;
  double spanMs = 0;
  std::vector<std::int16_t> heard;
  bool playing = false;
  int queued = 0;
  int puts = 0;
  double ratio = 1.0;
  bool there = true;  // the device plays (not lost, not taking nothing)
};

class BareRuntime final : public psx::game::GameRuntime {};

class HostQueueTest : public ::testing::Test {
 protected:
  HostQueueTest() { audio.sink = &fake; }
  void feed(int frames = 737) { audio.feedHost(silence.data(), frames); }

  SpuAudio audio;
  FakeStream fake;
  std::array<std::int16_t, 2 * SpuAudio::kMostFieldFrames> silence{};
};

TEST_F(HostQueueTest, PlaybackStartsOnceNinetyMillisecondsAreQueued) {
  for (int field = 1; field <= 5; ++field) {
    feed();
    EXPECT_FALSE(fake.playing) << field;
  }
  feed();  // 6 × 2,948 = 17,688 bytes
  EXPECT_TRUE(fake.playing);
  EXPECT_TRUE(audio.primed);
  EXPECT_EQ(fake.ratio, 1.0);
  EXPECT_EQ(audio.level, 17'688.0);

  // Exactly at the threshold also starts.
  SpuAudio exact;
  FakeStream other;
  exact.sink = &other;
  other.queued = SpuAudio::kStartBytes - 4;
  exact.feedHost(silence.data(), 1);
  EXPECT_TRUE(other.playing);
}

// While the device does not play (lost, or it takes nothing) the fields go nowhere: nothing is
// queued, nothing counts as dropped or as a dry run, and once it plays again the sound starts
// afresh, filling to 90 ms and faded in.
TEST_F(HostQueueTest, FieldsWithoutADeviceGoNowhereAndTheSoundStartsAfreshAfter) {
  for (int field = 0; field < 8; ++field) feed();
  ASSERT_TRUE(audio.primed);
  fake.there = false;
  const int puts = fake.puts;
  for (int field = 0; field < 40; ++field) feed();
  EXPECT_EQ(fake.puts, puts);
  EXPECT_EQ(audio.drops, 0u);
  EXPECT_EQ(audio.reprimes, 0u);
  EXPECT_FALSE(audio.primed);
  fake.there = true;
  fake.playing = false;
  const std::array<std::int16_t, 2 * 737> loud = [] {
    std::array<std::int16_t, 2 * 737> frames;
    frames.fill(8'000);
    return frames;
  }();
  const std::size_t before = fake.heard.size();
  for (int field = 0; field < 5; ++field) audio.feedHost(loud.data(), 737);
  EXPECT_FALSE(fake.playing) << "it fills first";
  audio.feedHost(loud.data(), 737);
  EXPECT_TRUE(fake.playing);
  ASSERT_GT(fake.heard.size(), before);
  EXPECT_LT(fake.heard[before], 8'000 / psx::audio::kSeamFadeFrames) << "faded in";
  EXPECT_EQ(audio.reprimes, 0u);
}

// Each start of play tells the session, whose pacer then gives up the time it is behind instead of
// making it up: fields made faster than real time would stay in the queue.
TEST_F(HostQueueTest, EachStartOfPlayTellsTheSession) {
  class StartsCounted final : public psx::audio::AudioSession {
   public:
    Core& soundMachine() override { throw std::logic_error("not asked of the host feed"); }
    bool soundWindowShown() const override { return true; }
    psx::audio::XaCounters xaCounters() const override { return {}; }
    void tapSound(const std::int16_t*, std::uint32_t) override {}
    bool soundFastForwarding() const override { return false; }
    std::uint64_t paceResyncs() const override { return 0; }
    double soundStartsPlaying() override { return static_cast<double>(++starts); }
    int starts = 0;
  } session;
  audio.session = &session;
  for (int field = 0; field < 5; ++field) feed();
  EXPECT_EQ(session.starts, 0);
  feed();
  EXPECT_EQ(session.starts, 1) << "playing";
  for (int field = 0; field < 10; ++field) feed();
  EXPECT_EQ(session.starts, 1) << "fields put while playing";
  fake.queued = 0;
  for (int field = 0; field < 5; ++field) feed();
  EXPECT_EQ(audio.reprimes, 1u);
  EXPECT_EQ(session.starts, 1) << "filling again";
  feed();
  EXPECT_EQ(session.starts, 2) << "playing again";
}

TEST_F(HostQueueTest, FieldsAboveOneHundredEightyMillisecondsAreDropped) {
  fake.queued = 31'752;
  feed();
  EXPECT_EQ(audio.drops, 1u);
  EXPECT_EQ(fake.puts, 0);
  fake.queued = 31'751;
  feed();
  EXPECT_EQ(audio.drops, 1u);
  EXPECT_EQ(fake.puts, 1);
}

// The run-end report counts the underruns of play: after the last field the queue runs dry by
// design, and a report written a while later does not count that.
TEST_F(HostQueueTest, UnderrunsAreCountedUpToTheLastFieldPlayed) {
  for (int field = 0; field < 6; ++field) feed();
  fake.shortfalls = 2;
  feed();
  fake.shortfalls = 5;
  EXPECT_EQ(audio.underrunsInPlay, 2u);
}

// Each gap heard is a dry run counted. The device may find the queue dry after a field looked at
// it and before its frames are put: they then follow a gap, that dry run is counted at the next
// field like any other, and where those frames play out while the queue fills again they end in a
// gap of their own, counted too.
TEST(HostQueue, EachGapHeardIsADryRunCounted) {
  struct Case {
    const char* name;
    bool dryAtPut;            // the device found the queue dry just before the field's frames went in
    std::uint64_t fadesSeen;  // fades by the next look (the device may not have noticed yet)
    std::uint64_t fadesWhileFilling;
    std::uint64_t reprimes;
  };
  for (const Case c : {Case{"found empty before the device noticed", false, 0, 1, 1},
                       Case{"faded before the look", false, 1, 0, 1},
                       Case{"dry at a put, its frames played out while filling", true, 1, 1, 2},
                       Case{"dry at a put, its frames played out by the look", true, 2, 0, 2},
                       Case{"dry at a put, filled before its frames played out", true, 1, 0, 1}}) {
    SCOPED_TRACE(c.name);
    SpuAudio audio;
    FakeStream fake;
    audio.sink = &fake;
    const std::array<std::int16_t, 2 * 737> field{};
    for (int n = 0; n < 6; ++n) audio.feedHost(field.data(), 737);
    ASSERT_TRUE(audio.primed);
    fake.runsDryAtPut = c.dryAtPut;
    audio.feedHost(field.data(), 737);
    EXPECT_EQ(audio.reprimes, 0u);
    fake.queued = 0;
    if (!c.dryAtPut && c.fadesSeen > 0) fake.shortfalls += 1;
    fake.fades = c.fadesSeen;
    audio.feedHost(field.data(), 737);
    ASSERT_FALSE(audio.primed);
    fake.fades += c.fadesWhileFilling;
    fake.shortfalls += 2 * c.fadesWhileFilling;
    for (int n = 0; n < 5; ++n) audio.feedHost(field.data(), 737);
    ASSERT_TRUE(audio.primed);
    EXPECT_EQ(audio.reprimes, c.reprimes);
    if (c.dryAtPut) {
      EXPECT_EQ(audio.underrunsInPlay, 1u);
    }
  }
}

TEST_F(HostQueueTest, TheRateIsTrimmedByHalfAPercentAtMost) {
  audio.primed = true;
  fake.playing = true;
  audio.level = 1e9;
  fake.queued = 20'000;
  feed(1);
  EXPECT_EQ(fake.ratio, 1.005);
  audio.level = 0;
  fake.queued = 4;
  feed(1);
  EXPECT_NEAR(fake.ratio, 0.995, 1e-6);
  audio.level = SpuAudio::kStartBytes;
  fake.queued = SpuAudio::kStartBytes - 4;
  feed(1);
  EXPECT_EQ(fake.ratio, 1.0);
}

// A device opened while the game runs may not take yet (a sound server can start a new stream
// seconds late): the latest 90 ms wait, the fields before them are left out and counted, and once
// the device takes, what waited goes out whole, in order, faded in.
TEST_F(HostQueueTest, UntilTheDeviceTakesOnlyTheLatestNinetyMillisecondsWait) {
  fake.takes = false;
  std::array<std::int16_t, 2 * 737> field{};
  auto feedField = [&](int n) {
    field.fill(static_cast<std::int16_t>(1000 * n));
    audio.feedHost(field.data(), 737);
  };
  for (int n = 1; n <= 10; ++n) feedField(n);
  EXPECT_EQ(fake.queued, 0);
  EXPECT_FALSE(fake.playing);
  EXPECT_EQ(audio.drops, 5u) << "fields 1 to 5 are left out";
  fake.takes = true;
  feedField(11);
  ASSERT_TRUE(fake.playing);
  ASSERT_EQ(fake.heard.size(), 2u * 6 * 737);
  EXPECT_LT(fake.heard[0], 6000) << "faded in";
  EXPECT_EQ(fake.heard[2 * psx::audio::kSeamFadeFrames], 6000) << "field 6 is the first heard";
  EXPECT_EQ(fake.heard[2 * 737], 7000);
  EXPECT_EQ(fake.heard.back(), 11000);
  EXPECT_EQ(audio.drops, 5u);
}

// The start's wait for the device runs beside the rest of the start and never sleeps: the game's
// first field may come once the device takes, or once it had the whole wait from its open and
// did not (the sound starts when it takes), or once its server did not answer the open in the time
// the stream gives it (the sound comes when it answers), and at once when no device was opened.
TEST_F(HostQueueTest, TheFirstFieldWaitsForTheDeviceAtMostTheWholeWaitFromItsOpen) {
  using Clock = std::chrono::steady_clock;
  EXPECT_TRUE(audio.deviceSettled()) << "no device was opened";
  fake.takes = false;
  fake.awaiting = true;
  audio.deviceOpened = Clock::now();
  EXPECT_FALSE(audio.deviceSettled());
  EXPECT_STREQ(audio.deviceWait(), "the sound server to answer");
  fake.awaiting = false;
  EXPECT_FALSE(audio.deviceSettled()) << "answered: the wait for it to take begins";
  EXPECT_STREQ(audio.deviceWait(), "the sound device to take");
  fake.takes = true;
  EXPECT_TRUE(audio.deviceSettled());
  fake.takes = false;
  audio.deviceOpened = Clock::now() - std::chrono::milliseconds(SpuAudio::kDeviceWaitMs);
  audio.deviceAnswered = audio.deviceOpened;
  EXPECT_TRUE(audio.deviceSettled()) << "the whole wait passed";
  EXPECT_TRUE(audio.deviceSettled()) << "and stays so";
  // A server that did not answer in its time: no device, and no wait for one to take.
  fake.opened = false;
  audio.deviceOpened = Clock::now();
  EXPECT_TRUE(audio.deviceSettled());
}

// A stream that resamples keeps a few frames back, so a queue that ran dry may not read 0; the
// device's underrun since the last field says so as well. The field waits for the queue to fill
// again, while the device plays out what it held.
TEST(HostQueue, AQueueFoundDryRePrimesAndStillTakesTheField) {
  struct Case {
    int queued;
    std::uint64_t newUnderruns;
    bool dry;
  };
  for (const Case c : {Case{0, 0, true}, Case{28, 3, true}, Case{0, 1, true}, Case{28, 0, false}}) {
    SpuAudio audio;
    FakeStream fake;
    audio.sink = &fake;
    audio.primed = true;
    audio.underrunsInPlay = 4;
    fake.playing = true;
    fake.queued = c.queued;
    fake.shortfalls = 4 + c.newUnderruns;
    const std::array<std::int16_t, 2 * 737> field{};
    audio.feedHost(field.data(), 737);
    SCOPED_TRACE(c.queued);
    EXPECT_EQ(audio.primed, !c.dry);
    EXPECT_EQ(audio.reprimes, c.dry ? 1u : 0u);
    EXPECT_EQ(fake.queued, c.dry ? c.queued : c.queued + 2948);
    EXPECT_EQ(audio.pendingFrames, c.dry ? 737 : 0);
    EXPECT_TRUE(fake.playing);
  }
  // Filled again, the waiting fields go out together; the device's underruns while it played out
  // the gap are not counted again.
  SpuAudio audio;
  FakeStream fake;
  audio.sink = &fake;
  audio.primed = true;
  fake.playing = true;
  fake.shortfalls = 1;
  const std::array<std::int16_t, 2 * 737> field{};
  audio.feedHost(field.data(), 737);
  for (int more = 0; more < 4; ++more) {
    fake.shortfalls += 3;
    audio.feedHost(field.data(), 737);
  }
  EXPECT_EQ(fake.queued, 0);
  audio.feedHost(field.data(), 737);
  EXPECT_TRUE(audio.primed);
  EXPECT_EQ(fake.queued, 6 * 2948);
  EXPECT_EQ(audio.underrunsInPlay, 1u);
}

// A sine of 1,575 Hz, as the synthetic title plays, cut into fields of 737 frames.
class SineFields {
 public:
  static constexpr double kAmplitude = 20'000;
  std::array<std::int16_t, 2 * 737> next() {
    std::array<std::int16_t, 2 * 737> field;
    for (std::size_t i = 0; i < 737; ++i, ++at) {
      field[2 * i] = field[2 * i + 1] = static_cast<std::int16_t>(
          std::lround(kAmplitude * std::sin(2 * std::numbers::pi * 1575.0 * at / 44'100.0)));
    }
    return field;
  }
  // The largest step between neighbouring frames of the tone itself.
  static double ownStep() {
    return 2 * kAmplitude * std::sin(std::numbers::pi * 1575.0 / 44'100.0);
  }

 private:
  std::uint64_t at = 7;  // a crest: a start without a fade would step to the full amplitude
};

double largestStep(const std::vector<std::int16_t>& heard, std::int16_t from = 0) {
  double largest = 0;
  for (std::size_t i = 0; i < heard.size(); i += 2) {
    largest = std::max(largest, std::abs(static_cast<double>(heard[i]) - from));
    from = heard[i];
  }
  return largest;
}

// A dropped field is no click: its first frames fade out of the sound queued before it, the next
// field queued fades in, and a run of drops fades once. The start fades in from silence too.
TEST_F(HostQueueTest, TheSeamsOfDroppedFieldsHaveNoStep) {
  SineFields tone;
  auto next = [&] {
    const auto field = tone.next();
    audio.feedHost(field.data(), 737);
  };
  for (int field = 0; field < 7; ++field) next();
  ASSERT_TRUE(audio.primed);
  const std::size_t before = fake.heard.size();
  fake.queued = SpuAudio::kDropAboveBytes + 1;
  next();
  next();
  EXPECT_EQ(audio.drops, 2u);
  EXPECT_EQ(fake.heard.size(), before + 2 * psx::audio::kSeamFadeFrames)
      << "only the first drop fades out";
  EXPECT_LT(std::abs(fake.heard.back()), SineFields::kAmplitude / psx::audio::kSeamFadeFrames);
  fake.queued = 8'000;
  next();
  const std::size_t after = before + 2 * psx::audio::kSeamFadeFrames;
  EXPECT_LT(std::abs(fake.heard[after]), SineFields::kAmplitude / psx::audio::kSeamFadeFrames);
  // A fade adds at most its own slope to the tone's steps; a cut without one steps by up to twice
  // the amplitude.
  EXPECT_LE(largestStep(fake.heard),
            SineFields::ownStep() + SineFields::kAmplitude / psx::audio::kSeamFadeFrames);
}

// The run-end report tells the underruns that came while the guest kept its schedule (no pacer
// resync since the stream last started playing) from those a resync explains, also when the
// resync is counted only after the field that found the queue dry.
TEST(SpuAudioHostFeed, UnderrunsOutsideResyncsAreThoseNoResyncExplains) {
  BareRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  FakeStream fake;
  SpuAudio& audio = game->spuAudio;
  audio.sink = &fake;
  const std::array<std::int16_t, 2 * 737> field{};
  auto playAndRunDry = [&](std::uint64_t underruns) {
    fake.queued = 0;
    while (!audio.primed) audio.feedHost(field.data(), 737);
    fake.queued = 28;
    fake.shortfalls += underruns;
    audio.feedHost(field.data(), 737);
  };
  playAndRunDry(2);
  game->framePacer.resyncs += 1;  // the stall that emptied the queue is planned after the field
  audio.feedHost(field.data(), 737);
  EXPECT_EQ(audio.outsideResyncs(), 0u);
  playAndRunDry(3);
  EXPECT_EQ(audio.outsideResyncs(), 3u) << "still to be judged: no resync came yet";
  audio.feedHost(field.data(), 737);
  EXPECT_EQ(audio.outsideResyncs(), 3u);
  EXPECT_EQ(audio.underrunsInPlay, 5u);
  EXPECT_EQ(audio.reprimes, 2u);
}

// A resume fast-forwards unheard while its recording drives the pad; a plain replay is heard.
TEST(SpuAudioHostFeed, OnlyAResumeStillDrivingIsNotHeard) {
  BareRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  FakeStream fake;
  game->spuAudio.sink = &fake;
  const std::array<std::int16_t, 2 * SpuAudio::kMostFieldFrames> frames{};
  game->pad.recorder.replay =
      std::make_unique<psx::input::PhaseReplay>(psx::input::PadRecording{}, psx::input::PhaseReplay::kDefaultWaitLimit);
  game->pad.recorder.replay->state = psx::input::PhaseReplay::State::driving;
  // The frames taken to be heard: queued, or waiting for the queue to fill.
  auto taken = [&] { return fake.queued / 4 + game->spuAudio.pendingFrames; };
  game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(taken(), 737) << "a replay that is not a resume is heard";

  game->pad.recorder.resume = true;
  for (int field = 0; field < 8; ++field) game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(taken(), 737);
  EXPECT_EQ(game->spuAudio.drops, 0u) << "muted fields are not counted as dropped";

  // Once the resume hands the input back, the fields are heard again.
  game->pad.recorder.replay->state = psx::input::PhaseReplay::State::complete;
  game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(taken(), 2 * 737);
}

class TapRuntime final : public psx::game::GameRuntime {
 public:
  class Tap final : public psx::game::TitleAudio {
   public:
    void tap(const std::int16_t* frames, std::uint32_t count) override {
      counts.push_back(count);
      for (std::uint32_t i = 0; i < 2 * count; ++i) nonZero += frames[i] != 0 ? 1 : 0;
    }
    std::vector<std::uint32_t> counts;
    std::uint64_t nonZero = 0;
  };
  psx::game::TitleAudio* audio(Core&) override { return &tap; }
  Tap tap;
};

TEST(SpuAudioFrame, AFieldWithoutSamplesDeliversItsCountOfSilence) {
  TapRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  game->spu.release();  // no device bound: the core makes nothing
  game->spuAudio.frame();
  game->spuAudio.frame();
  ASSERT_EQ(runtime.tap.counts.size(), 2u);
  EXPECT_EQ(runtime.tap.counts[0], 737u);
  EXPECT_EQ(game->spuAudio.rendered, 0u);
  EXPECT_EQ(runtime.tap.nonZero, 0u);
}

TEST(SpuAudioFrame, BoundFieldsRenderTheirSamplesAndTheCaptureStopsAtItsCap) {
  kestrun::test::TempDir dir;
  TapRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  game->spu.core = &game->core;
  game->spu.bind();
  psx::audio::spu::init();
  game->spuAudio.wavOpen((dir / "cap.wav").string());
  ASSERT_TRUE(game->spuAudio.capture.has_value());
  std::uint64_t frames = 0;
  for (int i = 0; i < 10; ++i) {
    game->timing.advanceDisplayFields({1, 1}, psx::frame::kNtscFieldMilliHz);
    game->spuAudio.frame();
    frames += runtime.tap.counts.back();
  }
  EXPECT_EQ(game->spuAudio.rendered, runtime.tap.counts.back());
  EXPECT_NEAR(static_cast<double>(frames), 7372.0, 2.0);
  EXPECT_EQ(game->spuAudio.capture->bytes, frames * 4);

  game->spuAudio.capture->bytes = 105'839'999;
  game->spuAudio.frame();
  EXPECT_GT(game->spuAudio.capture->bytes, 105'840'000u) << "one more field below the cap";
  const std::uint32_t full = game->spuAudio.capture->bytes;
  game->spuAudio.frame();
  EXPECT_EQ(game->spuAudio.capture->bytes, full);
  game->spuAudio.capture.reset();
}

// The device (SDL's dummy driver, which plays in real time) counts every period it found the
// stream short of: none while the queue holds enough, some once it runs dry.
TEST(HostAudioStream, TheDeviceCountsThePeriodsTheQueueCouldNotFill) {
  // SDL's audio is up: the stream's open, on a thread of its own, need not wait for a window's.
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
  const struct AudioUp {
    ~AudioUp() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
  } up;
  psx::audio::HostAudioOutput::Stream stream;
  ASSERT_TRUE(stream.open(44'100));
  for (int tries = 0; tries < 500 && !stream.opened(); ++tries) {
    EXPECT_TRUE(stream.awaitingServer() || stream.opened());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stream.opened());
  const std::vector<std::int16_t> second(2 * 44'100, 0);
  ASSERT_TRUE(stream.put(second.data(), 44'100));
  stream.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stream.underruns(), 0u);
  stream.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(stream.underruns(), 0u);
}

// SDL's event pump reads what SDL's audio start makes: the stream's open, on a thread of its own,
// starts SDL's audio only while no events are pumped, and opens its device once they are not.
TEST(HostAudioStream, SdlsAudioStartsOnlyWhileNoEventsArePumped) {
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  const struct VideoUp {
    ~VideoUp() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
  } up;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread pump([&] {
    const std::lock_guard pumping(psx::input::eventPumpLock());
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  psx::audio::HostAudioOutput::Stream stream;
  ASSERT_TRUE(stream.open(44'100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "SDL's audio started while the events were pumped";
  EXPECT_FALSE(stream.opened());
  EXPECT_TRUE(stream.awaitingServer());
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  pump.join();
  for (int tries = 0; tries < 500 && stream.awaitingServer(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream.opened());
  stream.close();
}

}  // namespace
