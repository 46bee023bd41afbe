// Execution slices through the recompiler: how runs end, budgets, device events, host dispatch
// inside a run, and the clock charging.
#include "runtime/psx/machine/exec/execution_fixture.h"

#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "support/mips_words.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutionExitReason;

using ExecutorTest = ExecutionTest;

// The drive reads its sector when the clock services the sector event; the fake disc notes when.
std::vector<std::uint64_t> gSectorReadTicks;
// The callback gets no machine to ask, so a test points this at its own machine's clock before it
// starts a read.
const psx::frame::Timing* gReadClock = nullptr;
// Notes the emulated tick at the moment the drive asks for a sector. It leaves the buffer
// untouched and returns false, since the time of the request is all the test wants. gReadClock
// must be set first, because it is dereferenced without a check.
bool noteSectorRead(psx::cd::Disc*, std::uint32_t, std::uint8_t*, std::size_t) {
  gSectorReadTicks.push_back(gReadClock->emulatedCpuTicks());
  return false;
}
using ExecutorSetupTest = LoadedMachineTest;

TEST_F(ExecutorTest, ARoutineReturnsToItsCallerAsAGuestReturn) {
  const auto result = call(kAddTwo, {40, 2});
  EXPECT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  EXPECT_EQ(result.pc, at(kHalt));
  // Cycles here are counted instructions: the routine is a jump to ra with the addition in its
  // delay slot, so two in all.
  EXPECT_EQ(result.cycles, 2u);
  EXPECT_TRUE(result.text.empty());
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 42u);
  EXPECT_EQ(core.pc, at(kHalt));
}

TEST_F(ExecutorTest, ExecutedInstructionsAreTheRecompiledAndFallbackOnesAndAllReachTheClock) {
  const auto result = call(kCountDown, {100});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  // The loop is two instructions long and runs once more than its argument, and two more
  // instructions return. For 100 that is 2 * 101 + 2 = 204.
  EXPECT_EQ(result.cycles, 2u * 101 + 2);
  const auto& c = core.executor->counters();
  EXPECT_EQ(c[psx::cpu::kExecutedInstructions], result.cycles);
  // The clock moves one tick per counted instruction, so on a fresh machine its reading equals the
  // cycles of the first run.
  EXPECT_EQ(game->timing.emulatedCpuTicks(), result.cycles);
  EXPECT_EQ(c[psx::cpu::kCalls], 1u);
}

// Uses the fixture without the instruction-counting probe, since no guest instruction should run.
// The pc stays at the entry and the clock at 0, so the same run could be started again with a real
// budget.
TEST_F(ExecutorSetupTest, ABudgetOfZeroRunsNothing) {
  const auto result = core.executor->executeUntilExit(at(kSpin), budget(0));
  EXPECT_EQ(result.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(result.cycles, 0u);
  EXPECT_EQ(result.pc, at(kSpin));
  EXPECT_EQ(result.text, "cycle budget exhausted");
  EXPECT_EQ(game->timing.emulatedCpuTicks(), 0u);
}

TEST_F(ExecutorTest, ASpinningGuestEndsWhenItsBudgetIsSpentAndTheExitIsRecorded) {
  const auto result = core.executor->executeUntilExit(at(kSpin), budget(1000));
  EXPECT_EQ(result.reason, ExecutionExitReason::budget_exhausted);
  // A run may overshoot its budget a little, because it does not stop in the middle of a block.
  // The test accepts 1000 to 1009 cycles.
  EXPECT_GE(result.cycles, 1000u);
  EXPECT_LT(result.cycles, 1010u);
  // Clearing bit 2 accepts either word of the spin loop as the resume point: 0x80010080 or
  // 0x80010084.
  EXPECT_EQ(result.pc & ~4u, at(kSpin));
  EXPECT_EQ(counter(24), 1u);
  EXPECT_EQ(counter(25), 1u) << "the resume pc is inside the exec image";
}

TEST_F(ExecutorTest, ABudgetExitOutsideEveryImageIsLoggedAndCounted) {
  ASSERT_TRUE(core.imageCatalog().deactivate(image));
  LogCapture log;
  // The zero is the host dispatch budget, and it ends the run before the missing image can be
  // reported. With dispatches left, the same deactivated image gives a fault, as
  // CodeOutsideEveryImageIsNotRun shows.
  const auto result = core.executor->executeUntilExit(at(kSpin), budget(100, 0));
  EXPECT_EQ(result.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(result.text, "host dispatch budget exhausted");
  EXPECT_EQ(counter(26), 1u);
  EXPECT_TRUE(log.contains("which is NOT in any loaded code image; guest execution will resume there. 1 of 1 budget exit(s)"));
}

TEST_F(ExecutorTest, SlicesAreCutAtTheNextDeviceEvent) {
  gSectorReadTicks.clear();
  gReadClock = &game->timing;
  // The callback, the clock it reads and the drive mode are all set before beginRead, which
  // schedules the first sector event.
  game->cdc.readSectorCallback = noteSectorRead;
  game->cdc.mode = 0x80;
  game->cdc.beginRead(0);  // the drive's first sector event is one double-speed period away
  // The CPU clock is 33,868,800 Hz and double speed reads 150 sectors a second, so the event falls
  // at 33,868,800 / 150 = 225,792 ticks. A budget of 230,000 leaves 4,208 ticks after it, which
  // shows that the event cuts a slice and not the whole run.
  const auto result = core.executor->executeUntilExit(at(kSpin), budget(230'000));
  EXPECT_EQ(result.reason, ExecutionExitReason::budget_exhausted);
  // The first slice stopped at the event, so the device was served at exactly its tick; the run
  // went on to the end of its budget.
  EXPECT_EQ(gSectorReadTicks, (std::vector<std::uint64_t>{225'792}));
  EXPECT_GE(result.cycles, 230'000u);
  EXPECT_EQ(game->timing.emulatedCpuTicks(), result.cycles);
}

TEST_F(ExecutorTest, ADeviceStoreSeesTheGuestTimeOfItsInstruction) {
  // Capturing must be on before the call, or the words the routine stores would not be there to
  // count afterwards.
  core.gpuDevice->captureWords = true;
  const auto result = call(kGp0Write, {0xE1000000});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  ASSERT_EQ(core.gpuDevice->gp0Words.size(), 2u);
  // The stores begin a block after eight instructions: the first commits at least those, and
  // what the two commit together never runs ahead of the instructions executed before them.
  EXPECT_GE(counter(psx::cpu::kDeviceClockCommits), 1u);
  EXPECT_GE(counter(psx::cpu::kDeviceClockCommitInstructions), 8u);
  EXPECT_LE(counter(psx::cpu::kDeviceClockCommitInstructions), 10u);
  EXPECT_EQ(game->timing.emulatedCpuTicks(), result.cycles) << "committed ticks are not charged twice";
}

// The fixture as a plain object, so that one test can build a machine for each translation mode.
// This works because LoadedMachineTest supplies an empty TestBody and is therefore not abstract.
struct TimerMachine : LoadedMachineTest {
  std::uint32_t word(std::uint32_t address) { return core.mem_r32(address); }
};

// Runs the same routine translated and interpreted and compares the timer values it stores. If the
// device clock moved only at block boundaries, readings taken within one block would come out
// equal, and the differences below would be 0.
TEST(ExecutorDeviceTime, ReadsInsideOneBlockSeeTheTimeOfTheirOwnInstruction) {
  std::array<std::array<std::uint32_t, 3>, 2> seen{};
  for (const bool translated : {true, false}) {
    // Declared before the machine, so the mode is in place when the machine is built and the
    // switch is destroyed only after it.
    const TranslationSwitch translation(translated);
    TimerMachine machine;
    // The argument is the address where the routine leaves its three readings, at 0x80100000,
    // 0x80100004 and 0x80100008.
    const auto result = machine.call(kTimerSteps, {0x80100000});
    ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
    ASSERT_EQ(result.cycles, 11u) << (translated ? "translated" : "interpreted");
    // Row 0 holds the translated readings and row 1 the interpreted ones.
    for (std::uint32_t i = 0; i < 3; ++i) seen[translated ? 0 : 1][i] = machine.word(0x80100000 + 4 * i);
  }
  // Root counter 2 counts one per instruction: the readings are one and three instructions apart.
  EXPECT_EQ(seen[0][1] - seen[0][0], 1u);
  // With a first reading of t, the second is t + 1 and the third t + 4.
  EXPECT_EQ(seen[0][2] - seen[0][1], 3u);
  EXPECT_EQ(seen[0], seen[1]) << "translated code and the interpreter see the same ticks";
}

TEST_F(ExecutorTest, ADataStoreIntoATranslatedBlockOnTheSamePageInvalidatesIt) {
  // The first call is what gets the block translated. Without it the later store would have
  // nothing stale to invalidate, and the test would prove nothing.
  ASSERT_EQ(call(kPatched).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 1u);
  ASSERT_GT(counter(psx::cpu::kTranslatedBlocks), 0u) << "the block ran translated";
  // The baseline is taken after the block is translated and just before the patch, so the
  // difference belongs to the one guest store alone.
  const auto before = invalidations(psx::cpu::ExecutableWriteSource::cpu);
  ASSERT_EQ(call(kPatchIt, {0x24020002}).reason, ExecutionExitReason::guest_return);  // li v0, 2
  EXPECT_EQ(invalidations(psx::cpu::ExecutableWriteSource::cpu) - before, 1u) << "the store reached the host";
  ASSERT_EQ(call(kPatched).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 2u) << "the rewritten block runs";
}

// An SWL/SWR pair (one unaligned store once translated) whose first bytes lie in a page without
// code and whose last two rewrite the first word of a translated routine in the next page into
// ADDIU v0, v0, 100: the routine's second call runs the new word, translated as interpreted, with
// the store's base in every segment and a mirror.
struct StraddleMachine : LoadedMachineTest {
  // The routine starts exactly at 0x80021000, so a four-byte store beginning two bytes below it
  // puts two bytes on each side of that boundary.
  static constexpr std::uint32_t kMain = 0x80020000, kRoutine = 0x80021000, kReturn = 0x80020100;
  // Calls the routine, patches it through the given address and calls it again, then returns v0.
  // From 0, the first call adds 1 and the patched one adds 100, giving 101. If the old translation
  // ran again the result would be 2.
  std::uint32_t run(std::uint32_t base) {
    namespace m = mips;
    using namespace psx::cpu;  // NOLINT: register numbers
    // The return address is kept in s0 because each jal overwrites ra, and the last jump goes
    // through s0. The zero words are nops in the delay slots. SWL at offset 3 and SWR at offset 0
    // are the little-endian pair for one unaligned word.
    const std::uint32_t program[] = {
        m::addu(kS0, kRa, kZero), m::jal(kRoutine), 0,     // the first call
        m::swl(kA1, 0x103, kA0), m::swr(kA1, 0x100, kA0),  // the unaligned store
        m::jal(kRoutine), 0, m::jr(kS0), 0};
    const std::uint32_t routine[] = {m::addiu(kV0, kV0, 1), m::jr(kRa), 0};
    placeCode(kMain, program);
    placeCode(kRoutine, routine);
    // Code outside every image is not run, so one image spans the main program, the gap and the
    // whole routine.
    core.imageCatalog().activate("straddle",
                                 {kMain & 0x1FFFFFFF, (kRoutine & 0x1FFFFFFF) + sizeof routine}, 2);
    core.gpr[kV0] = 0;
    core.gpr[kA0] = base - 0x100;  // base: the store's lowest byte, two below the routine
    // In memory order the bytes are A5 A5 64 00. The last two land on the low half of the ADDIU
    // word and make its immediate 0x0064, which is 100. The opcode and register numbers in the
    // high half stay as they were.
    core.gpr[kA1] = 0x0064A5A5;    // its top two bytes: the new immediate's
    core.gpr[kRa] = kReturn;
    const ExecutionResult result = dispatchGuest(core, kMain, budget(10'000), "straddle");
    EXPECT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
    return core.gpr[kV0];
  }
};

TEST(ExecutorStores, AnUnalignedStoreStraddlingOntoTranslatedCodeInvalidatesIt) {
  // This is physical 0x00020FFE. The loop reaches it as 0x80020FFE, 0x00020FFE and 0xA0020FFE, and
  // as 0x00220FFE, one 2 MiB RAM mirror higher. Invalidation has to treat them all as the same
  // place.
  constexpr std::uint32_t kStored = (StraddleMachine::kRoutine & 0x1FFFFFFF) - 2;
  for (const std::uint32_t base :
       {kStored | 0x80000000u, kStored, kStored | 0xA0000000u, kStored + 0x200000}) {
    for (const bool translated : {true, false}) {
      const TranslationSwitch translation(translated);
      // Each combination gets a new machine, so neither a patched routine nor a translation
      // carries over from the one before.
      StraddleMachine machine;
      EXPECT_EQ(machine.run(base), 101u)
          << std::hex << "base " << base << (translated ? ", translated" : ", interpreted");
    }
  }
}

// Stands in for the doubling routine with a result that can be told apart: for 5 it gives 15 where
// the guest code gives 10.
void tripled(Core* machine) { machine->gpr[psx::cpu::kV0] = machine->gpr[psx::cpu::kA0] * 3; }

TEST_F(ExecutorTest, AnOverrideInstalledAfterItsCallerWasTranslatedIsReachedByAJumpOrACall) {
  // Linked exits and calls skip the block-boundary hook; an override installed later still catches
  // the jump and the call.
  ASSERT_EQ(call(kTailDoubled, {5}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 10u);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(call(kCallsDoubled, {5}).reason, ExecutionExitReason::guest_return);
  // The caller adds 100 to what the routine returns: 2 * 5 + 100 = 110, and 115 once the override
  // triples instead.
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 110u);
  // Installed only after both callers have run, so the translations they already have must still
  // find it.
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", tripled, psx::cpu::NativeReturn::Value));
  ASSERT_EQ(call(kTailDoubled, {5}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 15u);
  ASSERT_EQ(call(kCallsDoubled, {5}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 115u);
}

// Calls by JAL and JALR and a jump table through JR, each storing a word with an SWL (a store that
// always calls back, so the owner ledger books it under the writer latch). The first run meets
// every target through the hook; later runs enter them past it with the jump note: the ledger
// books every word under the same block and routine, and no new writer appears.
TEST_F(ExecutorTest, CallsAndRegisterJumpsPastTheHookKeepTheWriterLatchAsTheHookDoes) {
  // Reads a call's target out of its JAL word, so the test need not know where the assembler put
  // the routines. The low 26 bits are a word index: 0x4140 shifted left by two is 0x10500, and the
  // segment bit makes it 0x80010500.
  const auto jalTarget = [&](std::uint32_t offset) {
    return 0x80000000u | (core.mem_r32(at(offset)) & 0x3FFFFFF) << 2;
  };
  const std::uint32_t leaf = jalTarget(kLatchWalk + 0x10), table = jalTarget(kLatchWalk + 0x28);
  using Booking = std::pair<std::uint32_t, std::uint32_t>;  // block, routine
  std::vector<std::vector<Booking>> runs;
  std::size_t writers = 0;
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(call(kLatchWalk, {4}).reason, ExecutionExitReason::guest_return);
    // Every latched call must have been released by the time the routine returns, or the next run
    // would start at a deeper level and book under other writers.
    EXPECT_EQ(core.writerLatch.depth, 0u);
    std::vector<Booking>& booked = runs.emplace_back();
    for (std::uint32_t word = 0; word < 6; ++word) {
      const auto* writer = core.ownerLedger.writer(core.ownerLedger.ownerOf(at(kWalkWords) + 4 * word));
      ASSERT_NE(writer, nullptr) << "word " << word;
      booked.push_back({writer->block, writer->function});
    }
    // Only the first run may add writers, so its count is the mark the later runs are held to.
    if (run == 0) writers = core.ownerLedger.writers.size();
  }
  // The two leaf words come from real calls, so block and routine are the same address. The other
  // four are reached by a jump inside one routine: the block is the address from the jump table,
  // while the routine remains the one that jumped.
  const std::vector<Booking> expected = {{leaf, leaf},
                                         {leaf, leaf},
                                         {core.mem_r32(at(kWalkTable)), table},
                                         {core.mem_r32(at(kWalkTable + 4)), table},
                                         {core.mem_r32(at(kWalkTable + 8)), table},
                                         {core.mem_r32(at(kWalkTable + 12)), table}};
  for (const std::vector<Booking>& booked : runs) EXPECT_EQ(booked, expected);
  EXPECT_EQ(core.ownerLedger.writers.size(), writers) << "later runs book under writers already known";
}

TEST_F(ExecutorTest, ABreakEndsTheRunAsAHostServiceAfterLoggingItsCode) {
  LogCapture log;
  const auto result = call(kBreakHere);
  EXPECT_EQ(result.reason, ExecutionExitReason::host_service);
  EXPECT_EQ(result.text, "break");
  // The break is the first instruction of the routine, and the reported pc is the one after it, so
  // a resumed run would not hit the break again.
  EXPECT_EQ(result.pc, at(kBreakHere) + 4);
  // The code field starts at bit 6 of the instruction and 0x123 sits at bit 16, ten bits up in the
  // field: 291 * 1024 = 297,984.
  EXPECT_TRUE(log.contains("[break] code 297984")) << "break 0x123 puts its code in bits 16-25";
}

TEST_F(ExecutorTest, CodeOutsideEveryImageIsNotRun) {
  // Only the catalog entry goes; the instructions are still in RAM. The refusal therefore comes
  // from the missing identity and not from missing code.
  ASSERT_TRUE(core.imageCatalog().deactivate(image));
  LogCapture log;
  const auto result = core.executor->executeUntilExit(at(kSpin), budget(100));
  EXPECT_EQ(result.reason, ExecutionExitReason::fault);
  EXPECT_EQ(result.text, "ambiguous code-image identity");
  EXPECT_EQ(result.cycles, 0u);
  EXPECT_TRUE(log.contains("host dispatch to 0x80010080 FAILED (ambiguous code-image identity)"));
}

TEST_F(ExecutorTest, AnUnsupportedSyscallIsAFault) {
  const auto result = call(kSyscallThree);
  EXPECT_EQ(result.reason, ExecutionExitReason::fault);
  EXPECT_EQ(result.text, "unsupported syscall selector");
  EXPECT_EQ(counter(psx::cpu::kFaults), 1u);
}

// An override body that only asks for the run to end. The request does not unwind anything: the
// override returns normally, and the executor acts on it afterwards.
void requestFrameBoundary(Core* machine) {
  psx::cpu::requestExecutionExit(*machine, ExecutionExitReason::frame_boundary);
}

void requestTwoExits(Core* machine) {
  psx::cpu::requestExecutionExit(*machine, {ExecutionExitReason::cooperative_yield, 0, 0, "first"});
  psx::cpu::requestExecutionExit(*machine, {ExecutionExitReason::process_exit, 0, 0, "second"});
}

// The caller reaches the override from inside a run, so the request has to end that outer run and
// not just the dispatch. The exit pc lies after the call, so a resumed run goes on in the caller
// without calling the override again.
TEST_F(ExecutorTest, AnOverrideThatRequestsAnExitEndsTheOuterRunAtItsReturnAddress) {
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "stop", requestFrameBoundary,
                                                 psx::cpu::NativeReturn::Void));
  // These tests enter through executeFunction rather than the fixture's call, so ra must be set by
  // hand to the same address that is passed as the return address.
  core.gpr[psx::cpu::kRa] = at(kHalt);
  const auto result = core.executor->executeFunction(at(kCallsDoubled), at(kHalt), budget(1000));
  EXPECT_EQ(result.reason, ExecutionExitReason::frame_boundary);
  // The call sits at offset 8 and its delay slot at 12, which makes 16 the address it returns to.
  EXPECT_EQ(result.pc, at(kCallsDoubled) + 16) << "the override's return address";
  EXPECT_EQ(core.pc, at(kCallsDoubled) + 16);
  EXPECT_EQ(counter(psx::cpu::kHostDispatches), 1u);
}

TEST_F(ExecutorTest, TheFirstOfTwoExitRequestsWins) {
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "two", requestTwoExits,
                                                 psx::cpu::NativeReturn::Void));
  core.gpr[psx::cpu::kRa] = at(kHalt);
  const auto result = core.executor->executeFunction(at(kCallsDoubled), at(kHalt), budget(1000));
  EXPECT_EQ(result.reason, ExecutionExitReason::cooperative_yield);
  EXPECT_EQ(result.text, "first");
  // Taking the first request also drops the second. If it stayed pending, it would end the next
  // run for no reason of that run's own.
  EXPECT_FALSE(core.executionControl().pending());
}

TEST_F(ExecutorTest, WithNoHostDispatchesLeftTheRunEndsAtTheOverride) {
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "stop", requestFrameBoundary,
                                                 psx::cpu::NativeReturn::Void));
  core.gpr[psx::cpu::kRa] = at(kHalt);
  const auto result = core.executor->executeFunction(at(kCallsDoubled), at(kHalt), budget(1000, 0));
  EXPECT_EQ(result.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(result.text, "host dispatch budget exhausted");
  // The pc is the override's entry and not its return address: the override has not run, and a
  // later run with dispatches left can still enter it. Had it run, the reason would be
  // frame_boundary.
  EXPECT_EQ(result.pc, at(kDoubled));
}

TEST_F(ExecutorTest, PendingInterruptsAreServicedAtABlockBoundary) {
  core.pendingWork = psx::cpu::kPendingInterrupt;
  const auto result = call(kCountDown, {3});
  EXPECT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  EXPECT_EQ(core.pendingWork, 0u) << "the interrupt poll ran";
}

TEST_F(ExecutorTest, AStillPendingHostTurnLetsTheGuestGoOnBlockByBlock) {
  // Nothing clears the host-turn bit here: each stop for pending work lets the next block run.
  __atomic_or_fetch(&core.pendingWork, psx::cpu::kPendingHostTurn, __ATOMIC_RELAXED);
  const auto result = call(kCountDown, {10});
  EXPECT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  // For 10 that is 24, the same formula as for an undisturbed run, so stopping for the pending bit
  // neither repeats nor skips an instruction.
  EXPECT_EQ(result.cycles, 2u * 11 + 2);
}

TEST_F(ExecutorTest, GuestLoadsSeeRamThroughItsMirrorsAndZerosInTheBiosRegion) {
  core.mem_w32(0x80100000, 0xCAFEF00D, psx::cpu::ExecutableWriteSource::debugger);
  // RAM is 2 MiB and repeats through the first 8 MiB. Both 0x00300000 and 0x00700000 reduce to
  // 0x00100000, the physical address of the word written above.
  ASSERT_TRUE(call(kLoadWord, {0x00300000}).returned());
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0xCAFEF00Du);
  ASSERT_TRUE(call(kLoadWord, {0x00700000}).returned());
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0xCAFEF00Du);
  ASSERT_TRUE(call(kLoadWord, {0xBFC00100}).returned());
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0u);
}

TEST_F(ExecutorTest, GuestStoresGoInlineUntilAShadowWatchesThem) {
  for (std::uint32_t i = 0; i < 2; ++i) {  // the second time round the block is the recompiled one
    ASSERT_TRUE(call(kStoreWord, {0x1F800010, 0x11 + i}).returned());
    ASSERT_TRUE(call(kStoreWord, {0xA0300040, 0x22 + i}).returned());  // KSEG1, third RAM mirror
  }
  // The second pass stored 0x11 + 1 and 0x22 + 1. The mirrored address 0xA0300040 is physical
  // 0x00300040, which is the RAM word at 0x00100040.
  EXPECT_EQ(core.mem_r32(0x1F800010), 0x12u);
  EXPECT_EQ(core.mem_r32(0x80100040), 0x23u);
  const auto callbacks = counter(psx::cpu::kMemoryCallbacks);
  ASSERT_TRUE(call(kStoreWord, {0x80100080, 5}).returned());
  EXPECT_EQ(counter(psx::cpu::kMemoryCallbacks), callbacks) << "a plain data store needs no callback";
  // Armed only after 5 is in place, so that 5 is the value the rollback has to bring back once 6
  // has been stored.
  core.writeRollback.arm();
  ASSERT_TRUE(call(kStoreWord, {0x80100080, 6}).returned());
  EXPECT_GT(counter(psx::cpu::kMemoryCallbacks), callbacks) << "while a rollback run is open it does";
  core.writeRollback.rollBack();
  EXPECT_EQ(core.mem_r32(0x80100080), 5u) << "the store was logged and is undone";
}

TEST_F(ExecutorTest, InterpreterFallbacksBeyondThePolicysLimitEndTheRun) {
  LogCapture log;
  const auto refused = call(kSmcTwice);
  EXPECT_EQ(refused.reason, ExecutionExitReason::fault);
  // The routine needs more than one fallback block. With a limit of 1 the first is admitted and
  // the next is refused before it executes, so the pc is that of the block that did not run.
  EXPECT_EQ(refused.pc, at(kSmcTwice) + 0x10);
  EXPECT_EQ(refused.text,
            "Dynarec fallback refused before interpreter execution: reason=self_modifying_code, admitted_blocks=1, "
            "limit=1");
  EXPECT_EQ(counter(psx::cpu::kRefusedFallbackCalls), 1u);
  EXPECT_TRUE(log.contains("[guest:error] threshold-exceeded: fallback: max_blocks_per_execution=1 calls=1"));

  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT", "4"));
  const auto admitted = call(kSmcTwice);
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT", "-1"));
  // The setting is read again for each call, so a bad value makes even this routine fault,
  // although it rewrites no code.
  const auto invalid = call(kAddTwo);
  psx::config::clear_runtime("KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT");
  EXPECT_EQ(admitted.reason, ExecutionExitReason::guest_return) << admitted.text;
  EXPECT_EQ(invalid.reason, ExecutionExitReason::fault);
  EXPECT_EQ(invalid.text, "KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT=-1 is invalid; expected a non-negative integer");
}

TEST(ExecutorShutdownTest, AnExecutorThatNeverRanLogsItsLedger) {
  // Declared before the game, so that the runtime outlives it. The log capture starts after the
  // game is built, and the reset inside it makes the destructor write the ledger where it can be
  // seen.
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  LogCapture log;
  game.reset();
  EXPECT_TRUE(log.contains("[guest] shutdown: guest: calls=0 translated_blocks=0"));
}

TEST_F(ExecutorSetupTest, NotifiedWritesAreMadePhysicalAndWordAlignedAcrossTheEndOfThePhysicalSpace) {
  // Loading the fixture has already invalidated code, so the remembered range is emptied and the
  // counter is compared with a baseline rather than with 0.
  core.executor->lastInvalidated = {};
  const auto before = counter(psx::cpu::kInvalidations);
  // Physical space ends at 0x20000000. The range touches the last word, at 0x1FFFFFFC, and the
  // first two words at 0 and 4, which makes two separate pieces.
  psx::cpu::notifyExecutableWrite(core, {0x1FFFFFFE, 0x20000006}, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_EQ(counter(psx::cpu::kInvalidations) - before, 2u) << "the part past the end wraps to 0";
  psx::cpu::notifyExecutableWrite(core, {0, 0x20000000}, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_EQ(counter(psx::cpu::kInvalidations) - before, 3u) << "512 MiB invalidates everything at once";
  // An empty range covers no word and must not count as an invalidation.
  psx::cpu::notifyExecutableWrite(core, {8, 8}, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_EQ(counter(psx::cpu::kInvalidations) - before, 3u);
}

TEST_F(ExecutorTest, ATranslatedRoutineRewrittenByTheHostRunsItsNewCode) {
  ASSERT_EQ(call(kAddTwo, {1, 2}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 3u);
  // Replaces the addition in the delay slot. With 10 and 4 the new code gives 6 and a stale
  // translation would give 14.
  core.mem_w32(at(kAddTwo) + 4, 0x00851023, psx::cpu::ExecutableWriteSource::debugger);  // subu v0, a0, a1
  ASSERT_EQ(call(kAddTwo, {10, 4}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 6u);
}

TEST_F(ExecutorTest, TheLedgerNamesEveryCounter) {
  ASSERT_EQ(call(kAddTwo, {1, 2}).reason, ExecutionExitReason::guest_return);
  const auto lines = psx::cpu::ledgerLines(core.executor->counters());
  EXPECT_TRUE(lines[0].starts_with("guest: calls=1 translated_blocks=")) << lines[0];
  // The two instructions are those of the one call above, and no override was installed, so
  // nothing was dispatched to the host.
  EXPECT_NE(lines[0].find(" executed_instructions=2 host_dispatches=0 "), std::string::npos) << lines[0];
  // mapped_store=1: the Game's seed of the C library's random numbers.
  EXPECT_TRUE(lines[1].starts_with("invalidations_by_source: cpu=0 mapped_store=1 dma=0 module_load=1 debugger=0"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("invalidation_work: dynarec_calls=")) << lines[2];
  EXPECT_EQ(lines[3], "budget_exit: exits=0 pc_in_code_image=0 pc_outside_code_image=0");
  EXPECT_TRUE(lines[4].starts_with("fallback: max_blocks_per_execution=")) << lines[4];
  LogCapture log;
  psx::cpu::logLedger(core.executor->counters(), "label", brisel::Level::Info);
  // The label goes in front of each of these lines, so a single line found in the log still says
  // which ledger it came from.
  EXPECT_TRUE(log.has("guest", "label: budget_exit: exits=0 pc_in_code_image=0 pc_outside_code_image=0"));
  EXPECT_TRUE(log.contains("[guest] label: fallback: max_blocks_per_execution="));
}

}  // namespace
}  // namespace kestrun::test
