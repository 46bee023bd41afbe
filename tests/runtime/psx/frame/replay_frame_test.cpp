/*
 * Checks the in-between frames that ReplayFrame makes by running a section's draw again with an
 * interpolated position. The fixture's frame() plays one logic frame: it lets fields pass, writes
 * the position word in guest memory, calls beforeDraw and then sealed, and returns the record the
 * game would have drawn. QuadSection reads that same word when it is replayed, so the x of its
 * quad tells which position the replay used. The tests then ask covers() whether an interval can
 * be shown and at() for the record of one field inside it. Flags on the section make a replay fail
 * in chosen ways.
 */
#include "runtime/psx/frame/replay_frame.h"

#include <gtest/gtest.h>

#include "tests/runtime/psx/present/redraw_fixture.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/render/render_device.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::ReplayFrame;

// The one word of moving state: frame() writes it, the motion track samples it and QuadSection
// draws from it.
constexpr std::uint32_t kPosition = 0x80080000;
constexpr std::uint32_t kHead = 0x80090000;

// Draws one flat quad at the position word; its packet is the chain's only node.
class QuadSection final : public psx::present::ReplaySection {
 public:
  // Returns the chain head, or nothing when the redraw refuses the sound write.
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override {
    if (touchesSpu) {
      const std::uint32_t arguments[] = {0, 1};
      if (!redraw.dispatch(kestrun::test::RedrawMachineTest::kSpuWrite, arguments)) return std::nullopt;
    }
    const auto x = static_cast<std::int32_t>(core.mem_r32(kPosition));
    // 0xFFFFFF ends a primitive chain. With loops set, the packet links to its own head and the
    // chain never ends.
    const std::uint32_t link = loops ? kHead : 0xFFFFFF;
    // The tag's top byte counts the words after it: one of colour and command (0x28, a flat quad)
    // and four vertices make 5.
    const std::uint32_t words[] = {5u << 24 | (link & 0xFFFFFF), 0x28FFFFFF, vertex(x, 0), vertex(x + 10, 0),
                                   vertex(x, 10), vertex(x + 10, 10)};
    // The packet goes through the redraw and not straight into core, because frame() demands that
    // the machine is unchanged after a replay.
    for (std::uint32_t i = 0; i < 6; ++i) redraw.writeWord(kHead + 4 * i, words[i]);
    return kHead;
  }
  bool linked(std::uint32_t head) const override { return head == kHead; }

  // Packs y above x in 11 bits each, so vertex(10, 10) is 0x000A000A and an x of -1 becomes 0x7FF.
  static std::uint32_t vertex(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF);
  }

  bool touchesSpu = false;
  bool loops = false;
};

class ReplayFrameTest : public kestrun::test::RedrawMachineTest {
 protected:
  ReplayFrameTest() : replay(section, tracks, {}, nullptr) { game->mods.fps60 = true; }

  void advanceFields(std::uint32_t n) {
    // The distance is asked for again on every turn, since each step ends at the next field
    // boundary.
    for (std::uint32_t i = 0; i < n; ++i) {
      game->timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(game->timing.ticksToNextField()));
    }
  }

  // The record the game's own draw would have sealed: the quad at x in the section's chain.
  static FrameRecord sealedAt(std::uint64_t sequence, std::int32_t x) {
    FrameRecord record(sequence);
    DrawPrimitive quad;
    quad.vertexCount = 4;
    quad.opcode = 0x28;
    // The corners run top left, top right, bottom left, bottom right, the same order as the packet
    // in QuadSection::draw.
    const std::int32_t xs[4] = {x, x + 10, x, x + 10};
    for (int i = 0; i < 4; ++i) quad.vertices[i] = {xs[i], i < 2 ? 0 : 10};
    record.append(quad);
    // The run carries kHead, the head that QuadSection::linked accepts; this is how the section's
    // part of a record is found.
    record.chainRuns.push_back({kHead, 0, 1, {}});
    return record;
  }

  // One logic frame lasting `fields` fields in which the game moves the quad to x.
  FrameRecord frame(std::uint64_t sequence, std::int32_t x, std::uint32_t fields) {
    // Time and position both move before beforeDraw, so the replay finds the new sample in memory.
    advanceFields(fields);
    core.mem_w32(kPosition, static_cast<std::uint32_t>(x), psx::cpu::ExecutableWriteSource::debugger);
    const std::vector<std::uint8_t> before = machineState();
    replay.beforeDraw(core);
    EXPECT_EQ(machineState(), before) << "a replay leaves no trace in the machine";
    replay.sealed(core, sequence, true);
    return sealedAt(sequence, x);
  }

  // -1 marks a missing record; no quad in these tests starts there.
  static std::int32_t firstX(const FrameRecord* record) {
    return record == nullptr ? -1 : std::get<DrawPrimitive>(record->entries.at(0)).vertices[0].x;
  }

  // Declared before tracks, whose initializer refers to it; members are initialized in declaration
  // order. For the same reason section and tracks come before replay.
  const psx::present::MotionWord positionWord[1] = {{0, psx::present::Motion::word}};
  std::array<psx::present::MotionTrack, 1> tracks = [this] {
    psx::present::MotionTrack track;
    track.name = "position";
    track.base = kPosition;
    track.words = positionWord;
    track.stride = 4;
    track.count = 1;
    return std::array<psx::present::MotionTrack, 1>{track};
  }();
  QuadSection section;
  ReplayFrame replay;
  std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);
};

TEST_F(ReplayFrameTest, InBetweensHoldTheQuadAtEachFieldsFraction) {
  FrameRecord previous = frame(1, 0, 2);
  EXPECT_FALSE(replay.covers({1, 0, 2})) << "the first sample has nothing to blend from";
  for (std::uint32_t n : {2u, 3u, 4u}) {
    const std::uint64_t sequence = previous.sequence + 1;
    // The quad moves 120 per logic frame, which divides evenly by 2, 3 and 4. Over three fields
    // the in-betweens lie 40 and 80 past the start.
    const FrameRecord shown = frame(sequence, static_cast<std::int32_t>(120 * (sequence - 1)), n);
    ASSERT_TRUE(replay.replays(sequence));
    ASSERT_TRUE(replay.covers({sequence, previous.sequence, n})) << n;
    EXPECT_FALSE(replay.covers({sequence, previous.sequence - 1, n})) << "another previous record";
    // Fields 0 and n are the two real frames, so only the fields strictly between them have a
    // replayed record.
    EXPECT_EQ(replay.at(shown, previous, 0, vram), nullptr);
    EXPECT_EQ(replay.at(shown, previous, n, vram), nullptr);
    for (std::uint32_t i = 1; i < n; ++i) {
      const FrameRecord* between = replay.at(shown, previous, i, vram);
      ASSERT_NE(between, nullptr) << i << "/" << n;
      const std::int32_t from = firstX(&previous);
      EXPECT_EQ(firstX(between), static_cast<std::int32_t>(std::nearbyint(from + 120.0 * i / n))) << i << "/" << n;
      EXPECT_EQ(between->entries.size(), 1u);
      EXPECT_EQ(replay.at(shown, previous, i, vram), between) << "assembled once";
    }
    previous = shown;
  }
  EXPECT_EQ(replay.intervalsReplayed, 3u);
  // Asking for a field twice counts once, or the sum would be twice as large.
  EXPECT_EQ(replay.inBetweensShown, 1u + 2u + 3u);
}

TEST_F(ReplayFrameTest, OnlyIntervalsOfTwoToFourFieldsAreReplayed) {
  frame(1, 0, 2);
  // A single field leaves no room for an in-between: the draw is replayed, but the interval is not
  // covered.
  frame(2, 10, 1);
  EXPECT_TRUE(replay.replays(2));
  EXPECT_FALSE(replay.covers({2, 1, 1}));
  frame(3, 20, 5);
  EXPECT_FALSE(replay.covers({3, 2, 5}));
  game->mods.fps60 = false;
  // With fps60 off no sample is taken here, so frame 5 has no direct predecessor to blend from,
  // even though the mod is on again.
  frame(4, 30, 2);
  EXPECT_FALSE(replay.replays(4));
  game->mods.fps60 = true;
  frame(5, 40, 2);
  EXPECT_FALSE(replay.covers({5, 4, 2})) << "turning fps60 off broke the chain of samples";
  replay.sealed(core, 6, false);
  EXPECT_TRUE(replay.setFor(5) != nullptr) << "a record that draws nothing leaves the ring alone";
  EXPECT_EQ(replay.intervalsReplayed, 0u);
}

TEST_F(ReplayFrameTest, ASectionThatTouchesADeviceRefusesItsInterval) {
  const FrameRecord first = frame(1, 0, 2);
  // Set only after the first frame, so that a good sample exists and the refusal belongs to the
  // second interval.
  section.touchesSpu = true;
  const FrameRecord second = frame(2, 50, 2);
  EXPECT_FALSE(replay.covers({2, 1, 2}));
  EXPECT_EQ(replay.at(second, first, 1, vram), nullptr);
  EXPECT_EQ(replay.refusedBySection, 1u);
  bool refused = false;
  for (const psx::present::OwnerRow& row : game->ownerJournal.rows)
    refused = refused || row.finding.reason == psx::present::OwnerReason::ReplayRefused;
  EXPECT_TRUE(refused);
}

TEST_F(ReplayFrameTest, ALoopingRedrawnChainHoldsTheInterval) {
  frame(1, 0, 2);
  section.loops = true;
  frame(2, 50, 2);
  EXPECT_FALSE(replay.covers({2, 1, 2}));
  bool chainBreak = false;
  for (const psx::present::OwnerRow& row : game->ownerJournal.rows)
    chainBreak = chainBreak || row.finding.cause == psx::present::HeldCause::chainBreak;
  EXPECT_TRUE(chainBreak);
  // A broken chain in a replay costs only its in-betweens; the device itself must not record a
  // fault.
  EXPECT_FALSE(game->device.fault.latched);
}

TEST_F(ReplayFrameTest, AssemblyNeedsExactlyOneSectionChainAndNoUpload) {
  const FrameRecord first = frame(1, 0, 2);
  FrameRecord shown = frame(2, 50, 2);
  FrameRecord twice = shown;
  // Two runs with the section's head make it unclear which part of the record to replace, so
  // assembly gives up.
  twice.chainRuns.push_back(twice.chainRuns[0]);
  EXPECT_EQ(replay.at(twice, first, 1, vram), nullptr);
  // The intact record is refused too, because field 1 of this interval is already held; the
  // counter therefore stays at 1.
  EXPECT_EQ(replay.at(shown, first, 1, vram), nullptr) << "a held position is not tried again for its record";
  EXPECT_EQ(replay.heldAtAssembly, 1u);
}

}  // namespace
