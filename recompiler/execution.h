// Building blocks from guest memory, the dispatcher's C path, interpreter fallbacks with their
// admission protocol, and the block-boundary hook.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

// Finds or builds the block at pc; null when none can be had (exit flags say why).
block* dynarec_get_block(dynarec_state* state, uint32_t pc);

// The dispatcher's C path: the code to enter for pc, or null when the block was run here (or the
// run must stop); next_pc holds where to continue.
void* get_next_block_func(dynarec_state* state, uint32_t pc);

uint32_t dynarec_fallback_block(dynarec_state* state, block* b, uint32_t pc, uint32_t reason,
                                int code);
uint32_t dynarec_fallback_unsupported_control_flow(dynarec_state* state, block* b, uint32_t pc);
uint32_t dynarec_check_load_delay(dynarec_state* state, uint32_t pc, uint8_t reg);

// Fallback admission: fills last_fallback, asks the host, counts. True when admitted.
bool dynarec_begin_fallback(dynarec_state* state, uint32_t reason, uint32_t pc, int code);
// Calls the block-boundary hook; true when the dispatcher should look pc up and run it.
bool dynarec_run_block_boundary(dynarec_state* state, uint32_t pc);

// The C dispatcher used without a translator: the generated dispatcher's loop, cycle checks,
// boundary hook and code LUT lookup, with every block interpreted. Returns the remaining cycles.
int32_t dynarec_c_dispatcher(dynarec_state* state, uint32_t pc, int32_t remaining);
