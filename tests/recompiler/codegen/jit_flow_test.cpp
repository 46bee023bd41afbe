// Control flow of the code generator: compare-and-branch on edge values, forward and backward
// patching, indirect labels, undefined targets, calls and frames, and where the code is placed.

#include "recompiler/codegen/jit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Returns the caller's stack pointer at the call instruction (rsp before the return address was
// pushed), so tests can check the 16-byte alignment that the ABI requires at every call.
extern "C" int64_t kestrun_test_probe_rsp();
asm(".text\n"
    ".globl kestrun_test_probe_rsp\n"
    "kestrun_test_probe_rsp:\n"
    "  lea 8(%rsp), %rax\n"
    "  ret\n");

namespace dynarec {
namespace {

using u64 = uint64_t;
using i64 = int64_t;
using Fn2 = i64 (*)(i64, i64);

Fn2 entryOf(JitState& j) {
  EXPECT_NE(j.emit(), nullptr);
  return reinterpret_cast<Fn2>(const_cast<void*>(j.entry()));
}

const std::vector<i64> kFlowEdges = {0, 1, -1, 0x7FFFFFFF, -0x80000000LL, 0x80000000LL,
                                 0xFFFFFFFFLL, std::numeric_limits<i64>::min(),
                                 std::numeric_limits<i64>::max(), 42};

struct BranchOp {
  const char* name;
  JitNode (JitState::*reg)(JitReg, JitReg);
  JitNode (JitState::*imm)(JitReg, i64);
  bool (*taken)(i64, i64);
};

const BranchOp kBranches[] = {
    {"blt", &JitState::bltr, &JitState::blti, [](i64 a, i64 b) { return a < b; }},
    {"blt_u", &JitState::bltr_u, &JitState::blti_u, [](i64 a, i64 b) { return u64(a) < u64(b); }},
    {"ble", &JitState::bler, &JitState::blei, [](i64 a, i64 b) { return a <= b; }},
    {"ble_u", &JitState::bler_u, &JitState::blei_u, [](i64 a, i64 b) { return u64(a) <= u64(b); }},
    {"beq", &JitState::beqr, &JitState::beqi, [](i64 a, i64 b) { return a == b; }},
    {"bge", &JitState::bger, &JitState::bgei, [](i64 a, i64 b) { return a >= b; }},
    {"bge_u", &JitState::bger_u, &JitState::bgei_u, [](i64 a, i64 b) { return u64(a) >= u64(b); }},
    {"bgt", &JitState::bgtr, &JitState::bgti, [](i64 a, i64 b) { return a > b; }},
    {"bgt_u", &JitState::bgtr_u, &JitState::bgti_u, [](i64 a, i64 b) { return u64(a) > u64(b); }},
    {"bne", &JitState::bner, &JitState::bnei, [](i64 a, i64 b) { return a != b; }},
    {"bms", &JitState::bmsr, &JitState::bmsi, [](i64 a, i64 b) { return (a & b) != 0; }},
    {"bmc", &JitState::bmcr, &JitState::bmci, [](i64 a, i64 b) { return (a & b) == 0; }},
};

// f(a, b) = 1 when the branch is taken, else 0; the taken path is patched forward.
template <class Emit>
Fn2 branchProbe(JitState& j, Emit emitBranch) {
  j.prolog();
  j.getarg(JIT_V1, 0);
  j.getarg(JIT_R2, 1);
  const JitNode taken = emitBranch(j);
  j.movi(JIT_V0, 0);
  const JitNode done = j.jmpi();
  j.patch(taken);
  j.movi(JIT_V0, 1);
  j.patch(done);
  j.retr(JIT_V0);
  j.epilog();
  return entryOf(j);
}

TEST(JitBranch, CompareAndBranchOnEdgeValues) {
  for (const auto& op : kBranches) {
    JitState jr;
    const Fn2 viaReg = branchProbe(jr, [&](JitState& j) { return (j.*op.reg)(JIT_V1, JIT_R2); });
    for (i64 a : kFlowEdges) {
      for (i64 b : kFlowEdges) {
        ASSERT_EQ(viaReg(a, b), op.taken(a, b) ? 1 : 0) << op.name << "r " << a << " " << b;
      }
    }
    for (i64 imm : kFlowEdges) {
      JitState ji;
      const Fn2 viaImm = branchProbe(ji, [&](JitState& j) { return (j.*op.imm)(JIT_V1, imm); });
      for (i64 a : kFlowEdges) {
        ASSERT_EQ(viaImm(a, 0), op.taken(a, imm) ? 1 : 0) << op.name << "i " << a << " " << imm;
      }
    }
  }
}

// The compares with a word in memory read exactly their width at the displacement: the words
// around it hold values that would turn the answer if they were read.
TEST(JitBranch, CompareWithAWordInMemory) {
  alignas(16) u64 words[4] = {~u64{0}, 0, ~u64{0}, ~u64{0}};
  const i64 base = reinterpret_cast<i64>(&words[0]);
  struct Case {
    const char* name;
    JitNode (*emit)(JitState&, i64);  // b: the value compared with (a register or an immediate)
    bool (*taken)(u64 word, i64 b);
  };
  const Case cases[] = {
      {"bnexi_uc", [](JitState& j, i64 b) { return j.bnexi_uc(JIT_V1, 8, b); },
       [](u64 w, i64 b) { return uint8_t(w) != uint8_t(b); }},
      {"beqxi_ui", [](JitState& j, i64 b) { return j.beqxi_ui(JIT_V1, 8, b); },
       [](u64 w, i64 b) { return uint32_t(w) == uint32_t(b); }},
      {"beqxi_l", [](JitState& j, i64 b) { return j.beqxi_l(JIT_V1, 8, b); }, [](u64 w, i64 b) { return i64(w) == b; }},
      {"beqxr_l", nullptr, [](u64 w, i64 b) { return i64(w) == b; }},
      {"bnexr_ui", [](JitState& j, i64) { return j.bnexr_ui(JIT_R2, JIT_V1, 8); },
       [](u64 w, i64 b) { return uint32_t(w) != uint32_t(b); }},
      {"bnexr_l", [](JitState& j, i64) { return j.bnexr_l(JIT_R2, JIT_V1, 8); }, [](u64 w, i64 b) { return i64(w) != b; }},
      {"bnexri_uc", [](JitState& j, i64 b) {
         j.movi(JIT_R1, 5);
         return j.bnexri_uc(JIT_V1, JIT_R1, 3, b);
       },
       [](u64 w, i64 b) { return uint8_t(w) != uint8_t(b); }},
  };
  const u64 stored[] = {0, 1, 0x80, 0xFF, 0x800101A8, 0xFFFFFFFF, 0x100000000, ~u64{0}, 0x0000000180000000};
  const i64 compared[] = {0, 1, 0x80, 0xFF, -1, 0x800101A8, -0x7FFEFE58, 0x7FFFFFFF, -0x80000000LL};
  for (const Case& c : cases) {
    for (i64 b : compared) {
      if (c.emit && std::string(c.name) == "beqxi_l" && b != i64(int32_t(b))) continue;  // 32-bit immediates only
      JitState j;
      const Fn2 f = branchProbe(j, [&](JitState& s) {
        return c.emit ? c.emit(s, b) : s.beqxr_l(JIT_R2, JIT_V1, 8);
      });
      for (u64 w : stored) {
        words[1] = w;
        ASSERT_EQ(f(base, b), c.taken(w, b) ? 1 : 0) << c.name << " word " << w << " against " << b;
      }
    }
  }
}

// A bit of a table in memory, by its number in a register: every bit of a three-word table, found
// from its base plus a displacement, between words whose bits are all set.
TEST(JitBranch, TestABitOfATableInMemory) {
  alignas(16) u64 words[5] = {~u64{0}, 0x8000000000000001, 0x00000000FFFF0000, 0xA5A5A5A55A5A5A5A, ~u64{0}};
  JitState j;
  const Fn2 f = branchProbe(j, [](JitState& s) { return s.bbsxr(JIT_V1, JIT_R2, 8); });
  for (i64 n = 0; n < 192; ++n) {
    const bool set = (words[1 + n / 64] >> (n % 64)) & 1;
    ASSERT_EQ(f(reinterpret_cast<i64>(&words[0]), n), set ? 1 : 0) << "bit " << n;
  }
}

// A table read through a scaled index: every scale reaches the word its index names, between
// neighbours that would show a wrong scale or width.
TEST(JitMemory, LoadThroughAScaledIndex) {
  alignas(16) u64 words[12];
  for (int k = 0; k < 12; ++k) words[k] = 0x1111111111111111u * u64(k) ^ 0x8000000080000000u;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&words[0]);
  for (int scale : {1, 2, 4, 8}) {
    for (bool wide : {false, true}) {
      JitState j;
      j.prolog();
      j.getarg(JIT_V1, 0);
      j.getarg(JIT_R2, 1);
      if (wide) {
        j.ldxri_l(JIT_V0, JIT_V1, JIT_R2, scale, 8);
      } else {
        j.ldxri_ui(JIT_V0, JIT_V1, JIT_R2, scale, 8);
      }
      j.retr(JIT_V0);
      j.epilog();
      const Fn2 f = entryOf(j);
      for (i64 index : {0, 1, 3, 8}) {
        const size_t at = size_t(8 + index * scale);
        u64 expected = 0;
        std::memcpy(&expected, bytes + at, wide ? 8 : 4);
        EXPECT_EQ(u64(f(reinterpret_cast<i64>(&words[0]), index)), expected)
            << "scale " << scale << (wide ? " 64-bit" : " 32-bit") << " index " << index;
      }
    }
  }
}

TEST(JitMemory, AddToAWordInMemory) {
  alignas(16) u64 words[3] = {7, 0xFFFFFFFF, 9};
  for (i64 add : {i64{1}, i64{-1}, i64{6}, i64{0x7FFFFFFF}, i64{0x123456789}}) {
    JitState j;
    j.prolog();
    j.getarg(JIT_V1, 0);
    j.addxi_l(8, JIT_V1, add);
    j.movi(JIT_V0, 0);
    j.retr(JIT_V0);
    j.epilog();
    const u64 before = words[1];
    entryOf(j)(reinterpret_cast<i64>(&words[0]), 0);
    EXPECT_EQ(words[1], before + u64(add)) << add;
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[2], 9u);
  }
}

TEST(JitBranch, BackwardPatchingBuildsALoop) {
  // sum = 0; do { sum += n; } while (--n > 0)
  JitState j;
  j.prolog();
  j.getarg(JIT_R1, 0);
  j.movi(JIT_V0, 0);
  const JitNode top = j.label();
  j.addr(JIT_V0, JIT_V0, JIT_R1);
  j.subi(JIT_R1, JIT_R1, 1);
  j.patch_at(j.bgti(JIT_R1, 0), top);
  j.retr(JIT_V0);
  j.epilog();
  const Fn2 f = entryOf(j);
  EXPECT_EQ(f(10, 0), 55);
  EXPECT_EQ(f(1, 0), 1);
  EXPECT_EQ(j.unbound_branches(), 0);
}

TEST(JitBranch, ForwardLabelsLinkedLater) {
  JitState j;
  j.prolog();
  j.getarg(JIT_R1, 0);
  const JitNode skip = j.forward();
  j.movi(JIT_V0, 100);
  j.patch_at(j.beqi(JIT_R1, 0), skip);
  j.movi(JIT_V0, 200);
  j.link(skip);
  j.retr(JIT_V0);
  j.epilog();
  const Fn2 f = entryOf(j);
  EXPECT_EQ(f(0, 0), 100);
  EXPECT_EQ(f(5, 0), 200);
}

TEST(JitBranch, IndirectLabelsAreReachableByAddress) {
  // Jump through a register to a label whose address is loaded into it (movi of a label), and
  // read that address back after emission.
  JitState j;
  j.prolog();
  j.getarg(JIT_R1, 0);
  const JitNode target = j.forward();
  j.movi(JIT_V2, target);
  j.movi(JIT_V0, 1);
  j.jmpr(JIT_V2);
  j.movi(JIT_V0, 2);  // skipped
  j.link(target);
  const JitNode entry2 = j.indirect();
  j.addi(JIT_V0, JIT_V0, 10);
  j.retr(JIT_V0);
  j.epilog();
  const Fn2 f = entryOf(j);
  EXPECT_EQ(f(0, 0), 11);
  EXPECT_EQ(j.address(target), j.address(entry2));
  const auto* start = static_cast<const uint8_t*>(j.code());
  const auto* at = static_cast<const uint8_t*>(j.address(entry2));
  EXPECT_GT(at, start);
  EXPECT_LT(at, start + j.code_size());
}

void returnSentinel(JitState& j, void*) { j.reti(-99); }

TEST(JitBranch, UndefinedTargetsLandOnTheFaultStub) {
  JitState j;
  j.set_fault_stub(returnSentinel, nullptr);
  j.prolog();
  j.getarg(JIT_R1, 0);
  j.bnei(JIT_R1, 0);  // never patched
  const JitNode toForward = j.jmpi();
  const JitNode never = j.forward();  // never linked
  j.patch_at(toForward, never);
  j.retr(JIT_R1);
  j.epilog();
  const Fn2 f = entryOf(j);
  EXPECT_EQ(j.unbound_branches(), 2);
  EXPECT_EQ(f(7, 0), -99);
  EXPECT_EQ(f(0, 0), -99);
}

// --- Calls and frames ---

int64_t sum3(int64_t a, int64_t b, int64_t c) noexcept { return a * 100 + b * 10 + c; }

TEST(JitCall, AbsoluteCallsPassThreeArgumentsAndReturnAValue) {
  JitState j;
  j.prolog();
  j.getarg(JIT_V1, 0);
  j.movi(JIT_R1, 2);
  j.prepare();
  j.pushargr(JIT_V1);
  j.pushargr(JIT_R1);
  j.pushargi(3);
  j.finishi(reinterpret_cast<const void*>(&sum3));
  j.retval(JIT_V0);
  j.retr(JIT_V0);
  j.epilog();
  EXPECT_EQ(entryOf(j)(7, 0), 723);
}

TEST(JitCall, EveryCallIsAligned) {
  // From a function (any number of saved registers) and from tramp code inside its frame.
  for (int writtenV = 0; writtenV <= JIT_V_NUM; ++writtenV) {
    JitState j;
    j.prolog();
    j.frame(256);
    for (int v = 0; v < writtenV; ++v) j.movi(static_cast<JitReg>(JIT_V0 + v), v);
    j.prepare();
    j.finishi(reinterpret_cast<const void*>(&kestrun_test_probe_rsp));
    j.retval(JIT_R1);
    j.andi(JIT_R1, JIT_R1, 15);
    j.retr(JIT_R1);
    j.epilog();
    EXPECT_EQ(entryOf(j)(0, 0), 0) << writtenV << " callee-saved registers written";
  }
}

// A function that destroys every caller-saved JIT register and every callee-saved one (which its
// prologue must restore).
struct Clobberer {
  JitState jit;
  const void* fn = nullptr;
  Clobberer() {
    jit.prolog();
    for (int r = 0; r < kJitRegCount; ++r) jit.movi(static_cast<JitReg>(r), -0x1234 - r);
    jit.reti(0);
    jit.epilog();
    EXPECT_NE(jit.emit(), nullptr);
    fn = jit.entry();
  }
};

TEST(JitCall, CallsKeepCalleeSavedAndLiveCallerSavedRegisters) {
  Clobberer clobber;
  for (bool markLive : {false, true}) {
    JitState j;
    j.prolog();
    j.getarg(JIT_R1, 0);
    j.getarg(JIT_R2, 1);
    for (int v = 0; v < JIT_V_NUM; ++v) j.movi(static_cast<JitReg>(JIT_V0 + v), 1000 + v);
    if (markLive) {
      j.live(JIT_R1);
      j.live(JIT_R2);
    }
    j.prepare();
    j.finishi(clobber.fn);
    // Fold everything into one checksum: V0..V4 and R1, R2.
    j.movi(JIT_R0, 0);
    for (int v = 0; v < JIT_V_NUM; ++v) j.addr(JIT_R0, JIT_R0, static_cast<JitReg>(JIT_V0 + v));
    if (markLive) {
      j.muli(JIT_R1, JIT_R1, 1000000);
      j.addr(JIT_R0, JIT_R0, JIT_R1);
      j.muli(JIT_R2, JIT_R2, 1000000000);
      j.addr(JIT_R0, JIT_R0, JIT_R2);
    }
    j.retr(JIT_R0);
    j.epilog();
    const i64 want = 5010 + (markLive ? 3 * 1000000 + 4 * i64{1000000000} : 0);
    EXPECT_EQ(entryOf(j)(3, 4), want) << "live=" << markLive;
  }
}

TEST(JitFrame, TrampCodeRunsInsideTheCallersFrame) {
  // A 256-byte "dispatcher" jumps into tramp code that uses the frame's locals, calls out, and
  // jumps back to an indirect label of the dispatcher.
  JitState outer;
  outer.prolog();
  outer.frame(256);
  outer.live(JIT_V2);  // written by the tramp code: the prologue must keep it for our caller
  const int32_t slot = outer.allocai(8);
  outer.getarg(JIT_V1, 0);  // the tramp code's address
  outer.getarg(JIT_V0, 1);
  outer.stxi_l(slot, JIT_FP, JIT_V0);
  outer.jmpr(JIT_V1);
  const JitNode back = outer.indirect();
  outer.ldxi_l(JIT_V0, JIT_FP, slot);
  outer.retr(JIT_V0);
  outer.epilog();
  ASSERT_NE(outer.emit(), nullptr);

  JitState inner;
  inner.tramp(256);
  inner.prepare();
  inner.finishi(reinterpret_cast<const void*>(&kestrun_test_probe_rsp));
  inner.retval(JIT_R1);
  inner.andi(JIT_R1, JIT_R1, 15);
  inner.ldxi_l(JIT_V2, JIT_FP, slot);
  inner.lshi(JIT_V2, JIT_V2, 4);
  inner.orr(JIT_V2, JIT_V2, JIT_R1);  // low nibble: misalignment of the call
  inner.stxi_l(slot, JIT_FP, JIT_V2);
  inner.jmpi(outer.address(back));
  inner.epilog();
  ASSERT_NE(inner.emit(), nullptr);
  EXPECT_EQ(inner.entry(), inner.code());

  auto* f = reinterpret_cast<Fn2>(const_cast<void*>(outer.entry()));
  EXPECT_EQ(f(reinterpret_cast<i64>(inner.entry()), 0x5), 0x50);
}

// --- Placement ---

bool pagesOf(const void* p, std::string& perms) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char mode[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, mode) == 3 && addr >= lo && addr < hi) {
      perms = mode;
      return true;
    }
  }
  return false;
}

TEST(JitPlacement, OwnedCodeIsExecutableButNeverWritable) {
  JitState j;
  j.prolog();
  j.reti(5);
  j.epilog();
  ASSERT_NE(j.emit(), nullptr);
  std::string perms;
  ASSERT_TRUE(pagesOf(j.code(), perms));
  EXPECT_EQ(perms.substr(0, 3), "r-x");
  EXPECT_EQ(entryOf(j)(0, 0), 5);
}

TEST(JitPlacement, CodeCanBePlacedInACallerBuffer) {
  JitState j;
  j.name("body");
  j.prolog();
  const JitNode here = j.forward();
  j.movi(JIT_V0, here);  // an absolute address inside the code, fixed up where it lands
  j.link(here);
  j.retr(JIT_V0);
  j.epilog();
  const size_t size = j.realize();
  ASSERT_GT(size, 0u);
  ExecutableCode mem = ExecutableCode::map(size);
  ASSERT_TRUE(mem);
  EXPECT_EQ(j.emit_at(mem.writable(), size - 1), nullptr);  // too small: refused
  ASSERT_EQ(j.emit_at(mem.writable(), size), mem.data());
  ASSERT_TRUE(mem.seal());
  EXPECT_EQ(mem.writable(), nullptr);
  j.clear_state();  // label addresses survive
  auto* f = reinterpret_cast<Fn2>(const_cast<void*>(j.entry()));
  EXPECT_EQ(f(0, 0), reinterpret_cast<i64>(j.address(here)));
  EXPECT_EQ(j.code_size(), size);
  ASSERT_FALSE(j.names().empty());
  EXPECT_EQ(j.names().front().first, "body");
  for (const auto& [text, offset] : j.names()) EXPECT_LT(offset, size) << text;
}

}  // namespace
}  // namespace dynarec
