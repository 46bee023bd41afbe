/* A switch-dispatched bytecode interpreter (a small stack machine) running a loop program that
   sums, multiplies and branches. */
#include "workload.h"

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, XOR, SHR, DUP, JNZ, HALT };

static const u8 kProgram[] = {
    /* r1 = counter, r0 = accumulator, r2 = step */
    LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1,        /* r1 -= 1 (leaves r1 on the stack) */
    LOAD, 0, LOAD, 2, MUL, LOAD, 1, ADD, PUSH, 3, SHR, LOAD, 0, XOR, STORE, 0,
    LOAD, 2, PUSH, 7, ADD, STORE, 2,             /* r2 += 7 */
    JNZ, 0,                                      /* loop while the old r1 - 1 != 0 */
    HALT};

u32 workload_main(u32 seed) {
  s32 stack[64];
  s32 reg[4];
  reg[0] = (s32)seed;
  reg[1] = 60000;
  reg[2] = (s32)(seed & 0xFF) | 1;
  reg[3] = 0;
  int sp = 0;
  u32 pc = 0;
  for (;;) {
    const u8 op = kProgram[pc++];
    switch (op) {
      case PUSH: stack[sp++] = kProgram[pc++]; break;
      case LOAD: stack[sp++] = reg[kProgram[pc++]]; break;
      case STORE: reg[kProgram[pc++]] = stack[--sp]; break;
      case ADD: --sp; stack[sp - 1] += stack[sp]; break;
      case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
      case MUL: --sp; stack[sp - 1] *= stack[sp]; break;
      case XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
      case SHR: --sp; stack[sp - 1] = (s32)((u32)stack[sp - 1] >> stack[sp]); break;
      case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      case JNZ: {
        const u8 to = kProgram[pc++];
        if (stack[--sp] != 0) pc = to;
        break;
      }
      default: return workload_mix((u32)reg[0], (u32)reg[2]) ^ (u32)sp;
    }
  }
}
