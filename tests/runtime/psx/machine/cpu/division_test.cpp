/*
 * Checks signed division with the MIPS result registers, quotient in lo and remainder in hi,
 * including operands C++ leaves undefined.
 */
#include "runtime/psx/machine/cpu/division.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using psx::cpu::mipsDivision;

TEST(MipsDivision, TruncatesTowardZeroAndDefinesTheTrappingCases) {
  struct Case {
    int32_t n, d;
    uint32_t lo, hi;
  };
  // The remainder takes the dividend's sign: -7 / 2 gives -3 and -1. Dividing by zero leaves the
  // dividend in hi and puts -1 in lo, or 1 for a negative dividend.
  const Case cases[] = {
      {7, -2, static_cast<uint32_t>(-3), 1},
      {-7, 2, static_cast<uint32_t>(-3), static_cast<uint32_t>(-1)},
      {-7, -2, 3, static_cast<uint32_t>(-1)},
      {7, 2, 3, 1},
      {-5, 0, 1, static_cast<uint32_t>(-5)},
      {5, 0, 0xFFFFFFFFu, 5},
      {0, 0, 0xFFFFFFFFu, 0},
      {INT32_MIN, 0, 1, 0x80000000u},
      {INT32_MIN, -1, 0x80000000u, 0},
      {INT32_MIN, 1, 0x80000000u, 0},
      {INT32_MAX, -1, static_cast<uint32_t>(-INT32_MAX), 0},
  };
  for (const auto& c : cases) {
    const auto r = mipsDivision({c.n, c.d});
    EXPECT_EQ(r.lo, c.lo) << c.n << " / " << c.d;
    EXPECT_EQ(r.hi, c.hi) << c.n << " % " << c.d;
  }
}

} // namespace
