// Exit requests, budgets, pending work and guest time on a machine without a translator.
#include <gtest/gtest.h>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutionBudget;
using psx::cpu::ExecutionControl;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

TEST(ExecutionExit, NamesEveryReasonAndCallsOthersInvalid) {
  EXPECT_EQ(psx::cpu::executionExitName(ExecutionExitReason::frame_boundary), "frame-boundary");
  EXPECT_EQ(psx::cpu::executionExitName(ExecutionExitReason::fault), "fault");
  // A value with no name of its own still gives printable text, which matters because exit names
  // go into log messages.
  EXPECT_EQ(psx::cpu::executionExitName(static_cast<ExecutionExitReason>(8)), "invalid");
}

TEST(ExecutionControlTest, ConsumingFillsInThePcOnlyWhenTheRequestHadNone) {
  ExecutionControl control;
  control.requested = ExecutionResult{ExecutionExitReason::frame_boundary, 0, 5, {}};
  const auto withoutPc = control.consume(0x80010000, 100);
  ASSERT_TRUE(withoutPc);
  EXPECT_EQ(withoutPc->pc, 0x80010000u);
  // The cycles already in the request are added to those passed in: 5 + 100.
  EXPECT_EQ(withoutPc->cycles, 105u);
  EXPECT_FALSE(control.pending());
  control.requested = ExecutionResult{ExecutionExitReason::process_exit, 0x1234, 0, "exit"};
  EXPECT_EQ(control.consume(0x80010000, 0)->pc, 0x1234u);
  // Consuming takes the request out, so a second call finds nothing.
  EXPECT_FALSE(control.consume(0, 0));
}

// Each scope puts back the pin it found when it opened. C++ destroys the inner scope first, so the
// outer budget returns before the pin is finally removed.
TEST(ExecutionControlTest, UnsuspendableScopesNestAndRestoreInReverse) {
  ExecutionControl control;
  {
    ExecutionControl::Unsuspendable outer(control, {10, 1});
    {
      ExecutionControl::Unsuspendable inner(control, {20, 2});
      EXPECT_EQ(control.pinned->cycles, 20u);
    }
    EXPECT_EQ(control.pinned->cycles, 10u);
  }
  EXPECT_FALSE(control.pinned);
}

using MachineControlTest = MachineTest;

TEST_F(MachineControlTest, ATurnIsOneNtscFieldOfTicksUnlessPinned) {
  const ExecutionBudget turn = ExecutionBudget::currentTurn(core);
  // The whole ticks of one field at 59.817 Hz.
  EXPECT_EQ(turn.cycles, 566'206u);
  EXPECT_EQ(turn.hostDispatches, turn.cycles);
  // While the scope lives, its pinned budget replaces the computed field for anyone who asks for
  // the current turn.
  ExecutionControl::Unsuspendable pin(core.executionControl(), {7, 3});
  EXPECT_EQ(ExecutionBudget::currentTurn(core).cycles, 7u);
}

TEST_F(MachineControlTest, OnlyTheFirstRequestIsKeptAndAReturnIsNotFiled) {
  // A guest return is the normal end of a call: it is reported as true and leaves no request
  // behind. Other exits give false and are filed for the callers further out.
  EXPECT_TRUE(psx::cpu::completeOrPropagate(core, {ExecutionExitReason::guest_return, 4, 0, {}}));
  EXPECT_FALSE(core.executionControl().pending());
  EXPECT_FALSE(psx::cpu::completeOrPropagate(core, {ExecutionExitReason::cooperative_yield, 0, 0, "first"}));
  // The earlier request wins even though this one is a fault, so the reason that first stopped
  // execution is not overwritten.
  psx::cpu::requestExecutionExit(core, {ExecutionExitReason::fault, 0, 0, "second"});
  ASSERT_TRUE(core.executionControl().pending());
  EXPECT_EQ(core.executionControl().pending()->text, "first");
}

TEST_F(MachineControlTest, ANonReturnThatIsRequiredToReturnIsLogged) {
  LogCapture log;
  EXPECT_FALSE(psx::cpu::requireGuestReturn({ExecutionExitReason::fault, 0x80010000, 12, "boom"}, "crt0"));
  EXPECT_TRUE(log.contains(
      "crt0 required a completed guest call, but execution exited as fault at 0x80010000 after 12 cycles: boom"));
}

TEST(SegmentClock, CommitsOnlyWhatIsNewAndChargesTheRestOnce) {
  psx::cpu::SegmentClockLedger ledger;
  ledger.beginSegment(1000);
  EXPECT_EQ(ledger.commitThrough(1007), 7u);
  EXPECT_EQ(ledger.commitThrough(1007), 0u);
  // A point behind the last commit adds nothing and does not move the mark back from 1007, so the
  // next commit to 1009 yields 2 and not 19.
  EXPECT_EQ(ledger.commitThrough(990), 0u);
  EXPECT_EQ(ledger.commitThrough(1009), 2u);
  // Nine cycles are committed by now, so 11 of 20 remain. A total of 5 is below that and gives 0
  // instead of wrapping around as an unsigned difference would.
  EXPECT_EQ(ledger.uncommitted(20), 11u);
  EXPECT_EQ(ledger.uncommitted(5), 0u);
}

TEST_F(MachineControlTest, AJournalThatWithholdsGuestTimeKeepsTheClockStill) {
  psx::cpu::accountGuestInstructions(core, 10);
  EXPECT_EQ(game->timing.emulatedCpuTicks(), 10u);
  psx::cpu::SideEffectJournal journal(psx::cpu::SideEffectMode::Native);
  // While this scope is open, instructions are accounted to the journal's run and the machine
  // clock stays at the 10 ticks already counted.
  psx::cpu::SideEffectJournal::Scope scope(core, journal);
  psx::cpu::accountGuestInstructions(core, 10);
  EXPECT_EQ(game->timing.emulatedCpuTicks(), 10u);
}

TEST_F(MachineControlTest, PendingWorkServiceLeavesAQuietMachineAlone) {
  core.gpr[psx::cpu::kS0] = 5;
  psx::cpu::servicePendingWork(core);
  EXPECT_EQ(core.pendingWork, 0u);
  core.pendingWork = psx::cpu::kPendingInterrupt;
  psx::cpu::SideEffectJournal journal(psx::cpu::SideEffectMode::Discard);
  {
    psx::cpu::SideEffectJournal::Scope scope(core, journal);
    // Under a discarding journal the service must not use up the interrupt flag, or the real run
    // afterwards would miss it. Only the call after the scope closes clears it.
    psx::cpu::servicePendingWork(core);
    EXPECT_EQ(core.pendingWork, psx::cpu::kPendingInterrupt) << "left pending for after the discarded run";
  }
  psx::cpu::servicePendingWork(core);
  EXPECT_EQ(core.pendingWork, 0u);
}

}  // namespace
}  // namespace kestrun::test
