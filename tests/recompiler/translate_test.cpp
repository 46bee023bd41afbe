// The translator against the interpreter: the same guest program runs on two machines, one
// translating its blocks and one interpreting them, from identical states; registers, memory,
// exit flags, the next PC and the cycle count must agree. Programs come from tables of edge
// cases and from random instruction streams with fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "recompiler/emitter.h"
#include "recompiler/harness.h"
#include "recompiler/translate.h"
#include "recompiler/blockcache.h"
#include "recompiler/code_arena.h"

#include <sys/mman.h>

namespace kestrun::test {
namespace {

inline uint32_t R(uint32_t funct, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t sa = 0) {
  return mips_rtype(funct, rs, rt, rd, sa);
}
inline uint32_t I(uint32_t op, uint32_t rt, uint32_t rs, uint32_t imm) { return mips_itype(op, rs, rt, imm); }

const uint32_t kEdges[] = {0,          1,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF,
                           0x8000,     0xFFFF8000, 31,         32,         0x12345678, 0xFFFFFFFE};

constexpr uint32_t kDataBytes = 0x400;

struct Outcome {
  uint32_t next_pc, flags, cycles;
  dynarec_registers regs;
  std::vector<uint8_t> data, scratch;
};

// What a block-boundary hook saw: every PC the dispatcher continued at, with the registers.
struct Trace {
  std::vector<uint32_t> pcs;
  std::vector<dynarec_registers> regs;
};

int traceHook(dynarec_state* s, uint32_t pc, uint32_t*, void* user) {
  auto* t = static_cast<Trace*>(user);
  t->pcs.push_back(pc);
  t->regs.push_back(s->regs);
  return 0;
}

class Pair {
 public:
  explicit Pair(bool hooked = false, bool guarded_ram = false,
                bool (*hw_direct)(uint32_t, bool, uint8_t) = nullptr) {
    dynarec_ops jit_ops{}, interp_ops{};
    jit_ops.hw_direct = interp_ops.hw_direct = hw_direct;
    if (hooked) {
      jit_ops.block_boundary = interp_ops.block_boundary = traceHook;
      jit_ops.block_boundary_user = &jit_trace;
      interp_ops.block_boundary_user = &interp_trace;
    }
    testing::internal::CaptureStdout();
    jit_ = std::make_unique<GuestMachine>(&jit_ops, true, guarded_ram);
    {
      const bool saved = dynarec_translation_enabled;
      dynarec_translation_enabled = false;
      interp_ = std::make_unique<GuestMachine>(&interp_ops, true, guarded_ram);
      dynarec_translation_enabled = saved;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dynarec_attach_translator(jit_->state(), &dynarec_x86_translator), 0);
  }
  GuestMachine& jit() { return *jit_; }
  GuestMachine& interp() { return *interp_; }

  void load(const std::vector<uint32_t>& words) {
    for (auto* m : {jit_.get(), interp_.get()}) m->load(kCode, words);
  }
  void setData(uint32_t seed) {
    for (auto* m : {jit_.get(), interp_.get()}) {
      uint32_t x = seed | 1;
      for (uint32_t i = 0; i < kDataBytes; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        m->write32(kData + i, x);
      }
    }
  }
  void setRegs(const dynarec_registers& r) {
    jit_->regs() = r;
    interp_->regs() = r;
  }

  // Runs both from kCode and compares everything a guest can observe.
  void runAndCompare(const std::string& what, uint32_t cycles = 0xFFFFFFFFu) {
    const Outcome a = runOne(*jit_, cycles);
    const Outcome b = runOne(*interp_, cycles);
    EXPECT_EQ(a.next_pc, b.next_pc) << what;
    EXPECT_EQ(a.flags, b.flags) << what;
    EXPECT_EQ(a.cycles, b.cycles) << what;
    for (int r = 0; r < 34; ++r) {
      EXPECT_EQ(a.regs.gpr[r], b.regs.gpr[r]) << what << ": register " << r;
    }
    for (int r = 0; r < 32; ++r) {
      EXPECT_EQ(a.regs.cp0[r], b.regs.cp0[r]) << what << ": cp0 " << r;
      EXPECT_EQ(a.regs.cp2d[r], b.regs.cp2d[r]) << what << ": cp2 data " << r;
      EXPECT_EQ(a.regs.cp2c[r], b.regs.cp2c[r]) << what << ": cp2 control " << r;
    }
    EXPECT_TRUE(a.data == b.data) << what << ": data memory differs";
    EXPECT_TRUE(a.scratch == b.scratch) << what << ": scratchpad differs";
    compareTraces(what);
  }

  // Block by block: the same PCs in the same order, with the same registers at each.
  void compareTraces(const std::string& what) {
    ASSERT_EQ(jit_trace.pcs.size(), interp_trace.pcs.size()) << what;
    for (size_t i = 0; i < jit_trace.pcs.size(); ++i) {
      ASSERT_EQ(jit_trace.pcs[i], interp_trace.pcs[i]) << what << ": boundary " << i;
      ASSERT_EQ(0, std::memcmp(jit_trace.regs[i].gpr, interp_trace.regs[i].gpr, sizeof(jit_trace.regs[i].gpr)))
          << what << ": registers at boundary " << i << " (pc " << std::hex << jit_trace.pcs[i] << ")";
    }
    jit_trace = {};
    interp_trace = {};
  }

  Trace jit_trace, interp_trace;

 private:
  static Outcome runOne(GuestMachine& m, uint32_t cycles) {
    Outcome o{};
    o.next_pc = m.run(kCode, cycles);
    o.flags = m.flags();
    o.cycles = m.cycles();
    o.regs = m.regs();
    o.data.resize(kDataBytes);
    std::memcpy(o.data.data(), m.ram() + (kData & 0x1FFFFF), kDataBytes);
    o.scratch.assign(m.scratch(), m.scratch() + 0x400);
    return o;
  }

  std::unique_ptr<GuestMachine> jit_, interp_;
};

dynarec_registers edgeRegisters(uint32_t rotate) {
  dynarec_registers r{};
  for (uint32_t i = 1; i < 34; ++i) r.gpr[i] = kEdges[(i + rotate) % std::size(kEdges)];
  r.gpr[28] = kData;  // gp: the base of every memory access
  r.gpr[29] = kData + 0x200;
  return r;
}

// Every instruction of a table on every rotation of edge values in its registers, as one block
// each: the result registers and HI/LO must match the interpreter.
struct Case {
  const char* name;
  std::vector<uint32_t> words;
};

const std::vector<Case> kAluCases = {
    {"addu", {R(OP_SPECIAL_ADDU, 3, 1, 2), R(OP_SPECIAL_ADDU, 4, 4, 4), R(OP_SPECIAL_ADDU, 5, 0, 6)}},
    {"add", {R(OP_SPECIAL_ADD, 3, 1, 2), R(OP_SPECIAL_ADD, 1, 1, 2)}},
    {"subu", {R(OP_SPECIAL_SUBU, 3, 1, 2), R(OP_SPECIAL_SUBU, 2, 1, 2), R(OP_SPECIAL_SUBU, 4, 0, 4)}},
    {"logic", {R(OP_SPECIAL_AND, 3, 1, 2), R(OP_SPECIAL_OR, 4, 5, 6), R(OP_SPECIAL_XOR, 7, 8, 9),
               R(OP_SPECIAL_NOR, 10, 11, 12), R(OP_SPECIAL_NOR, 13, 13, 13)}},
    {"slt", {R(OP_SPECIAL_SLT, 3, 1, 2), R(OP_SPECIAL_SLTU, 4, 1, 2), R(OP_SPECIAL_SLT, 5, 5, 0),
             R(OP_SPECIAL_SLTU, 6, 0, 6)}},
    {"shift imm", {R(OP_SPECIAL_SLL, 3, 0, 1, 0), R(OP_SPECIAL_SLL, 4, 0, 2, 31), R(OP_SPECIAL_SRL, 5, 0, 3, 1),
                   R(OP_SPECIAL_SRA, 6, 0, 4, 31), R(OP_SPECIAL_SRL, 7, 0, 7, 0), R(OP_SPECIAL_SRA, 8, 0, 8, 0)}},
    {"shift var", {R(OP_SPECIAL_SLLV, 3, 1, 2), R(OP_SPECIAL_SRLV, 4, 4, 5), R(OP_SPECIAL_SRAV, 6, 7, 6),
                   R(OP_SPECIAL_SRAV, 8, 8, 8), R(OP_SPECIAL_SLLV, 9, 0, 10)}},
    {"imm", {I(OP_ADDIU, 3, 1, 0x8000), I(OP_ADDI, 4, 4, 0x7FFF), I(OP_SLTI, 5, 2, 0xFFFF),
             I(OP_SLTIU, 6, 3, 0xFFFF), I(OP_ANDI, 7, 4, 0xFF), I(OP_ANDI, 8, 5, 0xFFFF),
             I(OP_ANDI, 9, 6, 0x8001), I(OP_ORI, 10, 7, 0x8000), I(OP_XORI, 11, 8, 0xFFFF),
             I(OP_LUI, 12, 0, 0x8000), I(OP_ADDIU, 13, 0, 0xFFFF)}},
    {"lui pairs", {I(OP_LUI, 3, 0, 0x8010), I(OP_ORI, 3, 3, 0x1234), I(OP_LUI, 4, 0, 0x1F80),
                   I(OP_ADDIU, 4, 4, 0x8000), I(OP_LUI, 0, 0, 0x1234)}},
    {"mult", {R(OP_SPECIAL_MULT, 0, 1, 2), R(OP_SPECIAL_MFLO, 3, 0, 0), R(OP_SPECIAL_MFHI, 4, 0, 0),
              R(OP_SPECIAL_MULTU, 0, 5, 6), R(OP_SPECIAL_MFHI, 7, 0, 0), R(OP_SPECIAL_MFLO, 8, 0, 0)}},
    {"mult hi only", {R(OP_SPECIAL_MULT, 0, 1, 1), R(OP_SPECIAL_MFHI, 3, 0, 0), R(OP_SPECIAL_MULTU, 0, 4, 5)}},
    {"div", {R(OP_SPECIAL_DIV, 0, 1, 2), R(OP_SPECIAL_MFLO, 3, 0, 0), R(OP_SPECIAL_MFHI, 4, 0, 0),
             R(OP_SPECIAL_DIVU, 0, 5, 6), R(OP_SPECIAL_MFHI, 7, 0, 0), R(OP_SPECIAL_MFLO, 8, 0, 0)}},
    {"div by zero", {R(OP_SPECIAL_DIV, 0, 1, 0), R(OP_SPECIAL_MFLO, 3, 0, 0), R(OP_SPECIAL_MFHI, 4, 0, 0),
                     R(OP_SPECIAL_DIVU, 0, 3, 0), R(OP_SPECIAL_MFLO, 5, 0, 0)}},
    {"hi lo moves", {R(OP_SPECIAL_MTHI, 0, 1, 0), R(OP_SPECIAL_MTLO, 0, 2, 0), R(OP_SPECIAL_MFHI, 3, 0, 0),
                     R(OP_SPECIAL_MFLO, 4, 0, 0)}},
    // Results whose 64-bit host value may leave the 32-bit range, then read as signed.
    {"addiu wrap then compare", {I(OP_ADDIU, 7, 9, 0xFFFF), R(OP_SPECIAL_SLT, 3, 7, 0), I(OP_ADDIU, 8, 4, 1),
                                 R(OP_SPECIAL_SLT, 6, 8, 0), I(OP_BGTZ, 0, 7, 1), NOP, I(OP_ADDIU, 10, 0, 1)}},
    {"zero-extended and sign-extended and", {R(OP_SPECIAL_SRL, 20, 0, 2, 1), R(OP_SPECIAL_AND, 13, 2, 7),
                                             R(OP_SPECIAL_SLT, 14, 13, 0), R(OP_SPECIAL_AND, 15, 7, 2),
                                             R(OP_SPECIAL_SLT, 16, 15, 0)}},
    {"shift by r0 onto itself", {I(OP_ADDIU, 3, 3, 5), R(OP_SPECIAL_SRLV, 3, 0, 3), R(OP_SPECIAL_ADDU, 5, 3, 0),
                                 I(OP_ADDIU, 4, 4, 7), R(OP_SPECIAL_SLLV, 4, 0, 4)}},
    {"writes to r0", {R(OP_SPECIAL_ADDU, 0, 1, 2), I(OP_ORI, 0, 0, 5), R(OP_SPECIAL_ADDU, 3, 0, 0)}},
};

const std::vector<Case> kMemoryCases = {
    {"loads", {I(OP_LB, 3, 28, 1), I(OP_LBU, 4, 28, 2), I(OP_LH, 5, 28, 4), I(OP_LHU, 6, 28, 6),
               I(OP_LW, 7, 28, 8), I(OP_LW, 0, 28, 12), NOP}},
    {"unaligned", {I(OP_LWL, 3, 28, 5), I(OP_LWR, 3, 28, 2), I(OP_LWR, 4, 28, 7), I(OP_LWL, 4, 28, 4),
                   I(OP_SWL, 1, 28, 0x21), I(OP_SWR, 2, 28, 0x26), NOP}},
    {"stores", {I(OP_SB, 1, 28, 0x41), I(OP_SH, 2, 28, 0x46), I(OP_SW, 3, 28, 0x48),
                I(OP_SW, 4, 29, -4), I(OP_LW, 5, 28, 0x48), NOP}},
    {"load delay", {I(OP_LW, 3, 28, 0), R(OP_SPECIAL_ADDU, 4, 3, 3), I(OP_LW, 3, 28, 4), NOP}},
    {"load in a jump's slot", {I(OP_LUI, 5, 0, kCode >> 16), I(OP_ORI, 5, 5, (kCode & 0xFFFF) + 20),
                               R(OP_SPECIAL_JR, 0, 5, 0), I(OP_LW, 3, 28, 8), BREAK,
                               R(OP_SPECIAL_ADDU, 4, 3, 0), I(OP_LW, 6, 29, 4), J(kCode + 40), I(OP_LBU, 7, 28, 3),
                               BREAK, I(OP_ADDIU, 8, 0, 1)}},
    {"base is the target", {I(OP_ADDIU, 3, 28, 8), I(OP_LW, 3, 3, 0), NOP,
                            R(OP_SPECIAL_ADDU, 4, 3, 0), I(OP_ADDIU, 5, 28, 1), I(OP_LBU, 5, 5, 2), NOP,
                            R(OP_SPECIAL_ADDU, 6, 5, 0)}},
    {"value reused after a pointer store", {I(OP_ADDIU, 5, 28, 0x40), I(OP_SW, 3, 5, 0),
                                            R(OP_SPECIAL_ADDU, 4, 3, 3), I(OP_SB, 3, 5, 5),
                                            R(OP_SPECIAL_ADDU, 6, 3, 0), I(OP_SH, 6, 5, 10)}},
    {"store then load", {I(OP_SW, 1, 28, 0x80), I(OP_LB, 2, 28, 0x83), I(OP_LHU, 3, 28, 0x82), NOP}},
};

const std::vector<Case> kBranchCases = {
    {"beq taken", {I(OP_BEQ, 1, 1, 2), I(OP_ADDIU, 3, 0, 1), I(OP_ADDIU, 4, 0, 1), I(OP_ADDIU, 5, 0, 1)}},
    {"bne", {I(OP_BNE, 2, 1, 2), I(OP_ADDIU, 3, 3, 1), I(OP_ADDIU, 4, 0, 1), I(OP_ADDIU, 5, 0, 1)}},
    {"blez bgtz", {I(OP_BLEZ, 0, 1, 1), I(OP_ADDIU, 3, 0, 7), I(OP_BGTZ, 0, 2, 1), I(OP_ADDIU, 4, 0, 7),
                   I(OP_ADDIU, 5, 0, 9)}},
    {"regimm", {I(OP_REGIMM, OP_REGIMM_BLTZ, 1, 1), NOP, I(OP_REGIMM, OP_REGIMM_BGEZAL, 4, 1),
                I(OP_ADDIU, 3, 31, 0), I(OP_REGIMM, OP_REGIMM_BLTZAL, 5, 1), NOP, I(OP_ADDIU, 6, 31, 0)}},
    {"loop", {I(OP_ADDIU, 3, 0, 5), I(OP_ADDIU, 4, 4, 3), I(OP_ADDIU, 3, 3, 0xFFFF), I(OP_BNE, 0, 3, 0xFFFD),
              R(OP_SPECIAL_ADDU, 5, 5, 4)}},
    {"jal link", {JAL(kCode + 16), I(OP_ADDIU, 3, 31, 0), BREAK, BREAK, R(OP_SPECIAL_ADDU, 4, 31, 0)}},
    {"jalr rd = rs", {I(OP_LUI, 5, 0, kCode >> 16), I(OP_ORI, 5, 5, (kCode & 0xFFFF) + 20),
                      R(OP_SPECIAL_JALR, 5, 5, 0), NOP, BREAK, R(OP_SPECIAL_ADDU, 6, 5, 0)}},
    // The first branch is never taken and drops out; the second, in its slot, is a plain branch
    // whose own slot is still marked as an entry point.
    {"branch in a never-taken branch's slot", {NOP, I(OP_BNE, 6, 6, 5), I(OP_BGTZ, 0, 9, 5), I(OP_SW, 1, 28, 0xE4),
                                              I(OP_SH, 10, 28, 0x1E4), I(OP_ADDIU, 7, 0, 0x5B3A), NOP, NOP,
                                              I(OP_ADDIU, 8, 8, 1)}},
    // The slot overwrites the jump register the jump has already read.
    {"slot rewrites the jump register", {I(OP_LUI, 25, 0, kCode >> 16), I(OP_ORI, 25, 25, (kCode & 0xFFFF) + 24),
                                         R(OP_SPECIAL_JALR, 31, 25, 0), R(OP_SPECIAL_SLLV, 25, 14, 22), BREAK, BREAK,
                                         R(OP_SPECIAL_ADDU, 6, 25, 31)}},
    {"syscall in delay slot", {J(kCode + 64), SYSCALL}},
    {"break", {I(OP_ADDIU, 3, 0, 1), BREAK, I(OP_ADDIU, 4, 0, 1)}},
};

const std::vector<Case> kCopCases = {
    {"mtc0 mfc0", {I(OP_CP0, 0, 0, 0) | (OP_CP_MTC << 21) | (1 << 16) | (3 << 11), NOP,
                   (OP_CP0 << 26) | (OP_CP_MFC << 21) | (3 << 16) | (3 << 11), NOP, R(OP_SPECIAL_ADDU, 4, 3, 0)}},
    {"mtc0 read-only", {(OP_CP0 << 26) | (OP_CP_MTC << 21) | (1 << 16) | (14 << 11), NOP,
                        (OP_CP0 << 26) | (OP_CP_MFC << 21) | (3 << 16) | (14 << 11), NOP}},
    {"mtc0 sr in a jump's slot", {I(OP_LUI, 5, 0, kCode >> 16), I(OP_ORI, 5, 5, (kCode & 0xFFFF) + 20),
                                  R(OP_SPECIAL_JR, 0, 5, 0), (OP_CP0 << 26) | (OP_CP_MTC << 21) | (6 << 16) | (12 << 11),
                                  BREAK, I(OP_ADDIU, 7, 0, 3)}},
    // The slot reads the link register, so it cannot be moved in front of the jump.
    {"mtc0 sr reading the link in a slot", {I(OP_LUI, 5, 0, kCode >> 16), I(OP_ORI, 5, 5, (kCode & 0xFFFF) + 20),
                                            R(OP_SPECIAL_JALR, 31, 5, 0), (OP_CP0 << 26) | (OP_CP_MTC << 21) | (31 << 16) | (12 << 11),
                                            BREAK, I(OP_ADDIU, 7, 0, 3)}},
    {"rfe", {(OP_CP0 << 26) | (OP_CP0_RFE << 21) | 0x10}},
    {"mtc2 mfc2", {(OP_CP2 << 26) | (OP_CP_MTC << 21) | (1 << 16) | (28 << 11), NOP,
                   (OP_CP2 << 26) | (OP_CP_MFC << 21) | (3 << 16) | (29 << 11), NOP, R(OP_SPECIAL_ADDU, 4, 3, 0)}},
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (uint32_t rot : {0u, 3u, 7u}) {
      Pair p;
      std::vector<uint32_t> words = c.words;
      words.push_back(J(kExit));
      words.push_back(NOP);
      p.load(words);
      p.setData(rot + 1);
      dynarec_registers regs = edgeRegisters(rot);
      regs.cp0[12] = 0x3C;  // SR for RFE
      p.setRegs(regs);
      // Twice: the second run executes code translated again after accesses learned their modes.
      p.runAndCompare(std::string(c.name) + " rot " + std::to_string(rot));
      p.setRegs(regs);
      p.runAndCompare(std::string(c.name) + " rot " + std::to_string(rot) + " (second run)");
    }
  }
}

TEST(TranslateDiff, ArithmeticOnEdgeValues) { runCases(kAluCases); }
TEST(TranslateDiff, LoadsAndStores) { runCases(kMemoryCases); }
TEST(TranslateDiff, BranchesJumpsAndExits) { runCases(kBranchCases); }
TEST(TranslateDiff, CoprocessorMoves) { runCases(kCopCases); }

TEST(TranslateDiff, UnknownInstructionExitsAtItsOwnPc) {
  // Both charge the unknown word's own cycles: two instructions ran.
  Pair p;
  p.load({I(OP_ADDIU, 3, 0, 1), 0x44000000, I(OP_ADDIU, 4, 0, 1), J(kExit), NOP});
  p.setRegs(edgeRegisters(0));
  p.runAndCompare("unknown word");
  EXPECT_EQ(p.jit().run(kCode), kCode + 4);
  EXPECT_EQ(p.jit().flags(), DYNAREC_EXIT_UNKNOWN_OP);
  EXPECT_EQ(p.jit().cycles(), 2 * p.jit().state()->cycles_per_opcode);
  EXPECT_EQ(p.jit().gpr(3), 1u);
  EXPECT_EQ(p.jit().gpr(4), edgeRegisters(0).gpr[4]);
}

// A jump whose slot loads t2 (r10), and a branch at its target that tests t2 before the value
// lands: translated code resolves the load at its block exit, the interpreter inside the jump;
// the hook must see both resume at the same PC, taken or not.
TEST(TranslateDiff, DelayedLoadReadByABranchAtTheTarget) {
  for (uint32_t branch : {OP_BEQ, OP_BNE}) {
    Pair p(true);
    p.load({I(OP_BEQ, 6, 6, 3), I(OP_LW, 10, 28, 0x21C), BREAK, BREAK, I(branch, 7, 10, 2),
            R(OP_SPECIAL_ADDU, 11, 10, 0), I(OP_ADDIU, 13, 0, 1), R(OP_SPECIAL_ADDU, 12, 10, 0), J(kExit),
            NOP});
    p.setData(3);
    p.setRegs(edgeRegisters(0));
    p.runAndCompare(branch == OP_BEQ ? "not taken" : "taken");
    const uint32_t loaded = p.jit().read32(kData + 0x21C);
    EXPECT_EQ(p.jit().gpr(11), loaded) << "the branch's slot sees the loaded value";
    EXPECT_EQ(p.jit().gpr(12), loaded);
    EXPECT_EQ(p.jit().gpr(13), branch == OP_BEQ ? 1u : edgeRegisters(0).gpr[13]);
  }
}

// Every GTE data and control register moved both ways inline (this host does not watch GTE
// transfers), from registers preset with edge values.
TEST(TranslateDiff, GteRegisterMovesFollowTheRegisterRules) {
  for (uint32_t reg = 0; reg < 32; ++reg) {
    for (uint32_t control : {0u, 1u}) {
      const uint32_t to = (OP_CP2 << 26) | ((control ? OP_CP_CTC : OP_CP_MTC) << 21);
      const uint32_t from = (OP_CP2 << 26) | ((control ? OP_CP_CFC : OP_CP_MFC) << 21);
      Pair p;
      p.load({from | (3 << 16) | (reg << 11), NOP, to | (1 << 16) | (reg << 11), to | (2 << 16) | (reg << 11),
              from | (4 << 16) | (reg << 11), NOP, from | (5 << 16) | (((reg + 1) & 31) << 11), NOP,
              J(kExit), NOP});
      for (uint32_t rot : {0u, 5u}) {
        dynarec_registers regs = edgeRegisters(rot);
        for (uint32_t k = 0; k < 32; ++k) {
          regs.cp2d[k] = kEdges[(k + rot) % std::size(kEdges)] ^ (k << 20);
          regs.cp2c[k] = kEdges[(k + rot + 3) % std::size(kEdges)] ^ (k << 12);
        }
        regs.gpr[2] = rot ? 0x0000FFFF : 0x00001000;  // FLAG: a bit just below the error bits
        p.setRegs(regs);
        p.runAndCompare((control ? "control " : "data ") + std::to_string(reg) + " rot " + std::to_string(rot));
      }
    }
  }
}

TEST(TranslateDiff, ExitFlagsAccumulateWithinABlock) {
  // RFE raises the interrupt check and the SYSCALL after it adds its own flag to it.
  Pair p;
  p.load({(OP_CP0 << 26) | (OP_CP0_RFE << 21) | 0x10, I(OP_ADDIU, 3, 0, 1), SYSCALL, J(kExit), NOP});
  dynarec_registers regs = edgeRegisters(0);
  regs.cp0[12] = 0x304;
  regs.cp0[13] = 0x300;
  p.setRegs(regs);
  p.runAndCompare("rfe then syscall");
  EXPECT_EQ(p.jit().flags(), DYNAREC_EXIT_CHECK_INTERRUPT | DYNAREC_EXIT_SYSCALL);
  EXPECT_EQ(p.jit().regs().cp0[12], 0x301u);
}

TEST(TranslateDiff, BudgetsStopAtTheSamePlace) {
  for (uint32_t budget : {1u, 2u, 5u, 17u, 64u}) {
    Pair p;
    p.load({I(OP_ADDIU, 3, 0, 50), I(OP_ADDIU, 4, 4, 1), I(OP_ADDIU, 3, 3, 0xFFFF), I(OP_BNE, 0, 3, 0xFFFD),
            NOP, J(kExit), NOP});
    p.setRegs(edgeRegisters(0));
    p.runAndCompare("budget " + std::to_string(budget), budget);
  }
  // A loop that only waits spends the rest of the budget at once, in both.
  for (uint32_t budget : {3u, 40u, 1001u}) {
    Pair p;
    p.load({I(OP_ADDIU, 3, 3, 1), I(OP_BEQ, 0, 0, 0xFFFF), NOP, J(kExit), NOP});
    p.setRegs(edgeRegisters(0));
    p.runAndCompare("idle loop, budget " + std::to_string(budget), budget);
  }
}

// ---- Random instruction streams ----

struct Rng {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

uint32_t randomReg(Rng& g) { return 1 + g.below(12); }  // r1..r12: collisions are common

uint32_t randomAlu(Rng& g) {
  const uint32_t d = randomReg(g), s = g.below(13), t = g.below(13);
  static const uint32_t kR[] = {OP_SPECIAL_ADDU, OP_SPECIAL_ADD,  OP_SPECIAL_SUBU, OP_SPECIAL_SUB,
                                OP_SPECIAL_AND,  OP_SPECIAL_OR,   OP_SPECIAL_XOR,  OP_SPECIAL_NOR,
                                OP_SPECIAL_SLT,  OP_SPECIAL_SLTU, OP_SPECIAL_SLLV, OP_SPECIAL_SRLV,
                                OP_SPECIAL_SRAV};
  static const uint32_t kI[] = {OP_ADDIU, OP_ADDI, OP_SLTI, OP_SLTIU, OP_ANDI, OP_ORI, OP_XORI, OP_LUI};
  static const uint32_t kImm[] = {0, 1, 0xFFFF, 0x8000, 0x7FFF, 0xFF, 0x1F, 0x1234};
  switch (g.below(6)) {
    case 0:
    case 1: return R(kR[g.below(std::size(kR))], d, s, t);
    case 2: {
      static const uint32_t kS[] = {OP_SPECIAL_SLL, OP_SPECIAL_SRL, OP_SPECIAL_SRA};
      return R(kS[g.below(3)], d, 0, t, g.below(32));
    }
    case 3: {
      const uint32_t op = kI[g.below(std::size(kI))];
      return I(op, d, op == OP_LUI ? 0 : s, g.below(2) ? kImm[g.below(std::size(kImm))] : g.below(0x10000));
    }
    case 4: {
      static const uint32_t kM[] = {OP_SPECIAL_MULT, OP_SPECIAL_MULTU, OP_SPECIAL_DIV, OP_SPECIAL_DIVU,
                                    OP_SPECIAL_MFHI, OP_SPECIAL_MFLO, OP_SPECIAL_MTHI, OP_SPECIAL_MTLO};
      const uint32_t f = kM[g.below(std::size(kM))];
      if (f == OP_SPECIAL_MFHI || f == OP_SPECIAL_MFLO) return R(f, d, 0, 0);
      if (f == OP_SPECIAL_MTHI || f == OP_SPECIAL_MTLO) return R(f, 0, s, 0);
      return R(f, 0, s, t);
    }
    default: {
      // Memory through gp (r28 = kData): every width, aligned as the access needs.
      static const uint32_t kL[] = {OP_LB, OP_LBU, OP_LH, OP_LHU, OP_LW, OP_LWL, OP_LWR,
                                    OP_SB, OP_SH,  OP_SW, OP_SWL, OP_SWR};
      const uint32_t op = kL[g.below(std::size(kL))];
      uint32_t off = g.below(kDataBytes);
      if (op == OP_LH || op == OP_LHU || op == OP_SH) off &= ~1u;
      if (op == OP_LW || op == OP_SW) off &= ~3u;
      if (off > kDataBytes - 4) off = kDataBytes - 4;
      const bool store = op >= OP_SB;
      return I(op, store ? t : d, 28, off);
    }
  }
}

std::vector<uint32_t> randomProgram(Rng& g, size_t length) {
  std::vector<uint32_t> w;
  while (w.size() < length) {
    if (g.below(6) == 0 && w.size() + 8 < length) {
      // A forward jump (J or an always-taken branch) with a delayed load in its slot; the first
      // instruction at the target reads the loaded register (often as a branch) or stores it.
      const uint32_t rx = randomReg(g);
      const uint32_t skip = g.below(3);
      const uint32_t target = uint32_t(w.size()) + 2 + skip;
      const uint32_t kind = g.below(3);
      if (kind == 0) w.push_back(J(kCode + 4 * target));
      else if (kind == 1) w.push_back(I(OP_BEQ, 0, 0, skip + 1));
      else w.push_back(I(OP_REGIMM, OP_REGIMM_BGEZ, 0, skip + 1));
      static const uint32_t kLd[] = {OP_LB, OP_LBU, OP_LH, OP_LHU, OP_LW, OP_LWL, OP_LWR};
      const uint32_t op = kLd[g.below(7)];
      uint32_t off = g.below(kDataBytes - 4);
      if (op == OP_LH || op == OP_LHU) off &= ~1u;
      if (op == OP_LW) off &= ~3u;
      w.push_back(I(op, rx, 28, off));
      for (uint32_t k = 0; k < skip; ++k) w.push_back(randomAlu(g));
      switch (g.below(4)) {
        case 0:
          w.push_back(I(g.below(2) ? OP_BEQ : OP_BNE, g.below(13), rx, 1 + g.below(3)));
          break;
        case 1:
          w.push_back(I(OP_REGIMM, g.below(2) ? OP_REGIMM_BLTZ : OP_REGIMM_BGEZAL, rx, 1 + g.below(3)));
          break;
        case 2:
          w.push_back(R(OP_SPECIAL_ADDU, g.below(2) ? rx : randomReg(g), rx, g.below(13)));
          break;
        default:
          w.push_back(I(OP_SW, rx, 28, off & ~3u));
          break;
      }
      // The target's own slot: an ALU word or another load.
      w.push_back(g.below(3) ? randomAlu(g) : I(kLd[g.below(7)], randomReg(g), 28, g.below(kDataBytes - 4) & ~3u));
      continue;
    }
    if (g.below(8) == 0 && w.size() + 4 < length) {
      // A forward branch over 0..3 instructions, with an ALU delay slot.
      static const uint32_t kB[] = {OP_BEQ, OP_BNE, OP_BLEZ, OP_BGTZ};
      const uint32_t op = g.below(5);
      const uint32_t skip = g.below(4);
      if (op < 4) {
        w.push_back(I(kB[op], op < 2 ? g.below(13) : 0, g.below(13), skip + 1));
      } else {
        const uint32_t rt = g.below(2) ? OP_REGIMM_BLTZ : OP_REGIMM_BGEZ;
        w.push_back(I(OP_REGIMM, rt, g.below(13), skip + 1));
      }
      w.push_back(randomAlu(g) & (g.below(4) ? 0xFFFFFFFFu : 0));  // sometimes a NOP slot
      continue;
    }
    w.push_back(randomAlu(g));
  }
  w.push_back(J(kExit));
  w.push_back(NOP);
  return w;
}

void randomStreams(bool hooked, uint32_t first = 1, uint32_t last = 1000) {
  for (uint32_t seed = first; seed <= last; ++seed) {
    Rng g{seed * 2654435761u};
    Pair p(hooked);
    const std::vector<uint32_t> prog = randomProgram(g, 24 + g.below(40));
    if (std::getenv("KESTRUN_DUMP"))
      for (size_t i = 0; i < prog.size(); ++i) std::printf("%08x: %08x\n", unsigned(kCode + 4 * i), prog[i]);
    p.load(prog);
    p.setData(seed);
    p.setRegs(edgeRegisters(seed % 12));
    p.runAndCompare("seed " + std::to_string(seed));
    p.setRegs(edgeRegisters(seed % 12));
    p.runAndCompare("seed " + std::to_string(seed) + " (second run)");
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TranslateDiff, RandomStreamsWithFixedSeeds) { randomStreams(false); }

// Each instruction family can be sent back to the interpreter on its own; the guest cannot tell.
TEST(TranslateDiff, RandomStreamsWithEachFamilyInterpreted) {
  for (uint32_t family : {DYNAREC_FAMILY_ALU, DYNAREC_FAMILY_MULDIV, DYNAREC_FAMILY_MEM,
                          DYNAREC_FAMILY_BRANCH}) {
    const uint32_t saved = dynarec_emit_families;
    dynarec_emit_families = DYNAREC_FAMILY_ALL & ~family;
    for (uint32_t seed = 100; seed < 110; ++seed) {
      Rng g{seed * 2654435761u};
      Pair p;
      p.load(randomProgram(g, 24 + g.below(40)));
      p.setData(seed);
      p.setRegs(edgeRegisters(seed % 12));
      p.runAndCompare("family " + std::to_string(family) + " seed " + std::to_string(seed));
      EXPECT_GT(dynarec_get_execution_stats(p.jit().state())->fallback_blocks, 0u);
    }
    dynarec_emit_families = saved;
  }
}
TEST(TranslateDiff, RandomStreamsWithTheBoundaryHook) { randomStreams(true); }

// A loop linked past the boundary hook stays inside its block, with its registers cached across
// the loop head; it still leaves for the hook at every turn while the hook asks to run everywhere
// or at the loop head, and the result is the same every way.
int countLoopHead(dynarec_state*, uint32_t pc, uint32_t*, void* user) {
  if (pc == kCode + 8) ++*static_cast<int*>(user);
  return 0;
}
bool linkAll(dynarec_state*, uint32_t, void*) { return true; }

// A machine with the boundary hook, linked past it where the filter lets it.
std::unique_ptr<GuestMachine> linkedMachine(int (*hook)(dynarec_state*, uint32_t, uint32_t*, void*),
                                            dynarec_link_filter filter, void* user) {
  dynarec_ops ops{};
  ops.block_boundary = hook;
  ops.block_boundary_user = user;
  auto machine = std::make_unique<GuestMachine>(&ops);
  dynarec_link_past_hook(machine->state(), filter, user);
  return machine;
}

TEST(TranslateLoops, ALoopBehindTheHookLeavesForItOnlyWhenAsked) {
  const std::vector<uint32_t> loop = {I(OP_ADDIU, 1, 0, 100), I(OP_ADDIU, 2, 0, 0),
                                      I(OP_ADDIU, 2, 2, 3),   I(OP_ADDIU, 3, 2, 0),
                                      I(OP_ADDIU, 1, 1, 0xFFFF), BNE(1, 0, 0xFFFC),
                                      NOP,                    J(kExit),
                                      NOP};
  for (int ask = 0; ask < 3; ++ask) {
    int heads = 0;
    dynarec_ops ops{};
    ops.block_boundary = countLoopHead;
    ops.block_boundary_user = &heads;
    testing::internal::CaptureStdout();
    GuestMachine m(&ops);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(dynarec_attach_translator(m.state(), &dynarec_x86_translator), 0);
    dynarec_link_past_hook(m.state(), linkAll, nullptr);
    if (ask == 1) dynarec_set_hook_pc(m.state(), kCode + 8);
    if (ask == 2) dynarec_set_hook_everywhere(m.state(), true);
    m.load(kCode, loop);
    m.run(kCode);
    EXPECT_EQ(m.flags(), uint32_t(DYNAREC_EXIT_BREAK)) << ask;
    EXPECT_EQ(m.gpr(2), 300u) << ask;
    EXPECT_EQ(m.gpr(3), 300u) << ask;
    EXPECT_EQ(m.cycles() / 2, 2u + 100u * 5u + 2u + 1u) << ask;
    if (ask == 0) {
      EXPECT_LE(heads, 1) << "the loop turns inside its block";
    } else {
      EXPECT_EQ(heads, 99) << ask;  // every turn back to the head
    }
  }
}

// A forward branch linked past the hook stays inside its block too (the skipped instruction runs
// for odd counts only), and leaves for the hook each time it is taken while the hook asks to run
// everywhere or at its target; the result and the time are the same every way.
int countForwardTarget(dynarec_state*, uint32_t pc, uint32_t*, void* user) {
  if (pc == kCode + 28) ++*static_cast<int*>(user);
  return 0;
}

TEST(TranslateLoops, AForwardBranchBehindTheHookLeavesForItOnlyWhenAsked) {
  const std::vector<uint32_t> loop = {I(OP_ADDIU, 1, 0, 100), I(OP_ADDIU, 2, 0, 0),  I(OP_ADDIU, 2, 2, 3),
                                      I(OP_ANDI, 4, 1, 1),    I(OP_BEQ, 4, 0, 2),     NOP,
                                      I(OP_ADDIU, 3, 3, 1),   I(OP_ADDIU, 1, 1, 0xFFFF), BNE(1, 0, 0xFFF9),
                                      NOP,                    J(kExit),               NOP};
  uint32_t cycles[3] = {};
  for (int ask = 0; ask < 3; ++ask) {
    int targets = 0;
    testing::internal::CaptureStdout();
    auto machine = linkedMachine(countForwardTarget, linkAll, &targets);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(dynarec_attach_translator(machine->state(), &dynarec_x86_translator), 0);
    if (ask == 1) dynarec_set_hook_pc(machine->state(), kCode + 28);
    if (ask == 2) dynarec_set_hook_everywhere(machine->state(), true);
    machine->load(kCode, loop);
    machine->run(kCode);
    EXPECT_EQ(machine->flags(), uint32_t(DYNAREC_EXIT_BREAK)) << ask;
    EXPECT_EQ(machine->gpr(2), 300u) << ask;
    EXPECT_EQ(machine->gpr(3), 50u) << ask;
    cycles[ask] = machine->cycles();
    EXPECT_EQ(targets, ask == 0 ? 0 : 50) << ask;
    if (ask == 0) {
      EXPECT_EQ(dynarec_find_block(machine->state()->block_cache, kCode + 28), nullptr) << "no block of its own";
    }
  }
  EXPECT_EQ(cycles[1], cycles[0]);
  EXPECT_EQ(cycles[2], cycles[0]);
}

// Branches that stay inside their block behind the hook still end the run where the interpreter
// does: a spent budget stops at the branch target, and a store that overwrote the block's own code
// sends the branch out so the changed code is read again (forward to the far side of an if, and
// backward to a loop head); so do exits that jump to another block's code from the block itself.
struct LinkedOutcome {
  uint32_t next_pc, cycles;
  dynarec_registers regs;
};

int quietHook(dynarec_state*, uint32_t, uint32_t*, void*) { return 0; }

LinkedOutcome runLinked(bool translate, const std::vector<uint32_t>& prog, const dynarec_registers& regs,
                        uint32_t budget) {
  const bool saved = dynarec_translation_enabled;
  dynarec_translation_enabled = translate;
  testing::internal::CaptureStdout();
  auto machine = linkedMachine(quietHook, linkAll, nullptr);
  testing::internal::GetCapturedStdout();
  dynarec_translation_enabled = saved;
  EXPECT_EQ(machine->state()->translator != nullptr, translate);
  machine->load(kCode, prog);
  machine->regs() = regs;
  LinkedOutcome o{};
  o.next_pc = machine->run(kCode, budget);
  o.cycles = machine->cycles();
  o.regs = machine->regs();
  return o;
}

TEST(TranslateLoops, BranchesInsideTheirBlockBehindTheHookStopWhereTheInterpreterDoes) {
  const uint32_t t1 = I(OP_ADDIU, 2, 0, 7);
  struct LinkedCase {
    const char* name;
    std::vector<uint32_t> prog;
    std::vector<uint32_t> budgets;
    uint32_t v0;  // the result of a run to the end
  };
  const std::vector<LinkedCase> cases = {
      {"forward branches in a loop",
       {I(OP_ADDIU, 1, 0, 100), I(OP_ADDIU, 2, 0, 0), I(OP_ADDIU, 2, 2, 3), I(OP_ANDI, 4, 1, 1), I(OP_BEQ, 4, 0, 2),
        NOP, I(OP_ADDIU, 3, 3, 1), I(OP_ADDIU, 1, 1, 0xFFFF), BNE(1, 0, 0xFFF9), NOP, J(kExit), NOP},
       {1, 5, 12, 20, 21, 33, 100, 0xFFFFFFFFu},
       300},
      {"a store over the far side of an if",
       {I(OP_SW, 9, 8, 0x14), BNE(4, 0, 3), NOP, I(OP_ADDIU, 2, 0, 1), I(OP_ADDIU, 3, 0, 1), I(OP_ADDIU, 2, 0, 2),
        JR(31), NOP},
       {0xFFFFFFFFu},
       7},
      {"a store over a loop head",
       {I(OP_ADDIU, 5, 0, 3), I(OP_ADDIU, 2, 0, 2), I(OP_SW, 9, 7, 0x4), R(OP_SPECIAL_OR, 7, 8, 0),
        I(OP_ADDIU, 5, 5, 0xFFFF), BNE(5, 0, 0xFFFB), NOP, JR(31), NOP},
       {0xFFFFFFFFu},
       7},
      // The loop changes a word that was only read before it, and leaves from its head: what it
      // wrote on the way back to the head must reach the state.
      {"a loop that leaves from its head",
       {I(OP_ADDIU, 1, 0, 0), I(OP_ADDIU, 10, 0, 5), R(OP_SPECIAL_ADDU, 6, 2, 0), I(OP_BEQ, 10, 1, 5), NOP,
        I(OP_ADDIU, 2, 2, 3), I(OP_ADDIU, 1, 1, 1), I(OP_BEQ, 0, 0, 0xFFFB), NOP, JR(31), NOP},
       {1, 7, 13, 22, 0xFFFFFFFFu},
       15},
      // A block translated after the loop it branches back into overwrites the loop's head first:
      // the new code runs.
      {"a store over the target of a branch to another block",
       {I(OP_ADDIU, 5, 0, 3), I(OP_ADDIU, 2, 0, 0), I(OP_ADDIU, 2, 2, 1), I(OP_ADDIU, 5, 5, 0xFFFF),
        I(OP_BGTZ, 0, 5, 0xFFFD), NOP, BNE(6, 0, 8), NOP, I(OP_ADDIU, 10, 8, 44), JR(10), NOP,
        I(OP_SW, 9, 8, 0x8), I(OP_ADDIU, 6, 0, 1), BNE(6, 0, -12), NOP, JR(31), NOP},
       {4, 9, 13, 15, 17, 0xFFFFFFFFu},
       7},
  };
  for (const LinkedCase& c : cases) {
    dynarec_registers regs{};
    regs.gpr[7] = kData;  // the loop's store lands in data first, then on the loop head
    regs.gpr[8] = kCode;
    regs.gpr[9] = t1;
    regs.gpr[4] = 1;
    regs.gpr[31] = kExit;
    for (const uint32_t budget : c.budgets) {
      const std::string what = std::string(c.name) + ", budget " + std::to_string(budget);
      const LinkedOutcome jit = runLinked(true, c.prog, regs, budget);
      const LinkedOutcome interp = runLinked(false, c.prog, regs, budget);
      EXPECT_EQ(jit.next_pc, interp.next_pc) << what;
      EXPECT_EQ(jit.cycles, interp.cycles) << what;
      for (int r = 0; r < 34; ++r) EXPECT_EQ(jit.regs.gpr[r], interp.regs.gpr[r]) << what << ": register " << r;
      if (budget == 0xFFFFFFFFu) {
        EXPECT_EQ(interp.regs.gpr[2], c.v0) << what;
      }
    }
  }
}

// Loads and stores through base registers in every segment that reaches the data window in RAM
// (KUSEG, KSEG0, KSEG1, the mirrors), the scratchpad and the BIOS, at every alignment, on plain
// RAM and on RAM with callbacks reached inline under the interest test (some pages with the
// host's interest, so their accesses call back; misaligned ones call back too).
TEST(TranslateDiff, RandomAccessesInEverySegment) {
  constexpr uint32_t kBases[] = {kData, kData & 0x1FFFFF, (kData & 0x1FFFFF) | 0xA0000000u,
                                 kData + 0x200000, (kData & 0x1FFFFF) + 0x600000,
                                 0x1F800000, 0x9F800000, 0xBF800000, 0xBFC00000};
  constexpr uint32_t kFirstBase = 20;  // r20.. hold the bases; random words use r1..r12
  static const uint32_t kOps[] = {OP_LB, OP_LBU, OP_LH, OP_LHU, OP_LW, OP_SB, OP_SH, OP_SW};
  for (const bool guarded : {false, true}) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
      Rng g{seed * 2246822519u};
      std::vector<uint32_t> prog;
      while (prog.size() < 40) {
        if (g.below(3)) {
          prog.push_back(randomAlu(g));
          continue;
        }
        const uint32_t base = g.below(std::size(kBases));
        uint32_t op = kOps[g.below(std::size(kOps))];
        if (kBases[base] == 0xBFC00000 && op >= OP_SB) op -= OP_SB - OP_LB;  // the ROM is only read
        const uint32_t size = op == OP_LW || op == OP_SW ? 4 : op == OP_LB || op == OP_LBU || op == OP_SB ? 1 : 2;
        uint32_t off = g.below(0xF0) * 4 + (g.below(6) == 0 ? g.below(4) : 0);  // sometimes misaligned
        if (off % size == 0 && g.below(2)) off &= ~(size - 1);
        prog.push_back(I(op, randomReg(g), kFirstBase + base, off));
      }
      prog.push_back(J(kExit));
      prog.push_back(NOP);
      Pair p(false, guarded);
      if (guarded) {
        // The host watches one page of the data window.
        for (GuestMachine* m : {&p.jit(), &p.interp()}) dynarec_set_interest(m->state(), kData + 0x200, 4, true);
      }
      for (GuestMachine* m : {&p.jit(), &p.interp()}) {
        for (uint32_t i = 0; i < 0x400; ++i) m->scratch()[i] = uint8_t(i * 7 + seed);
        for (uint32_t i = 0; i < 0x400; ++i) m->bios()[i] = uint8_t(i * 13 + seed);
      }
      p.load(prog);
      p.setData(seed);
      dynarec_registers regs = edgeRegisters(seed % 12);
      for (uint32_t b = 0; b < std::size(kBases); ++b) regs.gpr[kFirstBase + b] = kBases[b];
      p.setRegs(regs);
      p.runAndCompare((guarded ? "guarded, seed " : "plain, seed ") + std::to_string(seed));
      p.setRegs(regs);
      p.runAndCompare((guarded ? "guarded, seed " : "plain, seed ") + std::to_string(seed) + " (second run)");
      if (guarded) {
        // The watched page's accesses all call back, as the interpreter's do.
        const auto watched = [](const GuestMachine& m) {
          return std::count_if(m.ram_callbacks.begin(), m.ram_callbacks.end(),
                               [](uint32_t a) { return (a & 0x1FFC00) == ((kData + 0x200) & 0x1FFC00); });
        };
        EXPECT_EQ(watched(p.jit()), watched(p.interp())) << "seed " << seed;
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Loads from RAM with callbacks, translated while the host watches nothing: once it watches a page,
// the page's loads call back until it watches none again, and the values stay right throughout.
TEST(TranslateDiff, LoadsCallBackOnlyWhileTheHostWatchesAPage) {
  GuestMachine m(nullptr, true, true);
  m.load(kCode, {LW(8, 4, 0x200), I(OP_LBU, 9, 4, 0x201), I(OP_LH, 10, 4, 0x300), ADDU(2, 8, 9), ADDU(2, 2, 10),
                 J(kExit), NOP});
  m.write32(kData + 0x200, 0x11223344);
  m.write32(kData + 0x300, 0x0000FFF0);
  for (const bool watched : {false, true, false}) {
    SCOPED_TRACE(watched);
    dynarec_set_interest(m.state(), kData + 0x200, 4, watched);
    m.ram_callbacks.clear();
    m.gpr(4) = kData;
    m.run(kCode);
    EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
    EXPECT_EQ(m.gpr(2), 0x11223344u + 0x33u + 0xFFFFFFF0u);
    EXPECT_EQ(std::count(m.ram_callbacks.begin(), m.ram_callbacks.end(), (kData + 0x200) & 0x1FFFFF) +
                  std::count(m.ram_callbacks.begin(), m.ram_callbacks.end(), kData + 0x200),
              watched ? 1 : 0);
  }
}

// A block with more accesses that may call back than it notes calls for after its code: the later
// ones call from where they stand, with the same values and callbacks.
TEST(TranslateDiff, ABlockWithManyAccessesCallsBackFromEachOfThem) {
  constexpr uint32_t kWords = 300;
  std::vector<uint32_t> code;
  for (uint32_t i = 0; i < kWords; ++i) {
    code.insert(code.end(), {LW(8, 4, uint16_t(4 * i)), NOP, ADDU(2, 2, 8)});
  }
  code.insert(code.end(), {SW(2, 4, 4 * (kWords - 1)), J(kExit), NOP});
  GuestMachine m(nullptr, true, true);
  m.load(kCode, code);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
      m.write32(kData + 4 * i, 3 * i + 1);
      sum += 3 * i + 1;
    }
    const uint32_t last = kData + 4 * (kWords - 1);
    dynarec_set_interest(m.state(), last, 4, watched);
    m.ram_callbacks.clear();
    m.gpr(2) = 0;
    m.gpr(4) = kData;
    m.run(kCode);
    EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
    EXPECT_EQ(m.gpr(2), sum);
    EXPECT_EQ(m.read32(last), sum);
    EXPECT_EQ(std::count(m.ram_callbacks.begin(), m.ram_callbacks.end(), last & 0x1FFFFF) +
                  std::count(m.ram_callbacks.begin(), m.ram_callbacks.end(), last),
              watched ? 2 : 0);
  }
}

// Stores into a page that holds translated code, on RAM with callbacks: one that misses the code
// (the word before a block, the word after it) is made inline, one onto the code (a block's first
// word, its delay slot's word) calls back, so the block is checked again before it runs next. A
// routine runs twice, each time after the store, in every segment and width; the second run shows
// whether a store onto it was seen. Also with the store past the block's out-of-line calls (its
// look at the code page made where it stands) and while the host watches the page (every store
// there calls back, in the code's lines or not).
TEST(StoresBesideCode, MissTheCodeInlineAndReachItThroughTheCallbacks) {
  constexpr uint32_t kRoutine = kCode + 0x20;  // ADDIU v0, v0, 1; JR ra; ADDIU v1, v1, 7
  constexpr uint32_t kMain = kCode + 0x40;
  struct StoreCase {
    const char* name;
    uint32_t op;
    int32_t offset;  // from the routine
    bool onCode;
  };
  const StoreCase cases[] = {
      {"word before the block", OP_SW, -4, false},     {"last byte before the block", OP_SB, -1, false},
      {"word after the block", OP_SW, 12, false},      {"halfword after the block", OP_SH, 14, false},
      {"the block's first word", OP_SW, 0, true},      {"a byte of the first word", OP_SB, 0, true},
      {"the delay slot's word", OP_SW, 8, true},       {"a halfword of the delay slot", OP_SH, 8, true},
      {"a word of the page in a line without code", OP_SW, 0x3A0, false},
  };
  const uint32_t kBases[] = {kRoutine, kRoutine & 0x1FFFFFFF, (kRoutine & 0x1FFFFFFF) | 0xA0000000u,
                             (kRoutine & 0x1FFFFFFF) + 0x200000};
  for (const StoreCase& c : cases) {
    for (uint32_t segment = 0; segment < std::size(kBases); ++segment) {
      for (const uint32_t padding : {0u, DYNAREC_MAX_COLD_ACCESSES + 4}) {
        // The padded main block reaches the far end of the page.
        if (padding != 0 && c.offset >= 0x100) continue;
        for (const bool watched : {false, true}) {
          const std::string what = std::string(c.name) + ", base " + std::to_string(segment) +
                                   (padding ? ", past the out-of-line calls" : "") + (watched ? ", watched" : "");
          std::vector<uint32_t> words((kMain - kCode) / 4, NOP);
          words[0] = J(kMain);
          words[(kRoutine - kCode) / 4] = ADDIU(2, 2, 1);
          words[(kRoutine - kCode) / 4 + 1] = JR(31);
          words[(kRoutine - kCode) / 4 + 2] = ADDIU(3, 3, 7);
          const uint32_t loop = uint32_t(words.size()) + 1;
          words.insert(words.end(), {ADDIU(10, 0, 2), JAL(kRoutine), NOP});
          for (uint32_t k = 0; k < padding; ++k) words.push_back(LW(11, 28, 0));
          words.push_back(I(c.op, 5, 20, uint32_t(c.offset) & 0xFFFF));
          words.push_back(ADDIU(10, 10, -1));
          words.push_back(BNE(10, 0, int32_t(loop) - int32_t(words.size()) - 1));
          words.insert(words.end(), {NOP, J(kExit), NOP});
          Pair p(false, true);
          p.load(words);
          p.setData(7);
          if (watched) {
            for (GuestMachine* m : {&p.jit(), &p.interp()}) dynarec_set_interest(m->state(), kRoutine, 4, true);
          }
          dynarec_registers regs = edgeRegisters(segment);
          regs.gpr[5] = ADDIU(4, 4, 100);  // as a byte or halfword: the immediate 100
          regs.gpr[20] = kBases[segment];
          p.setRegs(regs);
          p.runAndCompare(what);
          const uint32_t page = kCode & 0x1FFC00;
          EXPECT_EQ(0, std::memcmp(p.jit().ram() + page, p.interp().ram() + page, 0x400)) << what << ": code page";
          const uint32_t stored = (kRoutine + uint32_t(c.offset)) & 0x1FFFFC;
          const auto calls = std::count_if(p.jit().ram_callbacks.begin(), p.jit().ram_callbacks.end(),
                                           [&](uint32_t a) { return (a & 0x1FFFFC) == stored; });
          EXPECT_EQ(calls, c.onCode || watched ? 2 : 0) << what << ": stores that called back";
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Partial and unaligned stores whose bytes run from a page (or a line) without code onto a
// translated routine: an SWL/SWR pair (fused into one unaligned store), a lone SWL or SWR, a
// misaligned SW or SH. Between two calls of the routine the store rewrites its first word into
// ADDIU v0, v0, 100 where its bytes land; the second call must run the new word. In every segment
// and a mirror, past the block's out-of-line calls too, on RAM with callbacks (also while the host
// watches the routine's page) and on plain RAM, from a base register or from an address the block
// sets itself (known when it is translated). A pair that ends before the code stays inline unless
// its page is watched; one from the last bytes of RAM reaches the routine at RAM address 0 through
// the next mirror, never past the host's RAM.
TEST(StoresStraddlingCode, ReachTheCodeWhateverLinesAndPagesTheirBytesSpan) {
  constexpr uint32_t kAfterPage = kCode + 0x1000;  // a page start: the page before holds no code
  constexpr uint32_t kAfterLine = kCode + 0x1040;  // a line start: the line before holds no code
  constexpr uint32_t kRamStart = 0x80000000;
  const uint32_t kNew = ADDIU(2, 2, 100);
  enum Kind { pair, lone_swl, lone_swr, misaligned_sw, misaligned_sh };
  struct StraddleCase {
    const char* name;
    Kind kind;
    uint32_t routine;
    int32_t offset;  // of the store's address from the routine, through the RAM mirrors
    bool onCode;
  };
  const StraddleCase cases[] = {
      {"pair, one byte on the code from the page before", pair, kAfterPage, -3, true},
      {"pair, two bytes on the code from the page before", pair, kAfterPage, -2, true},
      {"pair, three bytes on the code from the page before", pair, kAfterPage, -1, true},
      {"pair, two bytes on the code from the line before", pair, kAfterLine, -2, true},
      {"pair on the code's first word", pair, kAfterPage, 0, true},
      {"pair from the last bytes of RAM onto the code at its start", pair, kRamStart, -2, true},
      {"pair ending on the last byte before the code", pair, kAfterPage, -4, false},
      {"pair beside the code in the page before", pair, kAfterPage, -8, false},
      {"pair beside the code in the line before", pair, kAfterLine, -7, false},
      {"lone SWL onto the code from a base in the page before", lone_swl, kAfterPage, 1, true},
      {"lone SWR onto the code from a base in the page before", lone_swr, kAfterPage, 0, true},
      {"misaligned SW from the page before onto the code", misaligned_sw, kAfterPage, -2, true},
      {"misaligned SH from the line before onto the code", misaligned_sh, kAfterLine, -1, true},
  };
  for (const StraddleCase& c : cases) {
    // The store's RAM offset and its views; its base register points 0x100 bytes below.
    const uint32_t stored = ((c.routine & 0x1FFFFF) + uint32_t(c.offset)) & 0x1FFFFF;
    const uint32_t kViews[] = {stored | 0x80000000u, stored, stored | 0xA0000000u,
                               stored + 0x200000};
    // The stored word: the new routine word's bytes where they land on it, filler elsewhere.
    uint32_t value = 0;
    if (c.kind != lone_swl && c.kind != lone_swr) {
      for (uint32_t i = 0; i < 4; ++i) {
        const int32_t at = c.offset + int32_t(i);
        const uint32_t byte = at >= 0 && at < 4 ? (kNew >> (8 * at)) & 0xFF : 0xA5;
        value |= byte << (8 * i);
      }
    } else {
      value = c.kind == lone_swl ? kNew << 16 : kNew;  // SWL at +1: its top two bytes on bytes 0-1
    }
    const bool touchesCodePage = (((stored + 3) ^ c.routine) & 0x1FFC00) == 0;
    // The fused store calls back itself, once a run; from the end of RAM it calls as its two
    // halves.
    const bool countCalls = c.kind == pair && stored + 3 < 0x200000;
    for (uint32_t segment = 0; segment < std::size(kViews); ++segment) {
      for (const uint32_t padding : {0u, DYNAREC_MAX_COLD_ACCESSES + 4}) {
        for (const auto& [guarded, watched, constant] :
             {std::tuple{true, false, false}, std::tuple{true, true, false},
              std::tuple{true, false, true}, std::tuple{false, false, false},
              std::tuple{false, false, true}}) {
          const std::string what = std::string(c.name) + ", base " + std::to_string(segment) +
                                   (padding ? ", past the out-of-line calls" : "") +
                                   (guarded ? "" : ", plain RAM") + (watched ? ", watched" : "") +
                                   (constant ? ", known address" : "");
          const uint32_t base = kViews[segment] - 0x100;
          std::vector<uint32_t> main{ADDIU(10, 0, 2), JAL(c.routine), NOP};
          for (uint32_t k = 0; k < padding; ++k) main.push_back(LW(11, 28, 0));
          if (constant) main.insert(main.end(), {LUI(20, base >> 16), ORI(20, 20, base & 0xFFFF)});
          if (c.kind == pair) main.push_back(I(OP_SWL, 5, 20, 0x103));
          const uint32_t ops[] = {OP_SWR, OP_SWL, OP_SWR, OP_SW, OP_SH};
          main.push_back(I(ops[c.kind], 5, 20, 0x100));
          main.push_back(ADDIU(10, 10, -1));
          main.push_back(BNE(10, 0, 1 - int32_t(main.size() + 1)));  // back to the call
          main.insert(main.end(), {NOP, J(kExit), NOP});
          ASSERT_LT(4 * main.size(), 0xC00u)
              << "the main loop stays out of the page before the routine";
          Pair p(false, guarded);
          p.load(main);
          for (GuestMachine* m : {&p.jit(), &p.interp()}) {
            m->load(c.routine, {ADDIU(2, 2, 1), JR(31), ADDIU(3, 3, 7)});
            if (watched) dynarec_set_interest(m->state(), c.routine, 4, true);
          }
          p.setData(7);
          dynarec_registers regs = edgeRegisters(segment);
          regs.gpr[2] = 5;
          regs.gpr[5] = value;
          regs.gpr[20] = base;
          p.setRegs(regs);
          p.runAndCompare(what);
          EXPECT_EQ(p.jit().gpr(2), c.onCode ? 5u + 1 + 100 : 5u + 2) << what;
          for (const uint32_t at : {c.routine & 0x1FFC00, (stored - 0x100) & 0x1FFC00}) {
            EXPECT_EQ(0, std::memcmp(p.jit().ram() + at, p.interp().ram() + at, 0x400))
                << what << ": page " << at;
          }
          if (countCalls && guarded) {
            const auto calls =
                std::count_if(p.jit().ram_callbacks.begin(), p.jit().ram_callbacks.end(),
                              [&](uint32_t a) { return (a & 0x1FFFFF) == stored; });
            EXPECT_EQ(calls, c.onCode || (watched && touchesCodePage) ? 2 : 0)
                << what << ": stores that called back";
          }
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Accesses of more than one byte at addresses the block sets itself (known when it is translated)
// whose bytes run past the end of their region: fused LWL/LWR and SWL/SWR pairs, misaligned words
// and halfwords, at the end of RAM (into the next mirror), of a mirror, of the scratchpad and of
// the BIOS, on plain RAM and on RAM with callbacks. The translated machine reads and writes what
// the interpreter does (a pair from the end of RAM goes on at its start; past the scratchpad or the
// BIOS the access faults) and nothing beyond the host's buffers.
TEST(AccessesPastARegionsEnd, AtKnownAddressesMatchTheInterpreter) {
  enum Kind { load_pair, store_pair, lw, lh, sw, sh };
  struct EndCase {
    const char* name;
    Kind kind;
    uint32_t address;
  };
  const EndCase cases[] = {
      {"fused load, its last byte past the end of RAM", load_pair, 0x801FFFFD},
      {"fused load, three bytes past the end of RAM", load_pair, 0x801FFFFF},
      {"fused store, its last byte past the end of RAM", store_pair, 0x801FFFFD},
      {"fused store, two bytes past the end of RAM in KSEG1", store_pair, 0xA01FFFFE},
      {"fused store, two bytes past the end of the first mirror", store_pair, 0x003FFFFE},
      {"misaligned word load at the end of RAM", lw, 0x801FFFFE},
      {"misaligned halfword store at the end of RAM", sh, 0x801FFFFF},
      {"fused load past the end of the scratchpad", load_pair, 0x1F8003FD},
      {"fused store past the end of the scratchpad", store_pair, 0x1F8003FE},
      {"misaligned word store at the end of the scratchpad", sw, 0x1F8003FD},
      {"fused load past the end of the BIOS", load_pair, 0xBFC7FFFD},
      {"misaligned halfword load at the end of the BIOS", lh, 0xBFC7FFFF},
  };
  for (const EndCase& c : cases) {
    for (const bool guarded : {false, true}) {
      const std::string what = std::string(c.name) + (guarded ? "" : ", plain RAM");
      std::vector<uint32_t> prog{LUI(20, c.address >> 16), ORI(20, 20, c.address & 0xFFFF)};
      switch (c.kind) {
        case load_pair: prog.insert(prog.end(), {I(OP_LWR, 6, 20, 0), I(OP_LWL, 6, 20, 3)}); break;
        case store_pair: prog.insert(prog.end(), {I(OP_SWR, 5, 20, 0), I(OP_SWL, 5, 20, 3)}); break;
        case lw: prog.push_back(LW(6, 20, 0)); break;
        case lh: prog.push_back(I(OP_LH, 6, 20, 0)); break;
        case sw: prog.push_back(SW(5, 20, 0)); break;
        case sh: prog.push_back(I(OP_SH, 5, 20, 0)); break;
      }
      prog.insert(prog.end(), {NOP, ADDU(7, 6, 5), J(kExit), NOP});
      Pair p(false, guarded);
      p.load(prog);
      for (GuestMachine* m : {&p.jit(), &p.interp()}) {
        for (uint32_t i = 0; i < 16; ++i) {
          m->ram()[i] = uint8_t(0x10 + i);
          m->ram()[0x1FFFF0 + i] = uint8_t(0x40 + i);
          m->scratch()[0x3F0 + i] = uint8_t(0x70 + i);
          m->bios()[0x7FFF0 + i] = uint8_t(0xA0 + i);
        }
      }
      dynarec_registers regs = edgeRegisters(0);
      regs.gpr[5] = 0xC3D2E1F0;
      regs.gpr[6] = 0x5A5A5A5A;
      p.setRegs(regs);
      p.runAndCompare(what);
      for (const uint32_t at : {0u, 0x1FFFF0u}) {
        EXPECT_EQ(0, std::memcmp(p.jit().ram() + at, p.interp().ram() + at, 16))
            << what << ": RAM at " << at;
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Loads and stores the host lets reach its hardware registers directly, at known addresses in
// KUSEG, KSEG0 and KSEG1 over the whole region: each word stored through one segment and read back
// through another is the one the interpreter reads. A fused load from the region's last bytes runs
// past it and faults, as interpreted.
TEST(TranslateDiff, DirectHardwareAccessesReachTheAddressTheyName) {
  const auto everywhere = [](uint32_t, bool, uint8_t) { return true; };
  constexpr uint32_t kSegments[] = {0x00000000, 0x80000000, 0xA0000000};
  std::vector<uint32_t> roundTrips;
  for (const uint32_t at : {0x1F801000u, 0x1F801FFCu, 0x1F802004u, 0x1F802FFCu}) {
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t store = kSegments[k] | at, load = kSegments[(k + 1) % 3] | at;
      roundTrips.insert(
          roundTrips.end(),
          {LUI(20, store >> 16), ORI(20, 20, store & 0xFFFF), SW(5, 20, 0), LUI(21, load >> 16),
           ORI(21, 21, load & 0xFFFF), LW(6, 21, 0), ADDIU(5, 5, 1), ADDU(7, 7, 6)});
    }
  }
  const Case cases[] = {
      {"words across the region through every segment", roundTrips},
      {"a fused load past the region's end",
       {LUI(20, 0xBF80), ORI(20, 20, 0x2FFD), I(OP_LWR, 6, 20, 0), I(OP_LWL, 6, 20, 3), NOP,
        ADDU(7, 6, 5)}},
  };
  for (const Case& c : cases) {
    Pair p(false, false, everywhere);
    std::vector<uint32_t> prog = c.words;
    prog.insert(prog.end(), {J(kExit), NOP});
    p.load(prog);
    dynarec_registers regs = edgeRegisters(0);
    regs.gpr[5] = 0x13572468;
    regs.gpr[7] = 0;
    p.setRegs(regs);
    p.runAndCompare(c.name);
    EXPECT_TRUE(p.jit().hw_writes.empty()) << c.name << ": the host's callbacks were not asked";
  }
}

// A long local sweep, never run in CI: KESTRUN_SEEDS=first:last[:hook] with
// --gtest_also_run_disabled_tests; it stops at the first failing seed (KESTRUN_DUMP=1 lists each
// program).
TEST(TranslateDiff, DISABLED_Sweep) {
  const char* env = std::getenv("KESTRUN_SEEDS");
  unsigned first = 1, last = 1000, hook = 0;
  if (env) std::sscanf(env, "%u:%u:%u", &first, &last, &hook);
  randomStreams(hook != 0, first, last);
}

TEST(TranslateDiff, TranslatedCodeIsUsed) {
  Pair p;
  p.load({I(OP_ADDIU, 3, 0, 100), I(OP_ADDIU, 4, 4, 1), I(OP_ADDIU, 3, 3, 0xFFFF), I(OP_BNE, 0, 3, 0xFFFD),
          NOP, J(kExit), NOP});
  p.setRegs(edgeRegisters(0));
  p.runAndCompare("loop");
  const dynarec_execution_stats* st = dynarec_get_execution_stats(p.jit().state());
  EXPECT_GE(st->compiled_blocks, 1u);
  EXPECT_GE(st->recompiled_instructions, 300u);
  EXPECT_EQ(st->fallback_blocks, 0u);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

struct ObserverCall {
  uint32_t pc, phase, cycle, value_reg, memory;
};
std::vector<ObserverCall> g_calls;
GuestMachine* g_observed = nullptr;

void recordStore(const dynarec_registers* regs, uint32_t pc, dynarec_store_observer_phase phase,
                 uint32_t cycle, void*) {
  g_calls.push_back({pc, phase, cycle, regs->gpr[4], g_observed->read32(kData)});
}

TEST(TranslateObserver, ObservedStoreIsNotifiedBeforeAndAfterWithRegistersWrittenBack) {
  testing::internal::CaptureStdout();
  GuestMachine m;
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(dynarec_attach_translator(m.state(), &dynarec_x86_translator), 0);
  g_observed = &m;
  g_calls.clear();
  const uint32_t store_pc = kCode + 12;
  ASSERT_EQ(dynarec_set_store_observer(m.state(), &store_pc, 1, recordStore, nullptr), 0);
  m.load(kCode, {I(OP_ADDIU, 3, 0, 7), I(OP_ADDIU, 4, 0, 9), R(OP_SPECIAL_ADDU, 4, 4, 3),
                 I(OP_SW, 4, 28, 0), I(OP_ADDIU, 5, 4, 1), J(kExit), NOP});
  m.gpr(28) = kData;
  m.write32(kData, 0x55);
  for (int run = 0; run < 2; ++run) {
    g_calls.clear();
    m.run(kCode);
    EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
    ASSERT_EQ(g_calls.size(), 2u) << "run " << run;
    EXPECT_EQ(g_calls[0].pc, store_pc);
    EXPECT_EQ(g_calls[0].phase, 0u);
    EXPECT_EQ(g_calls[1].phase, 1u);
    EXPECT_EQ(g_calls[0].value_reg, 16u) << "the stored register is written back first";
    EXPECT_EQ(g_calls[0].memory, run == 0 ? 0x55u : 16u);
    EXPECT_EQ(g_calls[1].memory, 16u);
    EXPECT_EQ(g_calls[1].cycle - g_calls[0].cycle, m.state()->cycles_per_opcode);
    EXPECT_EQ(g_calls[0].cycle, 3 * m.state()->cycles_per_opcode);
  }
  EXPECT_EQ(m.gpr(5), 17u);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nullptr, 0, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

void noCop2(dynarec_state*, uint32_t) {}
void noRam(dynarec_state*, bool) {}

// A host that supplies its own code buffer (map entry 17): blocks are carved out of it, and a
// block translated again gives its old code back.
TEST(TranslatePool, BlocksLiveInTheHostsCodeBuffer) {
  constexpr size_t kPoolBytes = 1 << 20;
  void* pool = mmap(nullptr, kPoolBytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pool, MAP_FAILED);
  std::vector<uint8_t> ram(0x200000), bios(0x80000), scratch(0x400);
  dynarec_region map[DYNAREC_MAP_ENTRIES]{};
  map[DYNAREC_MAP_RAM] = {0, 0x200000, ram.data(), nullptr, nullptr};
  map[DYNAREC_MAP_BIOS] = {0x1FC00000, 0x80000, bios.data(), nullptr, nullptr};
  map[DYNAREC_MAP_SCRATCH] = {0x1F800000, 0x400, scratch.data(), nullptr, nullptr};
  map[DYNAREC_MAP_CODE_BUFFER] = {0, kPoolBytes, pool, nullptr, nullptr};
  dynarec_ops ops{};
  ops.cop2_op = noCop2;
  ops.enable_ram = noRam;
  testing::internal::CaptureStdout();
  dynarec_state* s = dynarec_init("pool", map, DYNAREC_MAP_ENTRIES, &ops);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->code_pool, nullptr);

  // Sum 1..100 through memory, then stop.
  const std::vector<uint32_t> prog = {I(OP_LUI, 28, 0, kData >> 16), I(OP_ADDIU, 3, 0, 100), I(OP_LW, 4, 28, 0),
                                      NOP, R(OP_SPECIAL_ADDU, 4, 4, 3), I(OP_SW, 4, 28, 0),
                                      I(OP_ADDIU, 3, 3, 0xFFFF), I(OP_BNE, 0, 3, 0xFFFA), NOP, BREAK};
  std::memcpy(ram.data() + (kCode & 0x1FFFFF), prog.data(), prog.size() * 4);
  for (int run = 0; run < 2; ++run) {
    std::memset(ram.data() + (kData & 0x1FFFFF), 0, 4);
    dynarec_reset_cycle_count(s, 0);
    dynarec_execute(s, kCode, 0xFFFFFFFFu);
    EXPECT_EQ(dynarec_exit_flags(s), DYNAREC_EXIT_BREAK);
    uint32_t sum;
    std::memcpy(&sum, ram.data() + (kData & 0x1FFFFF), 4);
    EXPECT_EQ(sum, 5050u) << "run " << run;
  }
  block* b = dynarec_find_block(s->block_cache, kCode);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->function, nullptr);
  const auto* code = static_cast<const uint8_t*>(b->function);
  const auto* base = static_cast<const uint8_t*>(pool);
  EXPECT_TRUE(code >= base && code + b->code_size <= base + kPoolBytes);
  EXPECT_GE(dynarec_get_execution_stats(s)->compiled_blocks, 2u) << "translated again after learning";
  testing::internal::CaptureStdout();
  dynarec_destroy(s);
  testing::internal::GetCapturedStdout();
  munmap(pool, kPoolBytes);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// The permissions /proc/self/maps gives the mapping that holds p ("rwxp"-style), or "".
std::string mappingPermissions(const void* p) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return {};
  char line[512];
  std::string found;
  const auto at = reinterpret_cast<uintptr_t>(p);
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &from, &to, perms) == 3 && at >= from && at < to) found = perms;
  }
  std::fclose(maps);
  return found;
}

// Code is written through one view and run through the other; neither view is both writable and
// executable, and freed space is handed out again.
TEST(CodeArena, WritesAndRunsThroughSeparateViews) {
  dynarec_code_arena* arena = dynarec_code_arena_create(1 << 20);
  ASSERT_NE(arena, nullptr);
  const uint8_t returns42[] = {0xB8, 42, 0, 0, 0, 0xC3};  // mov eax, 42; ret
  void* code = dynarec_code_arena_alloc(arena, sizeof returns42);
  ASSERT_NE(code, nullptr);
  ASSERT_TRUE(dynarec_code_arena_owns(arena, code));
  uint8_t* writable = dynarec_code_arena_writable(arena, code);
  ASSERT_NE(static_cast<void*>(writable), code);
  std::memcpy(writable, returns42, sizeof returns42);
  EXPECT_EQ(reinterpret_cast<int (*)()>(code)(), 42);

  const std::string run = mappingPermissions(code), write = mappingPermissions(writable);
  ASSERT_EQ(run.size(), 4u);
  ASSERT_EQ(write.size(), 4u);
  EXPECT_EQ(run.substr(0, 3), "r-x");
  EXPECT_EQ(write.substr(0, 3), "rw-");

  void* other = dynarec_code_arena_alloc(arena, 4096);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(dynarec_code_arena_alloc(arena, 2 << 20), nullptr) << "more than the arena holds";
  dynarec_code_arena_free(arena, other);
  EXPECT_EQ(dynarec_code_arena_alloc(arena, 4096), other) << "freed space is reused";
  EXPECT_FALSE(dynarec_code_arena_owns(arena, returns42));
  dynarec_code_arena_destroy(arena);
}

// A machine whose code outgrows its arena drops every other block and goes on correctly; blocks
// translated afterwards live in the arena again.
TEST(CodeArena, FullArenaFlushesAndRunsOn) {
  const size_t saved = dynarec_code_arena_bytes;
  dynarec_code_arena_bytes = 64 << 10;
  testing::internal::CaptureStdout();
  {
    GuestMachine m;
    ASSERT_NE(m.state()->code_arena, nullptr);
    // 600 blocks in a chain, each adding its number to r2 and jumping to the next; then BREAK.
    constexpr uint32_t kBlocks = 600;
    std::vector<uint32_t> prog;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      prog.push_back(ADDIU(2, 2, int32_t(i)));
      prog.push_back(J(kCode + 16 * (i + 1)));
      prog.push_back(NOP);
      prog.push_back(NOP);
    }
    prog.push_back(BREAK);
    m.load(kCode, prog);
    for (int run = 0; run < 3; ++run) {
      m.gpr(2) = 0;
      m.run(kCode);
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK) << "run " << run;
      EXPECT_EQ(m.gpr(2), kBlocks * (kBlocks - 1) / 2) << "run " << run;
    }
    EXPECT_GT(dynarec_get_execution_stats(m.state())->compiled_blocks, uint64_t(kBlocks) + 1)
        << "blocks dropped by a flush are translated again";
    const block* last = dynarec_find_block(m.state()->block_cache, kCode + 16 * (kBlocks - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(dynarec_code_arena_owns(m.state()->code_arena, last->function));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Code arena full"), std::string::npos);
  dynarec_code_arena_bytes = saved;
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// Every pc the hook or the jump note was called at, in order, and which of them were notes.
struct Boundaries {
  std::vector<uint32_t> pcs;
  std::vector<size_t> notes;
  uint32_t refused = 1;  // the link filter refuses this pc (as it would an override)
};

int recordHook(dynarec_state*, uint32_t pc, uint32_t*, void* user) {
  static_cast<Boundaries*>(user)->pcs.push_back(pc);
  return 0;
}
void recordNote(dynarec_state*, uint32_t pc, void* user) {
  auto* b = static_cast<Boundaries*>(user);
  b->notes.push_back(b->pcs.size());
  b->pcs.push_back(pc);
}
bool linkAllButRefused(dynarec_state*, uint32_t pc, void* user) { return pc != static_cast<Boundaries*>(user)->refused; }

enum class NoteCase { plain, refusedTarget, hookPc, hookEverywhere };

// Calls by JAL and JALR, returns by JR ra and a jump table, three rounds: with a jump note the note
// runs exactly where the hook ran without one, and the machine ends the same.
TEST(JumpNote, TakesTheHooksPlaceAtCallsAndRegisterExits) {
  constexpr uint32_t f = kCode + 0x100, g = kCode + 0x200, case0 = kCode + 0x300, case1 = kCode + 0x340;
  const std::vector<uint32_t> main = {
      ADDIU(16, 0, 3), JAL(f), NOP, LUI(25, g >> 16), ORI(25, 25, g & 0xFFFF), R(OP_SPECIAL_JALR, 31, 25, 0), NOP,
      ADDIU(16, 16, -1), BNE(16, 0, -8), NOP, LUI(8, kExit >> 16), ORI(8, 8, kExit & 0xFFFF), JR(8), NOP};
  const std::vector<uint32_t> leaf = {ADDIU(2, 2, 1), JR(31), NOP};
  const std::vector<uint32_t> table = {I(OP_ANDI, 9, 16, 1), R(OP_SPECIAL_SLL, 9, 0, 9, 2), LUI(10, kData >> 16),
                                       ORI(10, 10, kData & 0xFFFF), ADDU(10, 10, 9), LW(11, 10, 0), NOP, JR(11), NOP};
  for (const NoteCase variant : {NoteCase::plain, NoteCase::refusedTarget, NoteCase::hookPc, NoteCase::hookEverywhere}) {
    SCOPED_TRACE(int(variant));
    Boundaries seen[2];
    dynarec_registers end[2];
    for (int noted = 0; noted < 2; ++noted) {
      Boundaries& b = seen[noted];
      if (variant == NoteCase::refusedTarget) b.refused = case1;
      testing::internal::CaptureStdout();
      auto machine = linkedMachine(recordHook, linkAllButRefused, &b);
      GuestMachine& m = *machine;
      if (noted) dynarec_set_jump_note(m.state(), recordNote, &b);
      if (variant == NoteCase::hookPc) dynarec_set_hook_pc(m.state(), f);
      if (variant == NoteCase::hookEverywhere) dynarec_set_hook_everywhere(m.state(), true);
      m.load(kCode, main);
      m.load(f, leaf);
      m.load(g, table);
      m.load(case0, {ADDIU(3, 3, 1), JR(31), NOP});
      m.load(case1, {ADDIU(3, 3, 16), JR(31), NOP});
      m.write32(kData, case0);
      m.write32(kData + 4, case1);
      m.run(kCode);
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
      EXPECT_EQ(m.gpr(2), 3u);
      EXPECT_EQ(m.gpr(3), 16u + 1u + 16u);
      end[noted] = m.regs();
      machine.reset();
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(seen[1].pcs, seen[0].pcs) << "the note runs where the hook ran";
    EXPECT_EQ(std::memcmp(end[0].gpr, end[1].gpr, sizeof end[0].gpr), 0);
    EXPECT_TRUE(seen[0].notes.empty());
    if (variant == NoteCase::hookEverywhere) {
      EXPECT_TRUE(seen[1].notes.empty());
      continue;
    }
    // The first entry of each target is not linked yet; the later rounds' calls and returns are.
    EXPECT_GE(seen[1].notes.size(), 6u);
    for (const size_t i : seen[1].notes) {
      EXPECT_NE(seen[1].pcs[i], seen[1].refused);
      if (variant == NoteCase::hookPc) {
        EXPECT_NE(seen[1].pcs[i], f);
      }
    }
  }
}


// The host's model of the guest's calls: a boundary at a routine's entry pushes a frame, one at the
// top frame's return address pops it; the hook and the note both keep it, and set the pc words and
// the clear byte as the note would.
struct CallStack {
  uint32_t frames[8][2] = {};  // routine, return address
  uint64_t depth = 0;
  uint32_t pc[2] = {};
  uint8_t clear = 1;
  std::vector<uint32_t> entries;
  std::vector<uint32_t> pcs;
  size_t notes = 0, pushes = 0, pops = 0;

  void follow(dynarec_state* s, uint32_t at) {
    pcs.push_back(at);
    pc[0] = pc[1] = at;
    clear = 0;
    if (depth > 0 && at == frames[(depth - 1) & 7][1]) {
      --depth;
      ++pops;
    } else if (std::find(entries.begin(), entries.end(), at) != entries.end()) {
      frames[depth & 7][0] = at;
      frames[depth & 7][1] = dynarec_get_registers(s)->gpr[31];
      ++depth;
      ++pushes;
    }
  }
};
int followHook(dynarec_state* s, uint32_t pc, uint32_t*, void* user) {
  static_cast<CallStack*>(user)->follow(s, pc);
  return 0;
}
void followNote(dynarec_state* s, uint32_t pc, void* user) {
  auto* k = static_cast<CallStack*>(user);
  k->follow(s, pc);
  ++k->notes;
}

// Nested routines that save ra on a stack in RAM, called by JAL from a loop, fixed seeds: with the
// return stack given, returns to the top frame pop it in translated code instead of calling the
// note, and the stack, the pc words, the clear byte and the machine end as with the note alone.
TEST(JumpNote, ReturnsToTheTopOfTheReturnStackPopItWithoutTheNote) {
  constexpr uint32_t kRoutines = 6;
  const auto routine = [](uint32_t i) { return kCode + 0x400 * (i + 1); };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Rng g{seed * 2654435761u};
    std::vector<std::vector<uint32_t>> bodies(kRoutines);
    for (uint32_t i = 0; i < kRoutines; ++i) {
      std::vector<uint32_t>& b = bodies[i];
      b = {ADDIU(29, 29, -8), SW(31, 29, 0), ADDIU(2, 2, int32_t(i + 1))};
      for (uint32_t c = i + 1 < kRoutines ? g.below(3) : 0; c > 0; --c) {
        b.push_back(JAL(routine(i + 1 + g.below(kRoutines - 1 - i))));
        b.push_back(ADDIU(3, 3, int32_t(g.below(50))));  // the delay slot
      }
      b.insert(b.end(), {LW(31, 29, 0), ADDIU(29, 29, 8), JR(31), NOP});
    }
    std::vector<uint32_t> main = {LUI(29, (kData + 0x800) >> 16), ORI(29, 29, (kData + 0x800) & 0xFFFF),
                                  ADDIU(16, 0, 3)};
    const uint32_t loop = uint32_t(main.size());
    for (uint32_t c = 1 + g.below(3); c > 0; --c) main.insert(main.end(), {JAL(routine(g.below(kRoutines))), NOP});
    main.push_back(ADDIU(16, 16, -1));
    main.push_back(BNE(16, 0, int32_t(loop) - int32_t(main.size()) - 1));
    main.push_back(NOP);
    main.insert(main.end(), {LUI(8, kExit >> 16), ORI(8, 8, kExit & 0xFFFF), JR(8), NOP});

    CallStack k[2];
    dynarec_registers end[2];
    for (int inline_returns = 0; inline_returns < 2; ++inline_returns) {
      CallStack& stack = k[inline_returns];
      for (uint32_t i = 0; i < kRoutines; ++i) stack.entries.push_back(routine(i));
      testing::internal::CaptureStdout();
      auto machine = linkedMachine(followHook, linkAll, &stack);
      GuestMachine& m = *machine;
      dynarec_set_jump_note(m.state(), followNote, &stack);
      if (inline_returns) {
        const dynarec_return_stack returns{&stack.frames[0][1], 2, 7, &stack.depth, {&stack.pc[0], &stack.pc[1]},
                                           &stack.clear};
        dynarec_set_return_stack(m.state(), &returns);
      }
      m.load(kCode, main);
      for (uint32_t i = 0; i < kRoutines; ++i) m.load(routine(i), bodies[i]);
      m.run(kCode);
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
      end[inline_returns] = m.regs();
      machine.reset();
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(std::memcmp(end[0].gpr, end[1].gpr, sizeof end[0].gpr), 0);
    EXPECT_EQ(k[1].depth, k[0].depth);
    EXPECT_EQ(k[1].pushes, k[0].pushes);
    EXPECT_EQ(std::memcmp(k[1].frames, k[0].frames, sizeof k[0].frames), 0);
    EXPECT_EQ(k[1].pc[0], k[0].pc[0]);
    EXPECT_EQ(k[1].pc[1], k[0].pc[1]);
    EXPECT_EQ(k[1].clear, 0);
    const size_t inline_pops = k[1].pushes - k[1].depth - k[1].pops;
    EXPECT_EQ(k[1].pops + inline_pops, k[0].pops);
    EXPECT_GT(inline_pops, 0u) << "later rounds return past the note";
    EXPECT_EQ(k[1].notes + inline_pops, k[0].notes);
    // Every boundary the hook or the note still sees comes in the same order.
    size_t matched = 0;
    for (const uint32_t pc : k[0].pcs) matched += matched < k[1].pcs.size() && k[1].pcs[matched] == pc;
    EXPECT_EQ(matched, k[1].pcs.size());
  }
}

// The host's writer latch as the executor keeps it: the call stack above, and the last ra seen with
// the word of the call before it.
struct Latch : CallStack {
  const GuestMachine* machine = nullptr;
  uint32_t lastRa = 1;
  uint32_t lastCallWord = 0;
  std::vector<uint32_t> hooked;  // pcs the hook itself ran at

  void see(dynarec_state* s, uint32_t at) {
    const uint32_t ra = dynarec_get_registers(s)->gpr[31];
    if (ra != lastRa) {
      lastRa = ra;
      const uint32_t physical = (ra - 8) & 0x1FFFFFFF;
      lastCallWord = physical < 0x200000 ? machine->read32(ra - 8) : 0;
    }
    follow(s, at);
  }
};
int latchHook(dynarec_state* s, uint32_t pc, uint32_t*, void* user) {
  auto* l = static_cast<Latch*>(user);
  l->hooked.push_back(pc);
  l->see(s, pc);
  return 0;
}
void latchNote(dynarec_state* s, uint32_t pc, void* user) {
  auto* l = static_cast<Latch*>(user);
  l->see(s, pc);
  ++l->notes;
}

enum class KeptCase { plain, hookPcLater, hookEverywhereLater };

// A routine that dispatches through a jump table, called from a loop, twice: once with the note
// alone, once with the whole return stack, where exits through the table that change nothing are
// kept and entered again without looking. What a kept exit relied on changes under it: a case
// rewrites another case's code, a call and return in between move ra and the frames, and the second
// run asks for the hook at a case or everywhere. The hook runs at the same pcs, the latch ends the
// same and the rewritten case runs its new code.
TEST(JumpNote, KeptRegisterExitsFollowWhatChangesUnderThem) {
  constexpr uint32_t routine = kCode + 0x200, leaf = kCode + 0x300, table = kData, program = kData + 0x100;
  constexpr uint32_t cases[] = {kCode + 0x400, kCode + 0x440, kCode + 0x480, kCode + 0x4C0};
  const std::vector<uint32_t> steps = {0, 1, 0, 3, 1, 0, 0, 2, 0, 1, 3, 0, 1};
  const std::vector<uint32_t> main = {ADDIU(16, 0, 3), LUI(13, ADDIU(3, 3, 100) >> 16),
                                      ORI(13, 13, ADDIU(3, 3, 100) & 0xFFFF), LUI(14, cases[0] >> 16),
                                      ORI(14, 14, cases[0] & 0xFFFF), JAL(routine), NOP, ADDIU(16, 16, -1),
                                      BNE(16, 0, -4), NOP, LUI(8, kExit >> 16), ORI(8, 8, kExit & 0xFFFF), JR(8), NOP};
  const std::vector<uint32_t> dispatch = {
      ADDIU(17, 0, int32_t(steps.size())), LUI(12, program >> 16), ORI(12, 12, program & 0xFFFF),
      /* step: */ LW(9, 12, 0), ADDIU(12, 12, 4), LUI(10, table >> 16), ORI(10, 10, table & 0xFFFF),
      ADDU(10, 10, 9), LW(11, 10, 0), NOP, JR(11), NOP};
  const auto back = [&](uint32_t at) { return int32_t((routine + 12) - (at + 4)) / 4; };
  // Case k: adds 1 << k (case 0's word is rewritten to add 100), then the next step or the return.
  const auto body = [&](uint32_t k, uint32_t first) {
    return std::vector<uint32_t>{first, ADDIU(17, 17, -1), BNE(17, 0, back(cases[k] + 8)), NOP, JR(31), NOP};
  };
  // Case 2 rewrites case 0; case 3 calls a leaf and comes back (ra and the frames move).
  const std::vector<uint32_t> case2 = {SW(13, 14, 0), ADDIU(3, 3, 4), ADDIU(17, 17, -1), BNE(17, 0, back(cases[2] + 12)),
                                       NOP, JR(31), NOP};
  const std::vector<uint32_t> case3 = {ADDIU(29, 29, -8), SW(31, 29, 0), JAL(leaf), NOP, LW(31, 29, 0),
                                       ADDIU(29, 29, 8), ADDIU(3, 3, 8), ADDIU(17, 17, -1),
                                       BNE(17, 0, back(cases[3] + 32)), NOP, JR(31), NOP};
  // The expected sum: case 0 adds 1 until case 2 first ran, 100 after.
  uint32_t expected = 0;
  bool rewritten = false;
  for (int round = 0; round < 3; ++round) {
    for (const uint32_t k : steps) {
      expected += k == 0 ? (rewritten ? 100 : 1) : 1u << k;
      rewritten |= k == 2;
    }
  }

  for (const KeptCase variant : {KeptCase::plain, KeptCase::hookPcLater, KeptCase::hookEverywhereLater}) {
    SCOPED_TRACE(int(variant));
    Latch k[2];
    dynarec_registers end[2];
    for (int kept = 0; kept < 2; ++kept) {
      Latch& latch = k[kept];
      latch.entries = {routine, leaf};
      testing::internal::CaptureStdout();
      auto machine = linkedMachine(latchHook, linkAll, &latch);
      GuestMachine& m = *machine;
      latch.machine = &m;
      dynarec_set_jump_note(m.state(), latchNote, &latch);
      const dynarec_return_stack returns{&latch.frames[0][1], 2, 7, &latch.depth, {&latch.pc[0], &latch.pc[1]},
                                         &latch.clear, &latch.frames[0][0], &latch.lastRa, &latch.lastCallWord};
      m.load(kCode, main);
      m.load(routine, dispatch);
      m.load(leaf, {ADDIU(2, 2, 1), JR(31), NOP});
      m.load(cases[0], body(0, ADDIU(3, 3, 1)));
      m.load(cases[1], body(1, ADDIU(3, 3, 2)));
      m.load(cases[2], case2);
      m.load(cases[3], case3);
      for (uint32_t c = 0; c < 4; ++c) m.write32(table + 4 * c, cases[c]);
      for (size_t n = 0; n < steps.size(); ++n) m.write32(program + 4 * uint32_t(n), 4 * steps[n]);
      m.gpr(29) = kData + 0x800;
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
          m.load(cases[0], body(0, ADDIU(3, 3, 1)));
          dynarec_invalidate(m.state(), cases[0], 4);
          if (variant == KeptCase::hookPcLater) dynarec_set_hook_pc(m.state(), cases[1]);
          if (variant == KeptCase::hookEverywhereLater) dynarec_set_hook_everywhere(m.state(), true);
        }
        if (kept) dynarec_set_return_stack(m.state(), &returns);
        m.gpr(3) = 0;
        m.run(kCode);
        dynarec_set_return_stack(m.state(), nullptr);
        EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
        EXPECT_EQ(m.gpr(3), expected) << "a rewritten case runs its new code";
      }
      if (kept && variant == KeptCase::plain) {
        bool seen = false;  // the exits through the table were kept
        for (const dynarec_jump_cache_entry& e : m.state()->jump_cache) seen |= e.pc == cases[1];
        EXPECT_TRUE(seen);
      }
      end[kept] = m.regs();
      machine.reset();
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(std::memcmp(end[0].gpr, end[1].gpr, sizeof end[0].gpr), 0);
    EXPECT_EQ(k[1].hooked, k[0].hooked) << "the hook runs where it ran with the note alone";
    EXPECT_EQ(k[1].depth, k[0].depth);
    EXPECT_EQ(std::memcmp(k[1].frames, k[0].frames, sizeof k[0].frames), 0);
    EXPECT_EQ(k[1].pc[0], k[0].pc[0]);
    EXPECT_EQ(k[1].pc[1], k[0].pc[1]);
    EXPECT_EQ(k[1].clear, 0);
    EXPECT_LT(k[1].notes, k[0].notes);
    size_t matched = 0;
    for (const uint32_t pc : k[0].pcs) matched += matched < k[1].pcs.size() && k[1].pcs[matched] == pc;
    EXPECT_EQ(matched, k[1].pcs.size());
  }
}

}  // namespace
}  // namespace kestrun::test
