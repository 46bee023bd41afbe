// Memory accounting: every allocation of the recompiler is counted in one of four process-wide
// classes (wrapping u32 counters), printed as a usage line when the cycle counter crosses a 2^28
// boundary and when a machine is destroyed.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

void dynarec_register(dynarec_mem_class cls, uint32_t size);
void dynarec_unregister(dynarec_mem_class cls, uint32_t size);
void* dynarec_malloc(dynarec_state* state, dynarec_mem_class cls, uint32_t size);
void* dynarec_calloc(dynarec_state* state, dynarec_mem_class cls, uint32_t size);
void dynarec_free(dynarec_state* state, dynarec_mem_class cls, uint32_t size, void* ptr);
void dynarec_print_info(dynarec_state* state);
// Gives emitted code back to the code pool or the code arena that holds it (code the generator
// mapped itself goes with its generator state).
void dynarec_release_code(dynarec_state* state, void* code);

// Process-wide state shared by all machines; the host serialises creation and destruction.
extern uint32_t dynarec_jit_claims;
extern void* dynarec_code_tlsf;
extern uint32_t dynarec_bytes[DYNAREC_MEM_CLASSES];
