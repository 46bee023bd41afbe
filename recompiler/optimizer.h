// The optimizer: passes over a new block's opcode records that rewrite instructions in place
// (never inserting or deleting records) and set the flags that steer the emitter and interpreter.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

// ---- Register use (64-bit masks: GPRs 0..31, bit 32 LO, bit 33 HI) ----
uint64_t dynarec_opcode_write_mask(uint32_t word);
uint64_t dynarec_opcode_read_mask(uint32_t word);
bool dynarec_has_delay_slot(uint32_t word);
bool opcode_has_load_delay(uint32_t word);
bool dynarec_is_load(uint32_t word);          // majors 27, 32..38
bool dynarec_is_store(uint32_t word);         // majors 28, 40..43, 46
bool dynarec_is_memory_access(uint32_t word);  // loads, stores, LWC2, SWC2
bool is_nop(uint32_t word);

// ---- Pipeline ----
int dynarec_optimize(dynarec_state* state, block* b);
void dynarec_detect_idle(block* b);

int dynarec_remove_div_by_zero_check_sequence(block* b);
int dynarec_handle_load_delays(block* b);
int dynarec_swap_load_delays(block* b);
int dynarec_transform_branches(block* b);
int dynarec_local_branches(dynarec_state* state, block* b);
int dynarec_transform_ops(dynarec_state* state, block* b);
int dynarec_switch_delay_slots(dynarec_state* state, block* b);
int dynarec_flag_io(dynarec_state* state, block* b);
int dynarec_flag_mults_divs(block* b);
int dynarec_early_unload(block* b);
int dynarec_test_preload_pc(block* b);

void nullify_branch(block* b, uint32_t index);
bool dynarec_can_switch_delay_slot(uint32_t branch, uint32_t delay_slot);

// ---- Searches over a block's records ----
int find_next_reader(const block* b, uint32_t start, uint32_t reg);
int find_prev_writer(const block* b, uint32_t index, uint32_t reg);
bool reg_is_dead(const block* b, uint32_t index, uint32_t reg);
bool reg_is_read_or_written(const block* b, uint32_t first, uint32_t end, uint32_t reg);
bool dynarec_in_delay_slot(const block* b, uint32_t index);

// ---- Constant propagation (known bits) ----
struct dynarec_constprop_data {
  uint32_t value;
  uint32_t known;  // bit set: that bit of value is certain
  uint32_t sign;   // bit set: that bit certainly equals bit 31
};
void dynarec_consts_init(dynarec_constprop_data v[32]);
void dynarec_consts_propagate(const block* b, uint32_t index, dynarec_constprop_data v[32]);
void dynarec_propagate_addi(uint32_t rs, uint32_t rd, const dynarec_constprop_data* operand,
                            dynarec_constprop_data v[32]);
void dynarec_propagate_sub(uint32_t rs, uint32_t rt, uint32_t rd, dynarec_constprop_data v[32]);
void dynarec_propagate_slt(uint32_t rs, uint32_t rd, bool is_signed,
                           const dynarec_constprop_data* operand, dynarec_constprop_data v[32]);
uint32_t dynarec_get_constprop_map(const dynarec_state* state, const dynarec_constprop_data v[32],
                                   uint32_t reg, int16_t offset);
inline bool dynarec_is_known(const dynarec_constprop_data v[32], uint32_t reg) {
  return v[reg].known == 0xFFFFFFFFu;
}
inline bool dynarec_is_known_zero(const dynarec_constprop_data v[32], uint32_t reg) {
  return v[reg].known == 0xFFFFFFFFu && v[reg].value == 0;
}
