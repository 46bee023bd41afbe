// Delay-slot switching, a pass of the optimizer.
#pragma once

#include <cstdint>

#include "recompiler/state.h"

int dynarec_switch_delay_slots(dynarec_state* state, block* b);
bool dynarec_can_switch_delay_slot(uint32_t branch, uint32_t delay_slot);
