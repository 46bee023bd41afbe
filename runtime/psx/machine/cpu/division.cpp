/*
 * Stores mipsDivision's quotient and remainder in the core's LO and HI.
 */
#include "runtime/psx/machine/cpu/division.h"

#include "runtime/psx/machine/core/core.h"

namespace psx::cpu {

uint32_t divide(Core* core, Division d) {
  const DivisionResult r = mipsDivision(d);
  core->lo = r.lo;
  core->hi = r.hi;
  return r.lo;
}

} // namespace psx::cpu
