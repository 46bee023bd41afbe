/* Checksums over a 64 KiB buffer: Adler-32, a table-driven CRC-32 and a word-wise Fletcher sum. */
#include "workload.h"

/* Fills the buffer with generated bytes, builds the CRC table, then runs all three sums over the
   same bytes in each of four rounds. Every round folds its sums into the result and XORs one
   buffer byte with it, which ties later rounds to earlier ones. */
static u8 buffer[65536];
static u32 crc_table[256];

u32 workload_main(u32 seed) {
  u32 rng = seed;
  for (u32 i = 0; i < sizeof buffer; i += 4) {
    const u32 v = workload_next(&rng);
    buffer[i] = (u8)v;
    buffer[i + 1] = (u8)(v >> 8);
    buffer[i + 2] = (u8)(v >> 16);
    buffer[i + 3] = (u8)(v >> 24);
  }
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[n] = c;
  }
  u32 result = 0;
  for (int round = 0; round < 4; ++round) {
    u32 a = 1, b = 0;
    for (u32 i = 0; i < sizeof buffer; ++i) {
      a += buffer[i];
      /* One subtraction is enough: a was below 65521 and grew by at most 255. */
      if (a >= 65521) a -= 65521;
      b += a;
      if (b >= 65521) b -= 65521;
    }
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < sizeof buffer; ++i) crc = crc_table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
    u32 f1 = 0, f2 = 0;
    for (u32 i = 0; i < sizeof buffer; i += 2) {
      /* Masking makes this sum wrap at 65536, not 65535. */
      f1 = (f1 + (buffer[i] | (u32)buffer[i + 1] << 8)) & 0xFFFF;
      f2 = (f2 + f1) & 0xFFFF;
    }
    result = workload_mix(result, (b << 16) | a);
    result = workload_mix(result, ~crc);
    result = workload_mix(result, (f2 << 16) | f1);
    buffer[round * 97] ^= (u8)result;
  }
  return result;
}
