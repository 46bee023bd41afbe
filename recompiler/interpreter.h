// The interpreter: runs the instructions of a decoded block directly on the register file, one
// handler per instruction, for blocks that are not translated, emulated branches, delayed loads
// at block boundaries and admitted fallbacks. Handler families live in interp_alu.cpp,
// interp_mem.cpp and interp_cop.cpp, mirroring the emitter's files.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

// Runs the block from the instruction at pc until a handler returns a PC.
uint32_t dynarec_emulate_block(dynarec_state* state, block* b, uint32_t pc);
// Finishes a delayed load into reg (value in temp_reg) around the first instruction at pc.
uint32_t dynarec_handle_load_delay(dynarec_state* state, block* b, uint32_t pc, uint8_t reg);
bool is_branch_taken(const uint32_t* gpr, uint32_t word);
