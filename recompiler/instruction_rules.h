// What each instruction reads and writes and how it delays or ends a block, and the searches and
// edits over a block's records that the optimizer's passes, the interpreter, the emitter and the
// block builder share.
#pragma once

#include <cstdint>

#include "recompiler/mips_fields.h"
#include "recompiler/state.h"

// ---- Register use (64-bit masks: GPRs 0..31, bit 32 LO, bit 33 HI) ----
uint64_t dynarec_opcode_write_mask(uint32_t word);
uint64_t dynarec_opcode_read_mask(uint32_t word);
inline bool opcode_reads(uint32_t word, uint32_t reg) {
  return dynarec_opcode_read_mask(word) & (uint64_t(1) << reg);
}
inline bool opcode_writes(uint32_t word, uint32_t reg) {
  return dynarec_opcode_write_mask(word) & (uint64_t(1) << reg);
}

// ---- Kinds of instruction ----
inline bool dynarec_has_delay_slot(uint32_t word) {
  const uint32_t m = op_major(word);
  if (m >= 1 && m <= 7) return true;
  return m == OP_SPECIAL && (op_funct(word) == OP_SPECIAL_JR || op_funct(word) == OP_SPECIAL_JALR);
}
bool opcode_has_load_delay(uint32_t word);
bool dynarec_is_load(uint32_t word);           // majors 27, 32..38
bool dynarec_is_store(uint32_t word);          // majors 28, 40..43, 46
bool dynarec_is_memory_access(uint32_t word);  // loads, stores, LWC2, SWC2
// Whether the word ends a block on its own (SYSCALL, MTC0/CTC0 to SR or Cause, host trap).
bool dynarec_is_block_ending_word(uint32_t word);
bool dynarec_is_unconditional_jump(uint32_t word);
// Whether the word writes a link register (JAL, JALR, BLTZAL, BGEZAL).
inline bool is_linking(uint32_t word) {
  const uint32_t m = op_major(word);
  if (m == OP_JAL) return true;
  if (m == OP_SPECIAL) return op_funct(word) == OP_SPECIAL_JALR;
  if (m == OP_REGIMM) return op_rt(word) == OP_REGIMM_BLTZAL || op_rt(word) == OP_REGIMM_BGEZAL;
  return false;
}

// ---- Searches over a block's records ----
bool dynarec_in_delay_slot(const block* b, uint32_t index);
int find_next_reader(const block* b, uint32_t start, uint32_t reg);
int find_prev_writer(const block* b, uint32_t index, uint32_t reg);
bool reg_is_dead(const block* b, uint32_t index, uint32_t reg);
bool reg_is_read_or_written(const block* b, uint32_t first, uint32_t end, uint32_t reg);

// ---- Edits ----
// Marks afresh the records that local and emulated branches continue at as sync points.
void dynarec_recompute_syncs(block* b);
// Turns the branch into a NOP; its delay slot keeps running in place.
void nullify_branch(block* b, uint32_t index);
