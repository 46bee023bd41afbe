/*
 * Feeds the spin detector hand-made samples of guest pc, host-turn-due flag and tick count, and
 * checks when it trips. Each test keeps one state across its calls, so the order of the samples
 * matters: every result rests on the windows and anchor left by the calls before.
 */
#include "runtime/psx/machine/platform/spin_detector.h"

#include <gtest/gtest.h>

namespace {

using psx::platform::SpinDetectorState;
using psx::platform::SpinLimits;
using psx::platform::SpinSample;

TEST(SpinDetectorTest, TripsAfterTheConfiguredRunsOfDueWindowsNearOnePc) {
  SpinDetectorState state;
  const SpinLimits limits{1000, 3};
  int windows = 0;
  bool tripped = false;
  while (!tripped && windows < 10) {
    // The pcs are 0x80010000, 0x80010004 and 0x80010008, so the third window trips; the cap of 10
    // ends the loop if none does.
    tripped = psx::platform::sampleSpinDetector(state, {0x80010000 + 4u * windows, true, 1000}, limits);
    ++windows;
  }
  EXPECT_TRUE(tripped);
  EXPECT_EQ(windows, 3) << "every window ended with a host turn due, near the anchor";
}

TEST(SpinDetectorTest, AWindowWithoutADueTurnOrFarFromTheAnchorStartsOver) {
  SpinDetectorState state;
  const SpinLimits limits{1000, 2};
  EXPECT_FALSE(psx::platform::sampleSpinDetector(state, {0x80010000, true, 1000}, limits));
  EXPECT_FALSE(psx::platform::sampleSpinDetector(state, {0x80010000, false, 1000}, limits));
  EXPECT_EQ(state.runs, 0u);
  EXPECT_FALSE(psx::platform::sampleSpinDetector(state, {0x80010000, true, 600}, limits)) << "window incomplete";
  // 600 + 400 fills the 1000-tick window, making run one of two.
  EXPECT_FALSE(psx::platform::sampleSpinDetector(state, {0x80010000, true, 400}, limits));
  // The far window becomes the new anchor and its first run, so the next one, 0x10 further on,
  // trips.
  EXPECT_FALSE(psx::platform::sampleSpinDetector(state, {0x80090000, true, 1000}, limits)) << "another region";
  EXPECT_EQ(state.anchorPc, 0x80090000u);
  EXPECT_TRUE(psx::platform::sampleSpinDetector(state, {0x80090010, true, 1000}, limits));
}

TEST(SpinDetectorTest, ASingleRunLimitTripsAtTheFirstDueWindowAndZeroLimitsNeverTrip) {
  SpinDetectorState state;
  EXPECT_TRUE(psx::platform::sampleSpinDetector(state, {0x80010000, true, 10}, {10, 1}));
  SpinDetectorState idle;
  EXPECT_FALSE(psx::platform::sampleSpinDetector(idle, {0x80010000, true, 10}, {0, 1}));
  EXPECT_FALSE(psx::platform::sampleSpinDetector(idle, {0x80010000, true, 10}, {10, 0}));
  EXPECT_EQ(idle.accumulatedTicks, 0u);
}

}  // namespace
