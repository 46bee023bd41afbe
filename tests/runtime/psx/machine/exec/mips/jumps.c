/* Indirect jumps for the boundary differential: a stack machine of sixteen operations dispatched
   by a dense switch (one indirect jump per operation), a table of function pointers it calls
   through and a routine it calls directly. Some operations and every routine log a value, and who
   logged it, into words kept among the code, with stores that reach the machine from translated
   code too. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

/* Among the code, right after the entry (0x80010010). */
extern u32 log_words[64];
__asm__(".section .text.start, \"ax\", @progbits\n.globl log_words\n.align 2\nlog_words: .space 256\n.previous");

/* log_words[index] = value, by an SWL at the word's last byte, which stores the whole word:
   translated code leaves SWL to the machine's store callbacks, so every log store reaches them. */
static inline void log_word(u32 index, u32 value) {
  __asm__ volatile("swl %0, 3(%1)" : : "r"(value), "r"(&log_words[index]) : "memory");
}

/* Called directly (JAL) from one place in the loop. */
__attribute__((noinline)) static u32 step(u32 x) {
  log_word(16 + (x & 7), x);
  return x - 1u;
}

static u32 twice(u32 x) {
  log_word(32 + (x & 7), x);
  return x * 2u;
}
static u32 mix(u32 x) {
  log_word(40 + (x & 7), x);
  return (x ^ 0x9E3779B9u) * 16777619u;
}
static u32 rotate(u32 x) {
  log_word(48 + (x & 7), x);
  return x << 7 | x >> 25;
}
/* Calls another table function through a pointer: two frames deep. */
static u32 nested(u32 x);

typedef u32 (*Function)(u32 x);
static const Function kFunctions[4] = {twice, mix, rotate, nested};

static u32 nested(u32 x) {
  log_word(56 + (x & 7), x);
  return kFunctions[x & 1](x + 3u) + 1u;
}

enum { HALT, PUSH, ADD, SUB, MUL, XOR, DUP, DROP, SWAP, JNZ, JMP, CALL, LOG, LOAD, STORE, DEC };

/* r0 = counter, r1 = accumulator. */
static const u8 kProgram[] = {
    /* 0 */ LOAD, 1, PUSH, 5, MUL, PUSH, 11, ADD, DUP, LOG, CALL, 0, STORE, 1,
    /* 14 */ LOAD, 1, DUP, PUSH, 3, XOR, SWAP, DROP, CALL, 3, LOAD, 1, SUB, CALL, 1, STORE, 1,
    /* 31 */ LOAD, 0, DEC, DEC, PUSH, 1, ADD, DUP, STORE, 0, JNZ, 44, HALT,
    /* 44 */ LOAD, 1, CALL, 2, LOG, JMP, 0};

u32 workload_main(u32 seed) {
  s32 stack[16];
  s32 reg[2];
  reg[0] = 300;
  reg[1] = (s32)seed;
  int sp = 0;
  u32 pc = 0;
  u32 logged = 0;
  for (;;) {
    switch (kProgram[pc++]) {
      case HALT: return (u32)reg[1] ^ logged ^ (u32)sp;
      case PUSH: stack[sp++] = kProgram[pc++]; break;
      case ADD: --sp; stack[sp - 1] += stack[sp]; break;
      case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
      case MUL: --sp; stack[sp - 1] *= stack[sp]; break;
      case XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
      case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      case DROP: --sp; break;
      case SWAP: {
        const s32 top = stack[sp - 1];
        stack[sp - 1] = stack[sp - 2];
        stack[sp - 2] = top;
        break;
      }
      case JNZ: {
        const u8 to = kProgram[pc++];
        if (stack[--sp] != 0) pc = to;
        break;
      }
      case JMP: pc = kProgram[pc]; break;
      case CALL: {
        const Function f = kFunctions[kProgram[pc++] & 3];
        stack[sp - 1] = (s32)f((u32)stack[sp - 1]);
        break;
      }
      case LOG: log_word(logged++ & 15, (u32)stack[--sp]); break;
      case LOAD: stack[sp++] = reg[kProgram[pc++] & 1]; break;
      case STORE: reg[kProgram[pc++] & 1] = stack[--sp]; break;
      case DEC: stack[sp - 1] = (s32)step((u32)stack[sp - 1]); break;
    }
  }
}
