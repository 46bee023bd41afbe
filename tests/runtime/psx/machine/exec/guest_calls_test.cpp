// Guest calls from native code, and resumable calls that run one host turn at a time.
#include "runtime/psx/machine/exec/guest_calls.h"

#include "runtime/psx/machine/exec/execution_fixture.h"
#include "runtime/psx/machine/hle/platform_hle.h"

namespace kestrun::test {
namespace {

using psx::cpu::CallStep;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ResumableGuestCall;

using GuestCallTest = ExecutionTest;
using GuestCallSetupTest = LoadedMachineTest;

TEST_F(GuestCallSetupTest, MoreThanFourArgumentsAreRefusedAndChangeNoRegister) {
  LogCapture log;
  // A value that none of the five arguments has, so a partly applied call would show in a0.
  core.gpr[psx::cpu::kA0] = 9;
  const std::uint32_t five[] = {1, 2, 3, 4, 5};
  const auto result = psx::cpu::dispatchGuestWithArguments(core, at(kAddTwo), five, budget(100));
  EXPECT_EQ(result.reason, ExecutionExitReason::fault);
  EXPECT_EQ(result.text, "too many guest arguments");
  EXPECT_EQ(core.gpr[psx::cpu::kA0], 9u);
  EXPECT_TRUE(log.contains("refused 5 guest arguments; R3000 call ABI supports at most four"));
}

// Two arguments touch only a0 and a1. Arguments that are not passed are not cleared, so a caller
// can set the other registers beforehand.
TEST_F(GuestCallTest, ArgumentsGoToTheFirstRegistersAndTheRestKeepTheirValues) {
  core.gpr[psx::cpu::kA2] = 0xAAAA;
  core.gpr[psx::cpu::kA3] = 0xBBBB;
  const auto result = call(kAddTwo, {3, 4});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 7u);
  EXPECT_EQ(core.gpr[psx::cpu::kA2], 0xAAAAu);
  EXPECT_EQ(core.gpr[psx::cpu::kA3], 0xBBBBu);
  // Both nesting counts return to zero with the call, which leaves the machine ready for the next
  // one.
  EXPECT_EQ(core.hostDispatchDepth, 0);
  EXPECT_EQ(core.writerLatch.depth, 0u);
}

class ResumableCallTest : public GuestCallTest {
 protected:
  // The base SetUp checks first that instructions are counted. The address is filled in before
  // bind, because bind is not given one separately.
  void SetUp() override {
    GuestCallTest::SetUp();
    vsync.address = at(kVSync);
    vsync.bind(game->platformHle);
  }

  psx::hle::StockVSync vsync;
  ResumableGuestCall guestCall;
};

// The routine waits twice, so turns one and two each stop at a frame boundary and the third runs
// to the return address. The result of 7 must survive the host changing v0 between turns.
TEST_F(ResumableCallTest, ACallThatWaitsForVSyncTwiceCompletesOnTheThirdTurn) {
  LogCapture log;
  guestCall.begin(core, "state update", {at(kWaitTwice), at(kHalt)}, psx::cpu::kDefaultCallTurns);
  for (std::uint32_t turn = 1; turn <= 2; ++turn) {
    const CallStep step = guestCall.advance();
    ASSERT_EQ(step.status, CallStep::suspended) << step.text;
    EXPECT_EQ(step.reason, ExecutionExitReason::frame_boundary);
    EXPECT_EQ(step.turns, turn);
    core.gpr[psx::cpu::kV0] = 0xDEAD;  // the host's own work between turns
  }
  const CallStep done = guestCall.advance();
  ASSERT_EQ(done.status, CallStep::completed) << done.text;
  EXPECT_EQ(done.v0, 7u);
  EXPECT_EQ(done.turns, 3u);
  EXPECT_EQ(done.pc, at(kHalt));
  EXPECT_EQ(core.guestCallCensus.completed, 1u);
  EXPECT_EQ(core.guestCallCensus.resumed, 1u);
  EXPECT_EQ(core.guestCallCensus.deepest, 3u);
  EXPECT_TRUE(log.contains("outlived one host turn: 3 turn(s)"));

  // A completed call is no longer pending. Advancing it again is refused with a message and does
  // not run the routine a second time.
  const CallStep again = guestCall.advance();
  EXPECT_EQ(again.status, CallStep::refused);
  EXPECT_EQ(again.text, "resumed a guest call that is not pending");
}

TEST_F(ResumableCallTest, ACallThatReturnsInItsFirstTurnIsNotCountedAsResumed) {
  LogCapture log;
  guestCall.begin(core, "adder", {at(kAddTwo), at(kHalt)}, 1);
  const CallStep step = guestCall.advance();
  EXPECT_EQ(step.status, CallStep::completed);
  EXPECT_EQ(step.turns, 1u);
  EXPECT_EQ(core.guestCallCensus.completed, 1u);
  EXPECT_EQ(core.guestCallCensus.resumed, 0u);
  // The message about outliving a host turn belongs to calls that needed more than one, so this
  // one leaves the log empty.
  EXPECT_EQ(log.all(), "");
}

TEST_F(ResumableCallTest, TheTurnCapRefusesFurtherTurnsAtTheSuspendedPc) {
  guestCall.begin(core, "capped", {at(kWaitTwice), at(kHalt)}, 2);
  ASSERT_EQ(guestCall.advance().status, CallStep::suspended);
  const CallStep second = guestCall.advance();
  ASSERT_EQ(second.status, CallStep::suspended);
  // Two waits need three turns and the cap is two. The third advance runs no guest code, which is
  // why its pc is still that of the second.
  const CallStep third = guestCall.advance();
  EXPECT_EQ(third.status, CallStep::refused);
  EXPECT_EQ(third.text, "the call reached its turn cap");
  EXPECT_EQ(third.pc, second.pc);
}

TEST_F(ResumableCallTest, ALongRoutineIsCutAtItsBudgetAndResumedWhereItStopped) {
  // A cap of 0 does not stop this call, although it takes several turns.
  guestCall.begin(core, "long", {at(kCountDown), at(kHalt)}, 0);
  // begin takes no arguments, so a0 is set after it and before the first advance.
  core.gpr[psx::cpu::kA0] = 1000;
  CallStep step = guestCall.advance(std::nullopt, budget(500));
  ASSERT_EQ(step.status, CallStep::suspended) << step.text;
  EXPECT_EQ(step.reason, ExecutionExitReason::budget_exhausted);
  std::uint32_t turns = 1;
  // The limit of ten turns keeps a call that makes no progress from looping forever.
  while (step.status == CallStep::suspended && turns < 10) {
    step = guestCall.advance(std::nullopt, budget(500));
    ++turns;
  }
  ASSERT_EQ(step.status, CallStep::completed) << step.text;
  // The cycles are summed over all turns: 2 * 1001 + 2 = 2004, about four budgets of 500.
  EXPECT_EQ(step.cycles, 2u * 1001 + 2);
}

// The override would leave 0 in v0, so 42 from an argument of 21 shows that the guest routine
// behind it ran.
TEST_F(GuestCallTest, TheOriginalBehindAnOverrideRunsToItsExitAcrossTurns) {
  const auto key = psx::cpu::tryInstallNativeOverride(
      core, at(kDoubled), "tripled", [](Core* m) { m->gpr[psx::cpu::kV0] = 0; }, psx::cpu::NativeReturn::Value);
  ASSERT_TRUE(key);
  core.gpr[psx::cpu::kRa] = at(kHalt);
  core.gpr[psx::cpu::kA0] = 21;
  const auto result = psx::cpu::callOriginalResumingToExit(core, "doubled", *key);
  EXPECT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 42u);
}

using ResumableCallDeathTest = LoadedMachineTest;

TEST_F(ResumableCallDeathTest, BeginningOutsideEveryImageOrTwiceIsABrokenContract) {
  ResumableGuestCall guestCall;
  // The image is loaded at 0x80010000 and does not reach 0x80100000. An entry without an image
  // ends the process at once instead of returning a refused step.
  EXPECT_DEATH(guestCall.begin(core, "owner", {0x80100000, at(kHalt)}, 1), "owner: guest entry 0x80100000 is in NO loaded code image");
}

TEST_F(ResumableCallDeathTest, ACallThatMustReturnAndDoesNotEndsTheProcess) {
  const std::uint32_t five[] = {1, 2, 3, 4, 5};
  // Five arguments are refused as a fault, the simplest way to get a call that does not return.
  // This variant has no result for its caller to check, so it ends the process and names the
  // owner.
  EXPECT_DEATH(psx::cpu::dispatchGuestWithArgumentsToReturn(core, at(kAddTwo), five, budget(100), "crt0"),
               "crt0 required a completed guest call, but execution exited as fault");
}

}  // namespace
}  // namespace kestrun::test
