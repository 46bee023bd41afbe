// Emitter: immediate and three-register arithmetic and logic, shifts, HI/LO moves, multiply and
// divide, and the optimizer's meta MOV, EXTC, EXTS, COM and MULT2. Guest values are 32-bit and
// host registers 64-bit: every handler states the extension it needs on its inputs and declares
// the one its output will have, so extensions are emitted only where needed.
#include "recompiler/emitter.h"
#include "recompiler/mips.h"

using dynarec::JitState;

namespace {

// Host registers chosen for a source and a destination. in_place says that the source's register
// was handed over to the destination, so writing rd destroys the source value.
struct rs_rd {
  JitReg rs, rd;
  bool in_place;
};

const opcode& op_at(const block* b, uint16_t offset) { return b->opcode_list[offset]; }

// Source s and destination d: when s dies here, its host register becomes d's without a copy.
rs_rd rec_alloc_rs_rd(dynarec_cstate* c, const block* b, uint16_t offset, uint16_t s, uint16_t d,
                      uint8_t in_flags, uint8_t out_flags) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const uint32_t unload = dynarec_reg_rs_op(op_at(b, offset).flags);
  // r0 is not remapped because it has to stay zero for later readers, and with d equal to s there
  // is no second guest register to hand over to.
  if (s != 0 && d != s && (unload == DYNAREC_REG_UNLOAD || unload == DYNAREC_REG_DISCARD)) {
    const JitReg r = dynarec_alloc_reg_in(rc, jit, s, in_flags);
    dynarec_remap_reg(rc, jit, r, d, unload == DYNAREC_REG_DISCARD);
    // Set after the remap, because until then the register's state described s and not the result
    // about to be written.
    dynarec_set_reg_out_flags(rc, r, out_flags);
    return {r, r, true};
  }
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, s, in_flags);
  const JitReg rd = dynarec_alloc_reg_out(rc, jit, d, out_flags);
  return {rs, rd, false};
}

// rec_movi loads constants sign-extended, so REG_EXT holds in each case. REG_ZEXT holds too when
// bit 31 is clear: 0x7FFFFFFF gets both, while 0x80000000 sits in the host register as
// 0xFFFFFFFF80000000 and gets REG_EXT alone.
uint8_t const_flags(uint32_t v) { return uint8_t(REG_EXT | ((v & 0x80000000u) ? 0 : REG_ZEXT)); }

// d = constant (ADDIU/ORI with a remembered upper half, LUI, ADDIU from r0).
void rec_movi(dynarec_cstate* c, const block* b, uint16_t d, uint32_t value) {
  JitState* jit = rec_jit(b);
  const JitReg rd = dynarec_alloc_reg_out(c->reg_cache, jit, d, const_flags(value));
  // The casts sign-extend the value, which is what const_flags has just declared for rd.
  jit->movi(rd, int64_t(int32_t(value)));
  dynarec_free_reg(c->reg_cache, rd);
}

using jit_imm = void (JitState::*)(JitReg, JitReg, int64_t);
using jit_reg3 = void (JitState::*)(JitReg, JitReg, JitReg);

// Common path of the I-type forms, whose destination is the rt field. in_flags is the extension fn
// needs on rs, and out_flags must hold for whatever fn leaves in the full 64-bit register.
void rec_imm(dynarec_cstate* c, const block* b, uint16_t offset, jit_imm fn, int64_t imm,
             uint8_t in_flags, uint8_t out_flags) {
  const uint32_t w = op_at(b, offset).c;
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rt(w)), in_flags, out_flags);
  (rec_jit(b)->*fn)(r.rd, r.rs, imm);
  dynarec_free_regs(c->reg_cache);
}

// Extension of AND/OR/NOR/XOR results from the inputs' own extensions.
enum class logic { And, Or, Nor, Xor };
// Works out which extension the 64-bit result is certain to have. Claiming too much would let a
// later reader skip an extension it needs, while claiming too little only costs an instruction.
uint8_t logic_flags(logic kind, uint8_t a, uint8_t b) {
  const bool se = (a & REG_EXT) && (b & REG_EXT);
  const bool ze = (a & REG_ZEXT) && (b & REG_ZEXT);
  switch (kind) {
    // A sign-extended value ANDed with a zero-extended one is zero-extended, and sign-extended
    // only when bit 31 happens to be clear: that case keeps REG_ZEXT alone.
    case logic::And: return uint8_t((((a | b) & REG_ZEXT) ? REG_ZEXT : 0) | (se ? REG_EXT : 0));
    // OR passes on set upper bits from either side, so both inputs must be zero-extended for the
    // result to be. Two sign-extended inputs have uniform upper halves that combine just as their
    // bits 31 do.
    case logic::Or: return uint8_t((se ? REG_EXT : 0) | (ze ? REG_ZEXT : 0));
    // The complement turns a clear upper half into all ones, so REG_ZEXT cannot survive; sign
    // extension does.
    case logic::Nor: return se ? REG_EXT : 0;
    case logic::Xor: return uint8_t((se ? REG_EXT : 0) | (ze ? REG_ZEXT : 0));
  }
  return 0;
}

// Three-register forms: rt first, then rs-to-rd.
void rec_reg3(dynarec_cstate* c, const block* b, uint16_t offset, jit_reg3 fn, uint8_t flags,
              uint8_t out_flags) {
  JitState* jit = rec_jit(b);
  const uint32_t w = op_at(b, offset).c;
  // rt must be loaded before rd is assigned. When rd and rt are the same guest register, a remap
  // of rs onto rd would otherwise make this read return the value of rs.
  const JitReg rt = dynarec_alloc_reg_in(c->reg_cache, jit, uint16_t(op_rt(w)), flags);
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rd(w)), flags, out_flags);
  (jit->*fn)(r.rd, r.rs, rt);
  dynarec_free_regs(c->reg_cache);
}

// Bitwise operations work on each bit alone, so the inputs are taken with whatever extension they
// have, and the result's extension is derived from theirs instead of being forced.
void rec_logic(dynarec_cstate* c, const block* b, uint16_t offset, logic kind) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const uint32_t w = op_at(b, offset).c;
  const JitReg rt = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(w)), 0);
  // Read before rd is allocated, since rd may name the same guest register as rt.
  const uint8_t rt_flags = dynarec_get_reg_in_flags(rc, rt);
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rd(w)), 0, 0);
  // Flags of rs as it was before a remap made it the output.
  const uint8_t rs_flags = dynarec_get_reg_in_flags(rc, r.rs);
  dynarec_set_reg_out_flags(rc, r.rd, logic_flags(kind, rs_flags, rt_flags));
  switch (kind) {
    case logic::And: jit->andr(r.rd, r.rs, rt); break;
    case logic::Or: jit->orr(r.rd, r.rs, rt); break;
    case logic::Xor: jit->xorr(r.rd, r.rs, rt); break;
    case logic::Nor:
      // Both inputs are consumed by the OR, so complementing rd in place is correct even when rd
      // shares a register with one of them.
      jit->orr(r.rd, r.rs, rt);
      jit->comr(r.rd, r.rd);
      break;
  }
  dynarec_free_regs(rc);
}

using jit_shift = void (JitState::*)(JitReg, JitReg, JitReg);

// Here rt is the value and rs the amount. The guest uses only the low five bits of the amount but
// the host shifts 64-bit registers, so the amount is masked first: 33 must shift by 1. The masked
// copy goes to another register because amount_in may still cache a live guest value.
void rec_shift_var(dynarec_cstate* c, const block* b, uint16_t offset, jit_shift fn, uint8_t flags) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const uint32_t w = op_at(b, offset).c;
  const JitReg amount_in = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(w)), 0);
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rt(w)), uint16_t(op_rd(w)), flags, flags);
  // The amount needs its own register unless rd's register holds neither rt nor the amount's
  // source after the shift starts; rd = rt shares one register when rd == rt.
  if (r.in_place || r.rd == r.rs) {
    // Masking into rd here would overwrite the value to be shifted, as both share one register.
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->andi(t, amount_in, 31);
    (jit->*fn)(r.rd, r.rs, t);
  } else {
    // rd is about to be overwritten anyway, so it can carry the masked amount up to the shift and
    // no temporary is needed.
    jit->andi(r.rd, amount_in, 31);
    (jit->*fn)(r.rd, r.rs, r.rd);
  }
  dynarec_free_regs(rc);
}

// The value comes from rt. The sa field has five bits, so the amount is already in 0..31 and needs
// no mask.
void rec_shift_imm(dynarec_cstate* c, const block* b, uint16_t offset, jit_imm fn, uint8_t in_flags,
                   uint8_t out_flags) {
  const uint32_t w = op_at(b, offset).c;
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rt(w)), uint16_t(op_rd(w)), in_flags, out_flags);
  (rec_jit(b)->*fn)(r.rd, r.rs, op_sa(w));
  dynarec_free_regs(c->reg_cache);
}

// d = sign extension of s's low 32 bits (HI/LO moves).
void rec_move_ext(dynarec_cstate* c, const block* b, uint16_t offset, uint16_t s, uint16_t d) {
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, s, d, 0, REG_EXT);
  // LO as rec_mult leaves it still carries the high word of the product in its upper half.
  // Extending from bit 31 replaces that, so a copied or remapped register holds a proper 32-bit
  // value.
  rec_jit(b)->extr_i(r.rd, r.rs);
  dynarec_free_regs(c->reg_cache);
}

// A plain multiply or divide has zero in its rd and sa fields and writes LO and HI. A non-zero
// field redirects that half to a general register: rd = 5 puts the low result straight into r5.
uint16_t lo_target(uint32_t w) { return uint16_t(op_rd(w) ? op_rd(w) : REG_LO); }
uint16_t hi_target(uint32_t w) { return uint16_t(op_sa(w) ? op_sa(w) : REG_HI); }

// With both inputs extended to 64 bits, one host multiply gives the full product: low word in
// place, high word 32 bits up. For 0xFFFFFFFF times 2 the low word is 0xFFFFFFFE either way, but
// the high word is 0xFFFFFFFF signed and 1 unsigned. Halves flagged as unwanted are not produced.
void rec_mult(dynarec_cstate* c, const block* b, uint16_t offset, bool is_signed) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = op_at(b, offset);
  const uint8_t in = is_signed ? REG_EXT : REG_ZEXT;
  const bool want_lo = !(op.flags & DYNAREC_NO_LO), want_hi = !(op.flags & DYNAREC_NO_HI);
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(op.c)), in);
  const JitReg rt = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), in);
  if (want_lo) {
    // No extension is declared, because the upper half of this register holds the high word of the
    // product.
    const JitReg lo = dynarec_alloc_reg_out(rc, jit, lo_target(op.c), 0);
    jit->mulr(lo, rs, rt);
    if (want_hi) {
      const JitReg hi = dynarec_alloc_reg_out(rc, jit, hi_target(op.c), REG_EXT);
      // The arithmetic shift serves the unsigned form as well: only the low 32 bits are the guest
      // value, and copying bit 31 upward makes the declared REG_EXT true.
      jit->rshi(hi, lo, 32);
    }
  } else if (want_hi) {
    const JitReg hi = dynarec_alloc_reg_out(rc, jit, hi_target(op.c), REG_EXT);
    jit->mulr(hi, rs, rt);
    jit->rshi(hi, hi, 32);
  }
  dynarec_free_regs(rc);
}

// Divides as 64-bit values, which avoids the overflow of a 32-bit divide: 0x80000000 by -1 gives
// +0x80000000, whose low word is the guest's quotient, with remainder 0. That quotient is not
// sign-extended, hence the output flags of 0.
void rec_div(dynarec_cstate* c, const block* b, uint16_t offset, bool is_signed) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = op_at(b, offset);
  const uint8_t in = is_signed ? REG_EXT : REG_ZEXT;
  const bool want_lo = !(op.flags & DYNAREC_NO_LO), want_hi = !(op.flags & DYNAREC_NO_HI);
  const bool check = !(op.flags & DYNAREC_NO_DIV_CHECK);
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(op.c)), in);
  const JitReg rt = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), in);
  // Outputs are allocated ahead of the zero test, so both paths write the same host registers and
  // the register cache is right wherever they join. The JitReg(0) placeholders are not used, since
  // each use is guarded by want_lo or want_hi.
  const JitReg lo = want_lo ? dynarec_alloc_reg_out(rc, jit, lo_target(op.c), 0) : JitReg(0);
  const JitReg hi = want_hi ? dynarec_alloc_reg_out(rc, jit, hi_target(op.c), 0) : JitReg(0);

  dynarec::JitNode by_zero, done;
  // DYNAREC_NO_DIV_CHECK leaves out both this test and the path for a zero divisor, so it belongs
  // only on records whose divisor cannot be zero.
  if (check) by_zero = jit->beqi(rt, 0);
  if (want_lo && want_hi) {
    is_signed ? jit->qdivr(lo, hi, rs, rt) : jit->qdivr_u(lo, hi, rs, rt);
  } else if (want_lo) {
    is_signed ? jit->divr(lo, rs, rt) : jit->divr_u(lo, rs, rt);
  } else if (want_hi) {
    is_signed ? jit->remr(hi, rs, rt) : jit->remr_u(hi, rs, rt);
  }
  if (check) {
    done = jit->jmpi();
    jit->patch(by_zero);
    // Remainder first: the quotient's register may be rs's.
    if (want_hi) jit->movr(hi, rs);
    if (want_lo) {
      if (is_signed) {
        // Builds the guest's quotient for a zero divisor without a branch: a negative dividend
        // goes 1, 2, 1 and any other goes 0, 0, -1.
        jit->lti(lo, rs, 0);
        jit->lshi(lo, lo, 1);
        jit->subi(lo, lo, 1);
      } else {
        // An unsigned division by zero yields all ones in LO.
        jit->movi(lo, -1);
      }
    }
    jit->patch(done);
  }
  dynarec_free_regs(rc);
}

}  // namespace

// ---- Immediate instructions ----

void rec_ADDIU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_ADDIU");
  const opcode& op = op_at(b, offset);
  const uint32_t rs = op_rs(op.c), rt = op_rt(op.c);
  if (op.flags & DYNAREC_MOVI) {
    // The immediate is sign-extended and added, so it can borrow from the upper half: 0x8001
    // remembered and 0xFFF0 here give 0x80010000 + 0xFFFFFFF0 = 0x8000FFF0. The LUI must have been
    // emitted earlier with the same rt, which is the index into movi_temp.
    rec_movi(c, b, uint16_t(rt), (uint32_t(c->movi_temp[rt]) << 16) + op_simm(op.c));
  } else if (rs == 0) {
    rec_movi(c, b, uint16_t(rt), op_simm(op.c));
  } else {
    // The 64-bit sum of a sign-extended value and the immediate can leave the 32-bit range, so
    // the result is not declared extended: a reader that needs it extended extends it.
    rec_imm(c, b, offset, &JitState::addi, int32_t(op_simm(op.c)), 0, 0);
  }
}

// The host compares whole 64-bit registers, so rs has to be sign-extended. The result is 0 or 1
// and therefore counts as both sign- and zero-extended.
void rec_SLTI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_SLTI");
  rec_imm(c, b, offset, &JitState::lti, int32_t(op_simm(op_at(b, offset).c)), REG_EXT,
          REG_EXT | REG_ZEXT);
}

// Sign extension keeps the unsigned order of 32-bit values: 0x80000000 becomes 0xFFFFFFFF80000000,
// still below an immediate of -1, which becomes all ones.
void rec_SLTIU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_SLTIU");
  // Both sides sign-extended, then compared as unsigned 64-bit values.
  rec_imm(c, b, offset, &JitState::lti_u, int32_t(op_simm(op_at(b, offset).c)), REG_EXT,
          REG_EXT | REG_ZEXT);
}

void rec_ANDI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_ANDI");
  // The immediate is zero-extended, so the result is at most 0xFFFF whatever the upper bits of rs
  // are. That is why no input extension is asked for and both are declared on the output.
  rec_imm(c, b, offset, &JitState::andi, op_imm(op_at(b, offset).c), 0, REG_EXT | REG_ZEXT);
}

namespace {
void rec_or_xor_imm(dynarec_cstate* c, const block* b, uint16_t offset, jit_imm fn) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = op_at(b, offset);
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(op.c)), uint16_t(op_rt(op.c)), 0, 0);
  // The zero-extended immediate touches only bits 0 to 15, so bit 31 and the upper half stay as
  // they were and the input's extension carries over.
  dynarec_set_reg_out_flags(rc, r.rd, dynarec_get_reg_in_flags(rc, r.rs));
  (jit->*fn)(r.rd, r.rs, op_imm(op.c));
  dynarec_free_regs(rc);
}
}  // namespace

void rec_ORI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_ORI");
  const opcode& op = op_at(b, offset);
  if (op.flags & DYNAREC_MOVI) {
    const uint32_t rt = op_rt(op.c);
    // OR cannot borrow, so the halves simply join: 0x1234 remembered and 0xFFF0 here give
    // 0x1234FFF0.
    rec_movi(c, b, uint16_t(rt), (uint32_t(c->movi_temp[rt]) << 16) | op_imm(op.c));
    return;
  }
  rec_or_xor_imm(c, b, offset, &JitState::ori);
}

void rec_XORI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_XORI");
  rec_or_xor_imm(c, b, offset, &JitState::xori);
}

void rec_LUI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_LUI");
  const opcode& op = op_at(b, offset);
  if (op.flags & DYNAREC_MOVI) {
    // No host code is emitted and rt is not updated. The value exists only in movi_temp until the
    // ADDIU or ORI record that carries the same flag and the same rt loads the whole constant.
    c->movi_temp[op_rt(op.c)] = uint16_t(op_imm(op.c));
    return;
  }
  rec_movi(c, b, uint16_t(op_rt(op.c)), op_imm(op.c) << 16);
}

// ---- Shifts ----

void rec_special_SLL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SLL");
  // Bits shifted out of the low word land in the upper half, so nothing can be declared for the
  // result. The upper bits of the input move further up and never reach the low word.
  rec_shift_imm(c, b, offset, &JitState::lshi, 0, 0);
}

void rec_special_SRL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SRL");
  // Any shift by at least one clears bit 31, which makes the zero-extended result sign-extended
  // too: 0x80000000 by 1 is 0x40000000. With sa = 0 bit 31 may still be set.
  const uint8_t out = uint8_t(REG_ZEXT | (op_sa(op_at(b, offset).c) ? REG_EXT : 0));
  rec_shift_imm(c, b, offset, &JitState::rshi_u, REG_ZEXT, out);
}

void rec_special_SRA(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SRA");
  // The input must be sign-extended so that the 64-bit shift brings copies of bit 31 into the low
  // word.
  rec_shift_imm(c, b, offset, &JitState::rshi, REG_EXT, REG_EXT);
}

void rec_special_SLLV(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SLLV");
  rec_shift_var(c, b, offset, &JitState::lshr, 0);
}

void rec_special_SRLV(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SRLV");
  // The amount is known only at run time and may be 0, so unlike SRL with a non-zero sa this
  // cannot declare REG_EXT.
  rec_shift_var(c, b, offset, &JitState::rshr_u, REG_ZEXT);
}

void rec_special_SRAV(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SRAV");
  rec_shift_var(c, b, offset, &JitState::rshr, REG_EXT);
}

// ---- Three-register arithmetic and logic ----

void rec_special_ADDU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_ADDU");
  // The low 32 bits of a 64-bit sum or difference do not depend on the upper bits of either side,
  // so neither is extended first; the result is not declared extended (as for ADDIU).
  rec_reg3(c, b, offset, &JitState::addr, 0, 0);
}

void rec_special_SUBU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SUBU");
  rec_reg3(c, b, offset, &JitState::subr, 0, 0);
}

void rec_special_SLT(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SLT");
  rec_reg3(c, b, offset, &JitState::ltr, REG_EXT, REG_EXT | REG_ZEXT);
}

void rec_special_SLTU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SLTU");
  // Both sides need the same extension to compare as 32-bit values; equal guest values held in
  // different forms would compare as unequal.
  rec_reg3(c, b, offset, &JitState::ltr_u, REG_EXT, REG_EXT | REG_ZEXT);
}

void rec_special_AND(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_AND");
  rec_logic(c, b, offset, logic::And);
}

void rec_special_OR(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_OR");
  rec_logic(c, b, offset, logic::Or);
}

void rec_special_XOR(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_XOR");
  rec_logic(c, b, offset, logic::Xor);
}

void rec_special_NOR(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_NOR");
  rec_logic(c, b, offset, logic::Nor);
}

// ---- HI/LO, multiply and divide ----

void rec_special_MFHI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MFHI");
  rec_move_ext(c, b, offset, uint16_t(REG_HI), uint16_t(op_rd(op_at(b, offset).c)));
}

void rec_special_MFLO(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MFLO");
  rec_move_ext(c, b, offset, uint16_t(REG_LO), uint16_t(op_rd(op_at(b, offset).c)));
}

void rec_special_MTHI(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MTHI");
  rec_move_ext(c, b, offset, uint16_t(op_rs(op_at(b, offset).c)), uint16_t(REG_HI));
}

void rec_special_MTLO(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MTLO");
  rec_move_ext(c, b, offset, uint16_t(op_rs(op_at(b, offset).c)), uint16_t(REG_LO));
}

void rec_special_MULT(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MULT");
  rec_mult(c, b, offset, true);
}

void rec_special_MULTU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_MULTU");
  rec_mult(c, b, offset, false);
}

void rec_special_DIV(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_DIV");
  rec_div(c, b, offset, true);
}

void rec_special_DIVU(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_DIVU");
  rec_div(c, b, offset, false);
}

// Multiplies rs by 2 to the power n with shifts in place of a multiply; n is the low six bits of
// the record. For n = 4 and an unsigned rs of 0x80000001 the low word is 0x10 and the high word 8.
// For n = 40 the low word is 0 and the high word is rs shifted left by 8.
void rec_META_MULT2(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  jit->name("rec_META_MULT2");
  regcache* rc = c->reg_cache;
  const opcode& op = op_at(b, offset);
  const bool is_signed = op_major(op.c) == OP_META_MULT2;
  const uint32_t n = op.c & 63;
  const bool want_lo = !(op.flags & DYNAREC_NO_LO), want_hi = !(op.flags & DYNAREC_NO_HI);
  const uint16_t lo_reg = lo_target(op.c), hi_reg = hi_target(op.c);
  // Only a high word taken from the top of rs sees the upper half of the host register. The left
  // shifts depend on the low 32 bits alone, so those cases skip the extension.
  const uint8_t in = (n < 32 && want_hi) ? (is_signed ? REG_EXT : REG_ZEXT) : 0;
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(op.c)), in);

  auto emit_hi = [&] {
    // An unsigned high word with n below 32 is either 0 or rs shifted right by at least one, so
    // its bit 31 is clear and both extensions hold. From n = 32 on it comes from a left shift and
    // nothing is certain.
    const uint8_t out = (n >= 32) ? 0 : is_signed ? REG_EXT : uint8_t(REG_EXT | REG_ZEXT);
    const JitReg hi = dynarec_alloc_reg_out(rc, jit, hi_reg, out);
    if (n >= 32) {
      jit->lshi(hi, rs, n - 32);
    } else if (is_signed) {
      // For n = 0 the high word is just the sign of rs, and shifting by 31 leaves 0 or -1.
      jit->rshi(hi, rs, n == 0 ? 31 : 32 - n);
    } else if (n == 0) {
      jit->movi(hi, 0);
    } else {
      jit->rshi_u(hi, rs, 32 - n);
    }
  };
  auto emit_lo = [&] {
    const JitReg lo = dynarec_alloc_reg_out(rc, jit, lo_reg, 0);
    if (n < 32) {
      jit->lshi(lo, rs, n);
    } else {
      jit->movi(lo, 0);
    }
  };
  // When rs is itself the low target, the high result reads it first.
  if (want_lo && want_hi && lo_reg == op_rs(op.c)) {
    emit_hi();
    emit_lo();
  } else {
    // Low first also suits a high target that is rs, because the low result has read rs by then.
    if (want_lo) emit_lo();
    if (want_hi) emit_hi();
  }
  dynarec_free_regs(rc);
}

// ---- Meta instructions ----

void rec_meta_MOV(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  jit->name("rec_meta_MOV");
  regcache* rc = c->reg_cache;
  const opcode& op = op_at(b, offset);
  const uint16_t rs = uint16_t(op_rs(op.c)), rd = uint16_t(op_rd(op.c));
  const uint32_t rs_unload = dynarec_reg_rs_op(op.flags);
  if (rd == rs) {
    // A move onto itself changes nothing; dropping rd below would lose a newer cached value.
  } else if (rs != 0 && (rs_unload == DYNAREC_REG_UNLOAD || rs_unload == DYNAREC_REG_DISCARD)) {
    // rs is not needed afterwards, so its host register is relabelled as rd and no host
    // instruction is emitted for the move itself.
    const JitReg r = dynarec_alloc_reg_in(rc, jit, rs, 0);
    dynarec_remap_reg(rc, jit, r, rd, rs_unload == DYNAREC_REG_DISCARD);
  } else if (dynarec_reg_rd_op(op.flags) == DYNAREC_REG_UNLOAD) {
    // rd would be written back right after the move, so the value goes straight to the guest
    // register file. The cached copy of rd is dropped first, or a later write-back could put the
    // old value over the new one.
    dynarec_discard_reg_if_loaded(rc, rd);
    const JitReg r = dynarec_alloc_reg_in(rc, jit, rs, 0);
    // Guest registers are four-byte words at the start of the state, so rd is at byte rd * 4. A
    // store to r0 is left out to keep it zero.
    if (rd != 0) jit->stxi_i(int64_t(rd) * 4, DYNAREC_REG_STATE, r);
  } else if (rs != 0) {
    // Braced initialisers are evaluated left to right, so rs is loaded before rd gets its
    // register.
    const rs_rd r{dynarec_alloc_reg_in(rc, jit, rs, 0), dynarec_alloc_reg_out(rc, jit, rd, REG_EXT), false};
    jit->extr_i(r.rd, r.rs);
  } else {
    const JitReg r = dynarec_alloc_reg_out(rc, jit, rd, REG_EXT);
    jit->movi(r, 0);
  }
  dynarec_free_regs(rc);
}

void rec_meta_EXTC(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_meta_EXTC");
  const uint32_t w = op_at(b, offset).c;
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rd(w)), 0, REG_EXT);
  // Only the low byte is read, so no input extension is needed: 0x80 becomes 0xFFFFFF80, extended
  // through all 64 bits.
  rec_jit(b)->extr_c(r.rd, r.rs);
  dynarec_free_regs(c->reg_cache);
}

void rec_meta_EXTS(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_meta_EXTS");
  const uint32_t w = op_at(b, offset).c;
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rd(w)), 0, REG_EXT);
  // As for EXTC but from bit 15: 0x8000 becomes 0xFFFF8000.
  rec_jit(b)->extr_s(r.rd, r.rs);
  dynarec_free_regs(c->reg_cache);
}

void rec_meta_COM(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  jit->name("rec_meta_COM");
  regcache* rc = c->reg_cache;
  const uint32_t w = op_at(b, offset).c;
  const rs_rd r = rec_alloc_rs_rd(c, b, offset, uint16_t(op_rs(w)), uint16_t(op_rd(w)), 0, 0);
  // Complementing flips the upper half along with bit 31, so a sign-extended input stays
  // sign-extended. A zero-extended one does not stay so, since its clear upper half becomes all
  // ones.
  dynarec_set_reg_out_flags(rc, r.rd, (dynarec_get_reg_in_flags(rc, r.rs) & REG_EXT) ? REG_EXT : 0);
  jit->comr(r.rd, r.rs);
  dynarec_free_regs(rc);
}
