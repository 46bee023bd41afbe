// Instruction rewriting (simplification and meta-instructions), I/O flags for loads and stores,
// multiply/divide result flags and early register unloads: passes of the optimizer.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

int dynarec_transform_ops(dynarec_state* state, block* b);
int dynarec_flag_io(dynarec_state* state, block* b);
int dynarec_flag_mults_divs(block* b);
int dynarec_early_unload(block* b);

bool is_nop(uint32_t word);
