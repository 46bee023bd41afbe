/* Plain C references of three of the game's start-up routines, written from their description:
 * the memory-card start-up, the boot objects' update and their channel animation. The test runs
 * each beside its native replacement. */
#include "references.h"

#define KEYFRAME_LOOKUP 0x80021DD4u
#define PROCESS 0x8005A648u
#define LOGO_ENDED 0x8009E194u
#define VISIBLE 0x8000u

/* The result of the third call steers the rest. On 0 the five steps receive 0 instead of a0, and
   the last call is skipped; on 1 they receive a0 and the last call follows; on other values they
   receive a0 but the last call is skipped. */
__attribute__((section(".text.ref_memcard"))) void ref_memcard_startup(unsigned a0, unsigned a1, unsigned a2,
                                                                       unsigned a3) {
  unsigned s0 = a0, s1, i;
  /* Each pair is a routine and the return address its call must leave. */
  static const unsigned steps[5][2] = {{0x8004BC3C, 0x80048724}, {0x8004BE2C, 0x8004872C},
                                       {0x8004BD28, 0x80048734}, {0x8004BDBC, 0x8004873C},
                                       {0x8004BC4C, 0x80048744}};
  gcall(0x8003B17C, 0x800486F8, 0, a1, a2, a3);
  gcall(0x8003B19C, 0x80048708, 0, a1, a2, a3);
  s1 = gcall(0x8004B9B8, 0x80048710, 0, a1, a2, a3);
  if (s1 == 0) s0 = 0;
  for (i = 0; i < 5; ++i) gcall(steps[i][0], steps[i][1], s0, a1, a2, a3);
  if (s1 == 1) gcall(0x8003B15C, 0x80048758, s0, a1, a2, a3);
}

/* Blends the field at byte offset k between a keyframe and the next one, 80 bytes on. t counts
   1/256 frames and span whole frames: from 100 to 200 with span 4 and t 512, 100 * 512 / 1024 adds
   50 and gives 150. The product keeps its low 32 bits, and the division truncates toward zero. */
static int lerp(unsigned kf, unsigned k, unsigned t, unsigned span) {
  int a = SW(kf + k), b = SW(kf + 80 + k);
  return a + gdiv((int)((unsigned)(b - a) * t), (int)(span * 256), 0);
}

/* Gives back the two buffers of each channel. Offsets 92 and 96 from here are 48 and 52 from the
   channel itself, which starts at anim + 44; ref_boot_animate_channels reads the same two
   pointers. The return addresses are parameters because the update releases from two places. */
static void release_buffers(unsigned anim, unsigned first_site, unsigned second_site) {
  unsigned i;
  for (i = 0; i < W(anim + 940); ++i) {
    unsigned ch = anim + 56 * i;
    if (W(ch + 92) != 0) gcall(0x800110A8, first_site, W(ch + 92), 0x8004E0F0, 0, 0);
    if (W(ch + 96) != 0) gcall(0x800110A8, second_site, W(ch + 96), 0x8004E0F0, 0, 0);
  }
}

/* Advances the clock, then walks channels and elements side by side. State 1 channels go to a
   routine that returns the element for the next channel; state 0 channels blend keyframes into one
   element and step along the link at offset 92. */
__attribute__((section(".text.ref_object"))) unsigned ref_boot_object_update(unsigned object) {
  unsigned kept = SCANLINES();
  unsigned anim, element, i;
  volatile unsigned end_slot[1];
  if (W(PROCESS) == 44 && W(LOGO_ENDED) != 0) return W(LOGO_ENDED);
  end_slot[0] = 0;
  anim = W(object + 88);
  if (anim != 0) {
    element = W(W(object + 84) + 108);
    W(anim + 20) = W(anim + 20) + W(anim + 24);
    for (i = 0; i < W(anim + 940); ++i) {
      unsigned ch = anim + 44 + 56 * i;
      unsigned state = W(ch);
      int clock = SW(anim + 20);
      if (state == 1) {
        /* The slot carries a request and an answer: 1 tells the callee that the clock has reached
           the end, and 2 coming back means the animation is over. The clock is in 1/256 frames, so
           frame counts are multiplied by 256. */
        end_slot[0] = (int)(W(anim + 28) * 256) <= clock ? 1 : 0;
        element = gcall(0x8008ADA4, 0x8008BC50, anim, element, ch, (unsigned)end_slot);
        if (W(object + 80) == 0 && end_slot[0] == 2) {
          release_buffers(anim, 0x8008BCA8, 0x8008BCC0);
          return gcall(0x800270B0, 0x8008C29C, object, 0, 0, 0);
        }
      } else if (state == 0) {
        unsigned k = gcall(KEYFRAME_LOOKUP, 0x8008BCE0, W(anim + 952), W(ch + 36), W(ch + 4), 0);
        unsigned kfs, cur, t, span, flags;
        int k0, k1, frames;
        /* A channel without keyframes still uses up its element, otherwise later channels would
           drive the wrong ones. */
        if (k == 0 || k + 36 == 0) {
          element = W(element + 92);
          continue;
        }
        kfs = k + 36;
        W(ch + 16) = kfs;
        cur = kfs + 80 * W(ch + 8);
        k0 = SW(cur);
        k1 = SW(cur + 80);
        frames = clock / 256;
        flags = W(element);
        /* The keyframes start at k + 36, so k + 80 * count - 44 is the start of the last one. The
           element shows from the first keyframe's frame to the last one's, both included. */
        if (SW(kfs) <= frames && frames <= SW(k + 80 * W(ch + 12) - 44)) {
          W(element) = flags | VISIBLE;
        } else {
          W(element) = flags & ~VISIBLE;
        }
        t = clock > k0 ? (unsigned)clock - (unsigned)k0 * 256 : 0;
        span = (unsigned)k1 - (unsigned)k0;
        if (element != 0 && (W(element) & VISIBLE) != 0) {
          unsigned before;
          H(element + 82) = 1;
          if (B(element + 81) == 3) {
            /* This yields a fraction of 4096: half a frame into a span of 1, t is 128, and 128 *
               4096 / 1 >> 8 is 2048. cur + 116 is the same field as cur + 36 in the next keyframe. */
            int q = gdiv((int)(t * 4096), (int)span, 1);
            gcall(0x80020344, 0x8008BE10, cur + 36, cur + 116, (unsigned)(q >> 8), element + 16);
          } else {
            H(element + 18) = lerp(cur, 28, t, span);
            H(element + 16) = lerp(cur, 24, t, span);
            H(element + 20) = lerp(cur, 32, t, span);
          }
          W(element + 4) = lerp(cur, 12, t, span);
          W(element + 12) = lerp(cur, 20, t, span);
          W(element + 8) = lerp(cur, 16, t, span);
          H(element + 82) = 1;
          W(element + 32) = lerp(cur, 64, t, span);
          W(element + 36) = lerp(cur, 68, t, span);
          before = W(element);
          /* The bit is down just while offset 40 is written, and ends up set whatever it was
             before. */
          W(element) = before & ~0x40000000u;
          W(element + 40) = lerp(cur, 72, t, span);
          W(element) = before | 0x40000000u;
          H(element + 118) = 4096 - lerp(cur, 76, t, span);
        }
        /* At most one keyframe is passed per update, so after a large clock step the index catches
           up over several calls. */
        if (clock >= (int)((unsigned)k1 * 256)) W(ch + 8) = W(ch + 8) + 1;
        if (clock >= (int)(W(ch + 32) * 256)) {
          int ended = 0;
          /* With bit 0 set, channel ends are counted against a limit: a limit of 2 ends the
             animation on the third. */
          if (W(anim + 32) & 1) {
            W(anim + 36) = W(anim + 36) + 1;
            ended = SW(anim + 40) < SW(anim + 36);
          }
          if (ended) {
            release_buffers(anim, 0x8008C26C, 0x8008C284);
            return gcall(0x800270B0, 0x8008C29C, object, 0, 0, 0);
          }
          W(element + 32) = 4096;
          W(element + 40) = 4096;
          W(element + 36) = 4096;
          H(element + 118) = 0;
          H(element + 82) = 1;
          if (W(PROCESS) == 44) W(element) = W(element) & ~VISIBLE;
          W(ch + 8) = 0;
        }
        element = W(element + 92);
      }
    }
    if (SW(anim + 20) >= (int)(W(anim + 28) * 256)) {
      /* The clock restarts at 0 and drops any overshoot. In process 44 the flag set next makes the
         following update return at its first test. */
      W(anim + 20) = 0;
      if (W(PROCESS) == 44) W(LOGO_ENDED) = 1;
    }
  }
  (void)SCANLINES();
  return kept;
}

/* Runs a pool of elements, each paired by position with a 40-byte record at base: it starts hidden
   elements, ages the visible ones, then handles the end request. The channel's offset 44 counts
   the live ones. */
__attribute__((section(".text.ref_channels"))) unsigned ref_boot_animate_channels(unsigned anim, unsigned first,
                                                                                  unsigned ch, unsigned end_slot) {
  unsigned base = W(ch + 48), v = W(ch + 52), found, r, element, d;
  int n;
  (void)SCANLINES();
  found = gcall(KEYFRAME_LOOKUP, 0x8008AE18, W(anim + 952), W(ch + 36), W(ch + 4), 0);
  r = found != 0 ? found + 20 : 0;
  if (r != 0 && SW(r + 16) >= SW(ch + 44)) {
    H(v + 16) = 0;
    H(v + 18) = 0;
    for (element = first, d = base; element != 0 && SW(ch + 44) < SW(r + 20); element = W(element + 92), d += 40) {
      unsigned f;
      /* Skipping still advances both element and d, which keeps each element with its own record. */
      if (W(element) & VISIBLE) continue;
      gcall(0x8001F604, 0x8008AE80, element, d, r, 0);
      /* A zero end time falls back to the channel's. The steps spread 4096 over a stretch of
         frames: with an end of 64 and a start of 48, 4096 / 16 is 256 per update. */
      f = W(r + 24) != 0 ? W(r + 24) : W(ch + 32);
      if (W(r + 88) != 0) {
        W(v) = gdiv(4096, SW(r + 88), 0);
        H(element + 118) = 4096;
      }
      if (W(r + 92) != 0) W(v + 4) = gdiv(4096, (int)(f - W(r + 92)), 0);
      if (W(r + 96) != 0) {
        W(v + 8) = gdiv(4096, SW(r + 96), 0);
        W(element + 40) = 0;
        W(element + 36) = 0;
        W(element + 32) = 0;
      }
      if (W(r + 100) != 0) {
        /* A start equal to the end would divide by zero, so the step becomes 0. */
        if (f == W(r + 100)) {
          H(v + 12) = 0;
          H(v + 14) = 0;
        } else {
          W(v + 12) = gdiv(4096, (int)(f - W(r + 100)), 0);
        }
      }
      if (W(r + 104) != 0) H(element + 20) = gcall(0x80015590, 0x8008AFD8, 4096, 0, 0, 0);
      W(ch + 44) = W(ch + 44) + 1;
    }
  }
  if (r != 0 && SW(r + 16) > 0) {
    for (n = 0, element = first; n < SW(r + 16) && element != 0; ++n, element = W(element + 92)) {
      int time;
      d = base + 40 * (unsigned)n;
      if ((W(element) & VISIBLE) == 0) continue;
      time = SW(d);
      if (W(r + 88) != 0 && time < SW(r + 88)) {
        /* The 16-bit difference wraps below zero, and bit 15 reveals it: 100 - 256 is 0xFF64,
           stored as 0. */
        unsigned short h = H(element + 118) - H(v);
        H(element + 118) = (h & 0x8000) ? 0 : h;
      }
      if (W(r + 92) != 0 && SW(r + 92) < time) {
        unsigned short h = H(element + 118) + H(v + 4);
        H(element + 118) = h > 4096 ? 4096 : h;
      }
      if (W(r + 96) != 0 && time <= SW(r + 96)) {
        int s = SW(element + 32) + SW(v + 8);
        if (s < 1) s = 0;
        W(element + 32) = s;
        W(element + 40) = s;
        W(element + 36) = s;
      }
      if (W(r + 100) != 0 && time >= SW(r + 100)) {
        int s = SW(element + 32) - SW(v + 12);
        if (s < 1) s = 0;
        W(element + 32) = s;
        W(element + 40) = s;
        W(element + 36) = s;
      }
      gcall(0x8002147C, 0x8008B170, element, r, d, 0);
      /* The flag is read again because the call may have hidden the element. Its slot is then
         freed for a new start, and the count is kept from going below 0. */
      if ((W(element) & VISIBLE) == 0 && W(r + 108) != 0) {
        W(ch + 44) = SW(ch + 44) <= 0 ? 0 : W(ch + 44) - 1;
        W(d) = 0;
      }
    }
  }
  if (W(end_slot) == 1) {
    for (element = first; element != 0; element = W(element + 92)) {
      W(element + 32) = 4096;
      W(element + 40) = 4096;
      W(element + 36) = 4096;
      H(element + 118) = 0;
      W(element) = W(element) & ~VISIBLE;
    }
    /* A full count keeps the start loop from filling slots again under the same limit. */
    W(ch + 44) = W(r + 20);
    W(end_slot) = 0;
  }
  /* This test comes after the reset, so 2 can replace the 0 just stored. */
  if (SW(anim + 20) >= (int)(W(r + 28) * 256)) W(end_slot) = 2;
  (void)SCANLINES();
  return W(v + 36);
}
