// The x86-64 translator: plugs into the recompiler machine through its dynarec_translator hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recompiler/state.h"

// The code generator of this build.
extern const dynarec_translator dynarec_x86_translator;

// Whether machines created from now on get the translator (true) or are left to the
// interpreter; the host may turn translation off before creating a machine.
extern bool dynarec_translation_enabled;

// Bytes of the code arena of machines created from now on (32 MiB unless the host changes it).
extern size_t dynarec_code_arena_bytes;

// Makes a machine translate its blocks with t: creates the compiler state and generates the
// dispatcher and RW wrapper. 0 (also when the machine has a translator already), or -12 (out of
// memory) / -22 (bad argument) with nothing changed.
int dynarec_attach_translator(dynarec_state* state, const dynarec_translator* t);

// Translates a block: 0, or -12 when the code generator fails (the block keeps its old code).
int dynarec_compile_block(dynarec_cstate* cstate, block* b);
// Places the code of a realized generator state (jit_state: a dynarec::JitState) in the code pool,
// the machine's code arena (dropping every other block when it is full) or memory the generator
// maps itself; the code address, or null.
void* dynarec_emit_code(dynarec_state* state, block* b, void* jit_state, uint32_t* code_size);
