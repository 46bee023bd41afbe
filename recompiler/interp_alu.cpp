// Interpreter: integer arithmetic, shifts, multiply and divide, and the meta-instructions.
// ADD, ADDI and SUB never trap; results addressed to r0 are dropped.
#include "recompiler/interp.h"

namespace {

// Operands are read from the register file at each call, so a handler must fetch all it needs
// before it writes. Passing the result to int_set or write_lo_hi does this, which is why rd may
// equal rs or rt.
uint32_t rs_of(interpreter* in) { return int_gpr(in)[op_rs(in->op->c)]; }
uint32_t rt_of(interpreter* in) { return int_gpr(in)[op_rt(in->op->c)]; }

// Multiply/divide results go to the registers named by rd / sa when non-zero, else LO / HI;
// DYNAREC_NO_LO / DYNAREC_NO_HI drop a result nobody reads.
void write_lo_hi(interpreter* in, uint32_t lo, uint32_t hi) {
  const uint32_t w = in->op->c;
  const uint32_t flags = in->op->flags;
  uint32_t* gpr = int_gpr(in);
  // LO is stored before HI, so if rd and sa name the same register it ends up holding hi. A zero
  // field selects the LO or HI slot, so r0 is never written here.
  if (!(flags & DYNAREC_NO_LO)) {
    uint32_t r = op_rd(w);
    if (r)
      gpr[r] = lo;
    else
      gpr[REG_LO] = lo;
  }
  if (!(flags & DYNAREC_NO_HI)) {
    uint32_t r = op_sa(w);
    if (r)
      gpr[r] = hi;
    else
      gpr[REG_HI] = hi;
  }
}

}  // namespace

uint32_t int_special_SLL(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rd(w), rt_of(in) << op_sa(w));
  // The step must come last: it can advance in->op to the next record, after which in->op->c is
  // another instruction's word.
  return int_next(in);
}
uint32_t int_special_SRL(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rd(w), rt_of(in) >> op_sa(w));
  return int_next(in);
}
uint32_t int_special_SRA(interpreter* in) {
  const uint32_t w = in->op->c;
  // The signed cast makes the shift copy the sign bit: 0x80000000 >> 4 gives 0xF8000000, where SRL
  // gives 0x08000000.
  int_set(in, op_rd(w), uint32_t(int32_t(rt_of(in)) >> op_sa(w)));
  return int_next(in);
}
uint32_t int_special_SLLV(interpreter* in) {
  // Only the low five bits of rs count, so 33 shifts by 1. Without the mask a count of 32 or more
  // would be undefined in C++.
  int_set(in, op_rd(in->op->c), rt_of(in) << (rs_of(in) & 31));
  return int_next(in);
}
uint32_t int_special_SRLV(interpreter* in) {
  int_set(in, op_rd(in->op->c), rt_of(in) >> (rs_of(in) & 31));
  return int_next(in);
}
uint32_t int_special_SRAV(interpreter* in) {
  int_set(in, op_rd(in->op->c), uint32_t(int32_t(rt_of(in)) >> (rs_of(in) & 31)));
  return int_next(in);
}
uint32_t int_special_MFHI(interpreter* in) {
  int_set(in, op_rd(in->op->c), int_gpr(in)[REG_HI]);
  return int_next(in);
}
uint32_t int_special_MTHI(interpreter* in) {
  // HI and LO live in the same array as the general registers. The index is a constant, not an
  // instruction field, so the r0 check of int_set is not needed.
  int_gpr(in)[REG_HI] = rs_of(in);
  return int_next(in);
}
uint32_t int_special_MFLO(interpreter* in) {
  int_set(in, op_rd(in->op->c), int_gpr(in)[REG_LO]);
  return int_next(in);
}
uint32_t int_special_MTLO(interpreter* in) {
  int_gpr(in)[REG_LO] = rs_of(in);
  return int_next(in);
}
uint32_t int_special_MULT(interpreter* in) {
  // Both operands are sign-extended to 64 bits first, so the product cannot overflow. 0xFFFFFFFF *
  // 2 is -2 and gives HI 0xFFFFFFFF; MULTU gives HI 1.
  int64_t p = int64_t(int32_t(rs_of(in))) * int64_t(int32_t(rt_of(in)));
  write_lo_hi(in, uint32_t(p), uint32_t(uint64_t(p) >> 32));
  return int_next(in);
}
uint32_t int_special_MULTU(interpreter* in) {
  uint64_t p = uint64_t(rs_of(in)) * uint64_t(rt_of(in));
  write_lo_hi(in, uint32_t(p), uint32_t(p >> 32));
  return int_next(in);
}
uint32_t int_special_DIV(interpreter* in) {
  const int32_t n = int32_t(rs_of(in));
  const int32_t d = int32_t(rt_of(in));
  // Dividing by 0 or INT32_MIN by -1 is undefined in C++ and may trap on the host, so both
  // divisors are handled apart. -5 / 0 leaves LO = 1 and HI = -5. Otherwise division truncates
  // toward zero: -7 / 2 gives LO = -3, HI = -1.
  if (d == 0)
    write_lo_hi(in, n < 0 ? 1u : 0xFFFFFFFFu, uint32_t(n));
  else if (d == -1)
    write_lo_hi(in, uint32_t(0) - uint32_t(n), 0);  // 0x80000000 / -1 gives 0x80000000, no trap
  else
    write_lo_hi(in, uint32_t(n / d), uint32_t(n % d));
  return int_next(in);
}
uint32_t int_special_DIVU(interpreter* in) {
  const uint32_t n = rs_of(in);
  const uint32_t d = rt_of(in);
  // A zero divisor gives an all-ones quotient and leaves the dividend as remainder.
  if (d == 0)
    write_lo_hi(in, 0xFFFFFFFFu, n);
  else
    write_lo_hi(in, n / d, n % d);
  return int_next(in);
}
uint32_t int_special_ADD(interpreter* in) {
  // ADDU is dispatched here too. Unsigned addition wraps: 0xFFFFFFFF + 1 gives 0.
  int_set(in, op_rd(in->op->c), rs_of(in) + rt_of(in));
  return int_next(in);
}
uint32_t int_special_SUB(interpreter* in) {
  int_set(in, op_rd(in->op->c), rs_of(in) - rt_of(in));
  return int_next(in);
}
uint32_t int_special_AND(interpreter* in) {
  int_set(in, op_rd(in->op->c), rs_of(in) & rt_of(in));
  return int_next(in);
}
uint32_t int_special_OR(interpreter* in) {
  int_set(in, op_rd(in->op->c), rs_of(in) | rt_of(in));
  return int_next(in);
}
uint32_t int_special_XOR(interpreter* in) {
  int_set(in, op_rd(in->op->c), rs_of(in) ^ rt_of(in));
  return int_next(in);
}
uint32_t int_special_NOR(interpreter* in) {
  int_set(in, op_rd(in->op->c), ~(rs_of(in) | rt_of(in)));
  return int_next(in);
}
uint32_t int_special_SLT(interpreter* in) {
  // The comparison yields 1 or 0. 0xFFFFFFFF counts as -1 here and is below 0; in SLTU it is the
  // largest value.
  int_set(in, op_rd(in->op->c), int32_t(rs_of(in)) < int32_t(rt_of(in)));
  return int_next(in);
}
uint32_t int_special_SLTU(interpreter* in) {
  int_set(in, op_rd(in->op->c), rs_of(in) < rt_of(in));
  return int_next(in);
}

uint32_t int_ADDI(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rt(w), rs_of(in) + op_simm(w));
  return int_next(in);
}
uint32_t int_SLTI(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rt(w), int32_t(rs_of(in)) < int32_t(op_simm(w)));
  return int_next(in);
}
uint32_t int_SLTIU(interpreter* in) {
  const uint32_t w = in->op->c;
  // The immediate is sign-extended, then compared unsigned: 0xFFFF stands for 0xFFFFFFFF.
  int_set(in, op_rt(w), rs_of(in) < op_simm(w));
  return int_next(in);
}
uint32_t int_ANDI(interpreter* in) {
  const uint32_t w = in->op->c;
  // The logical immediates are zero-extended, unlike those of ADDI and SLTI, so ANDI clears the
  // upper half of the result.
  int_set(in, op_rt(w), rs_of(in) & op_imm(w));
  return int_next(in);
}
uint32_t int_ORI(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rt(w), rs_of(in) | op_imm(w));
  return int_next(in);
}
uint32_t int_XORI(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rt(w), rs_of(in) ^ op_imm(w));
  return int_next(in);
}
uint32_t int_LUI(interpreter* in) {
  const uint32_t w = in->op->c;
  int_set(in, op_rt(w), op_imm(w) << 16);
  return int_next(in);
}

// rs * 2^n, n = bits 5..0 (0..63): signed for MULT2, unsigned for MULTU2.
uint32_t int_META_MULT2(interpreter* in) {
  const uint32_t w = in->op->c;
  const uint32_t n = w & 63;
  const uint32_t rs = rs_of(in);
  const bool is_signed = op_major(w) == OP_META_MULT2;
  // Widening comes before the shift so that bits leaving the low word reach HI. With rs =
  // 0xFFFFFFFF and n = 4, LO is 0xFFFFFFF0 both ways, while HI is 0xFFFFFFFF signed and 0xF
  // unsigned.
  const uint64_t wide = is_signed ? uint64_t(int64_t(int32_t(rs))) : uint64_t(rs);
  const uint64_t p = n < 64 ? wide << n : 0;
  write_lo_hi(in, uint32_t(p), uint32_t(p >> 32));
  return int_next(in);
}

uint32_t int_META(interpreter* in) {
  const uint32_t w = in->op->c;
  const uint32_t rs = rs_of(in);
  switch (w & 31) {
    case OP_META_MOV:
      int_set(in, op_rd(w), rs);
      break;
    case OP_META_EXTC:
      // The narrowing cast keeps the low byte and the widening one repeats its sign: 0x80 becomes
      // 0xFFFFFF80.
      int_set(in, op_rd(w), uint32_t(int32_t(int8_t(rs))));
      break;
    case OP_META_EXTS:
      int_set(in, op_rd(w), uint32_t(int32_t(int16_t(rs))));
      break;
    case OP_META_COM:
      int_set(in, op_rd(w), ~rs);
      break;
    default:
      // Returns without int_next, since int_unknown charges the cycles itself and ends the run at
      // this instruction's PC.
      return int_unknown(in);
  }
  return int_next(in);
}
