// Delay-slot switching: a delay-slot instruction that cannot change what its branch tests or
// writes is moved in front of the branch, which is then marked DYNAREC_NO_DS.
#include "recompiler/delay_slots.h"

#include <utility>

#include "recompiler/instruction_rules.h"
#include "recompiler/mips.h"

bool dynarec_can_switch_delay_slot(uint32_t b, uint32_t d) {
  if (op_major(d) == OP_SPECIAL &&
      (op_funct(d) == OP_SPECIAL_SYSCALL || op_funct(d) == OP_SPECIAL_BREAK))
    return false;
  uint32_t r;
  switch (op_major(b)) {
    case OP_SPECIAL:
      if (op_funct(b) == OP_SPECIAL_JR) {
        r = op_rs(b);
      } else if (op_funct(b) == OP_SPECIAL_JALR) {
        if (opcode_reads(d, op_rd(b)) || opcode_writes(d, op_rd(b))) return false;
        r = op_rs(b);
      } else {
        return true;
      }
      break;
    case OP_REGIMM: {
      const uint32_t rt = op_rt(b);
      if ((rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL) &&
          (opcode_reads(d, REG_RA) || opcode_writes(d, REG_RA)))
        return false;
      if (rt != OP_REGIMM_BLTZ && rt != OP_REGIMM_BGEZ && rt != OP_REGIMM_BLTZAL &&
          rt != OP_REGIMM_BGEZAL)
        return true;
      if (op_rs(b) == 0) return true;
      r = op_rs(b);
      break;
    }
    case OP_J:
      return true;
    case OP_JAL:
      if (opcode_reads(d, REG_RA)) return false;
      r = REG_RA;
      break;
    case OP_BEQ:
    case OP_BNE:
      if (op_rt(b) != 0 && opcode_writes(d, op_rt(b))) return false;
      if (op_rs(b) == 0) return true;
      r = op_rs(b);
      break;
    case OP_BLEZ:
    case OP_BGTZ:
      if (op_rs(b) == 0) return true;
      r = op_rs(b);
      break;
    default:
      return true;
  }
  return !opcode_writes(d, r);
}

int dynarec_switch_delay_slots(dynarec_state*, block* b) {
  opcode* list = b->opcode_list;
  const uint32_t n = b->nb_ops;
  if (n < 2) return 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    opcode& br = list[i];
    opcode& ds = list[i + 1];
    if (!br.c || !dynarec_has_delay_slot(br.c)) continue;
    if (br.flags & (DYNAREC_NO_DS | DYNAREC_EMULATE_BRANCH)) continue;
    if (!ds.c || dynarec_in_delay_slot(b, i)) continue;
    if (ds.flags & DYNAREC_SYNC) continue;
    if ((ds.flags & DYNAREC_LOAD_DELAY) && opcode_has_load_delay(ds.c)) continue;
    if (!dynarec_can_switch_delay_slot(br.c, ds.c)) continue;
    const uint32_t br_flags = br.flags, ds_flags = ds.flags;
    std::swap(br.c, ds.c);
    std::swap(br.pc, ds.pc);
    // The moved instruction carries DYNAREC_NO_DS too: it no longer sits in a delay slot.
    br.flags = ds_flags | (br_flags & DYNAREC_SYNC) | DYNAREC_NO_DS;
    ds.flags = (br_flags & ~(DYNAREC_NO_DS | DYNAREC_SYNC)) | DYNAREC_NO_DS;
    ++i;  // the branch now sits at i + 1 and carries its slot in front
  }
  return 0;
}
