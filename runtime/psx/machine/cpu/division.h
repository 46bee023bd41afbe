#pragma once
// MIPS DIV as native overrides must reproduce it, zero divisor and 0x80000000 / -1 included.

#include <cstdint>

class Core;

namespace psx::cpu {

struct Division {
  int32_t dividend;
  int32_t divisor;
};

struct DivisionResult {
  uint32_t lo;
  uint32_t hi;
};

// The quotient and remainder the R3000 leaves in LO and HI; never traps.
constexpr DivisionResult mipsDivision(Division d) {
  const int32_t n = d.dividend;
  if (d.divisor == 0) return {n >= 0 ? 0xFFFFFFFFu : 1u, static_cast<uint32_t>(n)};
  if (n == INT32_MIN && d.divisor == -1) return {0x80000000u, 0};
  return {static_cast<uint32_t>(n / d.divisor), static_cast<uint32_t>(n % d.divisor)};
}

// Sets the machine's LO and HI like DIV and returns LO.
uint32_t divide(Core* core, Division d);

} // namespace psx::cpu
