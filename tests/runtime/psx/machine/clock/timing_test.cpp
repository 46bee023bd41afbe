/*
 * Drives a whole Game's clock and checks what happens as time passes: VBlanks are raised, CD
 * events are serviced at their own tick, and root counters and display position follow the time.
 * Display waits add a fraction of fields to a carried phase, and whole fields leave it as VBlanks.
 * Guest instructions move the same clock, so either path can reach a pending device event. Some
 * tests set the time directly to reach a position without side effects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brisel/log.h"
#include "tests/runtime/psx/frame/frame_fixture.h"
#include "support/log_capture.h"

namespace {

using kestrun::test::ScriptedRuntime;
using psx::frame::FieldCadence;
using psx::frame::fieldPeriod;
using psx::frame::kNtscFieldMilliHz;
using psx::frame::kPalFieldMilliHz;
using psx::frame::wholeTicks;

// The search resumes one character after each hit, so overlapping matches count too.
std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// Member order matters: the Game is built on the runtime, and the timing reference points into the
// Game. Destruction runs in reverse, so the runtime outlives the Game.
class TimingTest : public ::testing::Test {
 protected:
  TimingTest() : game(std::make_unique<Game>(runtime)), timing(game->timing) {}

  // Counts the VBlanks raised while `body` runs.
  template <typename Body>
  std::size_t vblanksDuring(Body body) {
    // The capture must exist before the body runs, since VBlanks are counted from the log text. An
    // ASSERT inside the body returns from that lambda alone, and the test goes on.
    kestrun::test::LogCapture log;
    brisel::enable_channels("irq");
    body();
    brisel::enable_channels("");
    return occurrences(log.all(), "IRQ0 raised");
  }

  ScriptedRuntime runtime;
  std::unique_ptr<Game> game;
  psx::frame::Timing& timing;
};

TEST_F(TimingTest, InvalidCadencesAndRatesLeaveEverythingUntouched) {
  for (FieldCadence cadence : {FieldCadence{0, 1}, FieldCadence{1, 0}, FieldCadence{0x80000000u, 1}}) {
    EXPECT_FALSE(timing.advanceDisplayFields(cadence, kNtscFieldMilliHz));
  }
  EXPECT_FALSE(timing.advanceDisplayFields({1, 1}, 0));
  EXPECT_EQ(timing.time.boundary, 0u);
  // The resting phase is 0/1; the denominator is never left at 0 by a refused cadence.
  EXPECT_EQ(timing.phaseNumerator, 0u);
  EXPECT_EQ(timing.phaseDenominator, 1u);
  EXPECT_EQ(game->fieldDigest.fields, 0u);
}

TEST_F(TimingTest, EveryCompletedFieldRaisesItsOwnVBlank) {
  // Three fields in two parts: half a field is carried over from the first part.
  EXPECT_EQ(vblanksDuring([&] { ASSERT_TRUE(timing.advanceDisplayFields({3, 2}, kNtscFieldMilliHz)); }), 1u);
  EXPECT_EQ(timing.phaseNumerator, 1u);
  EXPECT_EQ(timing.phaseDenominator, 2u);
  EXPECT_EQ(vblanksDuring([&] { ASSERT_TRUE(timing.advanceDisplayFields({3, 2}, kNtscFieldMilliHz)); }), 2u);
  EXPECT_EQ(timing.phaseNumerator, 0u);
  EXPECT_EQ(timing.phaseDenominator, 1u);
  // Two fields presented at once raise two VBlanks at once.
  EXPECT_EQ(vblanksDuring([&] { ASSERT_TRUE(timing.advanceDisplayFields({2, 1}, kNtscFieldMilliHz)); }), 2u);
  // The three advances raised 1 + 2 + 2 = 5 VBlanks, yet this count is 3: it follows the advances,
  // not the VBlanks.
  EXPECT_EQ(game->fieldDigest.fields, 3u);
  EXPECT_NE(game->hle.iStat & 1u, 0u);
}

TEST_F(TimingTest, PhaseStaysReducedAcrossMixedCadences) {
  EXPECT_EQ(timing.consumeCompletedDisplayFields({1, 3}), 0u);
  EXPECT_EQ(timing.consumeCompletedDisplayFields({1, 2}), 0u);  // 1/3 + 1/2 = 5/6
  EXPECT_EQ(timing.phaseNumerator, 5u);
  EXPECT_EQ(timing.phaseDenominator, 6u);
  // Multiplying the denominators would leave a remainder of 3/18. Reducing it to 1/6 keeps the
  // numbers from growing with each change of cadence.
  EXPECT_EQ(timing.consumeCompletedDisplayFields({4, 3}), 2u);  // 5/6 + 8/6 = 13/6
  EXPECT_EQ(timing.phaseNumerator, 1u);
  EXPECT_EQ(timing.phaseDenominator, 6u);
}

// The drive reads its sector when the clock services the sector event; the fake disc notes when.
std::vector<std::uint64_t> gSectorReadTicks;
// The callback receives no clock, so it reads the time through this pointer. It points into the
// fixture's Game and must be set before a read begins.
const psx::frame::Timing* gReadClock = nullptr;
bool noteSectorRead(psx::cd::Disc*, std::uint32_t, std::uint8_t*, std::size_t) {
  gSectorReadTicks.push_back(gReadClock->emulatedCpuTicks());
  return false;  // unreadable: the read ends with one more INT1
}

TEST_F(TimingTest, CdEventsInsideAFieldWaitAreServicedAtTheirOwnTick) {
  gSectorReadTicks.clear();
  gReadClock = &timing;
  game->cdc.readSectorCallback = noteSectorRead;
  game->cdc.mode = 0x80;  // double speed
  game->cdc.beginRead(0);
  // Double speed reads 150 sectors a second: 33,868,800 / 150 = 225,792 ticks.
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), 225'792u);
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscFieldMilliHz));
  // The field lasts 566,206 ticks, so a second sector at 451,584 would also have fallen inside it.
  // The failed read ends the sequence after one.
  EXPECT_EQ(gSectorReadTicks, (std::vector<std::uint64_t>{225'792}));
  EXPECT_NE(game->hle.iStat & (1u << 2), 0u) << "the CD interrupt is latched";

  // An event due exactly at the end of the wait is left for later.
  game->cdc.beginRead(0);
  const std::uint64_t due = timing.emulatedCpuTicks() + 225'792;
  timing.serviceDeviceEventsBefore(due);
  EXPECT_EQ(gSectorReadTicks.size(), 1u);
  EXPECT_LT(timing.emulatedCpuTicks(), due);
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), due - timing.emulatedCpuTicks());

  // Executed instructions that reach it service it.
  timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(due - timing.emulatedCpuTicks()));
  EXPECT_EQ(gSectorReadTicks.back(), due);
  // The failed read leaves no event pending, so there is no tick count to return.
  EXPECT_FALSE(timing.ticksUntilDeviceEvent());
}

TEST_F(TimingTest, RootCounterTwoModes) {
  timing.rootCounter2WriteMode(0x008);
  timing.rootCounter2WriteTarget(0);
  timing.advanceGuestInstructionTicks(12'345);
  EXPECT_EQ(timing.rootCounter2(), 0u) << "a zero target counts as 1 when counting to the target";

  timing.rootCounter2WriteMode(0x200);
  // The value is written after the mode because a mode write resets the counter. Then 10 + 80 / 8
  // = 20.
  timing.rootCounter2WriteValue(10);
  timing.advanceGuestInstructionTicks(80);
  EXPECT_EQ(timing.rootCounter2(), 20u) << "one count per eight CPU ticks";

  // The count was 20, so reading 7 after 7 ticks shows that the mode write cleared it.
  timing.rootCounter2WriteMode(0x000);
  timing.advanceGuestInstructionTicks(7);
  EXPECT_EQ(timing.rootCounter2(), 7u);

  timing.rootCounter2WriteMode(0x001);  // synchronised, mode 0: holds its value
  timing.rootCounter2WriteValue(42);
  timing.advanceGuestInstructionTicks(1'000);
  EXPECT_EQ(timing.rootCounter2(), 42u);

  // Bits 0 to 9 are kept, and bit 10 is dropped from the written mode.
  timing.rootCounter2WriteMode(0x3FF | 0x400);
  EXPECT_EQ(timing.rootCounter2Mode, 0x3FFu);
}

TEST_F(TimingTest, HsyncCounterAndDisplayFieldFollowTheDisplayMode) {
  timing.time.now = fieldPeriod(kNtscFieldMilliHz) * 2 + fieldPeriod(kNtscFieldMilliHz) / 2;
  EXPECT_EQ(timing.displayFieldRate().milliHz(), kNtscFieldMilliHz);
  const psx::frame::Timing::FieldPosition ntsc = timing.displayField();
  EXPECT_EQ(ntsc.field, 2u);
  EXPECT_EQ(ntsc.line, 131u);

  // The write sets a new base for the counter without moving the clock, so the next full field
  // reads as 263.
  timing.hSyncCounterWrite(0);
  EXPECT_EQ(timing.hSyncCounter(), 0u);
  timing.time.now += fieldPeriod(kNtscFieldMilliHz);
  EXPECT_EQ(timing.hSyncCounter(), 263u);

  // Bit 3 of the GPU's display mode command selects PAL, and the timing takes its rate and line
  // count from that mode.
  game->core.gpuDevice->gp1(0x08000008, 0);  // PAL
  EXPECT_EQ(timing.displayFieldRate().milliHz(), kPalFieldMilliHz);
  timing.time.now = fieldPeriod(kPalFieldMilliHz) * 3;
  EXPECT_EQ(timing.displayField().field, 3u);
  EXPECT_EQ(timing.displayField().line, 0u);
  EXPECT_EQ(timing.hSyncTotal(), 3u * 314u);
}

TEST_F(TimingTest, VSyncWaitsHandOutTheStepsFields) {
  // This field is handed out ahead of any wait and remembered in countedFields, so that the next
  // wait can subtract it.
  EXPECT_EQ(timing.takeStepFields(), 1u) << "no wait noted: at least one field";
  EXPECT_EQ(timing.countedFields, 1u);
  EXPECT_EQ(timing.noteVSyncWait(3), 2u) << "one of three fields was already counted";
  EXPECT_EQ(timing.takeStepFields(), 2u);
  EXPECT_EQ(timing.countedFields, 0u);
  // Four fields have passed since the boundary, so 4 + 1 = 5 beats the 2 asked for. A request of 9
  // is larger and stands.
  timing.time.now = fieldPeriod(kNtscFieldMilliHz) * 4;
  EXPECT_EQ(timing.noteVSyncWait(2), 5u) << "fields since the boundary + 1 wins";
  EXPECT_EQ(timing.vsyncFields(2), 5u);
  EXPECT_EQ(timing.vsyncFields(9), 9u);
}

TEST_F(TimingTest, ClockSnapshotRoundTrips) {
  timing.advanceGuestInstructionTicks(99);
  timing.advanceDisplayFields({3, 2}, kNtscFieldMilliHz);
  timing.noteVSyncWait(2);
  const psx::frame::Timing::ClockSnapshot saved = timing.clockSnapshot();
  auto other = std::make_unique<Game>(runtime);
  // The snapshot is taken mid-frame, with half a field carried. That phase and the step fields are
  // restored, but the count of finished parts is not, so the next wait begins a frame at the
  // restored boundary.
  other->timing.restoreClockSnapshot(saved);
  EXPECT_EQ(other->timing.time.now, timing.time.now);
  EXPECT_EQ(other->timing.time.boundary, timing.time.boundary);
  EXPECT_EQ(other->timing.phaseDenominator, 2u);
  EXPECT_EQ(other->timing.stepFields, timing.stepFields);
  EXPECT_EQ(other->timing.time.partsDone, 0u) << "the cadence restarts";
}

}  // namespace
