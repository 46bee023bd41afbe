// Emitter: loads and stores. An access whose region the optimizer (or a first run) classified is
// done inline on the host memory behind the map; everything else calls the memory callbacks
// through the RW wrapper. Inline RAM stores clear the code LUT entry of the written word, so
// translated code there goes through the block lookup before it runs again.
//
// Accesses in direct mode (region chosen at run time) are bounds-checked against the regions they
// may reach and go through the callbacks when the address lies outside them. With direct access
// enabled, RAM and scratchpad regions that have callbacks are reached the same way, behind one test
// of the page's interest byte; a set byte (any bit for a store, the host's for a load) calls back.
// Where RAM is reached through its windows, a direct-mode access inlines RAM only and leaves the
// rest (other regions, misaligned addresses, pages with interest) to the access wrapper in C. A
// windowed store tests the 64-byte line it writes instead of the page: a line with code first
// looks its word up in the code bitmap, out of line, and is still made inline when no block covers
// that word; a line beside code in the same page is not looked at again.
#include <cstddef>

#include "recompiler/blockcache.h"
#include "recompiler/emitter.h"
#include "recompiler/mips.h"

using dynarec::JitNode;
using dynarec::JitState;

namespace {

constexpr int64_t kBlockProgress = offsetof(dynarec_state, block_progress);
constexpr int64_t kInterest = offsetof(dynarec_state, interest);
constexpr int64_t kStoreInterest = offsetof(dynarec_state, store_interest);
constexpr int64_t kRamWindows = offsetof(dynarec_state, ram_windows);
constexpr int64_t kRamLoadWindows = offsetof(dynarec_state, ram_load_windows);
constexpr int64_t kCodeBits = offsetof(dynarec_state, code_bits);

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

// The call path, in two steps. First what does not depend on the path taken: a merged LUI
// upper half is written to rs, registers the callback reads are written back, and what it
// writes is dropped from the cache. Returns the instruction word to hand over.
// A load that carries a merged LUI sets its base register to the whole address first; the word
// handed to the callbacks then has a zero offset. Returns that word.
uint32_t set_movi_base(dynarec_cstate* c, JitState* jit, const opcode& op) {
  const uint32_t word = op.c;
  if (!is_load_op(op_major(word)) || !(op.flags & DYNAREC_MOVI)) return word;
  const uint16_t rs = uint16_t(op_rs(word));
  const uint32_t value = (uint32_t(c->movi_temp[rs]) << 16) + op_simm(word);
  const JitReg r =
      dynarec_alloc_reg_out(c->reg_cache, jit, rs, uint8_t(REG_EXT | (value & 0x80000000u ? 0 : REG_ZEXT)));
  jit->movi(r, int64_t(int32_t(value)));
  dynarec_free_reg(c->reg_cache, r);
  return word & 0xFFFF0000u;
}

uint32_t rec_io_prepare(dynarec_cstate* c, const block* b, uint16_t offset) {
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  const uint16_t rs = uint16_t(op_rs(op.c)), rt = uint16_t(op_rt(op.c));
  const bool load = is_load_op(major);
  const uint32_t word = set_movi_base(c, jit, op);
  dynarec_clean_reg_if_loaded(rc, jit, rs, false);
  if (major == OP_LWC2 || major == OP_SWC2) {
    // The callback moves between memory and the coprocessor; no general register changes.
  } else if (load) {
    if (major == OP_LWL || major == OP_LWR) dynarec_clean_reg_if_loaded(rc, jit, rt, false);
    if (rt != 0) dynarec_clean_reg_if_loaded(rc, jit, rec_load_target(c, &op), true);
    if ((op.flags & DYNAREC_LOAD_DELAY) && !c->no_load_delay) dynarec_clean_reg_if_loaded(rc, jit, rt, false);
  } else {
    dynarec_clean_reg_if_loaded(rc, jit, rt, false);
  }
  return word;
}

bool delivers_late(const dynarec_cstate* c, const opcode& op) {
  return is_load_op(op_major(op.c)) && op_major(op.c) != OP_LWC2 &&
         (op.flags & DYNAREC_LOAD_DELAY) && !c->no_load_delay;
}

// The block progress a memory call publishes, so that the callee sees the guest time of this very
// instruction: the instructions not yet charged (c->cycles; negative in a branch's delay slot,
// which the branch already charged) and this one, after the jump it may be the delay slot of (a
// jump is charged with its slot, after it).
uint32_t block_progress(const dynarec_cstate* c) {
  const int32_t cpo = int32_t(c->state->cycles_per_opcode);
  const int32_t jump = c->in_delay_slot && c->cycles >= 0 ? 1 : 0;
  const int32_t progress = cpo ? c->cycles / cpo + 1 + jump : 0;
  return progress > 0 ? uint32_t(progress) : 0;
}

// Then the call: a delayed load asks the callback for temp_reg; dynarec_rw_cb serves a known
// I/O mode, dynarec_rw_generic_cb classifies the access on its first run.
void rec_io_call(dynarec_cstate* c, const block* b, uint16_t offset, uint32_t word, JitReg scratch) {
  JitState* jit = rec_jit(b);
  const opcode& op = b->opcode_list[offset];
  if (delivers_late(c, op)) {
    jit->movi(scratch, 0);
    jit->stxi_c(kInDelaySlot, DYNAREC_REG_STATE, scratch);
  }
  jit->movi(scratch, block_progress(c));
  jit->stxi_i(kBlockProgress, DYNAREC_REG_STATE, scratch);
  if (dynarec_get_io_mode(op.flags) != DYNAREC_IO_UNKNOWN) {
    rec_call_c_wrapper(c, jit, DYNAREC_C_RW, word);
  } else {
    rec_call_c_wrapper(c, jit, DYNAREC_C_RW_GENERIC, (dynarec_get_lut_entry(b) << 16) | offset);
  }
}

void rec_io(dynarec_cstate* c, const block* b, uint16_t offset) {
  regcache* rc = c->reg_cache;
  const uint32_t word = rec_io_prepare(c, b, offset);
  const JitReg t = dynarec_alloc_reg_temp(rc, rec_jit(b));
  rec_io_call(c, b, offset, word, t);
  dynarec_free_regs(rc);
}

// Clears the code LUT entry of the RAM word at guest address `address` (and of the next word for
// an unaligned store), so translated code there is checked again before it runs. t: a scratch
// register; zero holds 0, or is the address register itself (then set to 0 once read).
void clear_lut_entries(const dynarec_state* s, JitState* jit, JitReg t, JitReg address, JitReg zero,
                       bool two_words) {
  jit->andi(t, address, 0x1FFFFC);
  if (zero == address) jit->movi(zero, 0);
  if (dynarec_lut_entry_size(s) == 8) jit->lshi(t, t, 1);
  jit->addr(t, t, DYNAREC_REG_STATE);
  if (dynarec_lut_entry_size(s) == 8) {
    jit->stxi_l(kCodeLut, t, zero);
    if (two_words) jit->stxi_l(kCodeLut + 8, t, zero);
  } else {
    jit->stxi_i(kCodeLut, t, zero);
    if (two_words) jit->stxi_i(kCodeLut + 4, t, zero);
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
    clear_lut_entries(s, jit, t, a.reg, dynarec_alloc_reg_temp_with_value(rc, jit, 0),
                      swu || (op.flags & DYNAREC_NEXT_WORD));
  }
  dynarec_free_regs(rc);
}


bool invalidates(const dynarec_state* s, const opcode& op) {
  return !(op.flags & DYNAREC_NO_INVALIDATE) && !(s->opt_flags & DYNAREC_OPT_NO_STORE_INVALIDATION);
}

// A region a direct access may use inline: plain host memory only.
struct direct_region {
  uint32_t pc, length;
  uintptr_t host;
  bool fold;  // RAM seen through its mirrors: the offset is taken modulo 2 MiB
};

bool plain(const dynarec_state* s, uint32_t entry) {
  return s->nb_maps > entry && !s->maps[entry].ops && s->maps[entry].address && s->maps[entry].length;
}

// Plain, or with callbacks that inline accesses reach only through the interest test.
bool inline_region(const dynarec_state* s, uint32_t entry) {
  return plain(s, entry) || (dynarec_guarded_entry(s, entry) && s->maps[entry].length);
}

bool ram_direct(const dynarec_state* s, direct_region* r) {
  if (!inline_region(s, DYNAREC_MAP_RAM) || s->maps[DYNAREC_MAP_RAM].pc != 0) return false;
  const dynarec_region& ram = s->maps[DYNAREC_MAP_RAM];
  *r = {0, ram.length, uintptr_t(ram.address), false};
  if (ram.length != 0x200000 || s->nb_maps <= DYNAREC_MAP_MIRROR3) return true;
  for (uint32_t k = 0; k < 3; ++k) {
    const dynarec_region& m = s->maps[DYNAREC_MAP_MIRROR1 + k];
    if (m.pc != 0x200000 * (k + 1) || m.length != 0x200000 || m.ops ||
        dynarec_map_root(&m) != &s->maps[DYNAREC_MAP_RAM])
      return true;
  }
  r->length = 0x800000;
  r->fold = true;
  return true;
}

// An inline access of instruction `word` at host address host (loads into value, stores from
// value).
void direct_access(JitState* jit, uint32_t word, JitReg host, JitReg value) {
  switch (op_major(word)) {
    case OP_LB: jit->ldr_c(value, host); break;
    case OP_LBU: jit->ldr_uc(value, host); break;
    case OP_LH: jit->ldr_s(value, host); break;
    case OP_LHU: jit->ldr_us(value, host); break;
    case OP_LW: jit->ldr_i(value, host); break;
    case OP_META_LWU: jit->unldr(value, host, 4); break;
    case OP_SB: jit->str_c(host, value); break;
    case OP_SH: jit->str_s(host, value); break;
    case OP_SW: jit->str_i(host, value); break;
    case OP_META_SWU: jit->unstr(host, value, 4); break;
    default: break;
  }
}

// The same at host address base + index.
void window_access(JitState* jit, const opcode& op, JitReg base, JitReg index, JitReg value) {
  switch (op_major(op.c)) {
    case OP_LB: jit->ldxr_c(value, base, index); break;
    case OP_LBU: jit->ldxr_uc(value, base, index); break;
    case OP_LH: jit->ldxr_s(value, base, index); break;
    case OP_LHU: jit->ldxr_us(value, base, index); break;
    case OP_LW: jit->ldxr_i(value, base, index); break;
    case OP_SB: jit->stxr_c(base, index, value); break;
    case OP_SH: jit->stxr_s(base, index, value); break;
    case OP_SW: jit->stxr_i(base, index, value); break;
    default: break;
  }
}

uint32_t major_access_bytes(uint32_t major) {
  switch (major) {
    case OP_LB: case OP_LBU: case OP_SB: return 1;
    case OP_LH: case OP_LHU: case OP_SH: return 2;
    default: return 4;
  }
}

// Taken when the interest byte of the RAM page holding RAM offset `offset` has any of `stops`; x: a
// scratch register (may be `offset`).
JitNode branch_on_page_interest(JitState* jit, JitReg x, JitReg offset, uint8_t stops) {
  jit->rshi_u(x, offset, DYNAREC_INTEREST_SHIFT);
  jit->addr(x, x, DYNAREC_REG_STATE);
  jit->ldxi_uc(x, x, kInterest);
  return jit->bmsi(x, stops);
}

// Taken when the RAM store line of guest address a has any interest, leaving the line's number in
// x (a scratch register, may be a).
JitNode branch_on_store_interest(JitState* jit, JitReg x, JitReg a) {
  jit->rshi_u(x, a, DYNAREC_STORE_LINE_SHIFT);
  jit->andi(x, x, DYNAREC_STORE_LINES - 1);
  return jit->bnexri_uc(DYNAREC_REG_STATE, x, int32_t(kStoreInterest), 0);
}

// The call of a windowed access to the access wrapper: rs, the word and progress, a store's value;
// a load's value comes back.
void emit_access_call(JitState* jit, const void* access_wrapper, JitReg rs, uint64_t word_and_progress,
                      JitReg value, bool load) {
  jit->prepare();
  jit->pushargr(rs);
  jit->pushargi(int64_t(word_and_progress));
  if (!load) jit->pushargr(value);
  jit->finishi(access_wrapper);
  if (load) jit->retval(value);
}

// Leaves for `call` when a block covers the RAM word of guest address rs + imm; x: a scratch
// register.
void branch_on_code_word(JitState* jit, JitReg x, JitReg rs, int64_t imm, JitNode call) {
  jit->addi_ui(x, rs, imm);
  jit->rshi_u(x, x, 2);
  jit->andi(x, x, (0x200000 >> 2) - 1);  // the RAM word, through any window
  jit->patch_at(jit->bbsxr(DYNAREC_REG_STATE, x, int32_t(kCodeBits)), call);
}

// A windowed store into guarded RAM whose store line has interest, entered with the line's number
// in `line` and the host address in `host`: when the line's only interest is its code and no block
// covers the stored word, the store is made here and goes on at `done`; otherwise it leaves for
// `call`. An unaligned word may span two lines and two words, either of which may be the one with
// interest: the lines and words of its first and last bytes are looked at. `line` is a scratch
// register from here.
void emit_code_page_store(JitState* jit, const dynarec_code_page_store& store, JitNode call, JitNode done) {
  const JitReg x = store.line;
  if (op_major(store.word) == OP_META_SWU) {
    for (const int64_t end : {0, 3}) {
      jit->addi_ui(x, store.rs, store.imm + end);
      jit->rshi_u(x, x, DYNAREC_STORE_LINE_SHIFT);
      jit->andi(x, x, DYNAREC_STORE_LINES - 1);
      jit->addr(x, x, DYNAREC_REG_STATE);
      jit->ldxi_uc(x, x, kStoreInterest);
      jit->patch_at(jit->bmsi(x, uint8_t(~DYNAREC_INTEREST_CODE)), call);
      branch_on_code_word(jit, x, store.rs, store.imm + end, call);
    }
  } else {
    jit->patch_at(
        jit->bnexri_uc(DYNAREC_REG_STATE, x, int32_t(kStoreInterest), DYNAREC_INTEREST_CODE), call);
    branch_on_code_word(jit, x, store.rs, store.imm, call);
  }
  direct_access(jit, store.word, store.host, store.value);
  jit->patch_at(jit->jmpi(), done);
}

// Direct mode: the region is found at run time and the whole access is checked against it;
// an address in none of the plain regions (or a callback region) goes through the callbacks.
// RAM comes first, through the table of 2 MiB windows: one read gives the host address of any
// guest address in RAM or its mirrors, in any segment, and every other access is left to the
// access wrapper (one call, so that a block's code stays small and quick to generate). A load
// lands in its target's register on every path.
void rec_direct(dynarec_cstate* c, const block* b, uint16_t offset) {
  dynarec_state* s = c->state;
  JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const uint32_t major = op_major(op.c);
  const bool load = is_load_op(major);
  const uint32_t size = major_access_bytes(major);
  const uint16_t target = load ? rec_load_target(c, &op) : 0;
  const bool unaligned = major == OP_META_LWU || major == OP_META_SWU;
  // An unaligned store goes through the windows too, testing the lines of both its ends; an
  // unaligned load takes the physical path.
  const bool windows =
      major != OP_META_LWU && s->ram_windows[0x80000000u >> DYNAREC_RAM_WINDOW_SHIFT] != 0;
  const bool ram_guarded = !plain(s, DYNAREC_MAP_RAM);

  // With the RAM windows the access wrapper takes rs and a store's value in registers and gives
  // a load's value back. Without them the callbacks read rs (and a store's value) from the state:
  // those are written back on their path only, so the inline paths keep the cached copies dirty,
  // and a load's target is reloaded from the state word the callback wrote.
  const uint32_t word = set_movi_base(c, jit, op);
  const uint16_t rs_word = uint16_t(op_rs(op.c)), rt_word = uint16_t(op_rt(op.c));
  // A load into its own base overwrites the base's register before the callbacks read it.
  if (!windows && load && target == rs_word) dynarec_clean_reg_if_loaded(rc, jit, rs_word, false);
  if (delivers_late(c, op)) dynarec_clean_reg_if_loaded(rc, jit, rt_word, false);
  const JitReg rs = dynarec_alloc_reg_in(rc, jit, rs_word, 0);
  JitReg value;
  if (!load) {
    value = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), 0);
  } else if (target != 0) {
    const bool zext = major == OP_LBU || major == OP_LHU;
    value = dynarec_alloc_reg_out(rc, jit, target, zext ? uint8_t(REG_EXT | REG_ZEXT) : REG_EXT);
  } else {
    value = dynarec_alloc_reg_temp(rc, jit);
  }
  // A load whose target is not its base computes the guest address in the target's register: the
  // paths that need the address again start from rs, which stays intact.
  const bool address_in_value = windows && load && target != 0 && target != rs_word;
  const JitReg a = address_in_value ? value : dynarec_alloc_reg_temp(rc, jit);
  const JitReg h = dynarec_alloc_reg_temp(rc, jit);
  const int64_t imm = (load && (op.flags & DYNAREC_MOVI)) ? 0 : int32_t(op_simm(op.c));

  JitNode done[4];
  int nb_done = 0;
  // A region with callbacks is reached inline only when the page's interest byte allows it: no
  // host bit for a load, nothing at all for a store (a store into a code page that reaches no
  // translated word is still made inline through the windows; see emit_code_page_store).
  // Misaligned accesses to RAM call back too.
  JitNode to_call[5];
  int nb_to_call = 0;
  const uint8_t stops = load ? DYNAREC_INTEREST_HOST : 0xFF;

  if (windows) {
    // Inline only RAM through its window; every other address, a misaligned one and a page
    // that asks for it leave for the access wrapper, which does the rest in C. Loads from guarded
    // RAM go through the load windows, empty while some page has the host's interest.
    jit->addi_ui(a, rs, imm);
    jit->rshi_u(h, a, DYNAREC_RAM_WINDOW_SHIFT);
    jit->ldxsi_l(h, DYNAREC_REG_STATE, h, int32_t(ram_guarded && load ? kRamLoadWindows : kRamWindows));
    to_call[nb_to_call++] = jit->beqi(h, 0);
    if (size > 1 && !unaligned) to_call[nb_to_call++] = jit->bmsi(a, size - 1);
    // A store into a line with interest is looked at again out of line (the line may hold code
    // beside the stored word only).
    JitNode interest[2];
    int nb_interest = 0;
    if (unaligned) {
      jit->addr(h, h, a);
      // Its bytes may reach the next line or page, never past the window's end: a word that runs
      // on into the next window (another mirror, or out of RAM) is left to the access wrapper.
      jit->andi(a, a, 0x1FFFFF);
      to_call[nb_to_call++] = jit->bgei_u(a, 0x200000 - 3);
      if (ram_guarded) {
        jit->addi(a, a, 3);
        jit->rshi_u(a, a, DYNAREC_STORE_LINE_SHIFT);  // the last byte's line
        interest[nb_interest++] = jit->bnexri_uc(DYNAREC_REG_STATE, a, int32_t(kStoreInterest), 0);
        jit->addi_ui(a, rs, imm);
        interest[nb_interest++] = branch_on_store_interest(jit, a, a);  // the first byte's
      }
      direct_access(jit, op.c, h, value);
    } else if (ram_guarded && !load) {
      // The host address first, so that the guest address's register can take the line's
      // interest byte.
      jit->addr(h, h, a);
      interest[nb_interest++] = branch_on_store_interest(jit, a, a);
      direct_access(jit, op.c, h, value);
    } else {
      window_access(jit, op, h, a, value);
    }
    if (!ram_guarded && !load && invalidates(s, op)) clear_lut_entries(s, jit, h, a, a, unaligned);
    // The wrapper keeps every register but the cycle register, and rs is still intact on the
    // way to it. Its call goes after the block's code, out of the inline path, while there is
    // room to note it.
    const uint64_t word_and_progress = (uint64_t(block_progress(c)) << 32) | word;
    const dynarec_code_page_store store{a, h, rs, value, int32_t(imm), op.c};
    if (c->nb_cold_accesses < DYNAREC_MAX_COLD_ACCESSES) {
      const JitNode slow = jit->forward();
      for (int k = 0; k < nb_to_call; ++k) jit->patch_at(to_call[k], slow);
      const JitNode code_page = nb_interest ? jit->forward() : JitNode{};
      for (int k = 0; k < nb_interest; ++k) jit->patch_at(interest[k], code_page);
      c->cold_accesses[c->nb_cold_accesses++] = {slow, jit->label(), code_page, store, word_and_progress, rs,
                                                 value, load};
      dynarec_free_regs(rc);
      return;
    }
    const JitNode after = jit->forward(), slow = jit->forward();
    jit->patch_at(jit->jmpi(), after);
    if (nb_interest) {
      for (int k = 0; k < nb_interest; ++k) jit->patch(interest[k]);
      emit_code_page_store(jit, store, slow, after);
    }
    jit->link(slow);
    for (int k = 0; k < nb_to_call; ++k) jit->patch(to_call[k]);
    emit_access_call(jit, s->access_wrapper, rs, word_and_progress, value, load);
    jit->link(after);
    dynarec_free_regs(rc);
    return;
  }

  // Physical address: KSEG1 folds by subtraction, KUSEG and KSEG0 by clearing bit 31.
  jit->addi(a, rs, imm);
  jit->extr_ui(a, a);
  const JitNode low = jit->blti_u(a, 0xA0000000);
  jit->subi(a, a, 0xA0000000);
  const JitNode physical = jit->jmpi();
  jit->patch(low);
  jit->andi(a, a, 0x7FFFFFFF);
  jit->patch(physical);

  direct_region ram;
  if (!windows && ram_direct(s, &ram)) {
    const JitNode miss = jit->bgei_u(a, int64_t(ram.length) - int64_t(size - 1));
    jit->andi(h, a, ram_guarded || ram.fold ? 0x1FFFFF : 0xFFFFFFFF);
    // Folded onto RAM, an unaligned word must not run past RAM's end as the host holds it.
    if (unaligned && ram.fold) to_call[nb_to_call++] = jit->bgei_u(h, 0x200000 - 3);
    if (ram_guarded) {
      to_call[nb_to_call++] = branch_on_page_interest(jit, a, h, stops);
      if (unaligned) {  // and the page of its last byte
        jit->addi(a, h, 3);
        to_call[nb_to_call++] = branch_on_page_interest(jit, a, a, stops);
      }
    }
    jit->addi(h, h, int64_t(ram.host));
    direct_access(jit, op.c, h, value);
    if (!ram_guarded && !load && invalidates(s, op)) {
      clear_lut_entries(s, jit, h, a, a, major == OP_META_SWU);
    }
    done[nb_done++] = jit->jmpi();
    jit->patch(miss);
  }
  for (uint32_t entry : {DYNAREC_MAP_SCRATCH, DYNAREC_MAP_BIOS}) {
    const bool usable = entry == DYNAREC_MAP_BIOS ? plain(s, entry) && load  // the ROM is not written inline
                                                  : inline_region(s, entry);
    if (!usable) continue;
    const dynarec_region& r = s->maps[entry];
    if (r.length < size) continue;
    jit->subi(h, a, r.pc);
    const JitNode miss = jit->bgei_u(h, int64_t(r.length) - int64_t(size - 1));
    if (!plain(s, entry)) {
      jit->ldxi_uc(a, DYNAREC_REG_STATE, kInterest + DYNAREC_INTEREST_PAGES - 1);
      to_call[nb_to_call++] = jit->bmsi(a, stops);
    }
    jit->addi(h, h, int64_t(uintptr_t(r.address)));
    direct_access(jit, op.c, h, value);
    done[nb_done++] = jit->jmpi();
    jit->patch(miss);
  }
  for (int k = 0; k < nb_to_call; ++k) jit->patch(to_call[k]);
  dynarec_storeback_reg_if_dirty(rc, jit, rs_word);
  if (!load) dynarec_storeback_reg_if_dirty(rc, jit, rt_word);
  rec_io_call(c, b, offset, word, h);
  // The callback wrote the state word.
  if (load && target != 0) jit->ldxi_i(value, DYNAREC_REG_STATE, int64_t(target) * 4);
  for (int k = 0; k < nb_done; ++k) jit->patch(done[k]);
  dynarec_free_regs(rc);
}

}  // namespace

void dynarec_emit_cold_accesses(dynarec_cstate* c, JitState* jit, const void* access_wrapper) {
  for (uint32_t k = 0; k < c->nb_cold_accesses; ++k) {
    const dynarec_cold_access& a = c->cold_accesses[k];
    if (a.code_page) {
      jit->link(a.code_page);
      emit_code_page_store(jit, a.store, a.slow, a.done);
    }
    jit->link(a.slow);
    emit_access_call(jit, access_wrapper, a.rs, a.word_and_progress, a.value, a.load);
    jit->patch_at(jit->jmpi(), a.done);
  }
  c->nb_cold_accesses = 0;
}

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
    case DYNAREC_IO_DIRECT_HW: rec_load_memory(c, b, offset, s->offset_io, 0x1FFFFFFF); break;
    case DYNAREC_IO_DIRECT: rec_direct(c, b, offset); break;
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
    case DYNAREC_IO_DIRECT_HW:
      rec_store_memory(c, b, offset, s->offset_io, 0x1FFFFFFF, false);
      break;
    case DYNAREC_IO_DIRECT: rec_direct(c, b, offset); break;
    default: rec_io(c, b, offset); break;
  }
}
