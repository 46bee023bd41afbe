/* A stack-machine bytecode interpreter of sixteen operations dispatched by a dense switch (a jump
   table, one indirect jump per operation), running two small bytecode programs: a counted loop of
   arithmetic and a xorshift generator whose loop jumps back to a test at its top. */
#include "workload.h"

enum { HALT, PUSH, LOAD, STORE, ADD, SUB, MUL, AND, OR, XOR, SHL, SHR, DUP, SWAP, JNZ, JMP };

/* r1 = counter, r0 = accumulator, r2 = step. */
static const u8 kArithmetic[] = {
    LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1,                               /* r1 -= 1, kept on the stack */
    LOAD, 0, LOAD, 2, MUL, LOAD, 1, ADD, PUSH, 3, SHR, LOAD, 0, XOR, STORE, 0,
    LOAD, 2, PUSH, 7, ADD, STORE, 2,                                    /* r2 += 7 */
    JNZ, 0,                                                             /* while r1 != 0 */
    HALT};

/* r1 = counter, r0 = generator state, r2 = sum of low bytes, r3 = a running mix. */
static const u8 kXorshift[] = {
    /* 0: top */ LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1, JNZ, 12, HALT, HALT,
    /* 12: body */ LOAD, 0, DUP, PUSH, 13, SHL, XOR, DUP, PUSH, 17, SHR, XOR, DUP, PUSH, 5, SHL, XOR,
    DUP, STORE, 0, PUSH, 255, AND, LOAD, 2, ADD, STORE, 2,
    LOAD, 3, LOAD, 2, LOAD, 0, OR, SWAP, SUB, STORE, 3,                 /* r3 = (r2 | r0) - r3 */
    JMP, 0};

static u32 run(const u8* code, s32* reg) {
  s32 stack[16];
  int sp = 0;
  u32 pc = 0;
  for (;;) {
    switch (code[pc++]) {
      case HALT: return (u32)sp;
      case PUSH: stack[sp++] = code[pc++]; break;
      case LOAD: stack[sp++] = reg[code[pc++]]; break;
      case STORE: reg[code[pc++]] = stack[--sp]; break;
      case ADD: --sp; stack[sp - 1] += stack[sp]; break;
      case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
      case MUL: --sp; stack[sp - 1] *= stack[sp]; break;
      case AND: --sp; stack[sp - 1] &= stack[sp]; break;
      case OR: --sp; stack[sp - 1] |= stack[sp]; break;
      case XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
      case SHL: --sp; stack[sp - 1] = (s32)((u32)stack[sp - 1] << (stack[sp] & 31)); break;
      case SHR: --sp; stack[sp - 1] = (s32)((u32)stack[sp - 1] >> (stack[sp] & 31)); break;
      case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      case SWAP: {
        const s32 top = stack[sp - 1];
        stack[sp - 1] = stack[sp - 2];
        stack[sp - 2] = top;
        break;
      }
      case JNZ: {
        const u8 to = code[pc++];
        if (stack[--sp] != 0) pc = to;
        break;
      }
      case JMP: pc = code[pc]; break;
    }
  }
}

u32 workload_main(u32 seed) {
  s32 reg[4];
  reg[0] = (s32)seed;
  reg[1] = 30000;
  reg[2] = (s32)(seed & 0xFF) | 1;
  reg[3] = 0;
  u32 sum = run(kArithmetic, reg);
  sum = workload_mix(sum, (u32)reg[0]);
  sum = workload_mix(sum, (u32)reg[2]);
  reg[0] = (s32)(seed | 1);
  reg[1] = 20000;
  reg[2] = 0;
  reg[3] = (s32)seed;
  sum = workload_mix(sum, run(kXorshift, reg));
  sum = workload_mix(sum, (u32)reg[0]);
  sum = workload_mix(sum, (u32)reg[2]);
  return workload_mix(sum, (u32)reg[3]);
}
