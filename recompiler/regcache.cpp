/*
 * Tracks, while a block is being emitted, which guest word each of six host registers holds, and
 * emits the loads, stores and extensions that keep them and the state in step. An allocation picks
 * an entry, evicts what it held and marks it used; freeing it makes a finished output dirty, and a
 * later write-back stores it. The records describe the code emitted so far, so calls must follow
 * emission order, and a fork needs a saved copy or a register picture. Running out of entries sets
 * failed and yields JIT_R0 instead of a register.
 */
#include "recompiler/regcache.h"

#include <cstring>

#include "recompiler/memory.h"

using dynarec::JIT_R0;
using dynarec::JIT_R1;
using dynarec::JIT_R2;
using dynarec::JIT_V0;
using dynarec::JIT_V1;
using dynarec::JIT_V2;
using dynarec::JIT_V3;

namespace {

constexpr int kEntries = NUM_REGS + NUM_TEMPS;
// Index order is relied on elsewhere: entry 0 must be JIT_V0 for the next PC, entries 4 and 5
// JIT_R1 and JIT_R2, and entryOf must agree.
constexpr JitReg kEntryReg[kEntries] = {JIT_V0, JIT_V1, JIT_V2, JIT_V3, JIT_R1, JIT_R2};

int entryOf(JitReg r) {
  switch (r) {
    case JIT_V0: return 0;
    case JIT_V1: return 1;
    case JIT_V2: return 2;
    case JIT_V3: return 3;
    case JIT_R1: return 4;
    case JIT_R2: return 5;
    default: return -1;
  }
}

native_register* nregOf(regcache* c, JitReg r) {
  const int i = entryOf(r);
  return i < 0 ? nullptr : &c->nregs[i];
}

JitReg regOf(const regcache* c, const native_register* n) { return kEntryReg[n - c->nregs]; }

bool holdsWord(const native_register* n) { return n->prio >= REG_IS_ZERO; }

// The store leaves the host register unchanged; with markClean false the entry stays dirty and a
// later write-back stores it again.
void writeBack(regcache* c, JitState* jit, native_register* n, bool markClean) {
  if (n->prio != REG_IS_DIRTY) return;
  jit->stxi_i(int64_t(n->emulated_register) * 4, DYNAREC_REG_STATE, regOf(c, n));
  if (markClean) n->prio = n->emulated_register == 0 ? REG_IS_ZERO : REG_IS_LOADED;
}

// Forgets the entry without storing it, so a dirty value is lost unless writeBack ran first.
void discard(native_register* n) {
  n->extended = n->zero_extended = n->output = n->used = n->locked = false;
  n->emulated_register = -1;
  n->prio = REG_IS_TEMP;
}

void unload(regcache* c, JitState* jit, native_register* n) {
  writeBack(c, jit, n, false);
  discard(n);
}

// The entry holding guest word reg (prio at least REG_IS_ZERO); an output never takes a locked one.
native_register* findMapping(regcache* c, uint16_t reg, bool forOutput) {
  for (auto& n : c->nregs) {
    if (holdsWord(&n) && n.emulated_register == int16_t(reg) && !(forOutput && n.locked)) return &n;
  }
  return nullptr;
}

native_register* outOfRegisters(regcache* c) {
  dynarec_error("recompiler error: no free host register is left\n");
  c->failed = true;
  return nullptr;
}

// Lowest prio among the free entries, scanning in the given direction; stops at the first entry
// with nothing in it.
native_register* pickFree(regcache* c, bool backwards) {
  // Guest words search upwards from JIT_V0 and temporaries downwards from JIT_R2, which keeps the
  // two apart while entries are free. Used and locked entries are passed over, whatever their
  // prio.
  native_register* best = nullptr;
  for (int k = 0; k < kEntries; ++k) {
    native_register* n = &c->nregs[backwards ? kEntries - 1 - k : k];
    if (n->used || n->locked) continue;
    if (!best || n->prio < best->prio) best = n;
    if (n->prio == REG_IS_TEMP) break;
  }
  return best ? best : outOfRegisters(c);
}

native_register* chooseForWord(regcache* c, uint16_t reg, bool forOutput) {
  if (native_register* n = findMapping(c, reg, forOutput)) return n;
  return pickFree(c, false);
}

}  // namespace

regcache* dynarec_regcache_init(dynarec_state* state) {
  auto* c = static_cast<regcache*>(dynarec_calloc(state, DYNAREC_MEM_DYNAREC, sizeof(regcache)));
  if (c) c->state = state;
  return c;
}

void dynarec_free_regcache(regcache* c) {
  if (c) dynarec_free(c->state, DYNAREC_MEM_DYNAREC, sizeof(regcache), c);
}

void dynarec_regcache_reset(regcache* c) {
  for (auto& n : c->nregs) discard(&n);
  c->failed = false;
}

// Emits no load, as the old value is about to be overwritten. The word becomes dirty in
// dynarec_free_reg, once the emitted code has written it.
JitReg dynarec_alloc_reg_out(regcache* c, JitState* jit, uint16_t reg, uint8_t flags) {
  native_register* n = chooseForWord(c, reg, true);
  if (!n) return JIT_R0;
  // Another word's dirty value is stored before its entry is taken; an old value of the same word
  // needs no store, since the output replaces it.
  if (n->emulated_register != int16_t(reg)) {
    writeBack(c, jit, n, false);
    n->extended = n->zero_extended = n->locked = false;
  }
  n->used = n->output = true;
  n->emulated_register = int16_t(reg);
  n->extend = flags & REG_EXT;
  n->zero_extend = flags & REG_ZEXT;
  n->prio = reg == 0 ? REG_IS_ZERO : REG_IS_LOADED;
  return regOf(c, n);
}

JitReg dynarec_alloc_reg_in(regcache* c, JitState* jit, uint16_t reg, uint8_t flags) {
  native_register* n = chooseForWord(c, reg, false);
  if (!n) return JIT_R0;
  const JitReg hr = regOf(c, n);
  bool emptied = false;
  if (!holdsWord(n) || n->emulated_register != int16_t(reg)) {
    unload(c, jit, n);
    emptied = true;
  }
  // An entry that already held the word skips the load. Guest word 29 comes from byte 116 of the
  // state, sign- or zero-extended as the flags ask.
  if (reg != 0 && n->prio < REG_IS_LOADED) {
    if (flags & REG_ZEXT) {
      jit->ldxi_ui(hr, DYNAREC_REG_STATE, int64_t(reg) * 4);
      n->zero_extended = true;
      n->extended = false;
    } else {
      jit->ldxi_i(hr, DYNAREC_REG_STATE, int64_t(reg) * 4);
      n->extended = true;
      n->zero_extended = false;
    }
    n->prio = REG_IS_LOADED;
  }
  if (reg == 0 && (emptied || n->prio != REG_IS_ZERO)) {
    jit->movi(hr, 0);
    n->extended = n->zero_extended = true;
    n->prio = REG_IS_ZERO;
  }
  n->used = true;
  n->output = false;
  n->emulated_register = int16_t(reg);

  // With both flags either form will do, so nothing is emitted if one is present. Converting in
  // place leaves the low 32 bits alone, so a dirty entry stays correct to store.
  if ((flags & REG_EXT) && !n->extended && !(n->zero_extended && (flags & REG_ZEXT))) {
    jit->extr_i(hr, hr);
    n->extended = true;
    n->zero_extended = false;
  } else if ((flags & REG_ZEXT) && !(flags & REG_EXT) && !n->zero_extended) {
    jit->extr_ui(hr, hr);
    n->zero_extended = true;
    n->extended = false;
  }
  return hr;
}

JitReg dynarec_alloc_reg_temp(regcache* c, JitState* jit) {
  native_register* n = pickFree(c, true);
  if (!n) return JIT_R0;
  unload(c, jit, n);
  n->used = true;
  n->prio = REG_IS_TEMP;
  return regOf(c, n);
}

JitReg dynarec_alloc_reg_temp_with_value(regcache* c, JitState* jit, intptr_t value) {
  for (auto& n : c->nregs) {
    // A constant already in a register is handed out again without a movi, so emitted code must
    // not change a register obtained here.
    if (n.prio == REG_IS_TEMP_VALUE && n.value == value) {
      n.used = true;
      return regOf(c, &n);
    }
  }
  const JitReg r = dynarec_alloc_reg_temp(c, jit);
  native_register* n = nregOf(c, r);
  if (!n) return r;
  jit->movi(r, int64_t(value));
  n->prio = REG_IS_TEMP_VALUE;
  n->value = value;
  return r;
}

// Claims one particular register, storing and dropping what it held without checking for used or
// locked.
JitReg dynarec_alloc_reg(regcache* c, JitState* jit, JitReg reg) {
  native_register* n = nregOf(c, reg);
  if (!n) return reg;
  unload(c, jit, n);
  n->used = true;
  n->prio = REG_IS_LOADED;
  return reg;
}

void dynarec_free_reg(regcache* c, JitReg reg) {
  native_register* n = nregOf(c, reg);
  if (!n || !n->used) return;
  if (n->output) {
    if (n->emulated_register == 0) {
      discard(n);  // writes to r0 vanish; a later read reloads 0
      return;
    }
    if (n->emulated_register > 0) n->prio = REG_IS_DIRTY;
    n->extended = n->extend;
    n->zero_extended = n->zero_extend;
    n->output = false;
  }
  n->used = false;
}

void dynarec_free_regs(regcache* c) {
  for (JitReg r : kEntryReg) dynarec_free_reg(c, r);
}

uint8_t dynarec_get_reg_in_flags(const regcache* c, JitReg reg) {
  const native_register* n = nregOf(const_cast<regcache*>(c), reg);
  if (!n) return 0;
  return uint8_t((n->extended ? REG_EXT : 0) | (n->zero_extended ? REG_ZEXT : 0));
}

void dynarec_set_reg_out_flags(regcache* c, JitReg reg, uint8_t flags) {
  native_register* n = nregOf(c, reg);
  if (!n) return;
  n->extend = flags & REG_EXT;
  n->zero_extend = flags & REG_ZEXT;
}

// Turns a used input register into the output for reg_out without a move. The entry must still be
// in use, because dynarec_free_reg is what makes the new word dirty and it ignores unused entries.
void dynarec_remap_reg(regcache* c, JitState* jit, JitReg reg, uint16_t reg_out, bool discard_in) {
  native_register* n = nregOf(c, reg);
  if (!n) return;
  // A locked entry (JIT_V0 carrying the next PC) keeps its value: an output never takes it.
  if (native_register* old = findMapping(c, reg_out, true); old && old != n) discard(old);
  writeBack(c, jit, n, !discard_in);
  n->output = true;
  n->emulated_register = int16_t(reg_out);
  n->extend = n->extended;
  n->zero_extend = n->zero_extended;
}

void dynarec_clean_reg_if_loaded(regcache* c, JitState* jit, uint16_t reg, bool unload_it) {
  native_register* n = findMapping(c, reg, false);
  if (!n) return;
  // The entry carrying the next PC stays locked until the block exit: it is only written back.
  if (unload_it && !n->locked) {
    unload(c, jit, n);
  } else {
    writeBack(c, jit, n, true);
  }
}

void dynarec_discard_reg_if_loaded(regcache* c, uint16_t reg) {
  native_register* n = findMapping(c, reg, false);
  if (n && !n->locked) discard(n);
}

void dynarec_storeback_reg_if_dirty(regcache* c, JitState* jit, uint16_t reg) {
  // The entry is left dirty, so a later write-back repeats the store; dynarec_clean_reg_if_loaded
  // is the variant that marks it clean.
  if (native_register* n = findMapping(c, reg, false)) writeBack(c, jit, n, false);
}

void dynarec_clean_reg(regcache* c, JitState* jit, JitReg reg) {
  if (native_register* n = nregOf(c, reg)) writeBack(c, jit, n, true);
}

void dynarec_unload_reg(regcache* c, JitState* jit, JitReg reg) {
  if (native_register* n = nregOf(c, reg)) unload(c, jit, n);
}

bool dynarec_reg_is_loaded(const regcache* c, uint16_t reg) {
  return findMapping(const_cast<regcache*>(c), reg, false) != nullptr;
}

void dynarec_clean_regs(regcache* c, JitState* jit) {
  for (auto& n : c->nregs) writeBack(c, jit, &n, true);
}

void dynarec_storeback_regs(regcache* c, JitState* jit) {
  for (auto& n : c->nregs) writeBack(c, jit, &n, false);
}

bool dynarec_has_dirty_regs(const regcache* c) {
  for (const auto& n : c->nregs) {
    if (n.prio == REG_IS_DIRTY) return true;
  }
  return false;
}

// pc must be the value JIT_V0 holds when it maps REG_PC: a near immediate is then formed by one
// addition. From 0x80010000 to 0x80010040 that adds 64; a zero difference into JIT_V0 itself emits
// nothing.
void dynarec_load_imm(regcache* c, JitState* jit, JitReg reg, uint32_t pc, uint32_t imm) {
  const native_register& v0 = c->nregs[0];
  const int64_t diff = int64_t(imm) - int64_t(pc);
  if (v0.prio == REG_IS_LOADED && v0.emulated_register == int16_t(REG_PC) && diff >= -32768 &&
      diff <= 32767) {
    if (reg != JIT_V0 || diff != 0) jit->addi(reg, JIT_V0, diff);
  } else {
    jit->movi(reg, int64_t(imm));
  }
}

void dynarec_load_next_pc_imm(regcache* c, JitState* jit, uint32_t pc, uint32_t imm) {
  native_register* v0 = &c->nregs[0];
  if (v0->prio == REG_IS_LOADED && v0->emulated_register == int16_t(REG_PC)) {
    dynarec_load_imm(c, jit, JIT_V0, pc, imm);
  } else {
    unload(c, jit, v0);
    jit->movi(JIT_V0, int64_t(imm));
  }
  // Locked: no later output (a delay slot's, a link register) may take the next PC's register.
  v0->prio = REG_IS_LOADED;
  // No guest word is named, so lookups miss this entry and no write-back stores it.
  v0->emulated_register = -1;
  v0->zero_extended = true;
  v0->extended = false;
  v0->locked = true;
}

void dynarec_load_next_pc(regcache* c, JitState* jit, uint16_t reg) {
  native_register* v0 = &c->nregs[0];
  // Three cases follow: JIT_V0 already holds the word, another entry does, or it is read from the
  // state. In all three JIT_V0 ends up zero-extended and locked.
  if (v0->prio >= REG_IS_LOADED && v0->emulated_register != int16_t(reg)) unload(c, jit, v0);

  if (holdsWord(v0) && v0->emulated_register == int16_t(reg)) {
    if (!v0->zero_extended) jit->extr_ui(JIT_V0, JIT_V0);
  } else if (native_register* other = findMapping(c, reg, false); other && other != v0) {
    if (other->zero_extended) {
      jit->movr(JIT_V0, regOf(c, other));
    } else {
      jit->extr_ui(JIT_V0, regOf(c, other));
    }
    *v0 = *other;  // its dirtiness moves with it
    discard(other);
  } else {
    if (reg == 0) {
      jit->movi(JIT_V0, 0);
    } else {
      jit->ldxi_ui(JIT_V0, DYNAREC_REG_STATE, int64_t(reg) * 4);
    }
    v0->prio = reg == 0 ? REG_IS_ZERO : REG_IS_LOADED;
    v0->emulated_register = int16_t(reg);
    v0->zero_extended = v0->locked = true;
    v0->extended = reg == 0;
    v0->used = v0->output = false;
    return;
  }
  // Stored now, so the entry is clean while it serves as the next PC. It still names the guest
  // word, which later reads may share but outputs may not take.
  writeBack(c, jit, v0, true);
  v0->zero_extended = v0->locked = true;
  v0->extended = false;
  v0->used = v0->output = false;
}

// Emits no load: JIT_V0 has to hold the zero-extended PC already, and its entry must have nothing
// to store, as it is overwritten here.
void dynarec_preload_pc(regcache* c, JitState* jit) {
  native_register* v0 = &c->nregs[0];
  v0->emulated_register = int16_t(REG_PC);
  v0->prio = REG_IS_LOADED;
  v0->zero_extended = true;
  jit->live(JIT_V0);
}

// Fixes the register layout that a branch target will expect. Kept words are brought to
// sign-extended form so that the paths meeting there agree; locked, used and other entries are
// written back if dirty and dropped.
dynarec_reg_picture dynarec_regcache_keep_for_target(regcache* c, JitState* jit) {
  dynarec_reg_picture p{};
  for (int i = 0; i < kEntries; ++i) {
    native_register* n = &c->nregs[i];
    const int16_t word = n->emulated_register;
    if (holdsWord(n) && word >= 1 && word <= int16_t(REG_HI) && !n->locked && !n->used) {
      if (!n->extended) jit->extr_i(kEntryReg[i], kEntryReg[i]);
      n->extended = true;
      n->zero_extended = false;
      p.reg[i] = word;
      p.dirty[i] = n->prio == REG_IS_DIRTY;
      n->prio = p.dirty[i] ? REG_IS_DIRTY : REG_IS_LOADED;
    } else {
      writeBack(c, jit, n, true);
      discard(n);
      p.reg[i] = -1;
      p.dirty[i] = false;
    }
  }
  return p;
}

void dynarec_regcache_clean_for_picture(regcache* c, JitState* jit, const dynarec_reg_picture& p) {
  for (int i = 0; i < kEntries; ++i) {
    native_register* n = &c->nregs[i];
    // The picture promises that a word not marked dirty is already in the state, so such a word
    // must be stored before the jump.
    if (n->prio == REG_IS_DIRTY && !(p.dirty[i] && n->emulated_register == p.reg[i])) writeBack(c, jit, n, true);
  }
}

// Brings the entries to the picture. Loads read the state, so dirty words that do not match must
// be stored first, as dynarec_regcache_clean_for_picture does. With only_missing false every
// pictured word is reloaded.
void dynarec_regcache_load_picture(regcache* c, JitState* jit, const dynarec_reg_picture& p,
                                   bool only_missing) {
  auto in_picture = [&p](int16_t word) {
    for (int16_t r : p.reg) {
      if (r == word) return true;
    }
    return false;
  };
  for (int i = 0; i < kEntries; ++i) {
    native_register* n = &c->nregs[i];
    if (p.reg[i] < 0) {
      // Keeping a word that the picture places elsewhere would map it twice.
      if (!only_missing || (holdsWord(n) && in_picture(n->emulated_register))) discard(n);
      continue;
    }
    if (only_missing && holdsWord(n) && n->emulated_register == p.reg[i]) {
      // Held already (dirty only where the picture has it dirty): sign-extended in place.
      if (!n->extended) jit->extr_i(kEntryReg[i], kEntryReg[i]);
    } else {
      jit->ldxi_i(kEntryReg[i], DYNAREC_REG_STATE, int64_t(p.reg[i]) * 4);
      discard(n);
      n->emulated_register = p.reg[i];
    }
    n->extended = true;
    n->zero_extended = false;
    n->prio = p.dirty[i] ? REG_IS_DIRTY : REG_IS_LOADED;
  }
}

void dynarec_regcache_forget_clean(regcache* c) {
  for (auto& n : c->nregs) {
    if (n.prio != REG_IS_DIRTY) discard(&n);
  }
}

// Saves the table before one side of a fork is emitted. dynarec_regcache_leave_branch puts it
// back, so the other side starts from what the registers held at the fork.
native_register* dynarec_regcache_enter_branch(regcache* c) {
  auto* copy = static_cast<native_register*>(
      dynarec_malloc(c->state, DYNAREC_MEM_DYNAREC, sizeof(c->nregs)));
  if (copy) {
    std::memcpy(copy, c->nregs, sizeof(c->nregs));
  } else {
    c->failed = true;
  }
  return copy;
}

// Restores and frees the copy, so a copy is good for one call; null, from a failed allocation,
// leaves the table as it is.
void dynarec_regcache_leave_branch(regcache* c, native_register* copy) {
  if (!copy) return;
  std::memcpy(c->nregs, copy, sizeof(c->nregs));
  dynarec_free(c->state, DYNAREC_MEM_DYNAREC, sizeof(c->nregs), copy);
}

void dynarec_regcache_mark_live(regcache* c, JitState* jit) {
  if (c->nregs[4].used || c->nregs[4].prio > REG_IS_TEMP) jit->live(JIT_R1);
  if (c->nregs[5].used || c->nregs[5].prio > REG_IS_TEMP) jit->live(JIT_R2);
  jit->live(DYNAREC_REG_STATE);
  jit->live(DYNAREC_REG_CYCLE);
}

const char* dynarec_reg_name(uint16_t reg) {
  static const char* const kNames[34] = {
      "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3",
      "t4",   "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
      "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra", "lo", "hi"};
  // Words 32 and 33 are lo and hi; anything above gives an empty string.
  return reg < 34 ? kNames[reg] : "";
}
