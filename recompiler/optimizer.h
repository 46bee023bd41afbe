// The optimizer: passes over a new block's opcode records that rewrite instructions in place
// (never inserting or deleting records) and set the flags that steer the emitter and interpreter.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

// ---- Pipeline ----
int dynarec_optimize(dynarec_state* state, block* b);
void dynarec_detect_idle(block* b);

// ---- Control-flow and load-delay passes ----
int dynarec_remove_div_by_zero_check_sequence(block* b);
int dynarec_handle_load_delays(block* b);
int dynarec_swap_load_delays(block* b);
int dynarec_transform_branches(block* b);
int dynarec_local_branches(dynarec_state* state, block* b);
int dynarec_test_preload_pc(block* b);
