// The code-buffer allocator: a two-level segregated fit pool over the host's code buffer. The
// control record sits at the start of the buffer and the single pool follows it; 8-byte alignment,
// 32 second-level lists per first-level class, blocks below 256 bytes in the first class.
#pragma once

#include <cstddef>
#include <cstdint>

// Null (with a message on stdout) when the buffer is misaligned or its size is out of range.
void* dynarec_tlsf_create(void* memory, size_t bytes);
void dynarec_tlsf_destroy(void* tlsf);
void* dynarec_tlsf_malloc(void* tlsf, size_t size);
void dynarec_tlsf_free(void* tlsf, void* ptr);
// Shrinks (or grows, when the next block is free) an allocation in place; null when it cannot.
void* dynarec_tlsf_realloc_in_place(void* tlsf, void* ptr, size_t size);
size_t dynarec_tlsf_block_size(const void* ptr);
