// Memory and coprocessor callbacks: every access the fast paths cannot do, every coprocessor
// transfer not inlined and every coprocessor operation goes through these C functions, reached
// from generated code through the RW wrapper or called by the interpreter.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

uint32_t dynarec_rw(dynarec_state* state, uint32_t word, uint32_t base, uint32_t rt_value,
                    uint32_t* flags, block* b);
void dynarec_rw_cb(dynarec_state* state, uint32_t word);
// A load or store of a block in direct mode whose inline RAM access did not apply (an address
// outside the RAM windows, a misaligned address, a page's interest): the low half of
// word_and_progress is the instruction word, the high half the block progress to publish, a
// store's value is in state->access_value. Returns a load's value sign-extended to 64 bits.
uint64_t dynarec_direct_access(dynarec_state* state, uint32_t base, uint64_t word_and_progress);
void dynarec_rw_generic_cb(dynarec_state* state, uint32_t arg);
void dynarec_mfc_cb(dynarec_state* state, uint32_t word);
void dynarec_mtc_cb(dynarec_state* state, uint32_t word);
void dynarec_cp_cb(dynarec_state* state, uint32_t word);

uint32_t dynarec_mfc(dynarec_state* state, uint32_t word);
uint32_t dynarec_mfc2(dynarec_state* state, uint8_t reg);
void dynarec_mtc(dynarec_state* state, uint32_t word, uint8_t reg, uint32_t value);
void dynarec_mtc0(dynarec_state* state, uint8_t reg, uint32_t value);
void dynarec_rfe(dynarec_state* state);
void dynarec_cp(dynarec_state* state, uint32_t word);
uint32_t dynarec_memset(dynarec_state* state);
void __segfault_cb(dynarec_state* state, uint32_t address, const block* b);
// Reads the instruction word at pc; false (with DYNAREC_EXIT_SEGFAULT) when pc is in no entry.
bool dynarec_read_opcode_checked(dynarec_state* state, uint32_t pc, uint32_t* word);
uint32_t dynarec_read_opcode(dynarec_state* state, uint32_t pc);
uint32_t dynarec_cycles_of_opcode(const dynarec_state* state, uint32_t word);

// Built-in region callbacks over plain host memory.
void dynarec_default_sb(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint8_t v);
void dynarec_default_sh(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint16_t v);
void dynarec_default_sw(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint32_t v);
void dynarec_default_swu(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint32_t v);
uint32_t dynarec_default_lb(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
uint32_t dynarec_default_lh(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
uint32_t dynarec_default_lw(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
uint32_t dynarec_default_lwu(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
