/*
 * Keeps recompiled blocks findable by address and withdraws trust in them when the code under them
 * may have changed. A registered block sits in two lists, a hash bucket and a page of code slots,
 * and its slots are marked in a bitmap. A non-zero LUT entry at its first slot means it is
 * trusted. Invalidation only clears LUT entries; dynarec_block_is_outdated later compares hashes
 * and either restores the entry or reports the block as stale. Blocks must be unregistered before
 * they are freed.
 */
#include "recompiler/blockcache.h"

#include <cstring>

#include "recompiler/memory.h"
#include "recompiler/tlsf.h"

namespace {

// The mask picks a valid bucket only while DYNAREC_BUCKETS is a power of two.
uint32_t bucket_of(uint32_t pc) { return (dynarec_kunseg(pc) >> 2) & (DYNAREC_BUCKETS - 1); }

// The block's slot range, cut at the end of the code slots.
void slot_range(const block* b, uint32_t* start, uint32_t* count) {
  *start = dynarec_code_slot(b->pc);
  // A block of 8 instructions that starts 3 slots before the end counts as 3.
  uint32_t room = DYNAREC_CODE_SLOTS - *start;
  *count = b->nb_ops < room ? b->nb_ops : room;
}

void set_bits(blockcache* c, uint32_t from, uint32_t to, bool on) {
  for (uint32_t i = from; i < to; ++i) {
    if (on)
      c->bitmap[i >> 3] |= uint8_t(1u << (i & 7));
    else
      c->bitmap[i >> 3] &= uint8_t(~(1u << (i & 7)));
  }
}

bool any_bits(const blockcache* c, uint32_t from, uint32_t to) {
  // Single bits up to a byte boundary, then whole bytes, then the rest: for 5 to 20 that is bits 5
  // to 7, the byte for 8 to 15, and bits 16 to 19.
  uint32_t i = from;
  while (i < to && (i & 7)) {
    if (dynarec_bitmap_test(c, i)) return true;
    ++i;
  }
  while (i + 8 <= to) {
    if (c->bitmap[i >> 3]) return true;
    i += 8;
  }
  for (; i < to; ++i)
    if (dynarec_bitmap_test(c, i)) return true;
  return false;
}

void clear_lut_range(dynarec_state* s, const block* b) {
  uint32_t start, count;
  slot_range(b, &start, &count);
  for (uint32_t i = 0; i < count; ++i) dynarec_lut_set(s, start + i, 0);
}

void kill_block(blockcache* c, block* b) {
  if (b->flags & BLOCK_IS_DEAD) return;
  // The LUT and the lists are cleaned first, because both steps read the block that the last call
  // frees.
  b->flags |= BLOCK_IS_DEAD;
  if (b->function) remove_from_code_lut(c, b);
  dynarec_unregister_block(c, b);
  dynarec_free_block(c->state, b);
}

}  // namespace

blockcache* dynarec_blockcache_init(dynarec_state* s) {
  // The lists count as empty only because the memory starts out zeroed.
  auto* c = static_cast<blockcache*>(dynarec_calloc(s, DYNAREC_MEM_DYNAREC, sizeof(blockcache)));
  if (!c) return nullptr;
  c->state = s;
  // The bitmap belongs to the state, so dynarec_free_block_cache does not release it.
  c->bitmap = s->code_bits;
  return c;
}

block* dynarec_find_block(const blockcache* c, uint32_t pc) {
  uint32_t phys = dynarec_kunseg(pc);
  for (block* b = c->buckets[bucket_of(pc)]; b; b = b->next)
    if (dynarec_kunseg(b->pc) == phys) return b;
  return nullptr;
}

// Finds a block that contains pc, not just one that starts there. Blocks are filed by their start,
// so the caller has to name the bucket to search.
block* dynarec_find_block_from_lut(const blockcache* c, uint32_t bucket, uint32_t pc) {
  uint32_t phys = dynarec_kunseg(pc);
  for (block* b = c->buckets[bucket & (DYNAREC_BUCKETS - 1)]; b; b = b->next) {
    uint32_t start = dynarec_kunseg(b->pc);
    if (phys >= start && phys - start < 4u * b->nb_ops) return b;
  }
  return nullptr;
}

// Word index within the low 64 KiB of the address: 0x80011234 gives 0x1234 >> 2 = 0x48D.
uint32_t dynarec_get_lut_entry(const block* b) { return (b->pc & 0xFFFC) >> 2; }

void dynarec_register_block(blockcache* c, block* b) {
  uint32_t bucket = bucket_of(b->pc);
  b->next = c->buckets[bucket];
  c->buckets[bucket] = b;
  uint32_t start, count;
  slot_range(b, &start, &count);
  // A page is 1024 slots, and a block is listed only under the page it starts in, even if it runs
  // into the next.
  uint32_t page = start >> 10;
  b->next_in_page = c->pages[page];
  c->pages[page] = b;
  // Unregistering does not lower this, so it stays an upper bound on how far back a covering block
  // can start.
  if (b->nb_ops > c->max_nb_ops) c->max_nb_ops = b->nb_ops;
  set_bits(c, start, start + count, true);
  if (b->function) remove_from_code_lut(c, b);
}

void dynarec_unregister_block(blockcache* c, block* b) {
  // Walking the links instead of the blocks lets the head of the list be removed like any other
  // entry.
  block** link = &c->buckets[bucket_of(b->pc)];
  while (*link && *link != b) link = &(*link)->next;
  if (!*link) {
    dynarec_error("recompiler error: block 0x%08x is missing from the block cache\n", b->pc);
    return;
  }
  *link = b->next;

  uint32_t s, n;
  slot_range(b, &s, &n);
  block** plink = &c->pages[s >> 10];
  while (*plink && *plink != b) plink = &(*plink)->next_in_page;
  if (*plink) *plink = b->next_in_page;

  set_bits(c, s, s + n, false);
  // With an empty range, s + n - 1 below would wrap around at slot 0.
  if (!n) return;
  // Blocks may overlap: give back the bits of every block still covering part of the range.
  uint32_t first_page = (s > c->max_nb_ops ? s - c->max_nb_ops : 0) >> 10;
  uint32_t last_page = (s + n - 1) >> 10;
  for (uint32_t page = first_page; page <= last_page; ++page) {
    for (block* o = c->pages[page]; o; o = o->next_in_page) {
      uint32_t os, on;
      slot_range(o, &os, &on);
      uint32_t from = os > s ? os : s;
      uint32_t to = os + on < s + n ? os + on : s + n;
      if (from < to) set_bits(c, from, to, true);
    }
  }
}

void remove_from_code_lut(blockcache* c, block* b) {
  if (b->function) clear_lut_range(c->state, b);
}

uint32_t dynarec_calculate_block_hash(const block* b) {
  uint32_t h = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    h += b->code[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

bool dynarec_block_is_outdated(dynarec_state* s, block* b) {
  uint32_t slot = dynarec_code_slot(b->pc);
  // A set entry means nothing was invalidated since the last check, which saves hashing the code
  // again.
  if (dynarec_lut_get(s, slot)) return false;
  if (dynarec_calculate_block_hash(b) != b->hash) return true;
  // A block without translated code gets the next-block entry instead, so that it counts as
  // trusted too.
  dynarec_lut_set(s, slot,
                  b->function ? uintptr_t(b->function) : uintptr_t(s->get_next_block_entry));
  return false;
}

void dynarec_invalidate_blocks(blockcache* c, uint32_t address, uint32_t length) {
  dynarec_state* st = c->state;
  uint32_t len = length < 0x200000 ? length : 0x200000;
  uint32_t s = dynarec_code_slot(address);
  // Rounded up, so that 5 bytes touch 2 words.
  uint32_t words = (len + 3) >> 2;
  if (words > DYNAREC_CODE_SLOTS - s) words = DYNAREC_CODE_SLOTS - s;
  st->stats.invalidate_calls++;
  st->stats.invalidate_words += words;
  // The bitmap gives a quick way out for writes to memory that holds no blocks.
  if (!length || !words || !any_bits(c, s, s + words)) {
    st->stats.invalidate_guarded++;
    return;
  }
  uint64_t scans = 0, revoked = 0;
  // Looks back by the longest block, since one that starts earlier may reach into the range: slot
  // 4100 with a longest block of 200 begins the search at page 3, not 4.
  uint32_t first_page = (s > c->max_nb_ops ? s - c->max_nb_ops : 0) >> 10;
  uint32_t last_page = (s + words - 1) >> 10;
  for (uint32_t page = first_page; page <= last_page; ++page) {
    for (block* b = c->pages[page]; b; b = b->next_in_page) {
      ++scans;
      uint32_t start = dynarec_kunseg(b->pc);
      // Blocks run through the C path (not translated) are revoked too: their LUT entry is what
      // makes the C path trust them without a hash check.
      if (start < address + len && address < start + 4u * b->nb_ops &&
          dynarec_lut_get(st, dynarec_code_slot(b->pc))) {
        // The block stays registered; its hash decides later whether it can be used again.
        clear_lut_range(st, b);
        ++revoked;
      }
    }
  }
  st->stats.invalidate_block_scans += scans;
  st->stats.invalidate_revoked += revoked;
}

// Does not touch the lists: the block must have left its bucket and page already, or they would
// point to freed memory.
void dynarec_free_block(dynarec_state* s, block* b) {
  dynarec_unregister(DYNAREC_MEM_MIPS, 4u * b->nb_ops);
  if (!(b->flags & BLOCK_NO_OPCODE_LIST)) {
    b->flags |= BLOCK_NO_OPCODE_LIST;
    // The allocation starts with a header in front of the list, so the pointer steps back by that
    // much before it is freed.
    if (b->opcode_list)
      dynarec_free(s, DYNAREC_MEM_IR, dynarec_opcode_list_bytes(b->nb_ops),
                   reinterpret_cast<uint8_t*>(b->opcode_list) - DYNAREC_OPCODE_LIST_HEADER);
    b->opcode_list = nullptr;
  }
  if (b->jit && s->translator && s->translator->free_jit) s->translator->free_jit(s, b->jit);
  b->jit = nullptr;
  if (b->function) {
    dynarec_release_code(s, b->function);
    dynarec_unregister(DYNAREC_MEM_CODE, b->code_size);
  }
  dynarec_free(s, DYNAREC_MEM_IR, sizeof(block), b);
}

void dynarec_free_all_blocks(blockcache* c) { dynarec_flush_blocks(c, nullptr); }

void dynarec_remove_outdated_blocks(blockcache* c, block* keep) {
  dynarec_info("Code buffer nearly full; freeing stale and old blocks\n");
  dynarec_state* s = c->state;
  for (uint32_t i = 0; i < DYNAREC_BUCKETS; ++i) {
    block* b = c->buckets[i];
    while (b) {
      // Read before kill_block frees b.
      block* next = b->next;
      if (b != keep) {
        // A block past this age is dropped even if its code has not changed; a younger one stays
        // if it is trusted or its hash still matches.
        bool young = s->current_cycle - b->precompile_date <= 0x8000000u;
        bool keep_it = false;
        if (young) {
          uint32_t slot = dynarec_code_slot(b->pc);
          if (dynarec_lut_get(s, slot)) {
            keep_it = true;
          } else if (dynarec_calculate_block_hash(b) == b->hash) {
            dynarec_lut_set(s, slot, b->function ? uintptr_t(b->function)
                                                 : uintptr_t(s->get_next_block_entry));
            keep_it = true;
          }
        }
        if (!keep_it) kill_block(c, b);
      }
      b = next;
    }
  }
}

void dynarec_flush_blocks(blockcache* c, block* keep) {
  for (uint32_t i = 0; i < DYNAREC_BUCKETS; ++i) {
    block* b = c->buckets[i];
    while (b) {
      block* next = b->next;
      // With a null keep, every block goes.
      if (b != keep) kill_block(c, b);
      b = next;
    }
  }
}

void dynarec_free_block_cache(blockcache* c) {
  if (!c) return;
  // The blocks go first, because freeing them still uses the cache's lists and state.
  dynarec_free_all_blocks(c);
  dynarec_free(c->state, DYNAREC_MEM_DYNAREC, sizeof(blockcache), c);
}

// ---- The library's invalidation entry points ----

void dynarec_invalidate_all(dynarec_state* s) {
  // No block is freed here: with the LUT cleared, each one has to pass its hash check before it is
  // trusted again.
  dynarec_forget_jumps(s);
  // Generated code only ever clears entries, so a LUT nothing was set in since is still clear.
  if (!s->lut_written) return;
  std::memset(s->code_lut, 0, size_t(DYNAREC_CODE_SLOTS) * dynarec_lut_entry_size(s));
  s->lut_written = 0;
}

void dynarec_invalidate(dynarec_state* s, uint32_t address, uint32_t length) {
  uint32_t phys = dynarec_kunseg(address) & ~3u;
  // Only RAM and its mirrors are tracked; other addresses are ignored.
  uint32_t entry = dynarec_map_lookup(s, phys, nullptr);
  if (entry != DYNAREC_MAP_RAM && entry != DYNAREC_MAP_MIRROR1 && entry != DYNAREC_MAP_MIRROR2 &&
      entry != DYNAREC_MAP_MIRROR3) {
    return;
  }
  // A range that runs past the end of RAM (or a mirror) goes on at RAM's start, as the next mirror
  // does.
  const uint32_t offset = phys & 0x1FFFFF;
  const uint32_t rest = 0x200000 - offset;
  // At offset 0x1FFFF0 a length of 0x20 is split into 0x10 bytes up to the end and 0x10 from the
  // start.
  dynarec_invalidate_blocks(s->block_cache, offset, length < rest ? length : rest);
  if (length > rest) dynarec_invalidate_blocks(s->block_cache, 0, length - rest);
}
