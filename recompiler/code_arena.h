// The code arena: one large shared mapping that a machine's translated code is carved from, so that
// placing a block costs no system call and freed code is reused. The same pages are mapped twice:
// writable at one address and read+execute at another, never both writable and executable through
// one mapping. Space is handed out by the code-buffer allocator working on the writable view.
#pragma once

#include <cstddef>
#include <cstdint>

struct dynarec_code_arena;

// Null when the system refuses the mappings (the caller then maps each block itself).
dynarec_code_arena* dynarec_code_arena_create(size_t bytes);
void dynarec_code_arena_destroy(dynarec_code_arena* arena);
// The executable address of size fresh bytes; null when no free run of that size is left.
void* dynarec_code_arena_alloc(dynarec_code_arena* arena, size_t size);
// Gives back space from dynarec_code_arena_alloc (its executable address).
void dynarec_code_arena_free(dynarec_code_arena* arena, const void* code);
// The writable alias of an executable address inside the arena.
uint8_t* dynarec_code_arena_writable(dynarec_code_arena* arena, const void* code);
bool dynarec_code_arena_owns(const dynarec_code_arena* arena, const void* code);
size_t dynarec_code_arena_capacity(const dynarec_code_arena* arena);
