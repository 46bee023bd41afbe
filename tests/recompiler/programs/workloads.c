/*
 * Runs small integer kernels from fixed seeds and folds the work of each into one 32-bit word, so
 * that a wrong step tends to show in it. Kernels that need varied input draw it from one
 * generator, each advancing its own seed. The data array is checksummed as generated, then sorted
 * in place, so those two calls must keep their order.
 */
#include "workloads.h"

/* Kept out of line so the guest code has calls, returns and stack frames. */
#define NOINLINE __attribute__((noinline))

static u32 lcg(u32* seed) {
  *seed = *seed * 1103515245u + 12345u;
  /* At most 24 bits remain, so subtracting 0x400000 cannot overflow and gives -4194304 to
     12582911. */
  return *seed >> 8;
}

NOINLINE static u32 checksum(const unsigned char* p, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

NOINLINE static u32 insertion_sort(s32* a, u32 n) {
  for (u32 i = 1; i < n; ++i) {
    s32 v = a[i];
    u32 j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
  u32 h = 0;
  for (u32 i = 0; i < n; ++i) h = h * 31u + (u32)a[i];
  return h;
}

NOINLINE static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

NOINLINE static u32 popcounts(u32 seed) {
  u32 total = 0;
  for (u32 k = 0; k < 64; ++k) {
    u32 v = lcg(&seed);
    while (v) {
      total += v & 1u;
      v >>= 1;
    }
  }
  return total;
}

NOINLINE static u32 classify(u32 x) {
  switch (x % 7u) {
    case 0: return x * 3u;
    case 1: return x ^ 0x5A5Au;
    case 2: return x >> 3;
    case 3: return x + 1000u;
    case 4: return ~x;
    case 5: return x << 2;
    default: return x - 7u;
  }
}

NOINLINE static u32 switches(u32 seed) {
  u32 h = 0;
  for (u32 k = 0; k < 200; ++k) h = h * 33u + classify(lcg(&seed));
  return h;
}

NOINLINE static u32 products(u32 seed) {
  u32 h = 0;
  for (u32 k = 0; k < 100; ++k) {
    s32 a = (s32)lcg(&seed) - 0x400000;
    s32 b = (s32)lcg(&seed) - 0x400000;
    long long p = (long long)a * b;
    /* The same bits multiplied as unsigned: for a = -1 and b = 2 the high word of p is 0xFFFFFFFF,
       that of q is 1. */
    unsigned long long q = (unsigned long long)(u32)a * (u32)b;
    h = h * 7u + (u32)p + (u32)(p >> 32) + (u32)(q >> 32);
  }
  return h;
}

struct __attribute__((packed)) packed_pair {
  unsigned char tag;
  u32 value;
  unsigned short half;
};

NOINLINE static u32 unaligned(u32 seed) {
  /* Elements are 7 bytes long with value at offset 1, so successive values cycle through all four
     alignments. */
  static struct packed_pair pairs[16];
  u32 h = 0;
  for (u32 k = 0; k < 16; ++k) {
    pairs[k].tag = (unsigned char)k;
    pairs[k].value = lcg(&seed);
    pairs[k].half = (unsigned short)lcg(&seed);
  }
  for (u32 k = 0; k < 16; ++k) h = h * 131u + pairs[k].value + pairs[k].half + pairs[k].tag;
  return h;
}

NOINLINE static u32 byte_copy(u32 seed) {
  static unsigned char src[97], dst[97];
  for (u32 k = 0; k < sizeof src; ++k) src[k] = (unsigned char)lcg(&seed);
  /* 97 is prime, so the 94 writes hit different bytes; 82, 87 and 92 stay zero from static
     storage. */
  for (u32 k = 0; k + 3 < sizeof src; ++k) dst[(k * 5u) % sizeof dst] = src[k] ^ src[k + 3];
  return checksum(dst, sizeof dst);
}

void run_workloads(u32* out) {
  static s32 data[48];
  u32 seed = 12345u;
  for (u32 k = 0; k < 48; ++k) data[k] = (s32)lcg(&seed) - 0x400000;
  out[0] = checksum((const unsigned char*)data, sizeof data);
  out[1] = insertion_sort(data, 48);
  out[2] = fib(15);
  out[3] = popcounts(99);
  out[4] = switches(7);
  out[5] = products(3);
  out[6] = unaligned(11);
  out[7] = byte_copy(5);
}
