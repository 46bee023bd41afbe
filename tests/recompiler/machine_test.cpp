// Machine creation, running, cycle budgets, exit flags and block building.
#include <gtest/gtest.h>

#include "recompiler/blockcache.h"
#include "recompiler/execution.h"
#include "recompiler/harness.h"
#include "recompiler/memory.h"

namespace kestrun::test {
namespace {

void nop_cop2(dynarec_state*, uint32_t) {}
void nop_ram(dynarec_state*, bool) {}

// Tries a null table, then a table with only enable_ram, then one with only cop2_op, and finally
// both. One stderr capture spans the three refusals, so the search passes once the message has
// appeared at least one time.
TEST(DynarecInit, RequiresTheTwoMandatoryCallbacks) {
  dynarec_region map[DYNAREC_MAP_ENTRIES]{};
  std::vector<uint8_t> ram(0x200000);
  map[0] = {0, 0x200000, ram.data(), nullptr, nullptr};
  dynarec_ops ops{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(dynarec_init("t", map, DYNAREC_MAP_ENTRIES, nullptr), nullptr);
  ops.enable_ram = nop_ram;
  EXPECT_EQ(dynarec_init("t", map, DYNAREC_MAP_ENTRIES, &ops), nullptr);
  ops.cop2_op = nop_cop2;
  ops.enable_ram = nullptr;
  EXPECT_EQ(dynarec_init("t", map, DYNAREC_MAP_ENTRIES, &ops), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "recompiler error: the operations table lacks a required callback"),
            std::string::npos);
  // The count covers the whole process, so this expects no other machine to be alive. It then goes
  // 0, 1, 0 over one successful create and destroy.
  EXPECT_EQ(dynarec_jit_claims, 0u) << "a refused machine leaves no claim behind";

  // cop2_op is still set from the last refused attempt, so this completes the table.
  ops.enable_ram = nop_ram;
  testing::internal::CaptureStdout();
  dynarec_state* s = dynarec_init("t", map, DYNAREC_MAP_ENTRIES, &ops);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(out.find("Memory map differs from guest addresses; generated code takes slower paths."),
            std::string::npos);
  EXPECT_EQ(s->in_delay_slot_n, 0xFF);
  // Cycle totals elsewhere rest on this default of 2: four instructions cost 8 cycles in
  // FirstEntryBuildsThroughTheCPath.
  EXPECT_EQ(s->cycles_per_opcode, 2u);
  EXPECT_EQ(dynarec_jit_claims, 1u);
  dynarec_destroy(s);
  EXPECT_EQ(dynarec_jit_claims, 0u);
}

TEST(DynarecInit, CodeBufferPoolIsSharedByLaterMachines) {
  std::vector<uint8_t> ram(0x200000);
  // 65,536 words of 8 bytes give a 512 KiB buffer. It is declared ahead of the machines and must
  // outlive both, since the pool lives inside it.
  std::vector<uint64_t> buffer(1 << 16);
  dynarec_region map[DYNAREC_MAP_ENTRIES]{};
  map[0] = {0, 0x200000, ram.data(), nullptr, nullptr};
  // The region length is in bytes, hence the factor of 8.
  map[DYNAREC_MAP_CODE_BUFFER] = {0, uint32_t(buffer.size() * 8), buffer.data(), nullptr, nullptr};
  dynarec_ops ops{};
  ops.cop2_op = nop_cop2;
  ops.enable_ram = nop_ram;
  testing::internal::CaptureStdout();
  dynarec_state* first = dynarec_init("t", map, DYNAREC_MAP_ENTRIES, &ops);
  dynarec_state* second = dynarec_init("t", map, DYNAREC_MAP_ENTRIES, &ops);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->code_pool, nullptr);
  EXPECT_EQ(second->code_pool, first->code_pool);
  // Tests the address of the last byte, not the one past it, so a buffer that ends exactly at 4
  // GiB still counts as low. A 32-bit entry can hold a code address only in that case.
  const bool low = uintptr_t(buffer.data()) + buffer.size() * 8 - 1 < (uintptr_t(1) << 32);
  EXPECT_EQ(bool(first->lut32), low);
  EXPECT_FALSE(second->lut32) << "only the machine that creates the pool may use 32-bit entries";
  testing::internal::CaptureStdout();
  // Both machines share one pool, so it may go only after the second destroy. Freeing it with the
  // first would leave the second with a dangling code_pool.
  dynarec_destroy(first);
  dynarec_destroy(second);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dynarec_code_tlsf, nullptr) << "the last machine destroys the pool";
}

// The code is loaded so that a wrong entry would show: ADDIU would set t0 to 1. With current and
// target both at 100 there is no budget, and the start PC comes back unchanged.
TEST(DynarecRun, TargetEqualToCurrentRunsNothing) {
  GuestMachine m;
  m.load(kCode, {ADDIU(8, 0, 1), JR(31), NOP});
  dynarec_reset_cycle_count(m.state(), 100);
  EXPECT_EQ(dynarec_execute(m.state(), kCode, 100), kCode);
  EXPECT_EQ(m.flags(), 0u);
  EXPECT_EQ(m.gpr(8), 0u);
}

// A loop that never ends by itself: t0 counts the iterations (one block of three instructions).
const std::vector<uint32_t> kEndless = {ADDIU(8, 8, 1), BEQ(0, 0, -2), NOP};

TEST(DynarecRun, BudgetsOfZeroOneAndAllCyclesMakeProgress) {
  // Each instruction costs 2^28 cycles, so an all-cycles budget spans several dispatcher runs
  // (each at most 0x7FFFFFFF cycles) and the 32-bit cycle counter wraps on the way.
  struct Case {
    uint32_t budget;
    uint32_t iterations;
  };
  // A budget of 1 still runs a whole block, so it gives one iteration. One iteration costs 3 *
  // 2^28 cycles: five reach 0xF0000000, still short of 0xFFFFFFFF, and the sixth passes it.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{0xFFFFFFFFu, 6}}) {
    // A new machine for each case, because t0 and the cycle counter would otherwise carry over.
    GuestMachine m;
    dynarec_set_cycles_per_opcode(m.state(), 0x10000000);
    m.load(kCode, kEndless);
    m.run(kCode, c.budget);
    EXPECT_EQ(m.gpr(8), c.iterations) << "budget " << c.budget;
    // Running out of budget is a normal return and raises no exit flag.
    EXPECT_EQ(m.flags(), 0u);
  }
}

// First a SYSCALL ends a run, then a second flag is set from the host. The first must still be
// there afterwards, since flags are combined and not replaced.
TEST(DynarecRun, ExitFlagsAreAddedAndStopTheRun) {
  GuestMachine m;
  dynarec_set_exit_flags(m.state(), 0);
  EXPECT_EQ(m.state()->exit_flags, 0u);
  m.load(kCode, {ADDIU(8, 0, 5), SYSCALL});
  uint32_t pc = m.run(kCode);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_SYSCALL);
  EXPECT_EQ(pc, kCode + 4) << "SYSCALL reports its own PC";
  EXPECT_EQ(m.gpr(8), 5u);
  dynarec_set_exit_flags(m.state(), DYNAREC_EXIT_BREAK);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_SYSCALL | DYNAREC_EXIT_BREAK);
  // Equal counts are the state in which dynarec_execute runs nothing, as
  // TargetEqualToCurrentRunsNothing shows.
  EXPECT_EQ(m.state()->target_cycle, m.state()->current_cycle);
}

// The store goes to 0x1F801000, in the hardware region, and its callback raises a flag in the
// middle of the block. The block still goes on to the SYSCALL at kCode + 8, whose own flag must
// join the first one.
TEST(DynarecRun, AFlagRaisedByACallbackSurvivesALaterExit) {
  struct Raise {
    static void sw(dynarec_state* s, uint32_t, void*, uint32_t, uint32_t) {
      dynarec_set_exit_flags(s, DYNAREC_EXIT_CHECK_INTERRUPT);
    }
  };
  // Starts from the default table so that accesses other than sw keep their usual handlers. It is
  // declared before the machine, which holds a pointer to it, and so is destroyed after it.
  dynarec_region_ops ops = dynarec_default_ops;
  ops.sw = Raise::sw;
  GuestMachine m;
  // The table is swapped before any code is loaded, so no block is built against the old one.
  const_cast<dynarec_region*>(&m.state()->maps[DYNAREC_MAP_HW])->ops = &ops;
  m.load(kCode, {LUI(9, 0x1F80), SW(0, 9, 0x1000), SYSCALL});
  const uint32_t pc = m.run(kCode);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_CHECK_INTERRUPT | DYNAREC_EXIT_SYSCALL);
  EXPECT_EQ(pc, kCode + 8);
}

// Moving the current count to 50 drags the older target of 10 along. Asking for a target of 20
// afterwards is raised to 50 as well, so the target does not fall behind the current count.
TEST(DynarecRun, ResetCycleCountRaisesTheTarget) {
  GuestMachine m;
  m.state()->target_cycle = 10;
  dynarec_reset_cycle_count(m.state(), 50);
  EXPECT_EQ(m.state()->current_cycle, 50u);
  EXPECT_EQ(m.state()->target_cycle, 50u);
  dynarec_set_target_cycle_count(m.state(), 20);
  EXPECT_EQ(m.state()->target_cycle, 50u);
}

// LUI and ORI form 0x80010102, which is 2 past a word boundary. The PC reported is the jump's
// target, not the address of the JR.
TEST(DynarecRun, UnalignedJumpIsAnAddressFault) {
  GuestMachine m;
  m.load(kCode, {LUI(8, 0x8001), ORI(8, 8, 0x0102), JR(8), NOP});
  // Captured only to keep the expected fault message out of the test output.
  testing::internal::CaptureStderr();
  uint32_t pc = m.run(kCode);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_SEGFAULT);
  EXPECT_EQ(pc, 0x80010102u);
}

// Runs the same bad start address with and without an admission callback that refuses. Both record
// the fallback's reason and code, but only the admitted one counts as a fallback block and ends in
// the address fault.
TEST(DynarecRun, PcOutsideTheMapIsAnUnsafeFetch) {
  for (bool refuse : {false, true}) {
    struct Admission {
      // A nonzero return refuses the fallback.
      static int refuse(dynarec_state*, const dynarec_fallback_event*, void*) { return 1; }
    };
    dynarec_ops ops{};
    if (refuse) ops.fallback_admission = Admission::refuse;
    GuestMachine m(&ops);
    uint32_t pc = m.run(0x90000000);
    const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
    EXPECT_EQ(st->last_fallback.reason, uint32_t(DYNAREC_FALLBACK_UNSAFE_FETCH));
    EXPECT_EQ(st->last_fallback.code, -14);
    if (refuse) {
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_FALLBACK_REFUSED);
      // A refusal leaves the PC where it was, because nothing has run.
      EXPECT_EQ(pc, 0x90000000u);
      EXPECT_EQ(st->refusals_by_reason[DYNAREC_FALLBACK_UNSAFE_FETCH], 1u);
      EXPECT_EQ(st->fallback_blocks, 0u);
    } else {
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_SEGFAULT);
      EXPECT_EQ(st->fallback_blocks_by_reason[DYNAREC_FALLBACK_UNSAFE_FETCH], 1u);
      // The state's reason is cleared once the fallback is over; the statistics keep it in
      // last_fallback.
      EXPECT_EQ(m.state()->fallback_reason, 0u);
    }
  }
}

// The store callback calls dynarec_execute on the machine that is already running. The inner call
// must return its PC untouched and print an error, and the outer block must then reach the ADDIU
// that sets t0 to 7.
TEST(DynarecRun, NestedExecuteFromACallbackIsRefused) {
  struct Nest {
    static void sw(dynarec_state* s, uint32_t, void*, uint32_t, uint32_t) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(dynarec_execute(s, kCode, 1000), kCode);
      EXPECT_NE(testing::internal::GetCapturedStderr().find(
                    "recompiler error: guest code at 0x80010000 cannot run from inside a "
                    "running guest"),
                std::string::npos);
    }
  };
  dynarec_region_ops ops = dynarec_default_ops;
  ops.sw = Nest::sw;
  GuestMachine m;
  // Point the hardware region at the nesting callbacks through the state's map.
  const_cast<dynarec_region*>(&m.state()->maps[DYNAREC_MAP_HW])->ops = &ops;
  m.load(kCode, {LUI(9, 0x1F80), SW(0, 9, 0x1000), ADDIU(8, 0, 7), BREAK});
  m.run(kCode);
  EXPECT_EQ(m.gpr(8), 7u) << "the outer run goes on";
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
}

// Builds each sequence without running it and compares the block length. The counts include delay
// slots: BEQ rs=rt gives 3 for the ADDIU, the branch and its slot.
TEST(BlockBuilding, LengthFollowsTheEndingRules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    uint16_t ops;
  };
  // Branch offsets count from the slot. In the branch-back row, BNE at 0 with offset 4 targets
  // word 5, so the scan passes the BEQ at 3 and stops only after the JR at 6 and its slot: 8
  // words. In the JR row, the target is word 4, which carries the scan past the first JR to 7
  // words. A call stops the scan even with such a target pending.
  const Case cases[] = {
      {"SYSCALL first", {SYSCALL, ADDIU(8, 0, 1), JR(31), NOP}, 1},
      {"MTC0 SR first", {0x408C6000, NOP, JR(31), NOP}, 1},
      {"conditional branch runs on", {BNE(8, 0, 3), NOP, ADDIU(8, 0, 1), J(kCode), NOP, NOP}, 5},
      {"BREAK does not end", {BREAK, ADDIU(8, 0, 1), JR(31), NOP}, 4},
      {"BEQ rs=rt ends", {ADDIU(8, 0, 1), BEQ(8, 8, 4), NOP, NOP}, 3},
      {"branch back runs on to an earlier forward branch's target",
       {BNE(8, 0, 4), NOP, ADDIU(8, 0, 1), BEQ(0, 0, -4), NOP, ADDIU(9, 0, 1), JR(31), NOP, NOP},
       8},
      {"JR runs on to an earlier forward branch's target",
       {BEQ(8, 0, 3), NOP, JR(31), NOP, ADDIU(9, 0, 1), JR(31), NOP, NOP}, 7},
      {"a call still ends it", {BEQ(8, 0, 3), NOP, JAL(kCode), NOP, ADDIU(9, 0, 1), JR(31), NOP}, 4},
      {"a target beyond the reach does not keep it going",
       {BNE(8, 0, 100), NOP, BEQ(0, 0, -3), NOP, NOP}, 4},
      {"MTC0 Cause mid-block ends it", {ADDIU(8, 0, 1), 0x40886800, NOP, JR(31), NOP}, 2},
  };
  for (const Case& c : cases) {
    GuestMachine m;
    m.load(kCode, c.code);
    block* b = dynarec_get_block(m.state(), kCode);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->nb_ops, c.ops) << c.name;
    // The stored hash must be reproducible from the finished block, after the passes have
    // rewritten its records.
    EXPECT_EQ(b->hash, dynarec_calculate_block_hash(b)) << c.name;
  }
}

// Decision under test: a scan stops after 1,024 words, and at the end of the region.
TEST(BlockBuilding, LongStraightCodeIsCutAndStillRunsOn) {
  GuestMachine m;
  // 1,100 additions exceed the limit of 1,024, so t0 reaches 1100 only if a second block takes
  // over where the first was cut.
  std::vector<uint32_t> code(1100, ADDIU(8, 8, 1));
  code.push_back(JR(31));
  code.push_back(NOP);
  m.load(kCode, code);
  m.gpr(31) = kExit;
  m.run(kCode);
  EXPECT_EQ(m.gpr(8), 1100u);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, kCode)->nb_ops, 1024u);
  // These two words end at 0x801FFFFF, the last byte of RAM. The BEQ occupies the final word and
  // has no room for its delay slot, so only the ADDIU is kept.
  m.load(0x801FFFF8, {ADDIU(9, 9, 1), BEQ(9, 0, 4)});
  block* end = dynarec_get_block(m.state(), 0x801FFFF8);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->nb_ops, 1u) << "a branch whose slot lies beyond the region is left out";
}

// Nothing has been built yet, so both the block and the code at kExit go through a lookup and
// neither counts as a dispatcher hit.
TEST(BlockBuilding, FirstEntryBuildsThroughTheCPath) {
  GuestMachine m;
  m.load(kCode, {ADDIU(8, 8, 1), JR(31), NOP});
  m.gpr(31) = kExit;
  m.run(kCode);
  const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
  EXPECT_EQ(st->next_block_lookups, 2u) << "the block and the exit BREAK";
  EXPECT_EQ(st->dispatcher_hits, 0u);
  EXPECT_EQ(m.gpr(8), 1u);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
  EXPECT_EQ(m.cycles(), 2u * 4) << "ADDIU, JR, its slot and the BREAK";
}

// The loop makes five passes of three instructions, then runs the JR with its slot and the BREAK
// at kExit. Turning entry statistics off may silence the entry counters but must not change the
// instruction total.
TEST(DynarecStatistics, EntryStatisticsOffStillCountEveryInstruction) {
  dynarec_execution_stats seen[2] = {};
  for (const bool on : {true, false}) {
    GuestMachine m;
    ASSERT_EQ(dynarec_set_entry_statistics(m.state(), on), 0);
    m.load(kCode, {ADDIU(8, 8, 1), BNE(8, 9, -2), NOP, JR(31), NOP});
    m.gpr(9) = 5;
    m.gpr(31) = kExit;
    m.run(kCode);
    EXPECT_EQ(m.gpr(8), 5u);
    // Index 0 holds the run with statistics on, index 1 the one with them off. The copy is needed
    // because the machine, and its statistics with it, ends with this pass of the loop.
    seen[on ? 0 : 1] = *dynarec_get_execution_stats(m.state());
  }
  // Adds up all three counters, since an instruction is booked under the way its block was run.
  const auto instructions = [](const dynarec_execution_stats& st) {
    return st.recompiled_instructions + st.fallback_instructions + st.interpreted_instructions;
  };
  EXPECT_EQ(instructions(seen[0]), instructions(seen[1]));
  EXPECT_EQ(seen[1].block_entries, 0u);
  EXPECT_EQ(seen[1].dispatcher_hits, 0u);
  // Where no code was recompiled, block_entries may stay 0 even with statistics on, so the check
  // applies only to recompiled runs.
  if (seen[0].recompiled_instructions != 0) {
    EXPECT_GT(seen[0].block_entries, 0u) << "counted when on";
  }
}

}  // namespace
}  // namespace kestrun::test
