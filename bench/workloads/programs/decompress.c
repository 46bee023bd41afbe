/* An LZ77-style decompressor: a generated stream of literal runs and back references expanded
   into a 64 KiB window, several times. */
#include "workload.h"

/* Builds one token stream from the seed, then expands it six times, hashing every fifth output
   byte and altering one stream byte after each pass. The writer and the reader share the token
   format, so they must change together. */
static u8 stream[24576];
static u8 output[65536 + 256];

static u32 make_stream(u32 seed) {
  u32 rng = seed, n = 0, produced = 0;
  while (produced < 65536 - 300 && n < sizeof stream - 40) {
    const u32 r = workload_next(&rng);
    /* The first 16 bytes come from literals, so that back references have something to point at. */
    if (produced < 16 || (r & 3) == 0) {
      const u32 run = 1 + ((r >> 8) & 15);
      stream[n++] = (u8)(run - 1); /* 0x00..0x0F: literal run */
      for (u32 i = 0; i < run; ++i) stream[n++] = (u8)(workload_next(&rng) >> 24);
      produced += run;
    } else {
      u32 distance = 1 + ((r >> 8) & 0xFFF);
      if (distance > produced) distance = produced;
      const u32 len = 3 + ((r >> 20) & 31);
      /* Lengths 3 to 34 give tokens 0x80 to 0x9F, which cannot collide with the 0xFF end mark. */
      stream[n++] = (u8)(0x80 | (len - 3));
      stream[n++] = (u8)(distance - 1);
      stream[n++] = (u8)((distance - 1) >> 8);
      produced += len;
    }
  }
  stream[n++] = 0xFF;
  return n;
}

static u32 expand(const u8* in, u8* out) {
  u32 o = 0;
  for (;;) {
    const u8 token = *in++;
    /* Tested before the high bit, which 0xFF also has set. */
    if (token == 0xFF) break;
    if (token & 0x80) {
      const u32 len = (token & 0x7F) + 3;
      /* Bytes 0x02, 0x01 mean 2 + 256 + 1 = 259 back. */
      const u32 distance = (u32)in[0] + ((u32)in[1] << 8) + 1;
      in += 2;
      const u8* from = out + o - distance;
      /* Must go forward one byte at a time: at distance 1 it repeats the last byte. */
      for (u32 i = 0; i < len; ++i) out[o + i] = from[i];
      o += len;
    } else {
      const u32 run = token + 1u;
      for (u32 i = 0; i < run; ++i) out[o + i] = in[i];
      in += run;
      o += run;
    }
  }
  return o;
}

u32 workload_main(u32 seed) {
  make_stream(seed);
  u32 result = 0;
  for (int round = 0; round < 6; ++round) {
    const u32 size = expand(stream, output);
    u32 sum = size;
    for (u32 i = 0; i < size; i += 5) sum = sum * 31 + output[i];
    result = workload_mix(result, sum);
    stream[1 + round] ^= (u8)result;
  }
  return result;
}
