// The register cache: while one block is translated, which host register holds which guest word
// of the state (general registers, LO/HI, the load-delay temporary, the next PC), when it is
// loaded and written back, and which host registers are free as temporaries. Every decision is
// taken at translation time; only its consequence (a load, a store, an extension, a move) is
// emitted.
#pragma once

#include <cstdint>

#include "recompiler/codegen/jit.h"
#include "recompiler/state.h"

// Registers every piece of generated code relies on.
constexpr dynarec::JitReg DYNAREC_REG_STATE = dynarec::JIT_V4;  // the dynarec_state
constexpr dynarec::JitReg DYNAREC_REG_CYCLE = dynarec::JIT_R0;  // target_cycle - current_cycle

// Extension of a value held in a host register, as callers ask for it.
constexpr uint8_t REG_EXT = 1;   // sign extension of the low 32 bits
constexpr uint8_t REG_ZEXT = 2;  // zero extension of the low 32 bits

constexpr int NUM_REGS = 4;   // JIT_V0..JIT_V3
constexpr int NUM_TEMPS = 2;  // JIT_R1, JIT_R2

enum dynarec_reg_prio : uint8_t {
  REG_IS_TEMP = 0,
  REG_IS_TEMP_VALUE = 1,
  REG_IS_ZERO = 2,
  REG_IS_LOADED = 3,
  REG_IS_DIRTY = 4,
};

struct native_register {
  bool used, output, extend, extended, zero_extend, zero_extended, locked;
  int16_t emulated_register;
  intptr_t value;
  uint8_t prio;
};

struct regcache {
  dynarec_state* state;
  native_register nregs[NUM_REGS + NUM_TEMPS];
  bool failed;  // out of registers or memory: the block's translation is abandoned
};

using dynarec::JitReg;
using dynarec::JitState;

regcache* dynarec_regcache_init(dynarec_state* state);
void dynarec_free_regcache(regcache* cache);
void dynarec_regcache_reset(regcache* cache);

JitReg dynarec_alloc_reg_in(regcache* cache, JitState* jit, uint16_t reg, uint8_t flags);
JitReg dynarec_alloc_reg_out(regcache* cache, JitState* jit, uint16_t reg, uint8_t flags);
JitReg dynarec_alloc_reg_temp(regcache* cache, JitState* jit);
JitReg dynarec_alloc_reg_temp_with_value(regcache* cache, JitState* jit, intptr_t value);
JitReg dynarec_alloc_reg(regcache* cache, JitState* jit, JitReg reg);
void dynarec_free_reg(regcache* cache, JitReg reg);
void dynarec_free_regs(regcache* cache);

uint8_t dynarec_get_reg_in_flags(const regcache* cache, JitReg reg);
void dynarec_set_reg_out_flags(regcache* cache, JitReg reg, uint8_t flags);

void dynarec_remap_reg(regcache* cache, JitState* jit, JitReg reg, uint16_t reg_out, bool discard);
void dynarec_clean_reg_if_loaded(regcache* cache, JitState* jit, uint16_t reg, bool unload);
void dynarec_discard_reg_if_loaded(regcache* cache, uint16_t reg);
// Writes guest word reg back when its cached copy is dirty and leaves it dirty: for a path that
// needs the state word current while the other paths keep the copy as it is.
void dynarec_storeback_reg_if_dirty(regcache* cache, JitState* jit, uint16_t reg);
void dynarec_clean_reg(regcache* cache, JitState* jit, JitReg reg);
void dynarec_unload_reg(regcache* cache, JitState* jit, JitReg reg);
bool dynarec_reg_is_loaded(const regcache* cache, uint16_t reg);
void dynarec_clean_regs(regcache* cache, JitState* jit);
void dynarec_storeback_regs(regcache* cache, JitState* jit);
bool dynarec_has_dirty_regs(const regcache* cache);

void dynarec_load_imm(regcache* cache, JitState* jit, JitReg reg, uint32_t pc, uint32_t imm);
void dynarec_load_next_pc_imm(regcache* cache, JitState* jit, uint32_t pc, uint32_t imm);
void dynarec_load_next_pc(regcache* cache, JitState* jit, uint16_t reg);
void dynarec_preload_pc(regcache* cache, JitState* jit);

// The guest words a branch target keeps cached: for each entry, the word it holds (sign-extended)
// or -1, and whether the state's copy of that word may be older than the entry (dirty).
struct dynarec_reg_picture {
  int16_t reg[NUM_REGS + NUM_TEMPS];
  bool dirty[NUM_REGS + NUM_TEMPS];
};
// At a branch target, on the straight path into it: keeps the general registers, LO and HI that
// are cached (sign-extending any that is not), dirty or clean as they are, and writes back and
// forgets the rest. Returns what is kept.
dynarec_reg_picture dynarec_regcache_keep_for_target(regcache* cache, JitState* jit);
// On a jump back to a target: writes back every dirty entry that the picture does not hold dirty in
// the same entry, so that the words the jump leaves dirty are those the target expects dirty.
void dynarec_regcache_clean_for_picture(regcache* cache, JitState* jit, const dynarec_reg_picture& picture);
// Makes the cache hold the picture: loads each of its words whose entry does not already hold it
// (all of them unless only_missing) and forgets words that are not in it; an entry that holds its
// word already is sign-extended in place. With only_missing every entry the picture does not hold
// dirty in the same place must be clean (dynarec_regcache_clean_for_picture: a jump into the
// target).
void dynarec_regcache_load_picture(regcache* cache, JitState* jit, const dynarec_reg_picture& picture,
                                   bool only_missing);
// Forgets every entry that is not dirty: for a path that shares the cache's record with another
// path whose registers it does not hold (a branch's way out after the jump's own loads).
void dynarec_regcache_forget_clean(regcache* cache);

native_register* dynarec_regcache_enter_branch(regcache* cache);
void dynarec_regcache_leave_branch(regcache* cache, native_register* copy);
void dynarec_regcache_mark_live(regcache* cache, JitState* jit);

const char* dynarec_reg_name(uint16_t reg);
