#pragma once
// MIPS register names as logs print them.

#include <array>
#include <string_view>

namespace psx::cpu {

inline constexpr std::array<std::string_view, 32> kGprNames = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

constexpr std::string_view gprName(unsigned index) { return index < 32 ? kGprNames[index] : "?"; }

// Register numbers used by native code that reads the guest's registers.
enum Gpr : unsigned {
  kZero = 0, kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7,
  kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kS0 = 16, kS1 = 17,
  kGp = 28, kSp = 29, kFp = 30, kRa = 31,
};

}  // namespace psx::cpu
