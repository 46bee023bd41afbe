// Two-level segregated fit allocator over one caller-supplied buffer: O(1) allocation and free,
// immediate coalescing of neighbours. A block's header is its size word (bit 0 free, bit 1
// previous block free); a free block also links into the free list of its size class, and its
// last word is the back pointer the next block uses to coalesce.
#include "recompiler/tlsf.h"

#include <cstdio>
#include <cstring>

namespace {

// Serves allocations from a buffer whose start holds the control record and whose remainder is a
// chain of adjacent blocks. A request is rounded, mapped to a size class and searched for in the
// bitmaps; the block found leaves its list, gives back its surplus and is marked used. Freeing
// marks the block, merges it with free neighbours and lists the result, so no two free blocks stay
// adjacent. Lists, bitmaps and the flag bits in the size words must change together. Nothing here
// locks, so callers must serialize calls on one pool.
constexpr size_t kAlignLog2 = 3;
constexpr size_t kAlign = size_t(1) << kAlignLog2;
constexpr int kSlLog2 = 5;                         // 32 second-level lists
constexpr int kFlShift = kSlLog2 + int(kAlignLog2);  // classes below 256 bytes share level 0
constexpr int kFlMax = 32;                         // blocks up to 4 GiB
constexpr int kFlCount = kFlMax - kFlShift + 1;
constexpr int kSlCount = 1 << kSlLog2;
constexpr size_t kSmallBlock = size_t(1) << kFlShift;

// Headers overlap their neighbours: prev_phys is the last payload word of the previous block, and
// the two list links occupy the start of this block's own payload. A used block therefore costs
// only its size word.
struct header {
  header* prev_phys;  // valid only while the previous block is free
  size_t size;        // payload bytes | free | prev free
  header* next_free;
  header* prev_free;
};

// Sizes are multiples of 8, which leaves the low bits of the size word for these flags.
constexpr size_t kFreeBit = 1, kPrevFreeBit = 2;
constexpr size_t kOverhead = sizeof(size_t);
constexpr size_t kStartOffset = offsetof(header, size) + sizeof(size_t);
// The payload must have room for both list links and the back pointer once the block is free: 24
// bytes with 8-byte pointers.
constexpr size_t kMinBlock = sizeof(header) - sizeof(header*);
constexpr size_t kMaxBlock = size_t(1) << kFlMax;

// A bitmap bit is set exactly while its list is non-empty. Empty lists point at null_block, so
// linking and unlinking need no null tests.
struct control {
  header null_block;
  uint32_t fl_bitmap;
  uint32_t sl_bitmap[kFlCount];
  header* blocks[kFlCount][kSlCount];
};

int fls_size(size_t x) { return x ? 63 - __builtin_clzll(x) : -1; }
int ffs32(uint32_t x) { return x ? __builtin_ctz(x) : -1; }

size_t size_of(const header* b) { return b->size & ~(kFreeBit | kPrevFreeBit); }
void set_size(header* b, size_t s) { b->size = s | (b->size & (kFreeBit | kPrevFreeBit)); }
bool is_free(const header* b) { return b->size & kFreeBit; }
bool prev_is_free(const header* b) { return b->size & kPrevFreeBit; }

header* from_ptr(const void* p) {
  return reinterpret_cast<header*>(const_cast<char*>(static_cast<const char*>(p)) - kStartOffset);
}
void* to_ptr(const header* b) {
  return const_cast<char*>(reinterpret_cast<const char*>(b)) + kStartOffset;
}
header* offset_block(const void* p, ptrdiff_t off) {
  return reinterpret_cast<header*>(const_cast<char*>(static_cast<const char*>(p)) + off);
}
// Steps back one word because the next header begins inside this payload. With b at offset 0 and
// size 24, the payload starts at 16 and the next header at 32.
header* next_of(const header* b) {
  return offset_block(to_ptr(b), ptrdiff_t(size_of(b)) - ptrdiff_t(kOverhead));
}
header* link_next(header* b) {
  header* n = next_of(b);
  // Overwrites the last payload word of b, so b must not hold live user data.
  n->prev_phys = b;
  return n;
}
void mark_free(header* b) {
  header* n = link_next(b);
  n->size |= kPrevFreeBit;
  b->size |= kFreeBit;
}
void mark_used(header* b) {
  header* n = next_of(b);
  n->size &= ~kPrevFreeBit;
  b->size &= ~kFreeBit;
}

size_t align_up(size_t x) { return (x + kAlign - 1) & ~(kAlign - 1); }

size_t adjust_request(size_t size) {
  if (!size) return 0;
  const size_t aligned = align_up(size);
  // Zero tells callers to refuse the request. Otherwise 1 becomes 24 and 25 becomes 32.
  if (aligned >= kMaxBlock) return 0;
  return aligned < kMinBlock ? kMinBlock : aligned;
}

void mapping_insert(size_t size, int* fl, int* sl) {
  if (size < kSmallBlock) {
    *fl = 0;
    *sl = int(size / (kSmallBlock / kSlCount));
  } else {
    // For 400, f is 8 and 400 >> 3 is 50; dropping the top bit gives list 18 of level 1, which
    // holds sizes 400 to 407.
    const int f = fls_size(size);
    *sl = int(size >> (f - kSlLog2)) ^ (1 << kSlLog2);
    *fl = f - (kFlShift - 1);
  }
}

void mapping_search(size_t size, int* fl, int* sl) {
  // Rounds up to the next list so that whatever is found there fits. A 600-byte request skips the
  // list for 592 to 607 and starts at 608.
  if (size >= kSmallBlock) size += (size_t(1) << (fls_size(size) - kSlLog2)) - 1;
  mapping_insert(size, fl, sl);
}

header* search_suitable(control* c, int* fl, int* sl) {
  // Rounding up a request just under 4 GiB can step past the last level.
  if (*fl >= kFlCount) return nullptr;
  uint32_t sl_map = c->sl_bitmap[*fl] & (~0u << *sl);
  if (!sl_map) {
    // Every block in a higher level is large enough, so the lowest set bit gives the closest fit.
    const uint32_t fl_map = *fl + 1 >= 32 ? 0 : c->fl_bitmap & (~0u << (*fl + 1));
    if (!fl_map) return nullptr;
    *fl = ffs32(fl_map);
    sl_map = c->sl_bitmap[*fl];
  }
  *sl = ffs32(sl_map);
  return c->blocks[*fl][*sl];
}

void remove_free(control* c, header* b, int fl, int sl) {
  header* prev = b->prev_free;
  header* next = b->next_free;
  next->prev_free = prev;
  prev->next_free = next;
  if (c->blocks[fl][sl] == b) {
    c->blocks[fl][sl] = next;
    // The list has become empty, so its bit is cleared, and the level's bit too once no list in it
    // remains.
    if (next == &c->null_block) {
      c->sl_bitmap[fl] &= ~(1u << sl);
      if (!c->sl_bitmap[fl]) c->fl_bitmap &= ~(1u << fl);
    }
  }
}

void insert_free(control* c, header* b, int fl, int sl) {
  header* cur = c->blocks[fl][sl];
  b->next_free = cur;
  b->prev_free = &c->null_block;
  cur->prev_free = b;
  c->blocks[fl][sl] = b;
  c->fl_bitmap |= 1u << fl;
  c->sl_bitmap[fl] |= 1u << sl;
}

void remove_block(control* c, header* b) {
  int fl, sl;
  // The list is derived from the current size, so a block must be removed before its size changes.
  mapping_insert(size_of(b), &fl, &sl);
  remove_free(c, b, fl, sl);
}

void insert_block(control* c, header* b) {
  int fl, sl;
  mapping_insert(size_of(b), &fl, &sl);
  insert_free(c, b, fl, sl);
}

// Requires a full header beyond the requested size, so the remainder's payload is never below
// kMinBlock.
bool can_split(const header* b, size_t size) { return size_of(b) >= sizeof(header) + size; }

header* split(header* b, size_t size) {
  header* rest = offset_block(to_ptr(b), ptrdiff_t(size) - ptrdiff_t(kOverhead));
  // Splitting 128 at 40 leaves 80, since the new size word takes 8.
  const size_t rest_size = size_of(b) - (size + kOverhead);
  // These bytes were payload; stale low bits would otherwise survive set_size as flags.
  rest->size = 0;
  set_size(rest, rest_size);
  set_size(b, size);
  mark_free(rest);
  return rest;
}

header* absorb(header* prev, header* b) {
  set_size(prev, size_of(prev) + size_of(b) + kOverhead);
  link_next(prev);
  return prev;
}

header* merge_prev(control* c, header* b) {
  if (prev_is_free(b)) {
    // prev_phys may be read only under this flag; otherwise the word belongs to the previous
    // block's user.
    header* prev = b->prev_phys;
    remove_block(c, prev);
    b = absorb(prev, b);
  }
  return b;
}

header* merge_next(control* c, header* b) {
  header* next = next_of(b);
  // The sentinel at the end of the pool is marked used, which stops merging there.
  if (is_free(next)) {
    remove_block(c, next);
    b = absorb(b, next);
  }
  return b;
}

void trim_free(control* c, header* b, size_t size) {
  if (can_split(b, size)) {
    header* rest = split(b, size);
    link_next(b);
    // b still counts as free at this point; mark_used clears this flag afterwards. No merge is
    // needed, because a free block's neighbour is in use.
    rest->size |= kPrevFreeBit;
    insert_block(c, rest);
  }
}

void trim_used(control* c, header* b, size_t size) {
  if (can_split(b, size)) {
    header* rest = split(b, size);
    rest->size &= ~kPrevFreeBit;
    // Here the block after the remainder may be free, unlike in trim_free.
    rest = merge_next(c, rest);
    insert_block(c, rest);
  }
}

}  // namespace

void* dynarec_tlsf_create(void* memory, size_t bytes) {
  if (uintptr_t(memory) % kAlign) {
    std::printf("code pool: the buffer must be aligned to %u bytes.\n", unsigned(kAlign));
    return nullptr;
  }
  const size_t ctl = align_up(sizeof(control));
  if (bytes < ctl) {
    std::printf("code pool: an added region must hold between 0x%x and 0x%x00 bytes.\n",
                unsigned(kMinBlock + 2 * kOverhead), unsigned(kMaxBlock >> 8));
    return nullptr;
  }
  auto* c = static_cast<control*>(memory);
  std::memset(c, 0, sizeof(control));
  c->null_block.next_free = &c->null_block;
  c->null_block.prev_free = &c->null_block;
  for (int i = 0; i < kFlCount; ++i)
    for (int j = 0; j < kSlCount; ++j) c->blocks[i][j] = &c->null_block;

  void* pool = static_cast<char*>(memory) + ctl;
  // One word for the first block's size and one for the sentinel's.
  const size_t pool_overhead = 2 * kOverhead;
  const size_t pool_bytes = ((bytes - ctl) & ~(kAlign - 1));
  if (pool_bytes < pool_overhead + kMinBlock || pool_bytes - pool_overhead > kMaxBlock) {
    std::printf("code pool: an added region must hold between 0x%x and 0x%x00 bytes.\n",
                unsigned(kMinBlock + pool_overhead), unsigned(kMaxBlock >> 8));
    return nullptr;
  }
  // The pool's first block starts one word early: its prev_phys lies outside and is never used.
  header* b = offset_block(pool, -ptrdiff_t(kOverhead));
  b->size = 0;
  set_size(b, pool_bytes - pool_overhead);
  b->size |= kFreeBit;
  b->size &= ~kPrevFreeBit;
  insert_block(c, b);
  header* sentinel = link_next(b);
  sentinel->size = kPrevFreeBit;  // size 0, used
  return c;
}

// The control record lives in the caller's buffer, so there is nothing to release.
void dynarec_tlsf_destroy(void*) {}

void* dynarec_tlsf_malloc(void* tlsf, size_t size) {
  auto* c = static_cast<control*>(tlsf);
  const size_t adjusted = adjust_request(size);
  if (!adjusted) return nullptr;
  int fl, sl;
  mapping_search(adjusted, &fl, &sl);
  header* b = search_suitable(c, &fl, &sl);
  if (!b || b == &c->null_block) return nullptr;
  // Unlinked before trimming, while its size still matches the list it was found in.
  remove_free(c, b, fl, sl);
  trim_free(c, b, adjusted);
  mark_used(b);
  return to_ptr(b);
}

void dynarec_tlsf_free(void* tlsf, void* ptr) {
  if (!ptr) return;
  auto* c = static_cast<control*>(tlsf);
  header* b = from_ptr(ptr);
  // Marking comes first so that the following block learns its neighbour is free; listing comes
  // last because merging changes the class.
  mark_free(b);
  b = merge_prev(c, b);
  b = merge_next(c, b);
  insert_block(c, b);
}

void* dynarec_tlsf_realloc_in_place(void* tlsf, void* ptr, size_t size) {
  auto* c = static_cast<control*>(tlsf);
  header* b = from_ptr(ptr);
  const size_t adjusted = adjust_request(size);
  if (!adjusted) return nullptr;
  const size_t cur = size_of(b);
  if (adjusted > cur) {
    header* next = next_of(b);
    // Growth can only take the free block that follows. On null the allocation is unchanged and
    // still owned by the caller.
    if (!is_free(next) || cur + size_of(next) + kOverhead < adjusted) return nullptr;
    b = merge_next(c, b);
    // The block after the absorbed one still says its predecessor is free; this clears that.
    mark_used(b);
  }
  trim_used(c, b, adjusted);
  return ptr;
}

// May exceed the size asked for, because of rounding and remainders too small to split.
size_t dynarec_tlsf_block_size(const void* ptr) { return size_of(from_ptr(ptr)); }
