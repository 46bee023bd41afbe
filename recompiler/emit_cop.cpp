// Emitter: coprocessor 0 moves and RFE inline on the state's cp0 words, with the interrupt checks
// that decide when generated code gives control back; coprocessor 2 moves and GTE commands
// through the C callbacks (the host watches every GTE register transfer); SYSCALL and BREAK end
// the run with their exit flag.
#include <cstddef>

#include "recompiler/emitter.h"
#include "recompiler/mips.h"

using dynarec::JitNode;
using dynarec::JitState;

namespace {

constexpr int64_t kCp0 = offsetof(dynarec_state, regs) + offsetof(dynarec_registers, cp0);
constexpr int64_t kSrOffset = kCp0 + 12 * 4;
constexpr int64_t kCauseOffset = kCp0 + 13 * 4;
constexpr int64_t kCp2d = offsetof(dynarec_state, regs) + offsetof(dynarec_registers, cp2d);
constexpr int64_t kCp2c = offsetof(dynarec_state, regs) + offsetof(dynarec_registers, cp2c);

int64_t cp2d(uint32_t reg) { return kCp2d + int64_t(reg) * 4; }
int64_t cp2c(uint32_t reg) { return kCp2c + int64_t(reg) * 4; }

bool is_short_control(uint32_t reg) {
  return reg == 4 || reg == 12 || reg == 20 || reg == 26 || reg == 27 || reg == 29 || reg == 30;
}

bool block_in_ram(const dynarec_state* s, const block* b) {
  if (b->pc >= 0xA0000000u || s->nb_maps == 0) return false;
  const dynarec_region& ram = s->maps[DYNAREC_MAP_RAM];
  const uint32_t phys = dynarec_kunseg(b->pc);
  return phys >= ram.pc && phys - ram.pc < ram.length;
}

void end_block_after(dynarec_cstate* c, const block* b, uint16_t offset) {
  dynarec_emit_end_of_block(c, b, offset, -1, b->pc + 4 * (uint32_t(offset) + 1), 0, 0, true);
}

// Reads through dynarec_mfc_cb: the target's cached copy is dropped first (the callback writes
// the state word, or temp_reg while a load delay applies).
void rec_mfc_call(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint16_t rt = uint16_t(op_rt(op.c));
  if ((op.flags & DYNAREC_LOAD_DELAY) && !c->no_load_delay) {
    dynarec_clean_reg_if_loaded(rc, jit, uint16_t(REG_TEMP), true);
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->movi(t, 0);
    jit->stxi_c(kInDelaySlot, DYNAREC_REG_STATE, t);
    dynarec_free_reg(rc, t);
  } else {
    dynarec_clean_reg_if_loaded(rc, jit, rt, true);
  }
  rec_call_c_wrapper(c, jit, DYNAREC_C_MFC, op.c);
}

// Writes through dynarec_mtc_cb, which reads the general registers from the state.
void rec_mtc_call(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  dynarec_clean_reg_if_loaded(rc, jit, uint16_t(op_rs(op.c)), false);
  dynarec_clean_reg_if_loaded(rc, jit, uint16_t(op_rt(op.c)), false);
  dynarec_clean_reg_if_loaded(rc, jit, uint16_t(REG_TEMP), false);
  rec_call_c_wrapper(c, jit, DYNAREC_C_MTC, op.c);
  const uint32_t rd = op_rd(op.c);
  if (op_major(op.c) == OP_CP0 && (rd == 12 || rd == 13) && !(op.flags & DYNAREC_NO_DS) &&
      !c->in_delay_slot)
    end_block_after(c, b, offset);
}

void rec_cp_call(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_call_c_wrapper(c, rec_jit(b), DYNAREC_C_CP, b->opcode_list[offset].c);
}

// After SR or Cause changed (sr, cause: the new values; old_sr: SR before, or sr when SR did not
// change): a pending software interrupt that is unmasked and enabled, or interrupts newly enabled
// together with the hardware mask bit, ask the host to check interrupts.
void check_interrupts(JitState* jit, JitReg sr, JitReg cause, JitReg old_sr, JitReg t) {
  const JitNode raise = jit->forward();
  const JitNode skip = jit->forward();
  jit->andr(t, sr, cause);
  jit->andi(t, t, 0x300);
  const JitNode no_pending = jit->beqi(t, 0);
  jit->patch_at(jit->bmsi(sr, 1), raise);
  jit->patch(no_pending);
  if (old_sr != sr) {
    jit->andi(t, sr, 0x401);
    jit->patch_at(jit->bnei(t, 0x401), skip);
    jit->andi(t, old_sr, 0x401);
    jit->patch_at(jit->beqi(t, 0x401), skip);
    jit->patch_at(jit->jmpi(), raise);
  } else {
    jit->patch_at(jit->jmpi(), skip);
  }
  jit->link(raise);
  // As the C side does: the flag is raised and the run returns at the next dispatcher check.
  dynarec_emit_stop(jit, t, DYNAREC_EXIT_CHECK_INTERRUPT);
  jit->link(skip);
}

void rec_mtc0(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t rd = op_rd(op.c);
  if (rd < 16 && (rd == 1 || rd == 4 || rd == 8 || rd == 14 || rd == 15)) return;  // read-only
  if (rd == 12 && !block_in_ram(c->state, b)) {
    rec_mtc_call(c, b, offset);  // the C side also handles the cache-isolation bit
    return;
  }
  const JitReg rt = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), 0);
  if (rd == 12) {
    const JitReg old_sr = dynarec_alloc_reg_temp(rc, jit);
    const JitReg cause = dynarec_alloc_reg_temp(rc, jit);
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->ldxi_i(old_sr, DYNAREC_REG_STATE, kSrOffset);
    jit->stxi_i(kSrOffset, DYNAREC_REG_STATE, rt);
    jit->ldxi_i(cause, DYNAREC_REG_STATE, kCauseOffset);
    check_interrupts(jit, rt, cause, old_sr, t);
  } else if (rd == 13) {
    // Only the two software-interrupt bits of Cause are writable.
    const JitReg cause = dynarec_alloc_reg_temp(rc, jit);
    const JitReg sr = dynarec_alloc_reg_temp(rc, jit);
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->ldxi_i(cause, DYNAREC_REG_STATE, kCauseOffset);
    jit->andi(cause, cause, ~int64_t{0x300});
    jit->andi(t, rt, 0x300);
    jit->orr(cause, cause, t);
    jit->stxi_i(kCauseOffset, DYNAREC_REG_STATE, cause);
    jit->ldxi_i(sr, DYNAREC_REG_STATE, kSrOffset);
    check_interrupts(jit, sr, cause, sr, t);
  } else {
    jit->stxi_i(kCp0 + int64_t(rd) * 4, DYNAREC_REG_STATE, rt);
  }
  dynarec_free_regs(rc);
  // In a delay slot the jump ends the block (at its own target).
  if ((rd == 12 || rd == 13) && !(op.flags & DYNAREC_NO_DS) && !c->in_delay_slot) end_block_after(c, b, offset);
}

void rec_mfc0(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  const opcode& op = b->opcode_list[offset];
  const JitReg out = dynarec_alloc_reg_out(c->reg_cache, jit, rec_load_target(c, &op), REG_EXT);
  jit->ldxi_i(out, DYNAREC_REG_STATE, kCp0 + int64_t(op_rd(op.c)) * 4);
  dynarec_free_regs(c->reg_cache);
}

void rec_rfe(dynarec_cstate* c, const block* b) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const JitReg old_sr = dynarec_alloc_reg_temp(rc, jit);
  const JitReg sr = dynarec_alloc_reg_temp(rc, jit);
  const JitReg cause = dynarec_alloc_reg_temp(rc, jit);
  const JitReg t = dynarec_alloc_reg_temp(rc, jit);
  // Pop the interrupt-enable/kernel-mode stack; bits 5-4 stay.
  jit->ldxi_i(old_sr, DYNAREC_REG_STATE, kSrOffset);
  jit->rshi_u(t, old_sr, 2);
  jit->andi(t, t, 0xF);
  jit->andi(sr, old_sr, ~int64_t{0xF});
  jit->orr(sr, sr, t);
  jit->stxi_i(kSrOffset, DYNAREC_REG_STATE, sr);
  jit->ldxi_i(cause, DYNAREC_REG_STATE, kCauseOffset);
  // The enable bit popped into place is the old bit 2; Cause and the mask bits are unchanged.
  check_interrupts(jit, sr, cause, old_sr, t);
  dynarec_free_regs(rc);
}

// GTE register moves inline, with the register rules of the C side; used when the host does not
// watch GTE transfers (dynarec_ops slot 0 unset).
void rec_mfc2_inline(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t rd = op_rd(op.c);
  const bool control = op_rs(op.c) == OP_CP_CFC;
  uint8_t flags = REG_EXT;
  if (control ? !is_short_control(rd) : (rd == 7 || (rd >= 16 && rd <= 19) || rd == 28 || rd == 29))
    flags = REG_ZEXT;
  const JitReg out = dynarec_alloc_reg_out(rc, jit, rec_load_target(c, &op), flags);
  if (control) {
    if (is_short_control(rd)) {
      jit->ldxi_s(out, DYNAREC_REG_STATE, cp2c(rd));
    } else {
      jit->ldxi_ui(out, DYNAREC_REG_STATE, cp2c(rd));
    }
  } else if (rd == 1 || rd == 3 || rd == 5 || (rd >= 8 && rd <= 11)) {
    jit->ldxi_s(out, DYNAREC_REG_STATE, cp2d(rd));
  } else if (rd == 7 || (rd >= 16 && rd <= 19)) {
    jit->ldxi_us(out, DYNAREC_REG_STATE, cp2d(rd));
  } else if (rd == 28 || rd == 29) {
    // IR1..IR3 as signed 16-bit values, each shifted down by 7 and clamped to 0..31.
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->movi(out, 0);
    for (uint32_t k = 0; k < 3; ++k) {
      jit->ldxi_s(t, DYNAREC_REG_STATE, cp2d(9 + k));
      jit->rshi(t, t, 7);
      const JitNode not_negative = jit->bgei(t, 0);
      jit->movi(t, 0);
      jit->patch(not_negative);
      const JitNode in_range = jit->blei(t, 31);
      jit->movi(t, 31);
      jit->patch(in_range);
      if (k) jit->lshi(t, t, 5 * k);
      jit->orr(out, out, t);
    }
  } else {
    jit->ldxi_i(out, DYNAREC_REG_STATE, cp2d(rd == 15 ? 14 : rd));
  }
  dynarec_free_regs(rc);
}

void rec_mtc2_inline(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t rd = op_rd(op.c);
  const bool control = op_rs(op.c) == OP_CP_CTC;
  if (!control && rd == 31) return;  // LZCR is read-only
  const JitReg v = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), REG_EXT);
  if (control) {
    if (is_short_control(rd)) {
      jit->stxi_s(cp2c(rd), DYNAREC_REG_STATE, v);
    } else if (rd == 31) {
      // FLAG: bits 30-12 as written, bit 31 set when any error bit is.
      const JitReg t = dynarec_alloc_reg_temp(rc, jit);
      const JitReg u = dynarec_alloc_reg_temp(rc, jit);
      jit->andi(t, v, 0x7FFFF000);
      jit->andi(u, v, 0x7F87E000);
      jit->nei(u, u, 0);
      jit->lshi(u, u, 31);
      jit->orr(t, t, u);
      jit->stxi_i(cp2c(31), DYNAREC_REG_STATE, t);
    } else {
      jit->stxi_i(cp2c(rd), DYNAREC_REG_STATE, v);
    }
  } else if (rd == 30) {
    // LZCS, and LZCR = the number of leading bits equal to the sign bit.
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->stxi_i(cp2d(30), DYNAREC_REG_STATE, v);
    jit->rshi(t, v, 31);
    jit->xorr(t, t, v);
    jit->clzr(t, t);
    jit->subi(t, t, 32);
    jit->stxi_i(cp2d(31), DYNAREC_REG_STATE, t);
  } else if (rd == 15) {
    // SXYP pushes the screen-XY FIFO.
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->ldxi_i(t, DYNAREC_REG_STATE, cp2d(13));
    jit->stxi_i(cp2d(12), DYNAREC_REG_STATE, t);
    jit->ldxi_i(t, DYNAREC_REG_STATE, cp2d(14));
    jit->stxi_i(cp2d(13), DYNAREC_REG_STATE, t);
    jit->stxi_i(cp2d(14), DYNAREC_REG_STATE, v);
  } else if (rd == 28) {
    // IRGB expands into IR1..IR3 (whole words, as the C side writes them).
    const JitReg t = dynarec_alloc_reg_temp(rc, jit);
    jit->lshi(t, v, 7);
    jit->andi(t, t, 0xF80);
    jit->stxi_i(cp2d(9), DYNAREC_REG_STATE, t);
    jit->lshi(t, v, 2);
    jit->andi(t, t, 0xF80);
    jit->stxi_i(cp2d(10), DYNAREC_REG_STATE, t);
    jit->rshi(t, v, 3);
    jit->andi(t, t, 0xF80);
    jit->stxi_i(cp2d(11), DYNAREC_REG_STATE, t);
  } else {
    jit->stxi_i(cp2d(rd), DYNAREC_REG_STATE, v);
  }
  dynarec_free_regs(rc);
}

}  // namespace

void rec_CP0(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_CP0");
  switch (op_rs(b->opcode_list[offset].c)) {
    case OP_CP_MFC:
    case OP_CP_CFC: rec_mfc0(c, b, offset); break;
    case OP_CP_MTC:
    case OP_CP_CTC: rec_mtc0(c, b, offset); break;
    case OP_CP0_RFE: rec_rfe(c, b); break;
    default: rec_cp_call(c, b, offset); break;
  }
}

void rec_CP2(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_CP2");
  const uint32_t w = b->opcode_list[offset].c;
  if (op_funct(w) != 0) {
    rec_cp_call(c, b, offset);  // GTE command
    return;
  }
  const bool watched = c->state->ops.cop2_notify != nullptr;  // every transfer reaches the host
  switch (op_rs(w)) {
    case OP_CP_MFC:
    case OP_CP_CFC: watched ? rec_mfc_call(c, b, offset) : rec_mfc2_inline(c, b, offset); break;
    case OP_CP_MTC:
    case OP_CP_CTC: watched ? rec_mtc_call(c, b, offset) : rec_mtc2_inline(c, b, offset); break;
    default: rec_cp_call(c, b, offset); break;
  }
}

void rec_special_SYSCALL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_SYSCALL");
  const opcode& op = b->opcode_list[offset];
  uint32_t code = op_funct(op.c) == OP_SPECIAL_SYSCALL ? DYNAREC_EXIT_SYSCALL : DYNAREC_EXIT_BREAK;
  if (c->in_delay_slot) code |= DYNAREC_EXIT_IN_DELAY_SLOT;
  const uint32_t pc = b->pc + 4 * (uint32_t(offset) + ((op.flags & DYNAREC_NO_DS) ? 1 : 0));
  rec_exit_early(c, b, offset, code, pc);
}
