/*
 * Checks how guest values are blended between two samples. The first tests call the blend rules
 * directly on words, rings and transforms. The later ones drive a MotionSet through its cycle:
 * sample reads the tables from guest memory, write puts the blended values in through a
 * GuestRedraw, the end of that redraw restores the game's values, and settle adds to the totals. A
 * record blends only if the sample before holds it at the same address with the same identity, and
 * forget makes the next sample count as the first.
 */
#include "runtime/psx/present/motion.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/present/guest_redraw.h"

namespace {

using psx::present::Motion;
using psx::present::MotionRule;

// One blend of a single word. The text in why is printed when the case fails.
struct WordCase {
  Motion motion;
  std::uint32_t from;
  std::uint32_t to;
  float t;
  std::uint32_t expected;
  const char* why;
};

TEST(MotionBlend, WordsBlendByTheirMotion) {
  // In the angle cases a turn is 4096 units, so 0xFF0 to 0x010 is a step of +0x20 and its half
  // lands on 0x1000, which is not wrapped to 0. In the byte cases the result does wrap: 250 to 10
  // is a step of +16, and 250 + 8 = 258 becomes 2.
  const WordCase cases[] = {
      {Motion::word, 0, 1, 0.5f, 0, "ties go to even"},
      {Motion::word, 1, 2, 0.5f, 2, "ties go to even"},
      {Motion::word, static_cast<std::uint32_t>(-100), 100, 0.25f, static_cast<std::uint32_t>(-50), "signed"},
      {Motion::halves, 0x00010000, 0x00020001, 0.5f, 0x00020000, "each half rounds to even"},
      {Motion::halves, 0xFFFF0010, 0x00010020, 0.5f, 0x00000018, "halves are signed"},
      {Motion::lowHalf, 0x12340000, 0xABCD0010, 0.5f, 0xABCD0008, "the high half is the target's"},
      {Motion::wordUnlessRising, 5, 7, 0.1f, 7, "a rising word jumps"},
      {Motion::wordUnlessRising, 7, 5, 0.5f, 6, "a falling word blends"},
      {Motion::angles, 0x00000FF0, 0x00000010, 0.5f, 0x00001000, "the short way, not reduced"},
      {Motion::angles, 0x00000000, 0x08000800, 0.5f, 0x04000400, "half a turn goes upwards"},
      {Motion::angles, 0x20000000, 0x20010000, 0.5f, 0x20000000, "bits above the angle stay in the base"},
      {Motion::lowAngle, 0x11110FF0, 0x22220010, 0.5f, 0x22221000, "the high half is the target's"},
      {Motion::bytes, 0x000000FA, 0x0000000A, 0.5f, 0x00000002, "250 to 10 crosses 0"},
      {Motion::bytes, 0x11000000, 0x22000080, 0.5f, 0x22000040, "byte 3 is the target's; 128 goes upwards"},
      {static_cast<Motion>(7), 1, 99, 0.5f, 99, "an unknown motion takes the target"},
  };
  for (const WordCase& c : cases) {
    // The whole word is compared, so bits that a motion takes from the target are checked together
    // with the blended ones.
    EXPECT_EQ(psx::present::blendedWord(c.motion, c.from, c.to, c.t), c.expected)
        << static_cast<int>(c.motion) << ": " << c.why;
  }
}

TEST(MotionBlend, RingsBlendTheShorterWayAndCopyTheirPeriods) {
  const psx::present::RingRule fixed(0x00000064, true);  // low half a ring of 100, high half none
  const std::array<std::uint32_t, 1> from{0x00050060};
  const std::array<std::uint32_t, 1> to{0x00090004};
  std::array<std::uint32_t, 1> out{};
  fixed.blend({0, from, to}, 0.5f, out);
  EXPECT_EQ(out[0], 0x00090000u) << "96 to 4 passes 0 on a ring of 100; the high half is the target's";
  EXPECT_FALSE(fixed.exactHalf({0, from, to}, 0, psx::present::Halfword::high, 0.5f));
  // From 96 to 4 on a ring of 100 is a step of +8, so a quarter of the way is 98. The other half
  // has no ring and so gives no exact value.
  EXPECT_DOUBLE_EQ(*fixed.exactHalf({0, from, to}, 0, psx::present::Halfword::low, 0.25f), 98.0);

  // This rule finds its periods in the data: the second word holds 16 in its low half and 8 in its
  // high half.
  const psx::present::RingRule own(0, false);
  const std::array<std::uint32_t, 2> a{0x00010001, 0x00080010};
  const std::array<std::uint32_t, 2> b{0x0007000F, 0x00080010};
  std::array<std::uint32_t, 2> words{};
  own.blend({0, a, b}, 0.5f, words);
  EXPECT_EQ(words[0], 0x00000000u) << "1 to 15 on a ring of 16 and 1 to 7 on one of 8 both go down through 0";
  EXPECT_EQ(words[1], 0x00080010u) << "the periods word is the target's";
}

TEST(MotionBlend, TransformRuleTurnsTheMatrixAndMovesTheTranslation) {
  const psx::present::TransformRule rule(false, false);
  const std::array<std::uint32_t, 8> from{4096, 0, 4096, 0, 4096, 10, 20, 30};
  // The first five words are a quarter turn about z, with -4096 in the high half of word 0 and
  // 4096 in the high half of word 1. The last three are the translation, which here blends as
  // plain signed numbers: 30 to -30 meets at 0.
  const std::array<std::uint32_t, 8> to{0xF0000000, 0x10000000, 0, 0, 4096, 20, 40, static_cast<std::uint32_t>(-30)};
  std::array<std::uint32_t, 8> out{};
  rule.blend({0, from, to}, 0.5f, out);
  EXPECT_NEAR(static_cast<std::int16_t>(out[0] & 0xFFFF), 2896, 1);
  EXPECT_EQ(out[5], 15u);
  EXPECT_EQ(out[6], 30u);
  EXPECT_EQ(out[7], 0u);
}

// A table of three 16-byte records at 0x80040000: identity at +0, a blended word at +4, an end
// marker byte at +8.
class MotionSetTest : public kestrun::test::MachineTest {
 protected:
  static constexpr std::uint32_t kTable = 0x80040000;

  // Writes outside any redraw, as the game would. With end left at 0 the table goes on; a 1 makes
  // it stop before this record.
  void put(std::uint32_t record, std::uint32_t identity, std::uint32_t value, std::uint8_t end = 0) {
    core.mem_w32(kTable + 16 * record, identity, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(kTable + 16 * record + 4, value, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w8(kTable + 16 * record + 8, end, psx::cpu::ExecutableWriteSource::debugger);
  }
  std::uint32_t value(std::uint32_t record) { return core.mem_r32(kTable + 16 * record + 4); }

  const psx::present::MotionWord words[1] = {{4, Motion::word}};
  // Only the low 16 bits identify a record, so 2 and 0x10002 are the same object.
  const psx::present::IdentityWord identity[1] = {{0, 0xFFFF}};
  // The track refers to the two arrays above and does not own them. They must stay declared before
  // it, since members are initialised in the order of their declaration.
  std::array<psx::present::MotionTrack, 1> tracks = [this] {
    psx::present::MotionTrack track;
    track.name = "objects";
    track.base = kTable;
    track.words = words;
    track.identity = identity;
    track.stride = 16;
    track.count = 3;
    track.end = psx::present::ByteRange{8, 1, 0xFF};
    return std::array<psx::present::MotionTrack, 1>{track};
  }();
};

TEST_F(MotionSetTest, RecordsPairByAddressAndIdentityAndBlendOnlyInsideTheRedraw) {
  psx::present::MotionSet set(tracks, {});
  put(0, 1, 100);
  put(1, 2, 100);
  put(2, 3, 0, 1);  // ends the table
  set.sample(core);
  EXPECT_FALSE(set.pairedRecord(tracks[0], kTable)) << "one sample pairs nothing";
  put(0, 1, 200);
  put(1, 0x10002, 300);  // masked identity unchanged
  // The record no longer ends the table, so the second sample takes it in, but the first sample
  // has nothing to pair it with.
  put(2, 3, 0, 0);
  set.sample(core);
  put(1, 9, 300);  // another object took the slot after the sample: the sample still pairs it
  {
    // Two samples are too few to judge a jump, so the steps of 100 and 200 blend to 150 and 200.
    psx::present::GuestRedraw redraw(core);
    set.write(redraw, 0.5f);
    EXPECT_EQ(value(0), 150u);
    EXPECT_EQ(value(1), 200u);
    EXPECT_EQ(value(2), 0u) << "a record with no partner is left as the game has it";
  }
  EXPECT_EQ(value(0), 200u) << "the blend is rolled back";
  set.settle(true);
  // The second sample holds three records. Record 2 is the unpaired one.
  EXPECT_EQ(set.totals[0].draws, 3u);
  EXPECT_EQ(set.totals[0].unpaired, 1u);

  // The last sample saw identity 2 here. The 9 written since then was never sampled.
  put(1, 7, 300);
  set.sample(core);
  EXPECT_FALSE(set.pairedRecord(tracks[0], kTable + 16)) << "a changed identity does not pair";
  ASSERT_TRUE(set.pairedRecord(tracks[0], kTable));
  set.forget();
  set.sample(core);
  EXPECT_EQ(set.samples, 1);
  EXPECT_FALSE(set.pairedRecord(tracks[0], kTable));
}

TEST_F(MotionSetTest, ARecordThatJumpsKeepsItsEarlierPlaceInTheInBetween) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;  // consecutive samples
    // Either the midpoint of the last two samples, when the step blends, or the earlier of the
    // two, when it counts as a jump.
    std::uint32_t atHalf;               // what the in-between between the last two shows
  };
  // A step is judged by its size and by the step before it. From rest, a step of 64 blends and one
  // of 200 is a jump. After a jump the direction matters too: 100, 100, 200, 300 goes on the same
  // way and blends to 250, while 100, 100, 300, 200 turns back and stays at 300.
  const Case cases[] = {
      {"a steady step blends", {92, 100, 108}, 104},
      {"a wrap back to the start keeps the earlier place",
       {92, 100, static_cast<std::uint32_t>(-100)},
       100},
      {"a teleport forward keeps the earlier place", {92, 100, 300}, 100},
      {"a step up to four times the one before blends", {92, 100, 132}, 116},
      {"a reversal at the same pace blends", {92, 100, 92}, 96},
      {"a teleport from rest keeps the earlier place", {100, 100, 300}, 100},
      {"a teleport from a small step keeps the earlier place", {99, 100, 300}, 100},
      {"a start from rest blends", {100, 100, 108}, 104},
      {"a small step that quickens blends", {98, 100, 140}, 120},
      {"a step of the jump distance from rest blends", {100, 100, 164}, 132},
      // A jump is not motion: what follows it is judged as from rest, unless it goes on the way
      // the jump went.
      {"a step straight back after a jump keeps the earlier place", {100, 100, 300, 100}, 300},
      {"a step back after a teleport out of a pace keeps the earlier place",
       {92, 100, 300, 100},
       300},
      {"a long step part of the way back after a jump keeps the earlier place",
       {100, 100, 300, 200},
       300},
      {"teleporting to and fro keeps the earlier place", {100, 100, 300, 100, 300}, 100},
      {"a small step back after a jump blends", {100, 100, 300, 292}, 296},
      {"a steady motion that follows a jump blends", {100, 100, 300, 308}, 304},
      {"a fast start from rest blends from its second step", {100, 100, 200, 300}, 250},
      {"the pace before a wrap blends after it",
       {92, 100, static_cast<std::uint32_t>(-100), static_cast<std::uint32_t>(-92)},
       static_cast<std::uint32_t>(-96)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new set, so no history passes from one case to the next.
    psx::present::MotionSet set(tracks, {});
    // Ends the table after record 0, so the jump count can only be 0 or 1.
    put(1, 2, 0, 1);
    for (const std::uint32_t v : c.values) {
      put(0, 1, v);
      set.sample(core);
    }
    {
      psx::present::GuestRedraw redraw(core);
      set.write(redraw, 0.5f);
      EXPECT_EQ(value(0), c.atHalf);
    }
    set.settle(true);
    // The expected count is derived from atHalf: 100, 300 with 100 at half is a jump, 100, 108
    // with 104 is not. A new case therefore needs two different last values, or a blend would be
    // taken for a jump.
    EXPECT_EQ(set.totals[0].jumped, c.atHalf == c.values[c.values.size() - 2] ? 1u : 0u)
        << "the run-end report counts the jump";
  }
  // Only three consecutive samples tell a jump: after forget the first interval blends, though a
  // jump came before the forget.
  psx::present::MotionSet set(tracks, {});
  for (const std::uint32_t v : {100u, 100u, 300u}) {
    put(0, 1, v);
    set.sample(core);
  }
  // Without this, the step from 300 back to 100 would be judged against the samples before it. As
  // the first interval it blends to 200. The end marker from the loop above is still in record 1.
  set.forget();
  for (const std::uint32_t v : {300u, 100u}) {
    put(0, 1, v);
    set.sample(core);
  }
  psx::present::GuestRedraw redraw(core);
  set.write(redraw, 0.5f);
  EXPECT_EQ(value(0), 200u);
}

// A title's own sampler whose every write reports one draw that jumped.
class JumpingSource final : public psx::present::MotionSource {
 public:
  const char* name() const override { return "jumping"; }
  void sample(Core&) override {}
  // Changes nothing in guest memory; only the returned counts matter to the test.
  psx::present::MotionCount write(psx::present::GuestRedraw&, float) const override {
    return {1, 0, 1};
  }
  void forgetSamples() override { ++forgotten; }
  int forgotten = 0;
};

TEST_F(MotionSetTest, SourcesJumpsAreCountedAndAForgetReachesThem) {
  JumpingSource source;
  std::array<psx::present::MotionSource*, 1> sources{&source};
  // There are no tracks, so the source's counts are the first entry of the totals.
  psx::present::MotionSet set({}, sources);
  set.sample(core);
  set.sample(core);
  {
    psx::present::GuestRedraw redraw(core);
    set.write(redraw, 0.5f);
  }
  set.settle(true);
  EXPECT_EQ(set.totals[0].jumped, 1u);
  set.forget();
  EXPECT_EQ(source.forgotten, 1)
      << "a source must not judge a jump against a sample from before the forget";
}

TEST_F(MotionSetTest, AnIndirectTrackReadsItsTableAnewAtEverySample) {
  tracks[0].indirect = true;
  // For an indirect track the base is the address of a word that holds the table's address, not
  // the table itself.
  tracks[0].base = 0x80050000;
  core.mem_w32(0x80050000, kTable, psx::cpu::ExecutableWriteSource::debugger);
  put(0, 1, 5);
  put(1, 1, 5, 1);
  psx::present::MotionSet set(tracks, {});
  set.sample(core);
  EXPECT_EQ(set.current.addresses.size(), 1u);
  // Moves the table's start on by one record, to the one that carries the end marker, so the next
  // sample is empty.
  core.mem_w32(0x80050000, kTable + 16, psx::cpu::ExecutableWriteSource::debugger);
  set.sample(core);
  EXPECT_TRUE(set.current.addresses.empty()) << "the end marker now sits at record 0";
}

TEST(MotionSetDeathTest, AnInconsistentTrackIsABrokenContract) {
  // The last word that fits in a 16-byte record starts at +12.
  const psx::present::MotionWord late[1] = {{16, Motion::word}};
  psx::present::MotionTrack track;
  track.name = "objects";
  track.words = late;
  track.stride = 16;
  track.count = 4;
  // Construction alone must stop the process, before any sample is taken. The pattern is a regular
  // expression, hence the escaped plus sign.
  EXPECT_DEATH(psx::present::MotionSet({&track, 1}, {}),
               "motion track objects is inconsistent: a word at \\+16 of a 16-byte record");
}

}  // namespace
