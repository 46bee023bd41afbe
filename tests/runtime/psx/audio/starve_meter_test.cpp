// The sound device's own timeline: a delivery later than the sound delivered before it lasted (at
// most what the device holds after any delivery) is a span it ran dry, as long as the lateness and
// half the block it was last fed (its silence runs on to its next block); after a late delivery the
// device holds only what it was fed since, so a second late delivery counts in full. On-time
// deliveries never add up to one, whatever the device's clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/psx/audio/starve_meter.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000;

struct Case {
  const char* name;
  std::vector<std::uint64_t> gapsNs;  // between deliveries, after the first
  std::uint64_t spans;
  double ms;
};

// 48 kHz, 2,048 frames held: 42.667 ms, fed by blocks of 512 frames (10.667 ms, reckoned with the
// clock's tolerance).
constexpr std::uint64_t kPeriodNs = 2048ull * 1'000'000'000 / 48'000;
constexpr double kPeriodMs = 2048 / 48.0;
constexpr int kBlock = 512;
constexpr double kHalfBlockMs = 256 / 48.0;
constexpr double kBlockLastsMs = 512 / 48.0 * (1 + psx::audio::StarveMeter::kClockTolerance);

TEST(StarveMeter, ALateDeliveryIsASpanAsLongAsItsLateness) {
  const Case cases[] = {
      {"on time", std::vector<std::uint64_t>(400, 10 * kMs), 0, 0},
      {"a whole period late is still in time", {10 * kMs, kPeriodNs, 10 * kMs}, 0, 0},
      {"one held up", {10 * kMs, kPeriodNs + 20 * kMs, 1 * kMs, 10 * kMs}, 1, 20 + kHalfBlockMs},
      // After the first, the device held three blocks: the second is late by what they lasted.
      {"two held up",
       {kPeriodNs + 5 * kMs, 10 * kMs, 10 * kMs, kPeriodNs + 100 * kMs},
       2,
       5 + (kPeriodMs + 120 - 3 * kBlockLastsMs) + 2 * kHalfBlockMs},
      {"held up twice running",
       {kPeriodNs + 7 * kMs, kPeriodNs + 3 * kMs},
       2,
       7 + (kPeriodMs + 3 - kBlockLastsMs) + 2 * kHalfBlockMs},
      // A device that ran dry is refilled a block at a time: what they last is all it holds.
      {"late again after refilling",
       {kPeriodNs + 20 * kMs, 1 * kMs, 1 * kMs, 40 * kMs},
       2,
       20 + (42 - 3 * kBlockLastsMs) + 2 * kHalfBlockMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx::audio::StarveMeter meter;
    meter.start(48'000, 2048);
    std::uint64_t now = 5'000 * kMs;
    meter.delivered(now, kBlock);
    for (const std::uint64_t gap : c.gapsNs) meter.delivered(now += gap, kBlock);
    EXPECT_EQ(meter.starved(), c.spans);
    EXPECT_NEAR(meter.starvedMs(), c.ms, 1e-3);
  }
}

// The half block is the one fed before the span: a device that asked for two blocks at once (its
// thread was late) ends its silence up to two blocks after the next delivery.
TEST(StarveMeter, TheSpanEndsHalfTheBlockFedBeforeItLater) {
  psx::audio::StarveMeter meter;
  meter.start(48'000, 2048);
  std::uint64_t now = 1'000 * kMs;
  meter.delivered(now, 2 * kBlock);
  meter.delivered(now += kPeriodNs + 30 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u);
  EXPECT_NEAR(meter.starvedMs(), 30 + 2 * kHalfBlockMs, 1e-3);
}

// A late delivery after one that held no sound of the stream's (it had run dry and faded) is no
// span: the server's silence follows the stream's own. After one with sound it is.
TEST(StarveMeter, OnlyALateDeliveryAfterSoundIsASpan) {
  psx::audio::StarveMeter meter;
  meter.start(48'000, 2048);
  std::uint64_t now = 1'000 * kMs;
  meter.delivered(now, kBlock, true);
  meter.delivered(now += 10 * kMs, kBlock, false);
  meter.delivered(now += kPeriodNs + 50 * kMs, kBlock, true);
  EXPECT_EQ(meter.starved(), 0u);
  meter.delivered(now += kPeriodNs + 30 * kMs, kBlock, false);
  EXPECT_EQ(meter.starved(), 1u);
  EXPECT_NEAR(meter.starvedMs(), kPeriodMs + 30 - kBlockLastsMs + kHalfBlockMs, 1e-3);
}

// However long the wait before the device is first fed (it played silence until then), and
// however far its clock is from the host's, only lateness counts.
TEST(StarveMeter, TheFirstDeliveryAndTheDevicesClockAddNothing) {
  psx::audio::StarveMeter meter;
  meter.start(48'000, 2048);
  std::uint64_t now = 1'000 * kMs;
  meter.delivered(now, kBlock);
  // A device 0.5 % slower than the host's clock, an hour long: each delivery of 512 frames a little
  // later than 512 frames' time.
  const std::uint64_t slow = 512ull * 1'000'000'000 / 48'000 * 1005 / 1000;
  for (int i = 0; i < 340'000; ++i) meter.delivered(now += slow, kBlock);
  EXPECT_EQ(meter.starved(), 0u);

  meter.start(48'000, 2048);
  meter.delivered(now += 60'000 * kMs, kBlock);
  meter.delivered(now += 10 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 0u) << "starting again forgets the last delivery";
  meter.delivered(now += kPeriodNs + 1 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u);
  EXPECT_NEAR(meter.starvedMs(), 1 + kHalfBlockMs, 1e-3);

  meter.start(48'000, 0);  // a driver that plays nothing
  meter.delivered(now, kBlock);
  meter.delivered(now += 60'000 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 0u);
}

// However long the device's thread was held (our own code, or a machine too busy to run it), a
// delivery that late is a span that long: only the game's thread, which sees the device's server
// take nothing for that long, takes it for gone, and takes the span back, with the lateness of the
// delivery that ends the wait.
TEST(StarveMeter, ALongWaitIsASpanUnlessTakenBack) {
  psx::audio::StarveMeter meter;
  std::uint64_t now = 1'000 * kMs;
  meter.start(48'000, 2048, now);
  EXPECT_EQ(meter.lastDeliveryNs(), now) << "the open, before the first delivery";
  meter.delivered(now, kBlock);
  meter.delivered(now += 3'000 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u);
  EXPECT_NEAR(meter.starvedMs(), 3'000 - kPeriodMs + kHalfBlockMs, 1e-3);
  EXPECT_EQ(meter.lastDeliveryNs(), now);

  meter.start(48'000, 2048);
  meter.delivered(now, kBlock);
  meter.takeBack();
  meter.delivered(now += 3'000 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 0u);
  meter.delivered(now += kPeriodNs + 5 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u) << "the device is taken to hold all it holds after the wait";
  EXPECT_NEAR(meter.starvedMs(), 5 + kHalfBlockMs, 1e-3);
}

// A span waits two looks of the game's thread before it is counted for good: a loss SDL tells of at
// the events taken in between takes it back (its stand-in's first delivery comes late, as soon as
// the loss is found), and takes back what came since; the stand-in's first delivery after the loss
// was told is no span either.
TEST(StarveMeter, ASpanIsTakenBackByALossToldBeforeTheSecondLookAfterIt) {
  psx::audio::StarveMeter meter;
  meter.start(48'000, 2048);
  std::uint64_t now = 1'000 * kMs;
  meter.delivered(now, kBlock);
  meter.delivered(now += kPeriodNs + 20 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u) << "counted while held back";
  meter.settle(true);
  meter.settle(true);
  meter.delivered(now += kPeriodNs + 30 * kMs, kBlock);
  meter.settle(true);
  meter.takeBack();
  EXPECT_EQ(meter.starved(), 1u);
  EXPECT_NEAR(meter.starvedMs(), 20 + kHalfBlockMs, 1e-3);
  meter.delivered(now += 3'000 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u) << "the stand-in's first delivery is no span";
  meter.delivered(now += kPeriodNs + 40 * kMs, kBlock);
  EXPECT_EQ(meter.starved(), 2u);
  meter.settle(true);
  meter.settle(false);
  EXPECT_EQ(meter.starved(), 1u) << "taken back at its second look";
}

// The device's thread waiting for its server as the game's thread sees it, a field at a time, on
// the process's running clock: a server that takes nothing for the gone bound is said to, one that
// takes just within it is not; nor is a thread in our hands (mixing or feeding) however long, nor
// a wait that our own threads held the stream through (its lock, which the device's thread needs
// to mix), however long it lasts.
TEST(DeviceWait, OnlyAWaitTheServerDoesNotEndIsItsOwn) {
  constexpr std::uint64_t kField = 16'683'333;
  constexpr std::uint64_t kGone = std::uint64_t{psx::audio::kDeviceGoneMs} * kMs;
  struct Case {
    const char* name;
    std::uint64_t fedEveryNs;  // 0: never again after the first
    bool inOurHands;           // the thread mixes or feeds all the while
    std::uint64_t heldFromNs;  // our own thread holds the stream from this far into the wait
    bool gone;
  };
  const Case cases[] = {
      {"fed every period", 16 * kMs, false, 0, false},
      {"taking nothing", 0, false, 0, true},
      {"fed just within the bound", kGone - kField, false, 0, false},
      {"held in our hands", 0, true, 0, false},
      {"the stream held by the game's thread", 0, false, 100 * kMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx::audio::DeviceWait wait;
    const std::uint64_t start = 1'000 * kMs;
    std::uint64_t fed = start;
    bool gone = false;
    for (std::uint64_t now = start; now <= start + kGone + 3 * kField; now += kField) {
      if (c.fedEveryNs != 0 && now - fed >= c.fedEveryNs) fed = now - (now - fed) % c.fedEveryNs;
      const std::uint64_t held =
          c.heldFromNs != 0 && now - fed > c.heldFromNs ? now - fed - c.heldFromNs : 0;
      gone = wait.look(c.inOurHands ? 0 : fed, held, now) || gone;
    }
    EXPECT_EQ(gone, c.gone);
  }
}

}  // namespace
