/*
 * Checks the clock arithmetic that turns display fields into emulated CPU time. Time is held as
 * 128-bit fixed point, and a frame of several fields may be waited out in several parts. The tests
 * advance the clock or set its now and boundary directly, then check that parts add up to the
 * frame's span without drift, that late guests catch up, and that field and hsync counts follow
 * from the distance to the boundary.
 */
#include "runtime/psx/machine/clock/emulated_time.h"

#include <gtest/gtest.h>

namespace {

using psx::frame::EmulatedTime;
using psx::frame::fieldPeriod;
using psx::frame::fieldSpan;
using psx::frame::kNtscFieldMilliHz;
using psx::frame::kPalFieldMilliHz;
using psx::frame::u128;
using psx::frame::wholeTicks;

// Times carry 32 fraction bits, so a whole tick count is shifted up by 32.
constexpr u128 ticks(std::uint64_t whole) { return u128{whole} << 32; }

TEST(EmulatedTime, FieldRatesInWholeMillihertzAndTheirPeriods) {
  EXPECT_EQ(kNtscFieldMilliHz, 59'817u);
  EXPECT_EQ(kPalFieldMilliHz, 49'746u);
  // The CPU runs at 33,868,800 Hz, so a field at 59.817 Hz lasts about 566,206.93 ticks, cut here
  // to 566,206.
  EXPECT_EQ(wholeTicks(fieldPeriod(kNtscFieldMilliHz)), 566'206u);
  EXPECT_EQ(wholeTicks(fieldPeriod(kPalFieldMilliHz)), 680'834u);
  EXPECT_EQ(psx::frame::displayFieldCpuTicks(1, 1, kNtscFieldMilliHz), 566'206u);
  // Half of a two-field frame is one field; a third of one field rounds up before the cut.
  EXPECT_EQ(psx::frame::displayFieldCpuTicks(2, 2, kNtscFieldMilliHz), 566'206u);
  EXPECT_EQ(psx::frame::displayFieldCpuTicks(1, 3, kNtscFieldMilliHz), 188'735u);
  EXPECT_EQ(psx::frame::displayFieldCpuTicks(0, 1, kNtscFieldMilliHz), 0u);
  EXPECT_EQ(psx::frame::displayFieldCpuTicks(1, 1, 0), 0u);
}

TEST(EmulatedTime, PartsOfAFrameEndExactlyOnItsSpan) {
  EmulatedTime time;
  ASSERT_TRUE(time.advanceDisplayFields(2, 2, kNtscFieldMilliHz));
  EXPECT_EQ(time.partsDone, 1u);
  ASSERT_TRUE(time.advanceDisplayFields(2, 2, kNtscFieldMilliHz));
  // The last part lands on the span computed for the whole frame, not on a sum of rounded halves,
  // and partsDone returns to 0 for the next frame.
  EXPECT_EQ(time.boundary, fieldSpan(2, kNtscFieldMilliHz));
  EXPECT_EQ(time.now, time.boundary);
  EXPECT_EQ(time.partsDone, 0u);

  // Zero fields, zero parts or a zero rate is refused before the boundary moves.
  EXPECT_FALSE(time.advanceDisplayFields(0, 1, kNtscFieldMilliHz));
  EXPECT_FALSE(time.advanceDisplayFields(1, 0, kNtscFieldMilliHz));
  EXPECT_FALSE(time.advanceDisplayFields(1, 1, 0));
  EXPECT_EQ(time.boundary, fieldSpan(2, kNtscFieldMilliHz));
}

TEST(EmulatedTime, ThreeFieldFramesInTwoPartsNeverDrift) {
  EmulatedTime time;
  constexpr std::uint32_t kFrames = 100'000;
  for (std::uint32_t i = 0; i < 2 * kFrames; ++i) ASSERT_TRUE(time.advanceDisplayFields(3, 2, kPalFieldMilliHz));
  // Each frame ends exactly ⌈3K/r⌉ after the previous one: no rounding accumulates per part.
  EXPECT_EQ(time.boundary, fieldSpan(3, kPalFieldMilliHz) * kFrames);
}

TEST(EmulatedTime, AnOverrunningGuestCatchesUpByWholeFieldPeriods) {
  EmulatedTime time;
  const u128 period = fieldPeriod(kNtscFieldMilliHz);
  time.now = period * 7 / 2;
  // From boundary 0 the wait would end at 2 periods, 1.5 behind now. The start moves on by the one
  // whole period in that lag, so the wait ends at 3, still half a period behind now.
  ASSERT_TRUE(time.advanceDisplayFields(2, 1, kNtscFieldMilliHz));
  EXPECT_EQ(time.boundary, period + fieldSpan(2, kNtscFieldMilliHz));
  // Compared in whole ticks because the span of two fields and twice the period are rounded
  // separately and may differ in the fraction bits.
  EXPECT_EQ(wholeTicks(time.boundary), wholeTicks(period * 3));
  EXPECT_EQ(time.now, period * 7 / 2) << "now stays where the guest left it";
}

TEST(EmulatedTime, ChangingTheCadenceMidFrameStartsAFreshFrame) {
  EmulatedTime time;
  ASSERT_TRUE(time.advanceDisplayFields(4, 4, kNtscFieldMilliHz));
  const u128 firstPart = time.boundary;
  // One of four parts is done when the cadence changes, so the new wait is anchored at the end of
  // that part instead of the old frame's start.
  const EmulatedTime::DisplayWait wait = time.planDisplayWait(2, 1, kNtscFieldMilliHz);
  EXPECT_EQ(wait.anchor, firstPart);
  EXPECT_EQ(wait.part, 1u);
  EXPECT_EQ(wait.end, firstPart + fieldSpan(2, kNtscFieldMilliHz));
  EXPECT_EQ(time.displayWaitEndTicks(2, 1, kNtscFieldMilliHz), wholeTicks(wait.end));
  EXPECT_FALSE(time.displayWaitEndTicks(2, 0, kNtscFieldMilliHz));
}

TEST(EmulatedTime, FieldsAndTicksRelativeToTheBoundary) {
  EmulatedTime time;
  const std::uint32_t r = kNtscFieldMilliHz;
  time.advanceDisplayFields(1, 1, r);
  time.now = ticks(1);  // behind a boundary set ahead of now
  EXPECT_EQ(time.fieldsSinceBoundary(r), 0u);
  // With now behind the boundary, the distance counts as zero instead of wrapping around as an
  // unsigned difference would.
  EXPECT_EQ(time.ticksToNextField(r), wholeTicks(fieldPeriod(r)) + 1) << "one period, rounded up to whole ticks";

  time.now = time.boundary + fieldPeriod(r) * 5 / 2;
  EXPECT_EQ(time.fieldsSinceBoundary(r), 2u);
  EXPECT_EQ(time.fieldsSinceBoundary(0), 0u);
  EXPECT_EQ(time.ticksToNextField(0), 0u);
}

TEST(EmulatedTime, HsyncsPerFieldFollowTheLineCount) {
  EmulatedTime time;
  time.now = fieldPeriod(kNtscFieldMilliHz);
  EXPECT_EQ(time.hSyncCount(kNtscFieldMilliHz, 263), 263u);
  time.now = fieldPeriod(kPalFieldMilliHz) * 10;
  EXPECT_EQ(time.hSyncCount(kPalFieldMilliHz, 314), 3140u);
  EXPECT_EQ(time.hSyncCount(0, 314), 0u);
  EXPECT_EQ(time.hSyncCount(kPalFieldMilliHz, 0), 0u);
  time.boundary = fieldPeriod(kPalFieldMilliHz) * 9;
  // Now is at 10 periods and the boundary at 9, so one field of 314 lines has passed.
  EXPECT_EQ(time.hSyncsSinceBoundary(kPalFieldMilliHz, 314), 314u);
}

}  // namespace
