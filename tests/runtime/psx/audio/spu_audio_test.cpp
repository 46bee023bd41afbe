// Per-field audio: exact clocks and samples per field, the host queue's priming, dropping and
// rate trim (against a fake stream), no host feed while a resume fast-forwards, silence for empty fields,
// the title's tap and the capture.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/game/game.h"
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

// A stream that only counts: the queue grows by what is put and is set by the test.
class FakeStream final : public psx::audio::AudioStream {
 public:
  bool open(int) override { return opened = true; }
  bool isOpen() const override { return opened; }
  bool put(const std::int16_t*, int count) override {
    queued += count * 4;
    puts += 1;
    return true;
  }
  void clear() override { queued = 0; }
  void pause() override { playing = false; }
  void resume() override { playing = true; }
  int queuedBytes() const override { return queued; }
  void setConsumptionRatio(double r) override { ratio = r; }
  double consumptionRatio() const override { return ratio; }
  std::uint64_t underruns() const override { return shortfalls; }

  bool opened = true;
  std::uint64_t shortfalls = 0;
  bool playing = false;
  int queued = 0;
  int puts = 0;
  double ratio = 1.0;
};

class HostQueueTest : public ::testing::Test {
 protected:
  HostQueueTest() { audio.sink = &fake; }
  void feed(int frames = 737) { audio.feedHost(silence.data(), frames); }

  SpuAudio audio;
  FakeStream fake;
  std::array<std::int16_t, 2 * 951> silence{};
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
  feed();
  fake.shortfalls = 2;
  feed();
  fake.shortfalls = 5;
  EXPECT_EQ(audio.underrunsInPlay, 2u);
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

TEST_F(HostQueueTest, AnEmptyQueueRePrimesAndStillTakesTheField) {
  audio.primed = true;
  fake.playing = true;
  fake.queued = 0;
  feed();
  EXPECT_FALSE(audio.primed);
  EXPECT_FALSE(fake.playing);
  EXPECT_EQ(audio.reprimes, 1u);
  EXPECT_EQ(fake.queued, 2948);
}

class BareRuntime final : public psx::game::GameRuntime {};

// A resume fast-forwards unheard while its recording drives the pad; a plain replay is heard.
TEST(SpuAudioHostFeed, OnlyAResumeStillDrivingIsNotHeard) {
  BareRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  FakeStream fake;
  game->spuAudio.sink = &fake;
  const std::array<std::int16_t, 2 * 951> frames{};
  game->pad.recorder.replay =
      std::make_unique<psx::input::PhaseReplay>(psx::input::PadRecording{}, psx::input::PhaseReplay::kDefaultWaitLimit);
  game->pad.recorder.replay->state = psx::input::PhaseReplay::State::driving;
  game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(fake.puts, 1) << "a replay that is not a resume is heard";

  game->pad.recorder.resume = true;
  for (int field = 0; field < 8; ++field) game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(fake.puts, 1);
  EXPECT_EQ(game->spuAudio.drops, 0u) << "muted fields are not counted as dropped";

  // Once the resume hands the input back, the fields are heard again.
  game->pad.recorder.replay->state = psx::input::PhaseReplay::State::complete;
  game->spuAudio.feedHost(frames.data(), 737);
  EXPECT_EQ(fake.puts, 2);
  EXPECT_EQ(fake.queued, 2 * 2948);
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
  psx::audio::HostAudioOutput::Stream stream;
  ASSERT_TRUE(stream.open(44'100));
  const std::vector<std::int16_t> second(2 * 44'100, 0);
  ASSERT_TRUE(stream.put(second.data(), 44'100));
  stream.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stream.underruns(), 0u);
  stream.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(stream.underruns(), 0u);
}

}  // namespace
