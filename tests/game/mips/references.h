/* Shared helpers of the C references: guest memory access and a guest call that leaves the return
 * address the game's code would leave. The test puts "jr t9; nop" at every such return address, so
 * the call comes back here. */
#pragma once

#define W(a) (*(volatile unsigned *)(unsigned)(a))
#define H(a) (*(volatile unsigned short *)(unsigned)(a))
#define B(a) (*(volatile unsigned char *)(unsigned)(a))
#define SW(a) (*(volatile int *)(unsigned)(a))
#define SH(a) (*(volatile short *)(unsigned)(a))

#define SCANLINES() (W(0x1F801110) & 0xFFFF)

/* A guest call that also leaves two words at the callee's sp+16 and sp+20, its stack arguments. */
static inline unsigned gcall_stack(unsigned fn, unsigned ret, unsigned a0, unsigned a1, unsigned a2, unsigned a3,
                                   unsigned at16, unsigned at20) {
  register unsigned r4 __asm__("$4") = a0;
  register unsigned r5 __asm__("$5") = a1;
  register unsigned r6 __asm__("$6") = a2;
  register unsigned r7 __asm__("$7") = a3;
  register unsigned r2 __asm__("$2");
  __asm__ volatile(
      ".set push\n.set noreorder\n"
      "addiu $sp, $sp, -24\n"
      "sw %[s16], 16($sp)\n"
      "sw %[s20], 20($sp)\n"
      "lui $25, %%hi(1f)\n"
      "addiu $25, $25, %%lo(1f)\n"
      "move $31, %[ret]\n"
      "jr %[fn]\n"
      "nop\n"
      "1:\n"
      "addiu $sp, $sp, 24\n"
      ".set pop\n"
      : "=r"(r2), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
      : [fn] "r"(fn), [ret] "r"(ret), [s16] "r"(at16), [s20] "r"(at20)
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "hi", "lo",
        "memory");
  return r2;
}

static inline unsigned gcall(unsigned fn, unsigned ret, unsigned a0, unsigned a1, unsigned a2, unsigned a3) {
  return gcall_stack(fn, ret, a0, a1, a2, a3, 0, 0);
}

/* The game's divide as the R3000 leaves it. The game's traps for a zero divisor and an overflow
 * are left out here: a guest BREAK ends a guest call, and the tests check the traps natively. */
static inline int gdiv(int n, int d, int overflowTrap) {
  int q;
  (void)overflowTrap;
  __asm__ volatile(".set push\n.set noreorder\ndiv $0, %1, %2\nmflo %0\n.set pop\n" : "=r"(q) : "r"(n), "r"(d) : "hi", "lo");
  return q;
}
