// Constant propagation (known bits) over a block's records.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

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
// The map entry that holds all `bytes` bytes from reg + offset for every value reg may have, or
// DYNAREC_MAP_NONE.
uint32_t dynarec_get_constprop_map(const dynarec_state* state, const dynarec_constprop_data v[32],
                                   uint32_t reg, int16_t offset, uint32_t bytes);
inline bool dynarec_is_known(const dynarec_constprop_data v[32], uint32_t reg) {
  return v[reg].known == 0xFFFFFFFFu;
}
inline bool dynarec_is_known_zero(const dynarec_constprop_data v[32], uint32_t reg) {
  return v[reg].known == 0xFFFFFFFFu && v[reg].value == 0;
}
