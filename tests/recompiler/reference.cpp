/*
 * Interprets R3000 code one instruction at a time, favouring plain semantics over speed. Two
 * pieces of state carry effects across steps: pc and next_pc give jumps their delay slot, and the
 * pending register and value hold a load back for one instruction. The run loops call step until a
 * stopping point, then deliver a load still in flight so that the registers are final.
 */
#include "recompiler/reference.h"

namespace kestrun::test {

// The instruction at stop is neither executed nor counted. False means that the limit was reached
// or step met an encoding it does not handle.
bool ReferenceCpu::run_until(uint32_t stop, uint64_t limit) {
  while (pc != stop) {
    if (steps >= limit || !step()) return false;
  }
  if (pending_reg_) r[pending_reg_] = pending_val_;
  pending_reg_ = 0;
  return true;
}

bool ReferenceCpu::run_until_break(uint64_t limit) {
  // The mask keeps the opcode and function fields, so BREAK matches whatever its 20-bit code field
  // holds.
  while ((read32(pc) & 0xFC00003Fu) != 0x0000000Du) {
    if (steps >= limit || !step()) return false;
  }
  if (pending_reg_) r[pending_reg_] = pending_val_;
  pending_reg_ = 0;
  return true;
}

// On false, pc and steps have already advanced and any pending load has been dropped.
bool ReferenceCpu::step() {
  const uint32_t w = read32(pc);
  const uint32_t at = pc;
  // Advancing first lets a jump change only next_pc, so its slot still runs. A taken branch at
  // 0x100 with offset 3 executes 0x104, then 0x110.
  pc = next_pc;
  next_pc += 4;
  ++steps;

  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const uint32_t sa = (w >> 6) & 31, fn = w & 63;
  const uint32_t imm = w & 0xFFFF, simm = uint32_t(int32_t(int16_t(imm)));
  // Operands are read before the pending load lands, so the instruction right after a load sees
  // the old value. It also lets JALR and the linking branches overwrite their own source register.
  const uint32_t vs = r[rs], vt = r[rt];

  // The pending load lands after this instruction, unless this instruction writes its register.
  uint32_t land_reg = pending_reg_, land_val = pending_val_;
  pending_reg_ = 0;
  uint32_t new_reg = 0, new_val = 0;
  auto set = [&](uint32_t reg, uint32_t v) {
    if (!reg) return;
    r[reg] = v;
    // The later write wins: the older load must not overwrite it at the end of the step.
    if (reg == land_reg) land_reg = 0;
  };
  auto load_into = [&](uint32_t reg, uint32_t v) {
    new_reg = reg;
    new_val = v;
  };
  auto branch = [&](bool taken) {
    if (taken) next_pc = at + 4 + (simm << 2);
  };
  // LWL/LWR merge with the value a pending load of the same register is about to deliver.
  const uint32_t merge_base = (land_reg == rt && rt) ? land_val : vt;

  switch (op) {
    case 0x00:
      switch (fn) {
        case 0x00: set(rd, vt << sa); break;
        case 0x02: set(rd, vt >> sa); break;
        case 0x03: set(rd, uint32_t(int32_t(vt) >> sa)); break;
        case 0x04: set(rd, vt << (vs & 31)); break;
        case 0x06: set(rd, vt >> (vs & 31)); break;
        case 0x07: set(rd, uint32_t(int32_t(vt) >> (vs & 31))); break;
        case 0x08: next_pc = vs; break;
        case 0x09: next_pc = vs; set(rd, at + 8); break;
        case 0x10: set(rd, hi); break;
        case 0x11: hi = vs; break;
        case 0x12: set(rd, lo); break;
        case 0x13: lo = vs; break;
        case 0x18: {
          int64_t p = int64_t(int32_t(vs)) * int64_t(int32_t(vt));
          lo = uint32_t(p);
          hi = uint32_t(uint64_t(p) >> 32);
          break;
        }
        case 0x19: {
          uint64_t p = uint64_t(vs) * uint64_t(vt);
          lo = uint32_t(p);
          hi = uint32_t(p >> 32);
          break;
        }
        case 0x1A: {
          int32_t n = int32_t(vs), d = int32_t(vt);
          // Division by zero is undefined in C++, so the results are set by hand: 5 / 0 gives lo
          // 0xFFFFFFFF and hi 5, -5 / 0 gives lo 1 and hi -5.
          if (d == 0) {
            lo = n < 0 ? 1 : 0xFFFFFFFF;
            hi = vs;
          } else if (n == INT32_MIN && d == -1) {
            // The true quotient, 2147483648, does not fit in int32_t, so the host division must
            // not be reached.
            lo = 0x80000000;
            hi = 0;
          } else {
            lo = uint32_t(n / d);
            hi = uint32_t(n % d);
          }
          break;
        }
        case 0x1B:
          if (vt == 0) {
            lo = 0xFFFFFFFF;
            hi = vs;
          } else {
            lo = vs / vt;
            hi = vs % vt;
          }
          break;
        // The trapping and non-trapping forms share one path: sums wrap and no overflow exception
        // is raised.
        case 0x20: case 0x21: set(rd, vs + vt); break;
        case 0x22: case 0x23: set(rd, vs - vt); break;
        case 0x24: set(rd, vs & vt); break;
        case 0x25: set(rd, vs | vt); break;
        case 0x26: set(rd, vs ^ vt); break;
        case 0x27: set(rd, ~(vs | vt)); break;
        case 0x2A: set(rd, int32_t(vs) < int32_t(vt)); break;
        case 0x2B: set(rd, vs < vt); break;
        default: return false;
      }
      break;
    case 0x01:
      switch (rt) {
        case 0x00: branch(int32_t(vs) < 0); break;
        case 0x01: branch(int32_t(vs) >= 0); break;
        // The link register is written even when the branch is not taken.
        case 0x10: set(31, at + 8); branch(int32_t(vs) < 0); break;
        case 0x11: set(31, at + 8); branch(int32_t(vs) >= 0); break;
        default: return false;
      }
      break;
    // pc already points at the delay slot, and that address supplies the top four bits.
    case 0x02: next_pc = (pc & 0xF0000000) | ((w & 0x3FFFFFF) << 2); break;
    case 0x03: next_pc = (pc & 0xF0000000) | ((w & 0x3FFFFFF) << 2); set(31, at + 8); break;
    case 0x04: branch(vs == vt); break;
    case 0x05: branch(vs != vt); break;
    case 0x06: branch(int32_t(vs) <= 0); break;
    case 0x07: branch(int32_t(vs) > 0); break;
    case 0x08: case 0x09: set(rt, vs + simm); break;
    case 0x0A: set(rt, int32_t(vs) < int32_t(simm)); break;
    // The immediate is sign-extended before the unsigned comparison, so 0xFFFF compares as
    // 0xFFFFFFFF.
    case 0x0B: set(rt, vs < simm); break;
    case 0x0C: set(rt, vs & imm); break;
    case 0x0D: set(rt, vs | imm); break;
    case 0x0E: set(rt, vs ^ imm); break;
    case 0x0F: set(rt, imm << 16); break;
    case 0x20: load_into(rt, uint32_t(int32_t(int8_t(load(vs + simm, 1))))); break;
    case 0x21: load_into(rt, uint32_t(int32_t(int16_t(load(vs + simm, 2))))); break;
    case 0x23: load_into(rt, load(vs + simm, 4)); break;
    case 0x24: load_into(rt, load(vs + simm, 1)); break;
    case 0x25: load_into(rt, load(vs + simm, 2)); break;
    case 0x22: {  // LWL
      const uint32_t a = vs + simm, k = a & 3, word = load(a & ~3u, 4);
      const uint32_t shift = 24 - 8 * k;
      // With k = 1, word 0x44332211 and old value 0xAABBCCDD, shift is 16 and the result
      // 0x2211CCDD.
      load_into(rt, (merge_base & ~(0xFFFFFFFFu << shift)) | (word << shift));
      break;
    }
    case 0x26: {  // LWR
      const uint32_t a = vs + simm, k = a & 3, word = load(a & ~3u, 4);
      // k = 0 replaces the whole register and needs its own case, as a shift by 32 is undefined.
      // For k = 1 the same values give 0xAA443322.
      const uint32_t keep = k ? 0xFFFFFFFFu << (32 - 8 * k) : 0;
      load_into(rt, (merge_base & keep) | (word >> (8 * k)));
      break;
    }
    case 0x28: store(vs + simm, vt, 1); break;
    case 0x29: store(vs + simm, vt, 2); break;
    case 0x2B: store(vs + simm, vt, 4); break;
    case 0x2A: {  // SWL: the bytes from the address down to its word start
      const uint32_t a = vs + simm, k = a & 3;
      // For k = 1 this stores bits 16-23 of vt at the word start and bits 24-31 after them.
      for (uint32_t i = 0; i <= k; ++i) store((a & ~3u) + i, vt >> (8 * (3 - k + i)), 1);
      break;
    }
    case 0x2E: {  // SWR: the bytes from the address up to its word end
      const uint32_t a = vs + simm, k = a & 3;
      for (uint32_t i = k; i < 4; ++i) store((a & ~3u) + i, vt >> (8 * (i - k)), 1);
      break;
    }
    default:
      return false;
  }
  // The older load lands before the new one is queued, so back-to-back loads each keep their
  // one-instruction delay.
  if (land_reg) r[land_reg] = land_val;
  if (new_reg) {
    pending_reg_ = new_reg;
    pending_val_ = new_val;
  }
  r[0] = 0;
  return true;
}

}  // namespace kestrun::test
