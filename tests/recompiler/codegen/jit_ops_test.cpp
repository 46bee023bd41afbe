// Every arithmetic, logic, compare, extension and memory operation of the code generator, run
// natively on edge values and compared with the same computation in C++, across register
// assignments that alias the destination with a source.

#include "recompiler/codegen/jit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace dynarec {
namespace {

using u64 = uint64_t;
using i64 = int64_t;
using Fn2 = i64 (*)(i64, i64);

constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

// The values cluster where encodings and operand widths change: shift counts on both sides of 32
// and 64, the sign bit of each narrow type, and both ends of the signed and unsigned 32-bit
// ranges. 0x7FFFFFFF fits a sign-extended 32-bit immediate and 0x80000000 does not, so the pair
// covers both ways of encoding a constant.
const std::vector<i64> kEdges = {
    0, 1, -1, 2, 31, 32, 63, 64, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
    0x7FFFFFFF, -0x80000000LL, 0x80000000LL, 0xFFFFFFFFLL, 0x100000000LL, -0x5555,
    kMax, kMin, 0x123456789ABCDEF0LL,
};

struct Regs {
  JitReg d, a, b;
};
// Distinct registers, destination aliasing either source, both sources the same register.
const std::vector<Regs> kRegSets = {
    {JIT_V0, JIT_V1, JIT_V2}, {JIT_R1, JIT_R1, JIT_R2}, {JIT_R2, JIT_R1, JIT_R2},
    {JIT_V4, JIT_R0, JIT_R0}, {JIT_R0, JIT_V3, JIT_R2},
};

std::string regsName(const Regs& r) {
  return "d" + std::to_string(r.d) + " a" + std::to_string(r.a) + " b" + std::to_string(r.b);
}

// Builds i64 f(i64 a, i64 b) whose body is `body`, with a in r.a and b in r.b on entry.
struct Built {
  // Held next to fn because fn is obtained from this object's entry(); keep the Built alive for as
  // long as fn is called.
  std::unique_ptr<JitState> jit;
  Fn2 fn = nullptr;
};
// Wraps the body in a prolog, the argument moves, the return of r.d and an epilog, so a test body
// only has to leave its result in r.d. The body is run once, while code is generated, and not when
// fn is called.
Built build(const Regs& r, const std::function<void(JitState&)>& body,
            const CpuFeatures& features = hostCpuFeatures()) {
  Built out;
  out.jit = std::make_unique<JitState>(features);
  JitState& j = *out.jit;
  j.prolog();
  j.getarg(r.a, 0);
  // With one register for both sources, loading the second argument would overwrite the first, so
  // the register keeps a and the second argument is ignored.
  if (r.b != r.a) j.getarg(r.b, 1);
  body(j);
  j.retr(r.d);
  j.epilog();
  // An EXPECT, since gtest's fatal assertions return without a value and can't be used in a
  // function that returns Built.
  EXPECT_NE(j.emit(), nullptr);
  out.fn = reinterpret_cast<Fn2>(const_cast<void*>(j.entry()));
  return out;
}

// The arithmetic goes through u64 because signed overflow is undefined in C++ while unsigned
// overflow wraps. For example, wrapAdd(kMax, 1) gives kMin.
i64 wrapAdd(i64 a, i64 b) { return static_cast<i64>(u64(a) + u64(b)); }
i64 wrapSub(i64 a, i64 b) { return static_cast<i64>(u64(a) - u64(b)); }
i64 wrapMul(i64 a, i64 b) { return static_cast<i64>(u64(a) * u64(b)); }

// One row drives both the register and the immediate test. A null reg or imm means that the
// operation has no such form here and the matching test skips the row.
struct BinaryOp {
  const char* name;
  void (JitState::*reg)(JitReg, JitReg, JitReg);
  void (JitState::*imm)(JitReg, JitReg, i64);
  i64 (*ref)(i64, i64);
  bool (*defined)(i64, i64);  // null: every pair
};

// kMin / -1 would be 2^63, one more than kMax, which is undefined in C++ for both / and %. The ref
// must not be evaluated on such a pair, nor on a zero divisor.
bool divisible(i64 a, i64 b) { return b != 0 && !(a == kMin && b == -1); }
// Unsigned division needs no overflow case: the bits of kMin over those of -1 are 2^63 / (2^64 -
// 1), which is simply 0 with remainder 2^63.
bool nonZeroDivisor(i64, i64 b) { return b != 0; }
// The immediate shift refs use b unmasked, and C++ leaves a shift by 64 or more, or by a negative
// count, undefined.
bool shiftImmRange(i64, i64 b) { return b >= 0 && b < 64; }

// Register shifts take the count modulo 64, so the refs mask it: 64 shifts by 0 and -1 by 63. That
// is why they have rows apart from the immediate shifts, which accept 0 to 63 only. Comparisons
// must produce exactly 0 or 1 in the full 64 bits. add_ui clears the upper half, so -1 + 0 gives
// 0xFFFFFFFF, and rsbi subtracts the register from the immediate: a = 1 with 31 gives 30.
const BinaryOp kBinaryOps[] = {
    {"add", &JitState::addr, &JitState::addi, wrapAdd, nullptr},
    {"add_ui", nullptr, &JitState::addi_ui, [](i64 a, i64 b) { return i64(uint32_t(wrapAdd(a, b))); }, nullptr},
    {"sub", &JitState::subr, &JitState::subi, wrapSub, nullptr},
    {"mul", &JitState::mulr, &JitState::muli, wrapMul, nullptr},
    {"div", &JitState::divr, nullptr, [](i64 a, i64 b) { return a / b; }, divisible},
    {"div_u", &JitState::divr_u, nullptr, [](i64 a, i64 b) { return i64(u64(a) / u64(b)); },
     nonZeroDivisor},
    {"rem", &JitState::remr, nullptr, [](i64 a, i64 b) { return a % b; }, divisible},
    {"rem_u", &JitState::remr_u, nullptr, [](i64 a, i64 b) { return i64(u64(a) % u64(b)); },
     nonZeroDivisor},
    {"and", &JitState::andr, &JitState::andi, [](i64 a, i64 b) { return a & b; }, nullptr},
    {"or", &JitState::orr, &JitState::ori, [](i64 a, i64 b) { return a | b; }, nullptr},
    {"xor", &JitState::xorr, &JitState::xori, [](i64 a, i64 b) { return a ^ b; }, nullptr},
    {"lsh", &JitState::lshr, nullptr, [](i64 a, i64 b) { return i64(u64(a) << (b & 63)); }, nullptr},
    {"rsh", &JitState::rshr, nullptr, [](i64 a, i64 b) { return a >> (b & 63); }, nullptr},
    {"rsh_u", &JitState::rshr_u, nullptr, [](i64 a, i64 b) { return i64(u64(a) >> (b & 63)); },
     nullptr},
    {"lshi", nullptr, &JitState::lshi, [](i64 a, i64 b) { return i64(u64(a) << b); }, shiftImmRange},
    {"rshi", nullptr, &JitState::rshi, [](i64 a, i64 b) { return a >> b; }, shiftImmRange},
    {"rshi_u", nullptr, &JitState::rshi_u, [](i64 a, i64 b) { return i64(u64(a) >> b); },
     shiftImmRange},
    {"rsbi", nullptr, &JitState::rsbi, [](i64 a, i64 b) { return wrapSub(b, a); }, nullptr},
    {"lt", &JitState::ltr, &JitState::lti, [](i64 a, i64 b) { return i64(a < b); }, nullptr},
    {"lt_u", &JitState::ltr_u, &JitState::lti_u, [](i64 a, i64 b) { return i64(u64(a) < u64(b)); },
     nullptr},
    {"le", &JitState::ler, &JitState::lei, [](i64 a, i64 b) { return i64(a <= b); }, nullptr},
    {"le_u", &JitState::ler_u, &JitState::lei_u,
     [](i64 a, i64 b) { return i64(u64(a) <= u64(b)); }, nullptr},
    {"eq", &JitState::eqr, &JitState::eqi, [](i64 a, i64 b) { return i64(a == b); }, nullptr},
    {"ge", &JitState::ger, &JitState::gei, [](i64 a, i64 b) { return i64(a >= b); }, nullptr},
    {"ge_u", &JitState::ger_u, &JitState::gei_u,
     [](i64 a, i64 b) { return i64(u64(a) >= u64(b)); }, nullptr},
    {"gt", &JitState::gtr, &JitState::gti, [](i64 a, i64 b) { return i64(a > b); }, nullptr},
    {"gt_u", &JitState::gtr_u, &JitState::gti_u, [](i64 a, i64 b) { return i64(u64(a) > u64(b)); },
     nullptr},
    {"ne", &JitState::ner, &JitState::nei, [](i64 a, i64 b) { return i64(a != b); }, nullptr},
};

// Operands arrive as arguments, so code is generated once for each operation and register set and
// then called with all 529 pairs of edge values.
TEST(JitOps, RegisterFormsMatchCxxOnEdgeValues) {
  for (const auto& op : kBinaryOps) {
    if (op.reg == nullptr) continue;
    for (const auto& r : kRegSets) {
      auto built = build(r, [&](JitState& j) { (j.*op.reg)(r.d, r.a, r.b); });
      for (i64 a : kEdges) {
        for (i64 b : kEdges) {
          // When both sources share a register, build() loads only a, so the operation sees a
          // twice; sub on that set must return 0 whatever b is.
          const i64 bb = r.a == r.b ? a : b;
          // The check uses bb, the operand the code really divides by. Testing b instead would let
          // 0 / 0 through on the shared-register set when a is 0.
          if (op.defined != nullptr && !op.defined(a, bb)) continue;
          ASSERT_EQ(built.fn(a, b), op.ref(a, bb))
              << op.name << " " << regsName(r) << " a=" << a << " b=" << bb;
        }
      }
    }
  }
}

// The immediate is part of the generated code, so every value needs its own build, and only a
// varies between calls.
TEST(JitOps, ImmediateFormsMatchCxxOnEdgeValues) {
  // b repeats a so that build() loads a single argument. The second set also makes the destination
  // the source.
  const std::vector<Regs> sets = {{JIT_V0, JIT_V1, JIT_V1}, {JIT_R2, JIT_R2, JIT_R2}};
  for (const auto& op : kBinaryOps) {
    if (op.imm == nullptr) continue;
    for (const auto& r : sets) {
      for (i64 imm : kEdges) {
        // Passing 0 for a is enough because the immediate rows with a predicate use shiftImmRange,
        // which reads b alone. A predicate that depends on a would have to be asked in the inner
        // loop.
        if (op.defined != nullptr && !op.defined(0, imm)) continue;
        auto built = build(r, [&](JitState& j) { (j.*op.imm)(r.d, r.a, imm); });
        for (i64 a : kEdges) {
          ASSERT_EQ(built.fn(a, 0), op.ref(a, imm))
              << op.name << "i " << regsName(r) << " a=" << a << " imm=" << imm;
        }
      }
    }
  }
}

// A generated function returns one value, so quotient and remainder are packed into the high and
// low halves. For signed 7 / -2 they are -3 and 1, which gives 0xFFFFFFFD00000001. Only the low 32
// bits of each result are therefore compared.
TEST(JitOps, QuotientAndRemainderTogether) {
  for (bool isSigned : {true, false}) {
    auto built = build({JIT_V0, JIT_R1, JIT_R2}, [&](JitState& j) {
      if (isSigned) {
        j.qdivr(JIT_V1, JIT_V2, JIT_R1, JIT_R2);
      } else {
        j.qdivr_u(JIT_V1, JIT_V2, JIT_R1, JIT_R2);
      }
      j.lshi(JIT_V0, JIT_V1, 32);  // pack both 32-bit results
      // Without the zero extension, a negative remainder such as -7 % 2 = -1 would set every bit
      // of the upper half and hide the quotient.
      j.extr_ui(JIT_V2, JIT_V2);
      j.orr(JIT_V0, JIT_V0, JIT_V2);
    });
    // None of these pairs divides by zero or overflows 64 bits, so no predicate is needed.
    // -0x80000000 / -1 would overflow in 32 bits but is 0x80000000 in 64, which catches a divide
    // done at the wrong width.
    for (i64 a : {i64(7), i64(-7), i64(0x80000000LL), i64(-0x80000000LL), i64(100)}) {
      for (i64 b : {i64(2), i64(-2), i64(3), i64(0xFFFFFFFFLL), i64(-1)}) {
        const i64 q = isSigned ? a / b : i64(u64(a) / u64(b));
        const i64 m = isSigned ? a % b : i64(u64(a) % u64(b));
        ASSERT_EQ(u64(built.fn(a, b)), (u64(q) << 32) | uint32_t(m)) << a << " " << b;
      }
    }
  }
}

struct UnaryOp {
  const char* name;
  void (JitState::*op)(JitReg, JitReg);
  i64 (*ref)(i64);
};

// __builtin_clzll is undefined for 0, while the generated code is expected to return 64.
int clz64(u64 v) { return v == 0 ? 64 : __builtin_clzll(v); }

// The extr refs narrow and then widen again, so the signedness of the narrow type picks the
// extension: 0x80 becomes -128 through int8_t and 128 through uint8_t.
const UnaryOp kUnaryOps[] = {
    {"movr", &JitState::movr, [](i64 a) { return a; }},
    {"negr", &JitState::negr, [](i64 a) { return wrapSub(0, a); }},
    {"comr", &JitState::comr, [](i64 a) { return ~a; }},
    {"clzr", &JitState::clzr, [](i64 a) { return i64(clz64(u64(a))); }},
    {"extr_c", &JitState::extr_c, [](i64 a) { return i64(int8_t(a)); }},
    {"extr_uc", &JitState::extr_uc, [](i64 a) { return i64(uint8_t(a)); }},
    {"extr_s", &JitState::extr_s, [](i64 a) { return i64(int16_t(a)); }},
    {"extr_us", &JitState::extr_us, [](i64 a) { return i64(uint16_t(a)); }},
    {"extr_i", &JitState::extr_i, [](i64 a) { return i64(int32_t(a)); }},
    {"extr_ui", &JitState::extr_ui, [](i64 a) { return i64(uint32_t(a)); }},
};

TEST(JitOps, UnaryFormsMatchCxx) {
  std::vector<CpuFeatures> featureSets = {CpuFeatures{}};  // the portable path always runs
  // The host's own features are added only when they include lzcnt, since that code can run only
  // on a CPU that has the instruction.
  if (hostCpuFeatures().lzcnt) featureSets.push_back(hostCpuFeatures());
  for (const auto& features : featureSets) {
    for (const auto& op : kUnaryOps) {
      // One set keeps the source apart from the destination, the other operates in place.
      for (const Regs& r : {Regs{JIT_V3, JIT_R1, JIT_R1}, Regs{JIT_R2, JIT_R2, JIT_R2}}) {
        auto built = build(r, [&](JitState& j) { (j.*op.op)(r.d, r.a); }, features);
        for (i64 a : kEdges) {
          ASSERT_EQ(built.fn(a, 0), op.ref(a))
              << op.name << " lzcnt=" << features.lzcnt << " " << regsName(r) << " a=" << a;
        }
      }
    }
  }
}

TEST(JitOps, ConditionalMoves) {
  for (bool onNonZero : {true, false}) {
    // d starts as 5; becomes a when b is non-zero (movnr) or zero (movzr).
    auto built = build({JIT_V0, JIT_R1, JIT_R2}, [&](JitState& j) {
      // Runs after build() has loaded the arguments, so JIT_V0 must differ from JIT_R1 and JIT_R2
      // or the 5 would replace one of them.
      j.movi(JIT_V0, 5);
      if (onNonZero) {
        j.movnr(JIT_V0, JIT_R1, JIT_R2);
      } else {
        j.movzr(JIT_V0, JIT_R1, JIT_R2);
      }
    });
    // 0x100000000 has a zero low half, so a condition tested on 32 bits alone would take it for
    // zero.
    for (i64 b : {i64(0), i64(1), i64(-1), i64(0x100000000LL)}) {
      const bool take = onNonZero ? b != 0 : b == 0;
      EXPECT_EQ(built.fn(77, b), take ? 77 : 5) << onNonZero << " " << b;
    }
  }
}

TEST(JitOps, ImmediateMovesOfEveryWidth) {
  std::vector<i64> values = kEdges;
  static int anchor = 0;
  values.push_back(reinterpret_cast<i64>(&anchor));  // a 64-bit host pointer
  for (i64 v : values) {
    for (JitReg d : {JIT_R0, JIT_V4}) {
      auto built = build({d, JIT_R1, JIT_R1}, [&](JitState& j) { j.movi(d, v); });
      EXPECT_EQ(built.fn(-1, -1), v) << v;
    }
  }
}

// --- Loads and stores ---

struct MemFixture {
  // The fixed alignment makes the alignment of each offset known, so an odd index is a truly
  // unaligned address.
  alignas(16) std::array<uint8_t, 64> bytes{};
  MemFixture() {
    // The step 7 is odd, so all 64 bytes differ and a load from a wrong offset shows up. Bytes
    // with and without the top bit both occur, as in 0x80 at index 0 and 0x60 at index 32, which
    // exercises sign extension.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x80 + i * 7);
  }
  uint8_t* at(size_t i) { return bytes.data() + i; }
};

template <class T>
i64 readAs(const uint8_t* p) {
  // memcpy allows an unaligned p, and the conversion to i64 then sign- or zero-extends according
  // to T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return i64(v);
}

// The same access in four addressing forms, with ref reading the expected value straight from host
// memory.
struct LoadOp {
  const char* name;
  void (JitState::*ldr)(JitReg, JitReg);
  void (JitState::*ldxr)(JitReg, JitReg, JitReg);
  void (JitState::*ldxi)(JitReg, JitReg, i64);
  void (JitState::*ldi)(JitReg, const void*);
  i64 (*ref)(const uint8_t*);
};

const LoadOp kLoads[] = {
    {"c", &JitState::ldr_c, &JitState::ldxr_c, &JitState::ldxi_c, &JitState::ldi_c, readAs<int8_t>},
    {"uc", &JitState::ldr_uc, &JitState::ldxr_uc, &JitState::ldxi_uc, &JitState::ldi_uc,
     readAs<uint8_t>},
    {"s", &JitState::ldr_s, &JitState::ldxr_s, &JitState::ldxi_s, &JitState::ldi_s, readAs<int16_t>},
    {"us", &JitState::ldr_us, &JitState::ldxr_us, &JitState::ldxi_us, &JitState::ldi_us,
     readAs<uint16_t>},
    {"i", &JitState::ldr_i, &JitState::ldxr_i, &JitState::ldxi_i, &JitState::ldi_i, readAs<int32_t>},
    {"ui", &JitState::ldr_ui, &JitState::ldxr_ui, &JitState::ldxi_ui, &JitState::ldi_ui,
     readAs<uint32_t>},
    {"l", &JitState::ldr_l, &JitState::ldxr_l, &JitState::ldxi_l, &JitState::ldi_l, readAs<int64_t>},
};

TEST(JitMemory, LoadsInEveryAddressingForm) {
  MemFixture m;
  // Starting in the middle leaves room for offsets of both signs. The widest case ends exactly at
  // the array's end: 32 + 24 + 8 = 64.
  const auto base = reinterpret_cast<i64>(m.at(32));
  const i64 farAway = i64{1} << 33;  // displacement beyond 32 bits
  for (const auto& op : kLoads) {
    // ldr: address in a; ldxr: a + b; ldxi: a + constant (both signs, and one beyond 32 bits).
    auto viaLdr = build({JIT_V1, JIT_V1, JIT_V1}, [&](JitState& j) { (j.*op.ldr)(JIT_V1, JIT_V1); });
    auto viaLdxr = build({JIT_R0, JIT_V2, JIT_R2}, [&](JitState& j) { (j.*op.ldxr)(JIT_R0, JIT_V2, JIT_R2); });
    for (i64 off : {-32, -7, 0, 1, 13, 24}) {
      EXPECT_EQ(viaLdr.fn(base + off, 0), op.ref(m.at(32 + off))) << op.name << " ldr " << off;
      EXPECT_EQ(viaLdxr.fn(base, off), op.ref(m.at(32 + off))) << op.name << " ldxr " << off;
      // The offset, like the address given to ldi, is fixed in the code, so these two forms are
      // rebuilt for each offset while ldr and ldxr are reused.
      auto viaLdxi = build({JIT_V0, JIT_R1, JIT_R1}, [&](JitState& j) { (j.*op.ldxi)(JIT_V0, JIT_R1, off); });
      EXPECT_EQ(viaLdxi.fn(base, 0), op.ref(m.at(32 + off))) << op.name << " ldxi " << off;
      auto viaLdi = build({JIT_R2, JIT_R1, JIT_R1}, [&](JitState& j) { (j.*op.ldi)(JIT_R2, m.at(32 + off)); });
      EXPECT_EQ(viaLdi.fn(0, 0), op.ref(m.at(32 + off))) << op.name << " ldi " << off;
    }
    auto viaFar = build({JIT_V0, JIT_R1, JIT_R1}, [&](JitState& j) { (j.*op.ldxi)(JIT_V0, JIT_R1, farAway); });
    // The argument lies far outside the array; only its sum with the displacement, which is base
    // again, is dereferenced.
    EXPECT_EQ(viaFar.fn(base - farAway, 0), op.ref(m.at(32))) << op.name << " far ldxi";
  }
}

TEST(JitMemory, UnalignedLoadsAndStores) {
  MemFixture m;
  for (int size : {1, 2, 4, 8}) {
    auto sload = build({JIT_V0, JIT_R1, JIT_R1}, [&](JitState& j) { j.unldr(JIT_V0, JIT_R1, size); });
    auto uload = build({JIT_V0, JIT_R1, JIT_R1}, [&](JitState& j) { j.unldr_u(JIT_V0, JIT_R1, size); });
    for (size_t off : {1, 3, 5, 7}) {
      const uint8_t* p = m.at(off);
      // Starts at zero so that the bytes memcpy leaves untouched are already the zero extension on
      // a little-endian host.
      u64 raw = 0;
      std::memcpy(&raw, p, size_t(size));
      const int shift = 64 - 8 * size;
      // Moves the loaded sign bit up to bit 63 and shifts it back arithmetically. At offset 1 with
      // size 2, raw is 0x8E87 and the shift is 48, which gives 0xFFFFFFFFFFFF8E87.
      const i64 sext = shift == 0 ? i64(raw) : i64(raw << shift) >> shift;
      EXPECT_EQ(sload.fn(reinterpret_cast<i64>(p), 0), sext) << size << " @" << off;
      EXPECT_EQ(uload.fn(reinterpret_cast<i64>(p), 0), size == 8 ? sext : i64(raw)) << size;
    }
    auto store = build({JIT_R2, JIT_R1, JIT_R2}, [&](JitState& j) { j.unstr(JIT_R1, JIT_R2, size); });
    MemFixture fresh;
    const MemFixture before = fresh;
    store.fn(reinterpret_cast<i64>(fresh.at(3)), 0x1122334455667788LL);
    const u64 value = 0x1122334455667788ULL;
    for (size_t i = 0; i < fresh.bytes.size(); ++i) {
      const bool written = i >= 3 && i < 3 + size_t(size);
      // Little-endian order: index 3 receives 0x88, index 4 receives 0x77 and so on for size
      // bytes; every other byte must keep its old value.
      const uint8_t want = written ? uint8_t(value >> (8 * (i - 3))) : before.bytes[i];
      ASSERT_EQ(fresh.bytes[i], want) << "unstr " << size << " byte " << i;
    }
  }
}

// Mind the operand order: the address parts come first and the value register last, and stxi takes
// its displacement before the base register.
struct StoreOp {
  int bytes;
  void (JitState::*str)(JitReg, JitReg);
  void (JitState::*stxr)(JitReg, JitReg, JitReg);
  void (JitState::*stxi)(i64, JitReg, JitReg);
  void (JitState::*sti)(const void*, JitReg);
};

const StoreOp kStores[] = {
    {1, &JitState::str_c, &JitState::stxr_c, &JitState::stxi_c, &JitState::sti_c},
    {2, &JitState::str_s, &JitState::stxr_s, &JitState::stxi_s, &JitState::sti_s},
    {4, &JitState::str_i, &JitState::stxr_i, &JitState::stxi_i, &JitState::sti_i},
    {8, &JitState::str_l, &JitState::stxr_l, &JitState::stxi_l, &JitState::sti_l},
};

// Exactly the addressed bytes change, to the low bytes of the value.
void expectStored(const MemFixture& before, const MemFixture& after, size_t at, int bytes, u64 value,
                  const char* form) {
  for (size_t i = 0; i < after.bytes.size(); ++i) {
    const bool written = i >= at && i < at + size_t(bytes);
    const uint8_t want = written ? uint8_t(value >> (8 * (i - at))) : before.bytes[i];
    // A failed ASSERT leaves this helper only, so the caller goes on to its next addressing form.
    ASSERT_EQ(after.bytes[i], want) << form << " size " << bytes << " byte " << i;
  }
}

// Each form writes to a fresh fixture, so bytes stored by an earlier form can't make a later one
// pass.
TEST(JitMemory, StoresInEveryAddressingForm) {
  const u64 value = 0xA1B2C3D4E5F60718ULL;
  for (const auto& op : kStores) {
    for (i64 off : {-8, 0, 9}) {
      const size_t at = size_t(32 + off);
      {
        MemFixture m;
        const MemFixture before = m;
        auto f = build({JIT_R2, JIT_V0, JIT_R2}, [&](JitState& j) { (j.*op.str)(JIT_V0, JIT_R2); });
        f.fn(reinterpret_cast<i64>(m.at(at)), i64(value));
        expectStored(before, m, at, op.bytes, value, "str");
      }
      {
        MemFixture m;
        const MemFixture before = m;
        auto f = build({JIT_R2, JIT_V0, JIT_R2}, [&](JitState& j) {
          // build() loads only two arguments, the base and the value, so the offset is put into a
          // third register by the code itself.
          j.movi(JIT_R1, off);
          (j.*op.stxr)(JIT_V0, JIT_R1, JIT_R2);
        });
        f.fn(reinterpret_cast<i64>(m.at(32)), i64(value));
        expectStored(before, m, at, op.bytes, value, "stxr");
      }
      {
        MemFixture m;
        const MemFixture before = m;
        auto f = build({JIT_R2, JIT_V0, JIT_R2}, [&](JitState& j) { (j.*op.stxi)(off, JIT_V0, JIT_R2); });
        f.fn(reinterpret_cast<i64>(m.at(32)), i64(value));
        expectStored(before, m, at, op.bytes, value, "stxi");
      }
      {
        MemFixture m;
        const MemFixture before = m;
        // The address of this block's m is built into the code, so f may only be called while m
        // exists.
        auto f = build({JIT_R2, JIT_V0, JIT_R2}, [&](JitState& j) { (j.*op.sti)(m.at(at), JIT_R2); });
        f.fn(0, i64(value));
        expectStored(before, m, at, op.bytes, value, "sti");
      }
    }
  }
}

}  // namespace
}  // namespace dynarec
