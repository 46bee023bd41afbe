// Guest fixtures assembled from tests/recompiler/mips: each writes its results to a RAM table,
// compared with the reference interpreter's table or with values worked out by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "recompiler/harness.h"
#include "recompiler/reference.h"

namespace kestrun::test {
namespace {

// Guest address at which every fixture leaves its result words, read back by both table helpers.
constexpr uint32_t kResults = 0x80100000;

struct Exe {
  uint32_t pc = 0, gp = 0, addr = 0, sp = 0;
  std::vector<uint32_t> words;
};

// Takes the start registers and the load address from the header and the program words from offset
// 2048. A file that can't be opened yields an empty buffer, and the first b.at() then throws
// instead of reading stray memory.
Exe read_exe(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Exe e;
  auto word = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, &b.at(off), 4);
    return v;
  };
  e.pc = word(0x10);
  e.gp = word(0x14);
  e.addr = word(0x18);
  e.sp = word(0x30);
  const uint32_t size = word(0x1C);
  // size counts bytes, so 8 reads the words at 2048 and 2052.
  for (uint32_t i = 0; i < size; i += 4) e.words.push_back(word(2048 + i));
  return e;
}

// Runs a fixture in the library until its final BREAK; `host` handles SYSCALL stops.
template <typename Host>
void run_fixture(GuestMachine& m, const Exe& e, Host host) {
  m.load(e.addr, e.words);
  m.gpr(REG_GP) = e.gp;
  m.gpr(REG_SP) = e.sp;
  uint32_t pc = e.pc;
  // The limit turns a fixture that keeps stopping into a test failure instead of an endless loop.
  for (int stops = 0; stops < 16; ++stops) {
    pc = m.run(pc);
    // Checked before the host is asked, so a host callback never sees the final BREAK.
    if (m.flags() & DYNAREC_EXIT_BREAK) return;
    if (!host(m, pc)) break;
    // A SYSCALL stop reports the address of the SYSCALL itself, so resuming there would stop
    // again; other stops continue at the returned pc.
    pc = (m.flags() & DYNAREC_EXIT_SYSCALL) ? pc + 4 : pc;
  }
  FAIL() << "fixture did not reach its final BREAK, flags " << m.flags();
}

std::vector<uint32_t> table(const GuestMachine& m, size_t n) {
  std::vector<uint32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(m.read32(kResults + uint32_t(4 * i)));
  return t;
}

// Runs the same words on a separate interpreter with its own RAM, from the same gp, sp and pc, so
// the two tables share nothing but the input.
std::vector<uint32_t> reference_table(const Exe& e, size_t n) {
  ReferenceCpu ref;
  // The mask turns a guest address into a RAM offset: 0x80010000 becomes 0x10000.
  for (size_t i = 0; i < e.words.size(); ++i)
    std::memcpy(&ref.ram[(e.addr & 0x1FFFFF) + 4 * i], &e.words[i], 4);
  ref.r[REG_GP] = e.gp;
  ref.r[REG_SP] = e.sp;
  ref.jump(e.pc);
  // The step limit keeps a fixture that never reaches BREAK from hanging the test.
  EXPECT_TRUE(ref.run_until_break(100000));
  std::vector<uint32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(ref.read32(kResults + uint32_t(4 * i)));
  return t;
}

// For fixtures that should stop at nothing but BREAK: refusing a stop ends the loop in run_fixture
// and fails the test.
auto no_host = [](GuestMachine&, uint32_t) { return false; };

TEST(Fixtures, MatchTheReference) {
  struct Case {
    const char* name;
    const char* path;
    size_t results;
  };
  const Case cases[] = {
      {"alu", ALU_EXE, 25},
      {"unaligned", UNALIGNED_EXE, 36},
      {"loaddelay", LOADDELAY_EXE, 13},
      {"branch_ds", BRANCH_DS_EXE, 3},
  };
  // Holds back standard output until GetCapturedStdout, whose result is dropped. gtest permits one
  // capture at a time, so each start needs its matching end.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    Exe e = read_exe(c.path);
    GuestMachine m;
    run_fixture(m, e, no_host);
    EXPECT_EQ(table(m, c.results), reference_table(e, c.results)) << c.name;
  }
  testing::internal::GetCapturedStdout();
}

TEST(Fixtures, HandCheckedEdges) {
  testing::internal::CaptureStdout();
  {
    GuestMachine m;
    run_fixture(m, read_exe(ALU_EXE), no_host);
    const std::vector<uint32_t> t = table(m, 25);
    EXPECT_EQ(t[0], 0xFFFFFFFEu) << "ADD wraps";
    EXPECT_EQ(t[1], 0x80000000u) << "ADDI wraps";
    EXPECT_EQ(t[4], 1u);
    EXPECT_EQ(t[5], 0u);
    EXPECT_EQ(t[7], 1u) << "SLTIU against 0xFFFFFFFF";
    // Variable shifts use only the low five bits of the count, and 32 & 31 is 0, so the operand
    // comes back unchanged.
    EXPECT_EQ(t[12], 0x80000000u) << "SRAV by 32 shifts by 0";
    EXPECT_EQ(t[19], 0u) << "r0 stays 0";
    EXPECT_EQ(t[22], 0xFFFFFF80u);
  }
  {
    GuestMachine m;
    run_fixture(m, read_exe(LOADDELAY_EXE), no_host);
    const std::vector<uint32_t> t = table(m, 13);
    const std::vector<uint32_t> want = {5, 100, 1, 200, 77, 77, 3, 100, 0xFFFFFF80, 0x80,
                                        0xFFFFFF80, 0xFF80, 0xFFFFFF80};
    EXPECT_EQ(t, want);
  }
  {
    GuestMachine m;
    run_fixture(m, read_exe(BRANCH_DS_EXE), no_host);
    EXPECT_EQ(table(m, 3), (std::vector<uint32_t>{1001, 1011, 101}));
  }
  testing::internal::GetCapturedStdout();
}

TEST(Fixtures, MultiplyAndDivideEdges) {
  testing::internal::CaptureStdout();
  GuestMachine m;
  run_fixture(m, read_exe(MULDIV_EXE), no_host);
  // Each row is LO followed by HI: the low and high product words, or quotient and remainder.
  // 0xFFFFFFFF squared is 0xFFFFFFFE00000001, hence 1 and 0xFFFFFFFE.
  const std::vector<uint32_t> want = {
      1, 0,                    // MULT -1 * -1
      1, 0xFFFFFFFE,           // MULTU 0xFFFFFFFF^2
      0xFFFFFFF8, 7,           // MULTU by 8
      0, 0xFFFFFFFC,           // MULT 0x80000000 * 8
      0, 0xFFFFFFFC,           // MULT 8 * 0x80000000
      0x80000000, 0,           // DIV 0x80000000 / -1, check sequence removed
      1, 0xFFFFFFF9,           // DIV -7 / 0
      0xFFFFFFFF, 7,           // DIV 7 / 0
      0xFFFFFFFF, 7,           // DIVU 7 / 0
      0xFFFFFFFD, 0xFFFFFFFF,  // DIV -7 / 2
      0x7FFFFFFC, 1,           // DIVU 0xFFFFFFF9 / 2
      0xFFFFFFF9, 2,           // MTHI / MTLO
  };
  EXPECT_EQ(table(m, want.size()), want);
  testing::internal::GetCapturedStdout();
}

TEST(Fixtures, SelfModifyingCode) {
  testing::internal::CaptureStdout();
  GuestMachine m;
  const Exe e = read_exe(SMC_EXE);
  // The host's overwrite at the SYSCALL: `other` is the last three words of the text.
  uint32_t other = 0;
  // Finds the routine by its first two words, and the last match wins. Writing the bound as i + 2
  // < size avoids the unsigned wrap that size - 2 would have on a very short program.
  for (size_t i = 0; i + 2 < e.words.size(); ++i)
    if (e.words[i] == 0x2402000Bu && e.words[i + 1] == JR(31)) other = e.addr + uint32_t(4 * i);
  // Stops here if the pattern is not found, since the callback would otherwise overwrite guest
  // address 0.
  ASSERT_NE(other, 0u);
  run_fixture(m, e, [&](GuestMachine& g, uint32_t) {
    if (!(g.flags() & DYNAREC_EXIT_SYSCALL)) return false;
    g.write32(other, 0x2402002Cu);  // addiu v0, zero, 44, written as DMA would
    // write32 changes RAM behind the recompiler's back, so without this call the old translation
    // could still run and return 11 where the table expects 44.
    dynarec_invalidate(g.state(), other, 4);
    return true;
  });
  EXPECT_EQ(table(m, 5), (std::vector<uint32_t>{11, 22, 33, 44, 11}));
  testing::internal::GetCapturedStdout();
}

TEST(Fixtures, Cop0MovesAndRfe) {
  testing::internal::CaptureStdout();
  GuestMachine m;
  int interrupt_stops = 0;
  run_fixture(m, read_exe(COP0_EXE), [&](GuestMachine& g, uint32_t) {
    // The comparison adds 0 or 1, so the total counts stops that carry this flag, whatever other
    // flags are set.
    interrupt_stops += (g.flags() & DYNAREC_EXIT_CHECK_INTERRUPT) != 0;
    return true;
  });
  EXPECT_EQ(interrupt_stops, 1) << "SR with IEc and an interrupt mask bit asks for a check";
  EXPECT_EQ(table(m, 5), (std::vector<uint32_t>{0x3F, 0x300, 0, 0xFFFFFFFF, 5}));
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kestrun::test
