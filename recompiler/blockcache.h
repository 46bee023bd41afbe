// The block cache: which block starts at a PC, which block contains a PC, and whether a guest store
// can touch translated code at all (the code bitmap). Invalidation is lazy: a store into code only
// clears code LUT entries; the C path compares the block's hash with guest memory at its next
// entry and rebuilds the block only when the instructions really changed.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

constexpr uint32_t DYNAREC_BUCKETS = 16384;
constexpr uint32_t DYNAREC_PAGES = 640;  // one per 1,024 code slots (4 KiB of guest code)

struct blockcache {
  dynarec_state* state;
  block* buckets[DYNAREC_BUCKETS];  // chained by block::next; index (physical pc >> 2) & 0x3FFF
  block* pages[DYNAREC_PAGES];      // chained by block::next_in_page; page of the first slot
  uint32_t max_nb_ops;              // largest nb_ops ever registered (never lowered)
  uint8_t* bitmap;  // the state's code_bits: set while a registered block covers the slot
};

blockcache* dynarec_blockcache_init(dynarec_state* state);
void dynarec_free_block_cache(blockcache* cache);

block* dynarec_find_block(const blockcache* cache, uint32_t pc);
block* dynarec_find_block_from_lut(const blockcache* cache, uint32_t bucket, uint32_t pc);
uint32_t dynarec_get_lut_entry(const block* b);

void dynarec_register_block(blockcache* cache, block* b);
void dynarec_unregister_block(blockcache* cache, block* b);
void remove_from_code_lut(blockcache* cache, block* b);

uint32_t dynarec_calculate_block_hash(const block* b);
bool dynarec_block_is_outdated(dynarec_state* state, block* b);

void dynarec_invalidate_blocks(blockcache* cache, uint32_t address, uint32_t length);

void dynarec_free_block(dynarec_state* state, block* b);
void dynarec_free_all_blocks(blockcache* cache);
void dynarec_remove_outdated_blocks(blockcache* cache, block* keep);
// Frees every block but keep (which may be null or a block outside the cache).
void dynarec_flush_blocks(blockcache* cache, block* keep);

inline bool dynarec_bitmap_test(const blockcache* cache, uint32_t slot) {
  return (cache->bitmap[slot >> 3] >> (slot & 7)) & 1;
}
