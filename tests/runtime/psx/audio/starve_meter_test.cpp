// The sound device's own timing: a delivery later than the period the device holds after the one
// before is a span it ran dry, as long as the lateness and half the block it was last fed (its
// silence runs on to its next block); on-time deliveries never add up to one, whatever the
// device's clock.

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

// 48 kHz, 2,048 frames held: 42.667 ms, fed by blocks of 512 frames (10.667 ms).
constexpr std::uint64_t kPeriodNs = 2048ull * 1'000'000'000 / 48'000;
constexpr int kBlock = 512;
constexpr double kHalfBlockMs = 256 / 48.0;

TEST(StarveMeter, ALateDeliveryIsASpanAsLongAsItsLateness) {
  const Case cases[] = {
      {"on time", std::vector<std::uint64_t>(400, 10 * kMs), 0, 0},
      {"a whole period late is still in time", {10 * kMs, kPeriodNs, 10 * kMs}, 0, 0},
      {"one held up", {10 * kMs, kPeriodNs + 20 * kMs, 1 * kMs, 10 * kMs}, 1, 20 + kHalfBlockMs},
      {"two held up", {kPeriodNs + 5 * kMs, 10 * kMs, 10 * kMs, kPeriodNs + 100 * kMs}, 2, 105 + 2 * kHalfBlockMs},
      {"held up twice running", {kPeriodNs + 7 * kMs, kPeriodNs + 3 * kMs}, 2, 10 + 2 * kHalfBlockMs},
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
  EXPECT_NEAR(meter.starvedMs(), 30 + kHalfBlockMs, 1e-3);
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

// A device fed nothing for the gone bound or longer did not starve: its sound server stopped, its
// output was suspended, or it never took since its open. Such a wait is time without a device,
// also while it lasts; a late delivery short of the bound is still a span.
TEST(StarveMeter, ADeviceFedNothingForLongWasGoneNotStarved) {
  psx::audio::StarveMeter meter;
  const std::uint64_t gone = psx::audio::StarveMeter::kGoneNs;
  std::uint64_t now = 1'000 * kMs;
  meter.start(48'000, 2048, now);
  EXPECT_FALSE(meter.gone(now += gone - kMs));
  EXPECT_TRUE(meter.gone(now += 2 * kMs));
  EXPECT_NEAR(meter.goneMs(now), gone / 1e6 + 1, 1e-3) << "the wait since its open, while it lasts";
  meter.delivered(now, kBlock);
  meter.delivered(now += 10 * kMs, kBlock);
  meter.delivered(now += gone + 500 * kMs, kBlock);
  EXPECT_FALSE(meter.gone(now));
  EXPECT_EQ(meter.starved(), 0u);
  EXPECT_NEAR(meter.goneMs(now), 2 * gone / 1e6 + 501, 1e-3);
  meter.delivered(now += gone - kMs, kBlock);
  EXPECT_EQ(meter.starved(), 1u);
}

// A span waits two looks of the game's thread before it is counted for good: a loss SDL tells of at
// the events taken in between takes it back (its stand-in's first delivery comes late, as soon as
// the loss is found), and takes back what came since.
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
  meter.delivered(now += kPeriodNs + 40 * kMs, kBlock);
  meter.settle(true);
  meter.settle(false);
  EXPECT_EQ(meter.starved(), 1u) << "taken back at its second look";
}

}  // namespace
