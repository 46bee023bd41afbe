/*
 * Checks how a side effect journal treats device accesses, host services and syscalls in its three
 * modes. An original run performs its effects and records them. A native run records them too, but
 * takes its reads from the original's log and withholds its writes, while a discarded run is
 * stopped at the first effect it may not have. The early tests feed a journal by hand; the later
 * ones attach it to a machine through a Scope, which makes it the core's active journal until the
 * Scope ends, and drive it by memory accesses and translated code.
 */
#include "runtime/psx/machine/exec/side_effect_journal.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/machine/exec/execution_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::SideEffect;
using psx::cpu::SideEffectJournal;
using psx::cpu::SideEffectKind;
using psx::cpu::SideEffectMode;
using HostState = SideEffectJournal::HostState;

constexpr std::uint32_t kTimer1Counter = 0x1F801110;
// Reading this address gives the GPU status, while a write to it goes to the GPU's GP1 port. The
// last test relies on both meanings.
constexpr std::uint32_t kGpuStat = 0x1F801814;

TEST(SideEffectJournalTest, ANativeRunIsAnsweredFromTheOriginalInOrderThenFromItsLastRead) {
  const std::vector<SideEffect> original = {
      {SideEffectKind::DeviceRead, kGpuStat, 4, 11},
      {SideEffectKind::DeviceRead, kGpuStat, 4, 22},
      {SideEffectKind::DeviceWrite, 0x1F801810, 4, 5},
  };
  SideEffectJournal native(SideEffectMode::Native, original);
  // Reads are matched by address and width and consumed in order: 11, then 22. Once the log has no
  // further match the last value repeats, so a native loop that polls longer than the original did
  // still gets an answer.
  EXPECT_EQ(native.replayDeviceRead(kGpuStat, 4), 11u);
  EXPECT_EQ(native.replayDeviceRead(kGpuStat, 4), 22u);
  EXPECT_EQ(native.replayDeviceRead(kGpuStat, 4), 22u) << "diverged: the original's last read";
  EXPECT_EQ(native.replayDeviceRead(kGpuStat, 2), 0u) << "never read at this width";
  // False tells the caller not to perform the write. It is journaled all the same, so the log
  // holds four reads and this write, five in all.
  EXPECT_FALSE(native.admitDeviceWrite(0x1F801810, 4, 5));
  ASSERT_EQ(native.effects().size(), 5u);
  EXPECT_EQ(native.effects()[4], (SideEffect{SideEffectKind::DeviceWrite, 0x1F801810, 4, 5}));
  EXPECT_TRUE(native.withholdsGuestTime());
}

TEST(SideEffectJournalTest, ANestedOverrideRunsInANativeRunOnlyAtTheOriginalsPosition) {
  const std::vector<SideEffect> original = {{SideEffectKind::NestedOverride, 0x80012000, 0, 0}};
  SideEffectJournal same(SideEffectMode::Native, original);
  // The journal is empty, so this service would be effect 0, which is where the original has the
  // same one.
  EXPECT_TRUE(same.admitHostService(SideEffectKind::NestedOverride, 0x80012000, 0, HostState::None));
  SideEffectJournal shifted(SideEffectMode::Native, original);
  // One recorded read takes position 0. The override would now be effect 1, where the original's
  // log has nothing, so it is refused although address and kind agree.
  shifted.recordDeviceRead(kGpuStat, 4, 1);
  EXPECT_FALSE(shifted.admitHostService(SideEffectKind::NestedOverride, 0x80012000, 0, HostState::None));
}

TEST(SideEffectJournalTest, AnOriginalRunThatCallsTheBiosBecomesUnreplayable) {
  SideEffectJournal original(SideEffectMode::Original);
  // The call is admitted because the original run must behave as the game does. HostState::Kept
  // says the service leaves state in the host that a snapshot cannot put back, so the run is
  // marked instead of stopped.
  EXPECT_TRUE(original.admitHostService(SideEffectKind::BiosCall, 0xA0, 0x13, HostState::Kept));
  EXPECT_TRUE(original.admitPendingWork());
  ASSERT_TRUE(original.unreplayable());
  EXPECT_EQ(*original.unreplayable(), "original path performed bios-call @0x000000A0 function 0x13");
  EXPECT_FALSE(original.withholdsGuestTime());
}

TEST(SideEffectJournalTest, ADiscardedRunStopsAtItsFirstForbiddenEffect) {
  SideEffectJournal discarded(SideEffectMode::Discard);
  EXPECT_TRUE(discarded.admitSyscall(1, 0x80010000)) << "critical sections keep no host state";
  EXPECT_TRUE(discarded.admitHostService(SideEffectKind::BiosCall, 0xA0, 0x2A, HostState::None));
  // Services at these addresses are refused quietly: the caller gets false and the run goes on.
  // Without the entry, a service that keeps host state would stop the run, as the syscall below
  // does.
  const std::uint32_t withheld[] = {0x80015000};
  discarded.withhold(withheld);
  EXPECT_FALSE(discarded.admitHostService(SideEffectKind::PlatformService, 0x80015000, 0, HostState::Kept));
  EXPECT_THROW(discarded.admitSyscall(3, 0x80010010), psx::cpu::DiscardedRunTouchedDevice);
  ASSERT_TRUE(discarded.discardStop());
  EXPECT_EQ(psx::cpu::describeSideEffect(*discarded.discardStop()), "syscall @0x80010010 function 0x3");
  EXPECT_FALSE(discarded.admitPendingWork());
}

TEST(SideEffectJournalTest, AnOriginalRunPastTheBoundKeepsRunningAndCountsTheRefused) {
  SideEffectJournal original(SideEffectMode::Original);
  // Fills the journal exactly to its bound, which is not yet a violation.
  for (std::size_t i = 0; i < psx::cpu::kMaxSideEffectsPerCall; ++i) original.recordDeviceRead(kGpuStat, 4, 0);
  EXPECT_FALSE(original.boundViolation());
  // Still admitted, since the original run's write has to reach the device. It is counted as
  // refused by the journal, not by the machine.
  EXPECT_TRUE(original.admitDeviceWrite(0x1F801810, 4, 9));
  ASSERT_TRUE(original.boundViolation());
  EXPECT_EQ(original.boundViolation()->journaledCount, 1'048'576u);
  EXPECT_EQ(original.boundViolation()->refusedCount, 1u);
  original.recordDeviceRead(kGpuStat, 4, 0);
  EXPECT_EQ(original.boundViolation()->refusedCount, 2u);
  EXPECT_NE(original.boundViolation()->describe().find("the call could not be stopped"), std::string::npos);
}

TEST(SideEffectJournalTest, ANativeRunPastTheBoundIsStopped) {
  SideEffectJournal native(SideEffectMode::Native);
  // Each write is withheld from the device but still takes a place in the journal, so the loop
  // uses up the bound. The next effect throws: a native run can be abandoned, unlike an original
  // one.
  for (std::size_t i = 0; i < psx::cpu::kMaxSideEffectsPerCall; ++i) native.admitDeviceWrite(0x1F801810, 4, 0);
  EXPECT_THROW(native.admitDeviceWrite(0x1F801810, 4, 0), psx::cpu::JournalBoundExceeded);
  EXPECT_TRUE(native.boundViolation()->stopped);
}

TEST(SideEffectJournalDeathTest, WithholdingNeedsADiscardJournal) {
  SideEffectJournal native(SideEffectMode::Native);
  const std::uint32_t pcs[] = {1};
  EXPECT_DEATH(native.withhold(pcs), "withheld host services need a Discard journal");
}

using JournalMachineTest = MachineTest;

TEST_F(JournalMachineTest, DeviceAccessesOfTheMachinePassTheActiveJournal) {
  // Makes the GPU device keep the words it receives, so an empty list shows that the write was
  // held back.
  core.gpuDevice->captureWords = true;
  SideEffectJournal native(SideEffectMode::Native);
  {
    SideEffectJournal::Scope scope(core, native);
    core.mem_w32(0x1F801810, 0xE1000000, psx::cpu::ExecutableWriteSource::cpu);
  }
  EXPECT_EQ(core.activeJournal, nullptr);
  EXPECT_TRUE(core.gpuDevice->gp0Words.empty()) << "a native run writes no device";
  ASSERT_EQ(native.effects().size(), 1u);

  SideEffectJournal discarded(SideEffectMode::Discard);
  // Opened after the first Scope has closed and the core has no active journal. It stays active to
  // the end of the test, so both reads below pass through it.
  SideEffectJournal::Scope scope(core, discarded);
  core.mem_r32(kTimer1Counter);
  EXPECT_TRUE(discarded.effects().empty()) << "the guest clock may be read";
  // Unlike the timer counter, the GPU status is not open to a discarded run, and a direct access
  // from the host throws on the spot.
  EXPECT_THROW(core.mem_r32(kGpuStat), psx::cpu::DiscardedRunTouchedDevice);
}

using JournalExecutionTest = ExecutionTest;

TEST_F(JournalExecutionTest, ADiscardedRunInTranslatedCodeIsStoppedWhenTheExecutorReturns) {
  core.gpuDevice->captureWords = true;
  // Taken before the call, because the exception leaves the dispatch halfway and the depth must
  // come back to this value.
  const std::uint64_t depth = core.hostDispatchDepth;
  SideEffectJournal discarded(SideEffectMode::Discard);
  {
    SideEffectJournal::Scope scope(core, discarded);
    // The exception must not pass through translated frames, so the stop is noted in the journal
    // and thrown once the executor has returned.
    EXPECT_THROW(call(kReadTimer), psx::cpu::DiscardedRunTouchedDevice);
  }
  ASSERT_TRUE(discarded.discardStop());
  EXPECT_EQ(discarded.discardStop()->kind, SideEffectKind::DeviceWrite);
  // The routine's timer read is allowed; what stops it is its store to this address, which would
  // have reached GP1.
  EXPECT_EQ(discarded.discardStop()->address, kGpuStat);
  EXPECT_TRUE(core.gpuDevice->gp1Words.empty());
  EXPECT_EQ(static_cast<std::uint64_t>(core.hostDispatchDepth), depth) << "the call's pushes were undone";
  EXPECT_EQ(core.writerLatch.depth, 0u);
}

}  // namespace
}  // namespace kestrun::test
