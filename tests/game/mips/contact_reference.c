/* A plain C reference of Frostrink's contact update for one player, written from its description.
 * The test runs it beside its native replacement. */
#include "references.h"

/* The index wraps at 4096 entries, so negative angles work. The value is the signed upper halfword
   of each word. */
#define TRIG(k) ((int)SH(0x80068BD4u + 4 * ((unsigned)(k) & 0xFFF) + 2))
/* Multiplying as unsigned keeps the low 32 bits without the undefined behaviour of signed
   overflow. */
#define MUL(a, b) ((int)((unsigned)(a) * (unsigned)(b)))

/* The at fields are named after the record offsets they fill. a and b are added to the angle
   before the table lookup; 0xFE00 masks to 3584, the same as -512. */
struct recipe {
  unsigned short a, b, at22, at24, at32, at42;
  short scale;
  unsigned char shift;
};
static const struct recipe recipes[3] = {{0xFE00, 512, 0xFF00, 0xFFE0, 0xFF80, 256, 17, 11},
                                         {0, 1024, 256, 0xFFD6, 128, 0xFF00, 11, 10},
                                         {0xFC00, 0, 256, 0xFFB8, 0xFF80, 256, 11, 10}};

static void set_up(unsigned rec, unsigned angle, const struct recipe* p) {
  B(rec + 13) = 30;
  /* For a table value of 4096, the first recipe gives 4096 * 17 >> 11 = 34 and the others 4096 *
     11 >> 10 = 44. */
  H(rec + 14) = MUL(TRIG(angle + p->a), p->scale) >> p->shift;
  H(rec + 22) = p->at22;
  H(rec + 24) = p->at24;
  H(rec + 26) = 3;
  H(rec + 32) = p->at32;
  H(rec + 34) = MUL(TRIG(angle + p->b), p->scale) >> p->shift;
  H(rec + 42) = p->at42;
}

static void steer(unsigned x, unsigned angle) {
  if (angle < 1024 || angle > 3072) {
    unsigned attached = W(x + 84);
    if (attached != 0 && W(attached + 108) != 0) H(attached + 104) = 512;
  }
}

static void configure(unsigned x, unsigned angle, const struct recipe* p) {
  if (x == 0) return;
  if (W(x + 88) != 0) set_up(W(x + 88), angle, p);
  steer(x, angle);
}

static unsigned abs32(int v) { return v < 0 ? 0u - (unsigned)v : (unsigned)v; }

__attribute__((section(".text.ref_contact"))) unsigned ref_frostrink_contact(unsigned player, unsigned index) {
  unsigned e, n = 0;
  if (H(0x8005A648) != 19) return 0;
  (void)SCANLINES();
  /* The next pointer is read with the old n before n grows, so the first step reads the second
     entry. */
  for (e = W(0x800D6010); e != 0; e = W(0x800D6014 + 4 * n), ++n) {
    int dx, dz, push, speed;
    unsigned sq, angle, body, r, motion, x1, x2, x3;
    unsigned short t;
    if ((W(e) & 0x8000) == 0) continue;
    dx = (int)(W(e + 4) - W(player));
    dz = (int)(W(e + 12) - W(player + 8));
    if ((int)gcall(0x80032F3C, 0x800C0930, dx, 0, 0, 0) > 330) continue;
    /* The result is unused, but the call itself is part of the behaviour being compared. */
    gcall(0x80032F3C, 0x800C0944, dz, 0, 0, 0);
    sq = (unsigned)dx * (unsigned)dx + (unsigned)dz * (unsigned)dz;
    if (!((int)abs32(dx) <= 330 && (int)abs32(dz) <= 330 && (int)sq < 108900)) continue;
    angle = gcall(0x8001463C, 0x800C0988, dx, dz, 0, 0);
    body = W(0x8009D530 + 108 * index);
    /* The root answer is 64 times the distance: 6400 means 100, so the push is 230. */
    push = 330 - ((int)gcall(0x80032490, 0x800C09B8, sq, 0, 0, 0) >> 6);
    W(body + 16) = W(body + 16) - (unsigned)(MUL(TRIG(angle + 3072), push) >> 12);
    W(body + 24) = W(body + 24) - (unsigned)(MUL(TRIG(angle), push) >> 12);
    /* This has to follow the push, because it reads the body's moved coordinate. */
    r = gcall(0x8001463C, 0x800C0A24, W(body + 16), dz, 0, 0) & 0xFFF;
    motion = W(0x8009D544 + 108 * index);
    if (motion == 0) {
      (void)SCANLINES();
      return 1;
    }
    speed = (int)gcall(0x80032490, 0x800C0A5C,
                       (unsigned)SW(motion + 32) * (unsigned)SW(motion + 32) +
                           (unsigned)SW(motion + 64) * (unsigned)SW(motion + 64),
                       0, 0, 0) >> 6;
    /* Shifting by 13 instead of 12 halves the speed: with a table value of 4096, a speed of 100
       becomes -50. */
    W(motion + 32) = 0u - (unsigned)(MUL(TRIG(1024 - r), speed) >> 13);
    W(motion + 64) = 0u - (unsigned)(MUL(TRIG(0 - r), speed) >> 13);
    t = H(W(0x8009D6F4) + 6 * H(0x8009D55A + 108 * index));
    /* Returning here leaves bit 0x8000 set, so the object can make contact again on a later
       update. */
    if (!((MUL(t, 98304) >> 8) < MUL(speed, (int)SH(motion + 78)))) {
      (void)SCANLINES();
      return 1;
    }
    x1 = gcall_stack(0x80022A3C, 0x800C0B20, W(e + 4), W(e + 8) - 128, W(e + 12), 0x1604, 17, 0);
    if (x1 != 0) {
      if (W(x1 + 88) != 0) {
        unsigned k = gcall(0x80015590, 0x800C0B44, 3, 0, 0, 0);
        static const unsigned returns[3] = {0x800C0BE8, 0x800C0C14, 0x800C0C40};
        set_up(W(x1 + 88), r, &recipes[0]);
        /* Each answer below 3 has its own return address; larger ones make no call. */
        if (k < 3) gcall_stack(0x80022660, returns[k], 1130 + k, 0, 0, 4096, 0x1E00, 0);
      }
      steer(x1, r);
    }
    x2 = gcall_stack(0x80022A3C, 0x800C0C80, W(e + 4), W(e + 8) - 128, W(e + 12), 0x1604, 17, 0);
    configure(x2, r, &recipes[1]);
    x3 = gcall_stack(0x80022A3C, 0x800C0D58, W(e + 4), W(e + 8) - 128, W(e + 12), 0x1604, 17, 0);
    configure(x3, r, &recipes[2]);
    /* Clearing the bit consumes the object, and the return leaves later entries for another
       update. */
    W(e) = W(e) & ~0x8000u;
    (void)SCANLINES();
    return 1;
  }
  (void)SCANLINES();
  return 0;
}
