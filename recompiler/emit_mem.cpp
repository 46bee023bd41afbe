// Emitter: loads and stores. An access whose region the optimizer (or a first run) classified is
// done inline on the host memory behind the map; everything else calls the memory callbacks
// through the RW wrapper. Inline RAM stores clear the code LUT entry of the written word, so
// translated code there goes through the block lookup before it runs again.
//
// Accesses in direct mode (region chosen at run time) are bounds-checked against the regions they
// may reach and go through the callbacks when the address lies outside them.
#include <cstddef>

#include "recompiler/blockcache.h"
#include "recompiler/emitter.h"
#include "recompiler/mips.h"

using dynarec::JitNode;
using dynarec::JitState;

namespace {

constexpr int64_t kCodeLut = offsetof(dynarec_state, code_lut);
constexpr int64_t kInDelaySlot = offsetof(dynarec_state, in_delay_slot_n);

enum class width { S8, U8, S16, U16, W32, U32 };

bool is_load_op(uint32_t major) {
  return major == OP_META_LWU || (major >= OP_LB && major <= OP_LWR) || major == OP_LWC2;
}

width load_width(uint32_t major) {
  switch (major) {
    case OP_LB: return width::S8;
    case OP_LBU: return width::U8;
    case OP_LH: return width::S16;
    case OP_LHU: return width::U16;
    default: return width::W32;
  }
}

int store_bytes(uint32_t major) {
  switch (major) {
    case OP_SB: return 1;
    case OP_SH: return 2;
    default: return 4;
  }
}

void emit_load(JitState* jit, width w, bool unaligned, JitReg out, JitReg base, int64_t disp) {
  if (unaligned) {
    if (disp) jit->addi(out, base, disp);
    jit->unldr(out, disp ? out : base, 4);
    return;
  }
  switch (w) {
    case width::S8: jit->ldxi_c(out, base, disp); break;
    case width::U8: jit->ldxi_uc(out, base, disp); break;
    case width::S16: jit->ldxi_s(out, base, disp); break;
    case width::U16: jit->ldxi_us(out, base, disp); break;
    case width::W32: jit->ldxi_i(out, base, disp); break;
    case width::U32: jit->ldxi_ui(out, base, disp); break;
  }
}

void emit_store(JitState* jit, int bytes, JitReg base, int64_t disp, JitReg value) {
  switch (bytes) {
    case 1: jit->stxi_c(disp, base, value); break;
    case 2: jit->stxi_s(disp, base, value); break;
    default: jit->stxi_i(disp, base, value); break;
  }
}

uint32_t ram_mask(const dynarec_state* s) { return s->mirrors_contiguous ? 0x7FFFFF : 0x1FFFFF; }

uint32_t io_mask(const dynarec_state* s) {
  uint32_t len = s->nb_maps > DYNAREC_MAP_HW ? s->maps[DYNAREC_MAP_HW].length : 0;
  uint32_t pow = 1;
  while (pow < len && pow < 0x00800000u) pow <<= 1;
  return 0x1F800000u | (pow - 1);
}

// The call path: writes back what the callback reads, drops what it writes, and calls
// dynarec_rw_cb (known I/O mode) or dynarec_rw_generic_cb (which classifies the access).
void rec_io(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  uint32_t word = op.c;
  const uint32_t major = op_major(word);
  const uint16_t rs = uint16_t(op_rs(word)), rt = uint16_t(op_rt(word));
  const bool load = is_load_op(major);

  if (load && (op.flags & DYNAREC_MOVI)) {
    const uint32_t value = (uint32_t(c->movi_temp[rs]) << 16) + op_simm(word);
    const JitReg r = dynarec_alloc_reg_out(rc, jit, rs, uint8_t(REG_EXT | (value & 0x80000000u ? 0 : REG_ZEXT)));
    jit->movi(r, int64_t(int32_t(value)));
    dynarec_free_reg(rc, r);
    word &= 0xFFFF0000u;
  }
  dynarec_clean_reg_if_loaded(rc, jit, rs, false);
  if (major == OP_LWC2 || major == OP_SWC2) {
    // The callback moves between memory and the coprocessor; no general register changes.
  } else if (load) {
    if (major == OP_LWL || major == OP_LWR) dynarec_clean_reg_if_loaded(rc, jit, rt, false);
    if (rt != 0) dynarec_clean_reg_if_loaded(rc, jit, rec_load_target(c, &op), true);
    if ((op.flags & DYNAREC_LOAD_DELAY) && !c->no_load_delay) {
      dynarec_clean_reg_if_loaded(rc, jit, rt, false);
      const JitReg t = dynarec_alloc_reg_temp(rc, jit);
      jit->movi(t, 0);
      jit->stxi_c(kInDelaySlot, DYNAREC_REG_STATE, t);
      dynarec_free_reg(rc, t);
    }
  } else {
    dynarec_clean_reg_if_loaded(rc, jit, rt, false);
  }

  if (dynarec_get_io_mode(op.flags) != DYNAREC_IO_UNKNOWN) {
    rec_call_c_wrapper(c, jit, DYNAREC_C_RW, word);
  } else {
    rec_call_c_wrapper(c, jit, DYNAREC_C_RW_GENERIC, (dynarec_get_lut_entry(b) << 16) | offset);
  }
}

// Address register for an inline access: rs + immediate (when it has to be added first), masked,
// plus the host offset. Returns the remaining displacement.
struct address {
  JitReg reg;
  int64_t disp;
};

address compute_address(JitState* jit, JitReg rs, JitReg into, int64_t imm, bool add_first,
                        bool mask_it, uint32_t mask, intptr_t host_offset) {
  JitReg base = rs;
  if (imm && add_first) {
    jit->addi(into, base, imm);
    base = into;
    imm = 0;
  }
  if (mask_it) {
    jit->andi(into, base, mask);
    base = into;
  }
  if (host_offset) {
    jit->addi(into, base, host_offset);
    base = into;
  }
  return {base, imm};
}

// Loads and stores in the modes with one known region (RAM, BIOS, scratchpad, direct hardware).
void rec_load_memory(dynarec_cstate* c, const block* b, uint16_t offset, intptr_t host_offset,
                     uint32_t mask) {
  dynarec_state* s = c->state;
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  const bool lwu = major == OP_META_LWU;
  const bool no_mask = op.flags & DYNAREC_NO_MASK;
  const uint16_t rs = uint16_t(op_rs(op.c));
  int64_t imm = int32_t(op_simm(op.c));
  const uint16_t target = rec_load_target(c, &op);
  const bool zext = major == OP_LBU || major == OP_LHU;
  const uint8_t out_flags = zext ? uint8_t(REG_EXT | REG_ZEXT) : REG_EXT;

  JitReg rs_reg;
  if (op.flags & DYNAREC_MOVI) {
    const uint32_t value = (uint32_t(c->movi_temp[rs]) << 16) + uint32_t(imm);
    rs_reg = dynarec_alloc_reg_out(rc, jit, rs, uint8_t(REG_EXT | (value & 0x80000000u ? 0 : REG_ZEXT)));
    jit->movi(rs_reg, int64_t(int32_t(value)));
    imm = 0;
  } else {
    rs_reg = dynarec_alloc_reg_in(rc, jit, rs, no_mask ? REG_ZEXT : 0);
  }
  if (target == 0) {  // a load into r0 has no effect inline
    dynarec_free_regs(rc);
    return;
  }
  const JitReg out = dynarec_alloc_reg_out(rc, jit, target, out_flags);
  const bool add_first = lwu || (!no_mask && !s->mirrors_contiguous);
  const address a = compute_address(jit, rs_reg, out, imm, add_first, !no_mask, mask, host_offset);
  emit_load(jit, load_width(major), lwu, out, a.reg, a.disp);
  dynarec_free_regs(rc);
}

void rec_store_memory(dynarec_cstate* c, const block* b, uint16_t offset, intptr_t host_offset,
                      uint32_t mask, bool invalidate) {
  dynarec_state* s = c->state;
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  const bool swu = major == OP_META_SWU;
  const bool no_mask = op.flags & DYNAREC_NO_MASK;
  const int64_t imm = int32_t(op_simm(op.c));

  const JitReg value = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), 0);
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(op.c)), no_mask ? REG_ZEXT : 0);
  const JitReg guest = dynarec_alloc_reg_temp(rc, jit);
  // With invalidation the immediate is always added first, so the LUT entry cleared is exactly
  // the one of the written word.
  const bool add_first = swu || invalidate || (!no_mask && !s->mirrors_contiguous);
  address a = compute_address(jit, rs, guest, imm, add_first, !no_mask, mask, 0);
  JitReg host = a.reg;
  if (host_offset) {
    host = invalidate ? dynarec_alloc_reg_temp(rc, jit) : guest;
    jit->addi(host, a.reg, host_offset);
  }
  if (swu) {
    if (a.disp) jit->addi(host, host, a.disp);
    jit->unstr(host, value, 4);
  } else {
    emit_store(jit, store_bytes(major), host, a.disp, value);
  }
  if (invalidate) {
    const JitReg t = host != a.reg ? host : dynarec_alloc_reg_temp(rc, jit);
    jit->andi(t, a.reg, 0x1FFFFC);
    if (dynarec_lut_entry_size(s) == 8) jit->lshi(t, t, 1);
    jit->addr(t, t, DYNAREC_REG_STATE);
    const JitReg zero = dynarec_alloc_reg_temp_with_value(rc, jit, 0);
    const int64_t step = int64_t(dynarec_lut_entry_size(s));
    if (step == 8) {
      jit->stxi_l(kCodeLut, t, zero);
      if (swu) jit->stxi_l(kCodeLut + 8, t, zero);
    } else {
      jit->stxi_i(kCodeLut, t, zero);
      if (swu) jit->stxi_i(kCodeLut + 4, t, zero);
    }
  }
  dynarec_free_regs(rc);
}

bool invalidates(const dynarec_state* s, const opcode& op) {
  return !(op.flags & DYNAREC_NO_INVALIDATE) && !(s->opt_flags & DYNAREC_OPT_NO_STORE_INVALIDATION);
}

}  // namespace

void rec_load(dynarec_cstate* c, const block* b, uint16_t offset) {
  const dynarec_state* s = c->state;
  rec_jit(b)->name("rec_load");
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  // LWL and LWR merge into rt's old value; LWC2 writes the coprocessor: both through callbacks.
  if (major == OP_LWL || major == OP_LWR || major == OP_LWC2) {
    rec_io(c, b, offset);
    return;
  }
  switch (dynarec_get_io_mode(op.flags)) {
    case DYNAREC_IO_RAM: rec_load_memory(c, b, offset, s->offset_ram, ram_mask(s)); break;
    case DYNAREC_IO_BIOS: rec_load_memory(c, b, offset, s->offset_bios, 0x1FFFFFFF); break;
    case DYNAREC_IO_SCRATCH: rec_load_memory(c, b, offset, s->offset_scratch, 0x1FFFFFFF); break;
    case DYNAREC_IO_DIRECT_HW: rec_load_memory(c, b, offset, s->offset_io, io_mask(s)); break;
    default: rec_io(c, b, offset); break;
  }
}

void rec_store(dynarec_cstate* c, const block* b, uint16_t offset) {
  const dynarec_state* s = c->state;
  rec_jit(b)->name("rec_store");
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  if (major == OP_SWL || major == OP_SWR || major == OP_SWC2) {
    rec_io(c, b, offset);
    return;
  }
  switch (dynarec_get_io_mode(op.flags)) {
    case DYNAREC_IO_RAM:
      rec_store_memory(c, b, offset, s->offset_ram, ram_mask(s), invalidates(s, op));
      break;
    case DYNAREC_IO_SCRATCH: rec_store_memory(c, b, offset, s->offset_scratch, 0x1FFFFFFF, false); break;
    case DYNAREC_IO_DIRECT_HW: rec_store_memory(c, b, offset, s->offset_io, io_mask(s), false); break;
    default: rec_io(c, b, offset); break;
  }
}
