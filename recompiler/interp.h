// Shared by the interpreter's handler families (interp_*.cpp): the interpreter record, the
// sequencing step and the handler tables.
#pragma once

#include <cstdint>

#include "recompiler/mips.h"
#include "recompiler/state.h"

struct interpreter {
  dynarec_state* state;
  block* b;          // null for a one-off instruction
  opcode* op;        // the current record
  uint32_t cycles;   // cycles run but not yet added to current_cycle
  bool delay_slot;   // runs as a delay slot: return instead of continuing
  bool load_delay;   // finishing a delayed load: memory callbacks learn nothing
  uint16_t offset;   // index of op in the block
  bool done;         // a handler returned the PC to continue at
};

// A handler executes the current instruction and either steps to the next record (returning 0
// with done clear) or sets done and returns the PC at which execution continues.
using int_handler = uint32_t (*)(interpreter* in);

inline uint32_t int_finish(interpreter* in, uint32_t pc) {
  in->done = true;
  return pc;
}

// Steps to the next record after the current instruction's cycles were charged. An interpreted
// run counts its instructions in block_progress, each before it runs, so that a memory callback
// sees the time of its own instruction; the statistics take the count when the run ends.
inline uint32_t int_step(interpreter* in) {
  if (in->delay_slot) return int_finish(in, 0);
  uint32_t next = uint32_t(in->offset) + 1;
  if (!in->b || next >= in->b->nb_ops)
    return int_finish(in, in->b ? in->b->pc + 4 * in->b->nb_ops : in->op->pc + 4);
  in->offset = uint16_t(next);
  ++in->op;
  if (in->op->flags & DYNAREC_SYNC) {
    in->state->current_cycle += in->cycles;
    in->cycles = 0;
  }
  ++in->state->block_progress;
  return 0;
}

// The sequencing of every non-branch handler.
inline uint32_t int_next(interpreter* in) {
  in->cycles += in->state->cycles_per_opcode;
  return int_step(in);
}

inline uint32_t* int_gpr(interpreter* in) { return in->state->regs.gpr; }
inline void int_set(interpreter* in, uint32_t reg, uint32_t value) {
  if (reg) in->state->regs.gpr[reg] = value;
}

uint32_t int_unknown(interpreter* in);
uint32_t int_dispatch(interpreter* in);  // runs the current record's handler once

// ALU family (interp_alu.cpp)
uint32_t int_special_SLL(interpreter*);
uint32_t int_special_SRL(interpreter*);
uint32_t int_special_SRA(interpreter*);
uint32_t int_special_SLLV(interpreter*);
uint32_t int_special_SRLV(interpreter*);
uint32_t int_special_SRAV(interpreter*);
uint32_t int_special_MFHI(interpreter*);
uint32_t int_special_MTHI(interpreter*);
uint32_t int_special_MFLO(interpreter*);
uint32_t int_special_MTLO(interpreter*);
uint32_t int_special_MULT(interpreter*);
uint32_t int_special_MULTU(interpreter*);
uint32_t int_special_DIV(interpreter*);
uint32_t int_special_DIVU(interpreter*);
uint32_t int_special_ADD(interpreter*);
uint32_t int_special_SUB(interpreter*);
uint32_t int_special_AND(interpreter*);
uint32_t int_special_OR(interpreter*);
uint32_t int_special_XOR(interpreter*);
uint32_t int_special_NOR(interpreter*);
uint32_t int_special_SLT(interpreter*);
uint32_t int_special_SLTU(interpreter*);
uint32_t int_ADDI(interpreter*);
uint32_t int_SLTI(interpreter*);
uint32_t int_SLTIU(interpreter*);
uint32_t int_ANDI(interpreter*);
uint32_t int_ORI(interpreter*);
uint32_t int_XORI(interpreter*);
uint32_t int_LUI(interpreter*);
uint32_t int_META_MULT2(interpreter*);
uint32_t int_META(interpreter*);

// Memory family (interp_mem.cpp)
uint32_t int_load(interpreter*);
uint32_t int_store(interpreter*);
uint32_t int_LWC2(interpreter*);

// Coprocessor family, SYSCALL and BREAK (interp_cop.cpp)
uint32_t int_CP0(interpreter*);
uint32_t int_CP2(interpreter*);
uint32_t int_special_SYSCALL(interpreter*);

// Control flow (interpreter.cpp)
uint32_t int_special_JR(interpreter*);
uint32_t int_special_JALR(interpreter*);
uint32_t int_J(interpreter*);
uint32_t int_JAL(interpreter*);
uint32_t int_BEQ(interpreter*);
uint32_t int_BNE(interpreter*);
uint32_t int_BLEZ(interpreter*);
uint32_t int_BGTZ(interpreter*);
uint32_t int_REGIMM(interpreter*);
