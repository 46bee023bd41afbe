/* Fixed-point vertex transforms: a rotation matrix in 4.12, 2048 vertices rotated, translated,
   projected with a division-free perspective (a reciprocal table) and summed. */
#include "workload.h"

/* Generates vertices and a table indexed by depth, then for six frames turns the same vertices by
   a growing angle and scales x and y by the table entry for their depth. Screen positions are
   stored as x, y pairs and sampled into the result. */
typedef struct {
  s16 x, y, z, pad;
} vertex;

static vertex vertices[2048];
static s32 screen[2048 * 2];
static u16 reciprocal[1024];

/* Sine in 4.12 of an angle in 1/64 turns, from a quarter table. */
static const s16 kQuarterSine[17] = {0,    402,  799,  1189, 1567, 1931, 2276, 2598, 2896,
                                     3166, 3406, 3612, 3784, 3920, 4017, 4076, 4096};

static s32 sine(u32 angle) {
  angle &= 63;
  const u32 quadrant = angle >> 4, step = angle & 15;
  s32 v;
  /* Odd quadrants read the table backwards, and step 0 needs its 17th entry. Angle 20 is quadrant
     1, step 4, so entry 12, 3784. */
  if (quadrant & 1) v = kQuarterSine[16 - step];
  else v = kQuarterSine[step];
  return quadrant >= 2 ? -v : v;
}

u32 workload_main(u32 seed) {
  u32 rng = seed;
  for (int i = 0; i < 2048; ++i) {
    const u32 r = workload_next(&rng);
    vertices[i].x = (s16)((r & 0x3FF) - 0x200);
    vertices[i].y = (s16)(((r >> 10) & 0x3FF) - 0x200);
    vertices[i].z = (s16)(((r >> 20) & 0x3FF) - 0x200);
    vertices[i].pad = 0;
  }
  for (u32 z = 0; z < 1024; ++z) {
    /* 1/(z + 512) in 0.24, found by shifting and subtracting. */
    u32 d = z + 512, q = 0, rem = 1u << 24;
    for (int bit = 23; bit >= 0; --bit) {
      if (rem >= (d << bit)) {
        rem -= d << bit;
        q |= 1u << bit;
      }
    }
    reciprocal[z] = (u16)q;
  }
  u32 result = 0;
  for (u32 frame = 0; frame < 6; ++frame) {
    /* Sixteen steps are a quarter turn, which makes the second sine a cosine. */
    const s32 s = sine(frame * 5 + (seed & 7)), c = sine(frame * 5 + (seed & 7) + 16);
    /* A turn about the y axis; 4096 is 1.0, so y passes unchanged. */
    const s32 m[3][3] = {{c, 0, s}, {0, 4096, 0}, {-s, 0, c}};
    for (int i = 0; i < 2048; ++i) {
      const s32 x = vertices[i].x, y = vertices[i].y, z = vertices[i].z;
      const s32 rx = (m[0][0] * x + m[0][1] * y + m[0][2] * z) >> 12;
      const s32 ry = (m[1][0] * x + m[1][1] * y + m[1][2] * z) >> 12;
      s32 rz = ((m[2][0] * x + m[2][1] * y + m[2][2] * z) >> 12) + 512;
      /* Rotated depth can reach about 724 either way, so adding 512 may leave the table's 0 to
         1023. */
      if (rz < 0) rz = 0;
      if (rz > 1023) rz = 1023;
      const s32 inv = reciprocal[rz];
      screen[2 * i] = 160 + ((rx * inv) >> 15);
      screen[2 * i + 1] = 120 + ((ry * inv) >> 15);
    }
    /* The odd step makes the samples alternate between x and y. */
    for (int i = 0; i < 4096; i += 3) result = workload_mix(result, (u32)screen[i]);
  }
  return result;
}
