/* String and block copies: word and byte block moves (aligned and not), string length and copy,
   and a comparison, over a 32 KiB arena. */
#include "workload.h"

/* Each round copies the arena to the target by words, by misaligned bytes and string by string,
   then compares the two. The arrays are declared as words so that the word copy is aligned, and
   the macros view them as bytes. */
static u32 arena_words[8192];
static u32 target_words[8192];
#define arena ((u8*)arena_words)
#define target ((u8*)target_words)

static void copy_words(u32* to, const u32* from, u32 count) {
  while (count >= 4) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
    to[3] = from[3];
    to += 4;
    from += 4;
    count -= 4;
  }
  while (count--) *to++ = *from++;
}

static void copy_bytes(u8* to, const u8* from, u32 count) {
  while (count--) *to++ = *from++;
}

static u32 length(const u8* s) {
  const u8* p = s;
  while (*p) ++p;
  return (u32)(p - s);
}

/* Copies the terminator too but leaves it out of the returned length. */
static u32 copy_string(u8* to, const u8* from) {
  u32 n = 0;
  while ((to[n] = from[n]) != 0) ++n;
  return n;
}

static int compare(const u8* a, const u8* b, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

u32 workload_main(u32 seed) {
  u32 rng = seed;
  for (u32 i = 0; i < sizeof arena_words; ++i) {
    u32 v = workload_next(&rng) >> 24;
    /* Multiples of 61 become terminators; v | 1 keeps every other byte nonzero, so 60 is stored as
       61. */
    arena[i] = (u8)(v % 61 == 0 ? 0 : v | 1);
  }
  /* Stops length() at the arena's end. The byte changed after each round is never this one. */
  arena[sizeof arena_words - 1] = 0;
  u32 result = 0;
  for (int round = 0; round < 8; ++round) {
    copy_words(target_words, arena_words, sizeof arena_words / 4);
    copy_bytes(target + 1, arena + 3, sizeof arena_words - 8);
    u32 pos = 0, strings = 0;
    while (pos < sizeof arena_words - 1) {
      const u32 n = length(arena + pos);
      result = workload_mix(result, n);
      copy_string(target + pos, arena + pos);
      pos += n + 1;
      ++strings;
    }
    result = workload_mix(result, strings);
    /* The string copies have overwritten the shifted bytes, so the compare runs full length and
       gives 0. */
    result = workload_mix(result, (u32)compare(target, arena, sizeof arena_words));
    arena[(round * 4099) & (sizeof arena_words - 1)] ^= (u8)result;
  }
  return result;
}

#undef arena
#undef target
