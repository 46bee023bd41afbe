/*
 * Wraps the C heap so that a successful allocation adds its size to the counter of its class and a
 * free takes it off again. No size is stored with a block, so callers hand the same class and size
 * to both ends. The counters then feed the usage queries and the periodic report, while emitted
 * code goes back to its pool or arena.
 */
#include "recompiler/memory.h"

#include <cstdlib>

#include "recompiler/code_arena.h"
#include "recompiler/tlsf.h"

uint32_t dynarec_jit_claims = 0;
void* dynarec_code_tlsf = nullptr;
uint32_t dynarec_bytes[DYNAREC_MEM_CLASSES] = {};

void dynarec_register(dynarec_mem_class cls, uint32_t size) { dynarec_bytes[cls] += size; }

void dynarec_unregister(dynarec_mem_class cls, uint32_t size) { dynarec_bytes[cls] -= size; }

void* dynarec_malloc(dynarec_state*, dynarec_mem_class cls, uint32_t size) {
  // A request for 0 bytes asks for 1, so a null result means failure and is not counted.
  void* p = std::malloc(size ? size : 1);
  if (p) dynarec_register(cls, size);
  return p;
}

void* dynarec_calloc(dynarec_state*, dynarec_mem_class cls, uint32_t size) {
  void* p = std::calloc(1, size ? size : 1);
  if (p) dynarec_register(cls, size);
  return p;
}

void dynarec_free(dynarec_state*, dynarec_mem_class cls, uint32_t size, void* ptr) {
  // The counter drops even when ptr is null.
  dynarec_unregister(cls, size);
  std::free(ptr);
}

uint32_t dynarec_get_mem_usage(dynarec_mem_class cls) {
  return cls < DYNAREC_MEM_CLASSES ? dynarec_bytes[cls] : 0;
}

uint32_t dynarec_get_total_mem_usage() {
  uint32_t total = 0;
  for (uint32_t v : dynarec_bytes) total += v;
  return total;
}

float dynarec_get_average_ipi() {
  uint32_t mips = dynarec_bytes[DYNAREC_MEM_MIPS];
  return mips ? float(dynarec_bytes[DYNAREC_MEM_CODE]) / float(mips) : 0.0f;
}

void dynarec_print_info(dynarec_state* s) {
  uint32_t top = s->current_cycle & 0xF0000000u;
  // Prints once per change of the top four bits, such as 0x0FFFFFFF to 0x10000000.
  if (top == s->old_cycle_counter) return;
  dynarec_info("Recompiler memory: IR %u KiB, code %u KiB, guest code %u KiB, total %u KiB, "
               "%f host bytes per guest byte\n",
               dynarec_bytes[DYNAREC_MEM_IR] >> 10, dynarec_bytes[DYNAREC_MEM_CODE] >> 10,
               dynarec_bytes[DYNAREC_MEM_MIPS] >> 10, dynarec_get_total_mem_usage() >> 10,
               double(dynarec_get_average_ipi()));
  s->old_cycle_counter = top;
}

void dynarec_release_code(dynarec_state* s, void* code) {
  if (!code) return;
  if (s->code_pool) {
    dynarec_tlsf_free(s->code_pool, code);
  } else if (dynarec_code_arena_owns(s->code_arena, code)) {
    dynarec_code_arena_free(s->code_arena, code);
  }
}
