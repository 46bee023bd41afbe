/* Shared by the workload programs: built freestanding for the guest (no headers, no library) and
   compiled again for the host, inside a C++ namespace, to compare results and speed. Every
   program is one function, workload_main(seed), that builds its own input from the seed (so warm
   runs start from the same state) and returns a checksum of what it computed. */
#pragma once

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;

/* A small linear congruential generator, the same on both builds. */
static inline u32 workload_next(u32* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state;
}

static inline u32 workload_mix(u32 sum, u32 value) { return (sum ^ value) * 16777619u + 0x9E3779B9u; }
