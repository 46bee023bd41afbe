// The optimizer passes, one table per pass, on blocks built from guest memory.
#include <gtest/gtest.h>

#include <random>

#include "recompiler/execution.h"
#include "recompiler/harness.h"
#include "recompiler/constprop.h"
#include "recompiler/delay_slots.h"
#include "recompiler/optimizer.h"

namespace kestrun::test {
namespace {

// MIPS register numbers under their usual names, for use with the instruction builders.
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, A0 = 4, A1 = 5, V0 = 2, V1 = 3, SP = 29, RA = 31;

// These builders take operands in assembler order, destination first, and reorder them for
// mips_rtype, which wants rs, rt, rd and then the shift amount. Constant shifts have no rs, so
// that field is 0.
uint32_t SLL(uint32_t rd, uint32_t rt, uint32_t sa) { return mips_rtype(OP_SPECIAL_SLL, 0, rt, rd, sa); }
uint32_t SRA(uint32_t rd, uint32_t rt, uint32_t sa) { return mips_rtype(OP_SPECIAL_SRA, 0, rt, rd, sa); }
// For loads the loaded register comes first and the base second, while mips_itype takes the base
// first.
uint32_t LBU(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_LBU, rs, rt, uint32_t(off)); }
uint32_t LB(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_LB, rs, rt, uint32_t(off)); }
uint32_t LWL(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_LWL, rs, rt, uint32_t(off)); }
uint32_t LWR(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_LWR, rs, rt, uint32_t(off)); }
// Multiply and divide write HI and LO, so there is no destination and the rd field is 0.
uint32_t MULTU(uint32_t rs, uint32_t rt) { return mips_rtype(OP_SPECIAL_MULTU, rs, rt, 0); }
uint32_t MULT(uint32_t rs, uint32_t rt) { return mips_rtype(OP_SPECIAL_MULT, rs, rt, 0); }
uint32_t DIV(uint32_t rs, uint32_t rt) { return mips_rtype(OP_SPECIAL_DIV, rs, rt, 0); }
uint32_t MFLO(uint32_t rd) { return mips_rtype(OP_SPECIAL_MFLO, 0, 0, rd); }
uint32_t MFHI(uint32_t rd) { return mips_rtype(OP_SPECIAL_MFHI, 0, 0, rd); }
uint32_t ANDI(uint32_t rt, uint32_t rs, uint32_t imm) { return mips_itype(OP_ANDI, rs, rt, imm); }
uint32_t ORR(uint32_t rd, uint32_t rs, uint32_t rt) { return mips_rtype(OP_SPECIAL_OR, rs, rt, rd); }

// Keeps the machine alive together with a block built from its state; b must not be used once the
// machine is gone. A temporary Built is fine within a single expression, as in build(code).op(1).
struct Built {
  std::unique_ptr<GuestMachine> machine;
  block* b;
  const opcode& op(size_t i) const { return b->opcode_list[i]; }
  // Copies the instruction words as the passes left them, without flags or PCs, so that a test can
  // compare them with a plain list.
  std::vector<uint32_t> words() const {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < b->nb_ops; ++i) w.push_back(b->opcode_list[i].c);
    return w;
  }
};

// Only the presence of this hook matters to the tests that use it: they build blocks and never run
// them.
int boundary_continue(dynarec_state*, uint32_t, uint32_t*, void*) { return 0; }

// Loads the code at kCode in a new machine and returns the block after the optimizer passes.
// Stdout is captured to keep start-up messages out of the test output.
Built build(const std::vector<uint32_t>& code, bool hook = false, bool ram_callbacks = false) {
  testing::internal::CaptureStdout();
  dynarec_ops ops{};
  if (hook) ops.block_boundary = boundary_continue;
  auto m = std::make_unique<GuestMachine>(&ops);
  // Must come before dynarec_get_block, because the passes choose store flags by whether RAM has
  // callbacks.
  if (ram_callbacks)
    const_cast<dynarec_region*>(&m->state()->maps[DYNAREC_MAP_RAM])->ops = &dynarec_default_ops;
  m->load(kCode, code);
  block* b = dynarec_get_block(m->state(), kCode);
  testing::internal::GetCapturedStdout();
  // Moving the unique_ptr hands over ownership but leaves the machine at its address, so b stays
  // valid.
  return Built{std::move(m), b};
}

// Checks recognition first, then what running the recognised block does to memory and to the cycle
// count.
TEST(Pipeline, MemsetLoopIsRecognisedOnlyWhole) {
  const std::vector<uint32_t> loop = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                      0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};
  Built whole = build(loop);
  EXPECT_EQ(whole.b->flags & (BLOCK_IS_MEMSET | BLOCK_NEVER_COMPILE),
            BLOCK_IS_MEMSET | BLOCK_NEVER_COMPILE);
  // The lookup table already leads to the shared memset entry. The block itself carries
  // BLOCK_NEVER_COMPILE, so it needs no code of its own.
  EXPECT_EQ(dynarec_lut_get(whole.machine->state(), dynarec_code_slot(kCode)),
            uintptr_t(whole.machine->state()->memset_entry));
  // Changes just the last of the nine words, the slot of the final jump. A match on the loop alone
  // would then lose the effect of that slot.
  std::vector<uint32_t> broken = loop;
  broken[8] = ADDIU(T0, 0, 1);
  broken.push_back(NOP);
  EXPECT_FALSE(build(broken).b->flags & BLOCK_IS_MEMSET);

  // Running it clears a1 words from a0, charges 8 + 20 * a1 cycles and returns to ra.
  for (uint32_t words : {0u, 4u}) {
    GuestMachine& m = *whole.machine;
    // Five words are filled although at most four are cleared, so a write one word too far would
    // show.
    for (uint32_t i = 0; i < 5; ++i) m.write32(kData + 4 * i, 0xFFFFFFFF);
    m.gpr(A0) = kData;
    m.gpr(A1) = words;
    m.gpr(RA) = kExit;
    m.run(kCode);
    EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
    // For 4 words this is 8 + 80 + 2 = 90 cycles, and for 0 words 8 + 2 = 10.
    EXPECT_EQ(m.cycles(), 8 + 20 * words + 2) << "plus the BREAK at ra";
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(m.read32(kData + 4 * i), i < words ? 0u : 0xFFFFFFFFu) << words << " words";
  }
}

// The BNE jumps from word 0 to word 3, over word 2. Both the branch and the word it skips become
// 0, while the DIV in the slot stays. They are blanked and not removed, so the other records keep
// their positions.
TEST(Pipeline, DivisionChecksAreRemoved) {
  Built b = build({BNE(V1, 0, 2), DIV(V0, V1), 0x0007000D, JR(RA), NOP});
  EXPECT_EQ(b.words(), (std::vector<uint32_t>{0, DIV(V0, V1), 0, JR(RA), 0}));
}

// Two different branches in a row need emulation, and the instruction after the second one gets
// DYNAREC_SYNC. When the second equals the first it is blanked, and the first is again an ordinary
// branch with an empty slot.
TEST(Pipeline, BranchesInDelaySlots) {
  Built pair = build({BNE(T0, 0, 4), BEQ(T1, 0, 6), ADDIU(T2, 0, 1), JR(RA), NOP});
  EXPECT_TRUE(pair.op(0).flags & DYNAREC_EMULATE_BRANCH);
  EXPECT_TRUE(pair.op(2).flags & DYNAREC_SYNC);
  Built same = build({BNE(T0, 0, 4), BNE(T0, 0, 4), ADDIU(T2, 0, 1), JR(RA), NOP});
  EXPECT_EQ(same.op(1).c, 0u) << "an identical conditional branch in the slot is dropped";
  EXPECT_FALSE(same.op(0).flags & DYNAREC_EMULATE_BRANCH);
  Built jumps = build({J(kCode + 0x100), J(kCode + 0x100), NOP});
  EXPECT_NE(jumps.op(1).c, 0u) << "jumps have absolute targets: both stay, emulated";
}

// The instruction right after a load still sees the register's old value. Running the reader first
// gives the same result without tracking the delay, as long as the two are otherwise independent.
TEST(Pipeline, LoadDelayReadersSwap) {
  Built swapped = build({LW(T0, A0, 0), ADDU(T1, T0, T2), ADDIU(V0, 0, 1), JR(RA), NOP});
  EXPECT_EQ(swapped.op(0).c, ADDU(T1, T0, T2));
  EXPECT_EQ(swapped.op(1).c, LW(T0, A0, 0));
  EXPECT_EQ(swapped.op(0).pc, kCode + 4) << "records carry their pc";
  // ADDU writes A0 here, so moving it in front would make the load use a changed address.
  Built kept = build({LW(T0, A0, 0), ADDU(A0, T0, T2), ADDIU(V0, 0, 1), JR(RA), NOP});
  EXPECT_EQ(kept.op(0).c, LW(T0, A0, 0)) << "the reader writes the load's base";
  // The BNE at word 2 with offset -2 lands on word 1, the reader. After a swap, that position
  // would hold the load instead, and each jump there would run the wrong instruction.
  Built target = build({LW(T0, A0, 0), ADDU(T1, T0, T2), BNE(V0, 0, -2), NOP, JR(RA), NOP});
  EXPECT_EQ(target.op(0).c, LW(T0, A0, 0)) << "the reader is a branch target";
}

// The BNE at word 1 jumps back to word 0 and so stays inside the block. Such a jump crosses no
// block boundary, so with a hook installed no record may carry the flag.
TEST(Pipeline, LocalBranchesNeedNoBoundaryHook) {
  const std::vector<uint32_t> code = {ADDIU(T0, T0, 1), BNE(T0, T1, -2), NOP, JR(RA), NOP};
  EXPECT_TRUE(build(code).op(1).flags & DYNAREC_LOCAL_BRANCH);
  Built hooked = build(code, true);
  for (uint32_t i = 0; i < hooked.b->nb_ops; ++i)
    EXPECT_FALSE(hooked.op(i).flags & DYNAREC_LOCAL_BRANCH);
}

TEST(Pipeline, JumpsWithinReachBecomeBranches) {
  // After the move the slot's address is still the base of the offset: kCode + 4 plus 15 words is
  // kCode + 0x40.
  Built b = build({J(kCode + 0x40), ADDIU(T0, 0, 1)});
  // The delay slot moves in front; the jump became BEQ r0, r0 with the offset from its slot.
  EXPECT_EQ(b.op(1).c, BEQ(0, 0, 0x40 / 4 - 1));
  EXPECT_TRUE(b.op(1).flags & DYNAREC_NO_DS);
}

// The first loop only reloads the same word and tests it, so a pass changes nothing that the next
// one depends on. The second counts A0 down and therefore makes progress, so it must not be
// marked.
TEST(Pipeline, IdleLoops) {
  Built poll = build({LW(T0, SP, 0), BEQ(T0, 0, -2), NOP, JR(RA), NOP});
  // Called directly on the finished block; the flag appears in its existing records.
  dynarec_detect_idle(poll.b);
  EXPECT_TRUE(poll.op(1).flags & DYNAREC_IDLE_LOOP);
  Built count = build({ADDIU(A0, A0, -1), BNE(A0, 0, -2), NOP, JR(RA), NOP});
  dynarec_detect_idle(count.b);
  EXPECT_FALSE(count.op(1).flags & DYNAREC_IDLE_LOOP);
}

// The first half asks the predicate about pairs of instruction words, the second looks at what the
// passes do with whole blocks.
TEST(DelaySlots, SwitchOnlyWhatCannotChangeTheBranch) {
  struct Case {
    const char* name;
    uint32_t branch, slot;
    bool switched;
  };
  // Switching runs the slot before the branch. A slot that writes rs or rt would then change the
  // comparison, or for JR the destination. A slot after JAL that reads ra would see the value from
  // before the link. J reads no register, so a plain ADDIU may move past it.
  const Case cases[] = {
      {"BEQ, unrelated slot", BEQ(T0, T1, 8), ADDIU(T2, T2, 1), true},
      {"BEQ, slot writes rs", BEQ(T0, T1, 8), ADDIU(T0, T0, 1), false},
      {"BEQ, slot writes rt", BEQ(T0, T1, 8), ADDIU(T1, T1, 1), false},
      {"JAL, slot reads ra", JAL(kCode + 0x200), ORR(A0, RA, 0), false},
      {"JR, slot writes rs", JR(RA), ADDIU(RA, 0, 1), false},
      {"J, any harmless slot", J(kCode + 0x200000), ADDIU(T0, T0, 1), true},
      {"slot SYSCALL", BEQ(T0, T1, 8), SYSCALL, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dynarec_can_switch_delay_slot(c.branch, c.slot), c.switched) << c.name;
  }
  // The target is 2 MiB away, out of reach of a branch's 16-bit word offset, so the J keeps its
  // form, unlike the one in JumpsWithinReachBecomeBranches.
  Built j = build({ADDIU(T2, 0, 3), J(kCode + 0x200000), ADDIU(T0, T0, 1)});
  EXPECT_EQ(j.op(2).c, J(kCode + 0x200000));
  EXPECT_TRUE(j.op(2).flags & DYNAREC_NO_DS);
  EXPECT_TRUE(j.op(1).flags & DYNAREC_NO_DS) << "the moved slot carries the bit too";

  // A slot that is a local-branch target never moves; nor a delayed load the target reads.
  Built target = build({BNE(T0, 0, 1), ADDIU(T1, T1, 1), ADDIU(T2, T2, 1), BNE(T1, 0, -3),
                        NOP, JR(RA), NOP});
  // The BNE at word 3 with offset -3 lands on word 1, the first branch's slot, so that word has to
  // stay where it is.
  EXPECT_EQ(target.op(1).c, ADDIU(T1, T1, 1));
  // The branch goes to word 3, which reads T1. With the load still in the slot, that reader gets
  // the old T1; moved in front, the load would be complete by then.
  Built load = build({BNE(T0, 0, 2), LW(T1, A0, 0), NOP, ADDU(V0, T1, 0), JR(RA), NOP});
  EXPECT_EQ(load.op(1).c, LW(T1, A0, 0));
  EXPECT_TRUE(load.op(1).flags & DYNAREC_LOAD_DELAY);
}

// Each row gives a program and the words its block must start with. Rows that expect their input
// back matter as much as the others: they mark the limits of a rewrite.
TEST(Rewriting, SimplificationsAndMetaInstructions) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    std::vector<uint32_t> want;  // the first records after optimisation
  };
  // In the MULTU row 8 is 2^3, so the new instruction carries a shift of 3. MULT is signed, and
  // there 0x80000000 is -2^31, so it is left alone. LBU yields at most 0xFF, which ANDI with 0xFF
  // cannot change, so that becomes a move. Instructions that are no longer needed turn into 0 and
  // keep their place.
  const Case cases[] = {
      {"SLL by 0 is a move", {SLL(T0, T1, 0), NOP, JR(RA), NOP},
       {mips_meta(OP_META_MOV, T0, T1), 0}},
      {"zero-extending load and shifts become a signed load",
       {LBU(T0, A0, 0), NOP, SLL(T0, T0, 24), SRA(T0, T0, 24), JR(RA), NOP},
       {LB(T0, A0, 0), 0, 0, 0}},
      {"shift pair becomes a sign extension",
       {SLL(T0, T1, 16), SRA(T0, T0, 16), JR(RA), NOP},
       {mips_meta(OP_META_EXTS, T0, T1), 0}},
      {"LWL/LWR pair becomes an unaligned load",
       {LWL(T0, A0, 3), LWR(T0, A0, 0), JR(RA), NOP},
       {mips_itype(OP_META_LWU, A0, T0, 0), 0}},
      {"a pair that changes its own base stays",
       {LWL(A0, A0, 3), LWR(A0, A0, 0), JR(RA), NOP},
       {LWL(A0, A0, 3), LWR(A0, A0, 0)}},
      {"MULTU by a known 8", {ADDIU(T1, 0, 8), MULTU(T0, T1), MFLO(V0), MFHI(V1), JR(RA), NOP},
       {ADDIU(T1, 0, 8), (OP_META_MULTU2 << 26) | (T0 << 21) | (T1 << 16) | 3}},
      {"MULT by 0x80000000 is no power of two",
       {LUI(T1, 0x8000), MULT(T0, T1), MFLO(V0), MFHI(V1), JR(RA), NOP},
       {LUI(T1, 0x8000), MULT(T0, T1)}},
      {"ANDI that keeps every possible bit is a move",
       {LBU(T1, A0, 0), NOP, ANDI(T0, T1, 0xFF), JR(RA), NOP},
       {LBU(T1, A0, 0), 0, mips_meta(OP_META_MOV, T0, T1)}},
      {"never-taken branch on a known value is removed",
       {ADDIU(T0, 0, 5), mips_itype(OP_BGTZ, 0, 0, 4), ADDIU(T1, 0, 1), JR(RA), NOP},
       {ADDIU(T0, 0, 5), 0, ADDIU(T1, 0, 1)}},
      {"a known zero read as store data becomes r0", {LUI(T0, 0), SW(T0, A0, 0), JR(RA), NOP},
       {LUI(T0, 0), SW(0, A0, 0)}},
      {"LUI x, 0 merged into by LWL stays", {LUI(T0, 0), LWL(T0, A0, 3), NOP, JR(RA), NOP},
       {LUI(T0, 0), LWL(T0, A0, 3)}},
      {"LUI x, 0 feeding a reader that overwrites x goes",
       {LUI(T0, 0), ADDU(T0, T0, T1), JR(RA), NOP},
       {0, mips_meta(OP_META_MOV, T0, T1, T1)}},
      {"a BREAK shows the host the virtual upper half",
       {LUI(A0, 0x8010), BREAK, LW(A0, A0, 0x10), NOP, JR(RA), NOP},
       {LUI(A0, 0x8010), BREAK, LW(A0, A0, 0x10)}},
      // Found by the random programs: the load that becomes signed changes what is known later.
      {"a sign test after a load made signed stays a test",
       {mips_itype(OP_LHU, 16, A1, 0), NOP, SLL(A1, A1, 16), SRA(A1, A1, 16),
        mips_itype(OP_REGIMM, A1, OP_REGIMM_BGEZ, 2), NOP, ADDIU(T0, 0, 1), JR(RA), NOP},
       {mips_itype(OP_LH, 16, A1, 0), 0, 0, 0, mips_itype(OP_REGIMM, A1, OP_REGIMM_BGEZ, 2)}},
      // ... and a delayed load in a jump's slot does not end the life of the old value.
      {"the value a jump target reads under a delayed load stays",
       {SLL(7, 21, 16), SRA(T0, 7, 16), JAL(kCode + 0x100), LB(7, 16, 1)},
       {SLL(7, 21, 16), SRA(T0, 7, 16)}},
      {"known-equal BEQ becomes unconditional",
       {ADDIU(T0, 0, 5), ADDIU(T1, 0, 5), BEQ(T0, T1, 4), NOP, JR(RA), NOP},
       {ADDIU(T0, 0, 5), ADDIU(T1, 0, 5), BEQ(0, 0, 4)}},
  };
  for (const Case& c : cases) {
    Built b = build(c.code);
    std::vector<uint32_t> got = b.words();
    // Cuts the block to the length of the row, so a row lists only the records it cares about.
    got.resize(c.want.size());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The pair builds 0x12340010 in one register, and the halfway value 0x12340000 is overwritten at
// once. In the second block A0 keeps that halfway value, so the LUI has to remain a separate
// write.
TEST(Rewriting, UpperHalfPairsAreMarked) {
  Built b = build({LUI(A0, 0x1234), ADDIU(A0, A0, 0x10), JR(RA), NOP});
  EXPECT_TRUE(b.op(0).flags & DYNAREC_MOVI);
  EXPECT_TRUE(b.op(1).flags & DYNAREC_MOVI);
  Built other = build({LUI(A0, 0x1234), ADDIU(T0, A0, 0x10), JR(RA), NOP});
  EXPECT_FALSE(other.op(0).flags & DYNAREC_MOVI) << "the reader does not overwrite the LUI's register";
}

// Goes through what a known or assumed address allows: stores through sp, a store into the block
// itself, and then accesses to RAM, scratchpad and hardware registers.
TEST(Rewriting, StoreFlags) {
  // The value of sp is unknown here; the flag comes from using it as the base.
  Built sp = build({SW(T0, SP, 8), JR(RA), NOP});
  EXPECT_TRUE(sp.op(0).flags & DYNAREC_NO_INVALIDATE);
  Built sp_cb = build({SW(T0, SP, 8), JR(RA), NOP}, false, true);
  EXPECT_FALSE(sp_cb.op(0).flags & DYNAREC_NO_INVALIDATE) << "RAM with callbacks";
  // The store goes to 0x80010008, the third instruction of this same block.
  Built own = build({LUI(A0, 0x8001), SW(0, A0, 8), ADDIU(T0, 0, 1), JR(RA), NOP});
  EXPECT_TRUE(own.b->flags & BLOCK_NEVER_COMPILE);
  EXPECT_TRUE(own.op(1).flags & DYNAREC_SMC);
  // The address is 0x80100010, which is in RAM but still carries the KSEG0 bit. T0 receives the
  // load, so A0 stays visible and its value may not be altered.
  Built kseg0 = build({LUI(A0, 0x8010), LW(T0, A0, 0x10), NOP, JR(RA), NOP});
  EXPECT_EQ(dynarec_get_io_mode(kseg0.op(1).flags), uint32_t(DYNAREC_IO_RAM));
  EXPECT_FALSE(kseg0.op(1).flags & DYNAREC_NO_MASK) << "a KSEG0 address needs masking";
  // The base is only used by the load that overwrites it: its upper half becomes physical.
  Built physical = build({LUI(A0, 0x8010), LW(A0, A0, 0x10), NOP, JR(RA), NOP});
  // Turns 0x80100010 into the physical 0x00100010. That is allowed because the load overwrites A0
  // before anything else can read the changed value.
  EXPECT_EQ(physical.op(0).c, LUI(A0, 0x0010));
  EXPECT_EQ(dynarec_get_io_mode(physical.op(1).flags), uint32_t(DYNAREC_IO_RAM));
  EXPECT_TRUE(physical.op(1).flags & DYNAREC_NO_MASK);
  // This LUI is the same as in the hardware case below; the offset decides. 0x1F800010 is
  // scratchpad, while 0x1F801010 is a hardware register.
  Built scratch = build({LUI(A0, 0x1F80), SW(T0, A0, 0x10), JR(RA), NOP});
  EXPECT_EQ(dynarec_get_io_mode(scratch.op(1).flags), uint32_t(DYNAREC_IO_SCRATCH));
  Built hw = build({LUI(A0, 0x1F80), LW(T0, A0, 0x1010), NOP, JR(RA), NOP});
  EXPECT_EQ(dynarec_get_io_mode(hw.op(1).flags), uint32_t(DYNAREC_IO_HW));
}

// A half of the result may be skipped only when the block shows that it is not needed: here LO is
// read and the block returns through ra. With neither half read, both are kept.
TEST(Rewriting, MultiplyDivideResultFlags) {
  Built lo_only = build({MULT(T0, T1), MFLO(V0), JR(RA), NOP});
  EXPECT_TRUE(lo_only.op(0).flags & DYNAREC_NO_HI);
  EXPECT_FALSE(lo_only.op(0).flags & DYNAREC_NO_LO);
  Built neither = build({MULT(T0, T1), JR(RA), NOP});
  EXPECT_FALSE(neither.op(0).flags & (DYNAREC_NO_HI | DYNAREC_NO_LO));
  Built jumps_out = build({MULT(T0, T1), MFLO(V0), J(0x80020000), NOP});
  EXPECT_FALSE(jumps_out.op(0).flags & DYNAREC_NO_HI) << "HI may be read after the jump";
  // The divisor is known to be 3, so the test for division by zero can be left out.
  Built div = build({ORI(T1, 0, 3), DIV(T0, T1), MFLO(V0), MFHI(V1), JR(RA), NOP});
  EXPECT_TRUE(div.op(1).flags & DYNAREC_NO_DIV_CHECK);
}

// ---- Known bits ----

block one_op_block(opcode* ops) {
  // The block only points at the caller's array, which must outlive it. The second entry gives the
  // instruction under test a successor to propagate to.
  block b{};
  b.opcode_list = ops;
  b.nb_ops = 2;
  b.pc = kCode;
  return b;
}

// Each step puts one instruction in ops[0] and looks at the facts that hold afterwards.
TEST(ConstantPropagation, ExamplesFromTheRules) {
  opcode ops[2] = {{ANDI(T0, T1, 0xFF), 0, kCode}, {NOP, 0, kCode + 4}};
  block b = one_op_block(ops);
  dynarec_constprop_data v[32];
  dynarec_consts_init(v);
  // Propagating to index 1 applies the instruction at index 0, so v describes the registers just
  // before the second one runs.
  dynarec_consts_propagate(&b, 1, v);
  // After a mask of 0xFF the upper 24 bits are known to be zero, and nothing is claimed about the
  // low eight.
  EXPECT_EQ(v[T0].known & 0xFFFFFF00u, 0xFFFFFF00u);
  EXPECT_EQ(v[T0].value & 0xFFFFFF00u, 0u);

  ops[0] = {LB(T0, A0, 0), 0, kCode};
  dynarec_consts_init(v);
  dynarec_consts_propagate(&b, 1, v);
  // Bits 7 to 31 of a sign-extended byte are all equal, which gives the mask 0xFFFFFF80. Their
  // common value is not known, so known stays 0.
  EXPECT_EQ(v[T0].sign, 0xFFFFFF80u);
  EXPECT_EQ(v[T0].known, 0u);
  ops[0] = {ORI(T1, T0, 0x1234), 0, kCode};
  // v is deliberately not reset, because this step needs the sign facts of T0 from the load above.
  // ORI can set bits in the low half, so only the upper 16 bits are still certain copies of the
  // sign.
  dynarec_consts_propagate(&b, 1, v);
  EXPECT_EQ(v[T1].sign, 0xFFFF0000u);

  ops[0] = {JAL(kCode + 0x100), 0, kCode};
  dynarec_consts_init(v);
  dynarec_consts_propagate(&b, 1, v);
  EXPECT_TRUE(dynarec_is_known(v, RA));
  // The link address skips the jump and its delay slot.
  EXPECT_EQ(v[RA].value, kCode + 8);

  // Needed only for its memory map, which turns a known address into a region.
  GuestMachine m;
  ops[0] = {LUI(A0, 0x8001), 0, kCode};
  dynarec_consts_init(v);
  dynarec_consts_propagate(&b, 1, v);
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v, A0, 0x10, 4), DYNAREC_MAP_RAM);
  // With all facts about the base erased, no region may be named.
  v[A0] = {0, 0, 0};
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v, A0, 0x10, 4), DYNAREC_MAP_NONE);

  // A not-taken BNE t0, r0 leaves t0 known zero after its delay slot.
  opcode flow[3] = {{BNE(T0, 0, 8), 0, kCode}, {NOP, 0, kCode + 4}, {NOP, 0, kCode + 8}};
  block fb{};
  fb.opcode_list = flow;
  fb.nb_ops = 3;
  dynarec_consts_init(v);
  // Runs through index 2, the first instruction after the slot. Getting there means that the
  // branch was not taken, so t0 must equal r0.
  for (uint32_t i = 0; i < 3; ++i) dynarec_consts_propagate(&fb, i, v);
  EXPECT_TRUE(dynarec_is_known_zero(v, T0));
}

// Every rule must be sound: concrete values consistent with the input facts produce a concrete
// result consistent with the output facts.
TEST(ConstantPropagation, RulesAreSoundOnRandomValues) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  // Makes one of four kinds of facts: fully known, partly known, sign copies only, or nothing at
  // all.
  auto facts = [&](uint32_t value) {
    dynarec_constprop_data d{};
    switch (rng() % 4) {
      case 0: d = {value, 0xFFFFFFFF, 0}; break;
      case 1: d = {value, uint32_t(rng()), 0}; break;
      case 2: {
        // sign copies of a sign-extended value
        const uint32_t k = 1 + rng() % 31;
        // With k = 8 the mask is 0xFFFFFF00. Since k stays between 1 and 31, the shift is valid
        // and the mask always includes bit 31.
        const uint32_t mask = ~((1u << k) - 1);
        d = {value, 0, mask};
        break;
      }
      default: d = {value, 0, 0};
    }
    // Keeps value free of bits that are not marked as known.
    d.value &= d.known;
    return d;
  };
  // Draws a concrete number that fits the facts: known bits come from value, the others are
  // random.
  auto make_value = [&](const dynarec_constprop_data& d) {
    uint32_t v = (uint32_t(rng()) & ~d.known) | (d.value & d.known);
    if (d.sign) {
      // Copies bit 31 over the whole mask: with sign 0xFFFFFF00, 0x80001234 becomes 0xFFFFFF34.
      const uint32_t top = (v >> 31) ? d.sign : 0;
      v = (v & ~d.sign) | top;
      // keep known bits when they are compatible with the sign copy
    }
    return v;
  };
  // Function codes and opcodes to draw from. Each needs a matching case in the concrete execution
  // below; 0x07 and 0x0F are handled by the default branches, so a code added without its own case
  // would be computed as one of those.
  const uint32_t fns[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B,
                          0x00, 0x02, 0x03, 0x04, 0x06, 0x07};
  const uint32_t iops[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  for (int iter = 0; iter < 20000; ++iter) {
    uint32_t w;
    if (rng() % 2)
      w = mips_rtype(fns[rng() % std::size(fns)], T0, T1, T2, rng() % 32);
    else
      w = mips_itype(iops[rng() % std::size(iops)], T0, T2, uint32_t(rng()));
    // Both facts are drawn even for immediate forms, which read only T0.
    const dynarec_constprop_data f0 = facts(uint32_t(rng())), f1 = facts(uint32_t(rng()));
    const uint32_t a = make_value(f0), bv = make_value(f1);
    // Skip inputs where the random sign copy broke a known bit (inconsistent facts).
    if (((a ^ f0.value) & f0.known) || ((bv ^ f1.value) & f1.known)) continue;
    dynarec_constprop_data v[32];
    dynarec_consts_init(v);
    // The inputs are in T0 and T1 and both instruction forms write T2, so a result never
    // overwrites its own inputs.
    v[T0] = f0;
    v[T1] = f1;
    opcode ops[2] = {{w, 0, kCode}, {NOP, 0, kCode + 4}};
    block b = one_op_block(ops);
    dynarec_consts_propagate(&b, 1, v);
    // Concrete execution.
    uint32_t r;
    const uint32_t op = w >> 26, fn = w & 63, sa = (w >> 6) & 31;
    // Addition and comparison use the sign-extended immediate, the logic operations the
    // zero-extended one: 0xFFFF is 0xFFFFFFFF for the former and 0x0000FFFF for the latter.
    const uint32_t simm = uint32_t(int32_t(int16_t(w))), imm = w & 0xFFFF;
    if (op == 0) {
      switch (fn) {
        // ADD and ADDU share a case: only the wrapped sum is compared, not the overflow trap.
        case 0x20: case 0x21: r = a + bv; break;
        case 0x22: case 0x23: r = a - bv; break;
        case 0x24: r = a & bv; break;
        case 0x25: r = a | bv; break;
        case 0x26: r = a ^ bv; break;
        case 0x27: r = ~(a | bv); break;
        case 0x2A: r = int32_t(a) < int32_t(bv); break;
        case 0x2B: r = a < bv; break;
        case 0x00: r = bv << sa; break;
        case 0x02: r = bv >> sa; break;
        case 0x03: r = uint32_t(int32_t(bv) >> sa); break;
        // Variable shifts use only the low five bits of the count, which also keeps the C++ shift
        // below 32.
        case 0x04: r = bv << (a & 31); break;
        case 0x06: r = bv >> (a & 31); break;
        default: r = uint32_t(int32_t(bv) >> (a & 31)); break;
      }
    } else {
      switch (op) {
        case 0x08: case 0x09: r = a + simm; break;
        case 0x0A: r = int32_t(a) < int32_t(simm); break;
        // The immediate is sign-extended first and then compared as unsigned, so 0xFFFF stands for
        // the largest 32-bit value.
        case 0x0B: r = a < simm; break;
        case 0x0C: r = a & imm; break;
        case 0x0D: r = a | imm; break;
        case 0x0E: r = a ^ imm; break;
        default: r = imm << 16; break;
      }
    }
    const dynarec_constprop_data& out = v[T2];
    // Each bit claimed as known must agree with the concrete result.
    ASSERT_EQ(r & out.known, out.value & out.known)
        << std::hex << "word " << w << " a " << a << " b " << bv;
    // Each bit in the sign mask must equal bit 31, so the masked result is either the whole mask
    // or zero.
    const uint32_t copies = (r >> 31) ? out.sign : 0;
    ASSERT_EQ(r & out.sign, copies) << std::hex << "sign mask, word " << w << " a " << a << " b " << bv;
  }
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// Looks at what the passes decide for a register at its last use or before it is overwritten. The
// decision sits on the operand field that names the register, so the test has to ask about the
// right one.
TEST(EarlyUnload, OperationsLandOnTheRightFields) {
  // t0 written, read, then written again in the same stretch: the read may drop it (discard);
  // t1 is read once and released at its last access; registers live at the end are unloaded.
  Built b = build({ADDIU(T0, 0, 1), ADDU(T1, T0, T0), ADDIU(T0, 0, 2), JR(RA), NOP});
  // ADDIU writes its rt field and ADDU its rd field, so t0's final write is checked through rt_op
  // and t1's through rd_op. ADDU names t0 in both source fields, and the discard is expected on
  // rs.
  auto rs_op = [&](size_t i) { return dynarec_reg_rs_op(b.op(i).flags); };
  auto rt_op = [&](size_t i) { return dynarec_reg_rt_op(b.op(i).flags); };
  auto rd_op = [&](size_t i) { return dynarec_reg_rd_op(b.op(i).flags); };
  EXPECT_EQ(rs_op(1), uint32_t(DYNAREC_REG_DISCARD)) << "t0 is overwritten before any read";
  EXPECT_EQ(rd_op(1), uint32_t(DYNAREC_REG_UNLOAD)) << "t1's last access";
  EXPECT_EQ(rt_op(2), uint32_t(DYNAREC_REG_UNLOAD)) << "t0's final value leaves the cache";
  // A value written before a branch and read after it is written back there (clean).
  Built c = build({ADDIU(T0, 0, 1), BEQ(T1, 0, 2), ADDIU(T1, T1, 1), ADDU(V0, T0, 0), JR(RA), NOP});
  // Searches all records for one that names t0 in its rt field and carries the clean operation,
  // without relying on its position. The ADDU after the branch still needs t0, so the value is
  // written back but not dropped.
  bool cleaned = false;
  for (uint32_t i = 0; i < c.b->nb_ops; ++i)
    cleaned |= dynarec_reg_rt_op(c.op(i).flags) == DYNAREC_REG_CLEAN &&
               op_rt(c.op(i).c) == T0;
  EXPECT_TRUE(cleaned);
}

}  // namespace
}  // namespace kestrun::test
