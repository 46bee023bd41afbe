/*
 * Checks that a redraw can run guest code and write guest memory on the live machine, and that its
 * changes are taken back when the GuestRedraw object is destroyed, except for ranges it was told
 * to keep. Each redraw therefore lives in an inner block: checks inside it see the redraw's
 * effects, checks after it see what survives. Redraws nest, and an outer one also undoes what an
 * inner one kept. A call that reaches a device or exceeds its budget returns false and leaves a
 * refusal in the owner journal.
 */
#include "runtime/psx/present/guest_redraw.h"

#include <gtest/gtest.h>

#include "redraw_fixture.h"
#include "runtime/psx/present/owner_journal.h"
#include "support/log_capture.h"

namespace {

// Some tests expect 0 from words here that they never set outside a redraw, so the fixture's own
// code and data must stay clear of this area.
constexpr std::uint32_t kData = 0x80060000;

class GuestRedrawTest : public kestrun::test::RedrawMachineTest {
 protected:
  std::uint32_t word(std::uint32_t address) { return core.mem_r32(address); }
  // Writes outside the redraw's own calls. Used before a redraw opens, it sets the values that the
  // rollback must bring back.
  void poke(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::debugger);
  }
  // Returns the first refusal, or null if there is none. The pointer is to the journal's own row,
  // not to a copy.
  const psx::present::OwnerRow* refusedRow() const {
    for (const psx::present::OwnerRow& row : game->ownerJournal.rows) {
      if (row.finding.reason == psx::present::OwnerReason::ReplayRefused) return &row;
    }
    return nullptr;
  }
};

TEST_F(GuestRedrawTest, EverythingARedrawDoesIsUndoneAtItsEnd) {
  poke(kData, 0x11111111);
  core.gte.writeControl(0, 0x00001000);
  // Taken after the two setup writes, so they belong to the state that must come back.
  const std::vector<std::uint8_t> before = machineState();
  {
    psx::present::GuestRedraw redraw(core);
    // The guest code then stores over the same word, so the rollback must reach past this value to
    // 0x11111111.
    redraw.writeWord(kData, 0x22222222);
    const std::uint32_t arguments[] = {kData, 0x33333333};
    EXPECT_TRUE(redraw.run(kStores, arguments));
    EXPECT_EQ(word(kData), 0x33333333u) << "the word was written twice";
    EXPECT_EQ(word(kData + 4), 0x33333333u);
    // These registers are changed directly, not through the redraw, and must be restored all the
    // same.
    core.gte.writeControl(0, 0x12345678);
    core.gpr[9] = 99;
    core.cop0[12] = 1;
  }
  EXPECT_EQ(machineState(), before);
  EXPECT_EQ(refusedRow(), nullptr);
}

TEST_F(GuestRedrawTest, KeptRangesSurviveTheirRedrawButNotAnOuterOne) {
  {
    psx::present::GuestRedraw redraw(core);
    redraw.writeWord(kData, 1);
    redraw.writeWord(kData + 8, 2);
    redraw.keep(kData, 4);
  }
  EXPECT_EQ(word(kData), 1u);
  EXPECT_EQ(word(kData + 8), 0u);
  {
    psx::present::GuestRedraw redraw(core);
    redraw.writeWord(kData, 5);
    redraw.keep(kData, 4);
    // Cancels the keep just made, so the word goes back to the 1 that the first block left, not to
    // 0.
    redraw.keepNothing();
  }
  EXPECT_EQ(word(kData), 1u) << "after keepNothing nothing survives";
  {
    psx::present::GuestRedraw outer(core);
    {
      psx::present::GuestRedraw inner(core);
      // The 7 outlives the inner redraw but is still a change made during the outer one, which
      // returns the word to 1.
      inner.writeWord(kData, 7);
      inner.keep(kData, 4);
    }
    EXPECT_EQ(word(kData), 7u);
  }
  EXPECT_EQ(word(kData), 1u) << "the outer redraw did not keep it";
}

TEST_F(GuestRedrawTest, WordsWrittenTogetherAreKeptOrUndoneWordByWord) {
  for (std::uint32_t i = 0; i < 3; ++i) poke(kData + 4 * i, 0x100 + i);
  const std::uint32_t words[] = {1, 2, 3};
  const auto expectWords = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c,
                               const char* when) {
    EXPECT_EQ(word(kData), a) << when;
    EXPECT_EQ(word(kData + 4), b) << when;
    EXPECT_EQ(word(kData + 8), c) << when;
  };
  {
    psx::present::GuestRedraw redraw(core);
    redraw.writeWords(kData, words);
    expectWords(1, 2, 3, "written");
    redraw.keep(kData + 4, 4);
  }
  expectWords(0x100, 2, 0x102, "only the kept word survives");
  {
    psx::present::GuestRedraw outer(core);
    {
      psx::present::GuestRedraw inner(core);
      const std::uint32_t again[] = {4, 5, 6};
      inner.writeWords(kData, again);
      // Six bytes cover the word at +0 and half of the word at +4. A word kept only in part is
      // undone, so +4 returns to 2 and does not hold 5.
      inner.keep(kData, 6);  // the first word whole, the second in part
    }
    expectWords(4, 2, 0x102, "kept by the inner redraw");
  }
  expectWords(0x100, 2, 0x102, "the outer redraw undoes what the inner one kept");
}

TEST_F(GuestRedrawTest, ADrawThatTouchesADeviceIsStoppedAndRefused) {
  kestrun::test::LogCapture log;
  const std::vector<std::uint8_t> before = machineState();
  {
    psx::present::GuestRedraw redraw(core);
    const std::uint32_t arguments[] = {0, 0x7FFF};
    EXPECT_FALSE(redraw.dispatch(kSpuWrite, arguments));
  }
  EXPECT_EQ(machineState(), before);
  const psx::present::OwnerRow* row = refusedRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->finding.code, kSpuWrite);
  EXPECT_EQ(row->finding.sample, 0x1F801C00u) << "the side effect's address";
  EXPECT_TRUE(log.contains("the redraw of 0x80030040 reached ")) << log.all();
}

TEST_F(GuestRedrawTest, ARunawayDrawIsStoppedAtItsBudget) {
  const std::vector<std::uint8_t> before = machineState();
  {
    psx::present::GuestRedraw redraw(core);
    // The call comes back only because the budget ends it.
    EXPECT_FALSE(redraw.run(kForever, {}));
  }
  EXPECT_EQ(machineState(), before);
  const psx::present::OwnerRow* row = refusedRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->finding.code, kForever);
}

TEST_F(GuestRedrawTest, ASkipLeavesOutTheCallAndRunsItsActionOnce) {
  int actions = 0;
  {
    psx::present::GuestRedraw redraw(core);
    // The action captures the redraw by reference and writes through it, so its write is rolled
    // back with the others. The counter is host state and keeps its value after the block.
    const psx::present::GuestRedraw::Skip skip{kStores, 0, [&] {
                                                 ++actions;
                                                 redraw.writeWord(kData + 4, 0xABCD);
                                               }};
    const std::uint32_t arguments[] = {kData, 0x1234};
    EXPECT_TRUE(redraw.dispatchTo(kCaller, kReturn, arguments, {&skip, 1}));
    EXPECT_EQ(word(kData), 0u) << "the skipped call did not run";
    EXPECT_EQ(word(kData + 4), 0xABCDu);
    EXPECT_EQ(word(kData + 8), 0x1234u) << "the caller went on after the call";
    EXPECT_EQ(core.gpr[psx::cpu::kSp], 0x801FFF00u);
  }
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(word(kData + 8), 0u);
}

}  // namespace
