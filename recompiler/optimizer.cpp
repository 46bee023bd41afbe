// The optimizer pipeline, register-use rules, and the control-flow and load-delay passes.
// Records are rewritten in place and never inserted or deleted, so nb_ops and every record's pc
// stay meaningful; a removed instruction becomes word 0.
#include "recompiler/optimizer.h"

#include <utility>

#include "recompiler/execution.h"
#include "recompiler/mips.h"

namespace {

constexpr uint64_t bit(uint32_t r) { return uint64_t(1) << r; }
constexpr uint64_t kLO = uint64_t(1) << REG_LO, kHI = uint64_t(1) << REG_HI;

bool is_conditional_branch(uint32_t w) {
  uint32_t m = op_major(w);
  return m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ);
}

bool reads(uint32_t w, uint32_t reg) { return dynarec_opcode_read_mask(w) & bit(reg); }
bool writes(uint32_t w, uint32_t reg) { return dynarec_opcode_write_mask(w) & bit(reg); }

int32_t branch_offset(uint32_t w) { return int32_t(int16_t(w & 0xFFFF)); }

bool is_emulated(const opcode& op) {
  return dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH);
}

void recompute_syncs(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  for (int i = 0; i < n; ++i) list[i].flags &= ~DYNAREC_SYNC;
  for (int k = 0; k < n; ++k) {
    if (!dynarec_has_delay_slot(list[k].c)) continue;
    if (list[k].flags & DYNAREC_LOCAL_BRANCH) {
      int t = k + 1 + branch_offset(list[k].c) - ((list[k].flags & DYNAREC_NO_DS) ? 1 : 0);
      if (t >= 0 && t < n) list[t].flags |= DYNAREC_SYNC;
    } else if (list[k].flags & DYNAREC_EMULATE_BRANCH) {
      if (k + 2 < n) list[k + 2].flags |= DYNAREC_SYNC;
    }
  }
}

// The nine-word clearing loop: store a1 zero words from a0, then JR ra.
constexpr uint32_t kMemsetLoop[9] = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                     0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};

bool is_rfe_class(uint32_t w) { return w >= 0x42000000u && w <= 0x421FFFFFu; }

bool is_linking(uint32_t w) {
  uint32_t m = op_major(w);
  if (m == OP_JAL) return true;
  if (m == OP_SPECIAL) return op_funct(w) == OP_SPECIAL_JALR;
  if (m == OP_REGIMM) return op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL;
  return false;
}

int emulate_branches_in_delay_slots(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  for (int i = 0; i + 1 < n; ++i) {
    const uint32_t w = list[i].c;
    const uint32_t d = list[i + 1].c;
    if (!dynarec_has_delay_slot(w)) continue;
    if (!dynarec_has_delay_slot(d) && !is_rfe_class(d)) continue;
    // Two identical conditional branches back to back behave as one: when the first is taken the
    // second (relative to its own address) lands right after the first's target. Jumps (absolute
    // targets) and linking branches do not, so those stay emulated.
    if (w == d && is_conditional_branch(w) && !is_linking(w)) {
      list[i + 1].c = 0;
      continue;
    }
    list[i].flags |= DYNAREC_EMULATE_BRANCH;
    if (i + 2 < n) list[i + 2].flags |= DYNAREC_SYNC;
  }
  return 0;
}

}  // namespace

// ---- Register use ----

uint64_t dynarec_opcode_write_mask(uint32_t w) {
  const uint32_t m = op_major(w);
  if (m >= 61) return 0;
  switch (m) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
          // The NOP word writes nothing; any other SLL (a move when sa = 0) writes rd.
          return w ? bit(op_rd(w)) : 0;
        case OP_SPECIAL_JR:
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK:
          return 0;
        case OP_SPECIAL_MTHI:
          return kHI;
        case OP_SPECIAL_MTLO:
          return kLO;
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        case OP_SPECIAL_DIVU:
          break;
        default:
          return bit(op_rd(w));
      }
      [[fallthrough]];
    case OP_META_MULT2:
    case OP_META_MULTU2:
      return (op_rd(w) ? bit(op_rd(w)) : kLO) | (op_sa(w) ? bit(op_sa(w)) : kHI);
    case OP_REGIMM:
      return (op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL) ? bit(REG_RA) : 0;
    case OP_JAL:
      return bit(REG_RA);
    case OP_CP0:
      return (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC) ? bit(op_rt(w)) : 0;
    case OP_CP2:
      return (op_funct(w) == 0 && (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC))
                 ? bit(op_rt(w))
                 : 0;
    case OP_META:
      return bit(op_rd(w));
    default:
      if ((m >= 8 && m <= 15) || m == OP_META_LWU || (m >= 32 && m <= 38)) return bit(op_rt(w));
      return 0;
  }
}

uint64_t dynarec_opcode_read_mask(uint32_t w) {
  const uint32_t m = op_major(w);
  if (m >= 61) return bit(op_rs(w));
  switch (m) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
          return w ? bit(op_rt(w)) : 0;
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
          return bit(op_rt(w));
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO:
          return bit(op_rs(w));
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK:
          return 0;
        case OP_SPECIAL_MFHI:
          return kHI;
        case OP_SPECIAL_MFLO:
          return kLO;
        default:
          return bit(op_rs(w)) | bit(op_rt(w));
      }
    case OP_BNE:
    case OP_META_LWU:
    case OP_META_SWU:
    case OP_LWL:
    case OP_LWR:
    case OP_SB:
    case OP_SH:
    case OP_SWL:
    case OP_SW:
    case OP_SWR:
      return bit(op_rs(w)) | bit(op_rt(w));
    case OP_BEQ:
      return op_rs(w) == op_rt(w) ? 0 : bit(op_rs(w)) | bit(op_rt(w));
    case OP_CP0:
      return (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) ? bit(op_rt(w)) : 0;
    case OP_CP2:
      if (op_funct(w) == 0)
        return (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) ? bit(op_rt(w)) : 0;
      return 0;
    case OP_J:
    case OP_JAL:
    case OP_LUI:
    case OP_HOST_TRAP:
      return 0;
    default:
      return bit(op_rs(w));
  }
}

bool dynarec_has_delay_slot(uint32_t w) {
  const uint32_t m = op_major(w);
  if (m >= 1 && m <= 7) return true;
  return m == OP_SPECIAL && (op_funct(w) == OP_SPECIAL_JR || op_funct(w) == OP_SPECIAL_JALR);
}

bool opcode_has_load_delay(uint32_t w) {
  const uint32_t m = op_major(w);
  if ((m == OP_META_LWU || (m >= 32 && m <= 38)) && op_rt(w) != 0) return true;
  if (m == OP_CP0) return op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC;
  if (m == OP_CP2) return op_funct(w) == 0 && (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC);
  return false;
}

bool dynarec_is_load(uint32_t w) {
  const uint32_t m = op_major(w);
  return m == OP_META_LWU || (m >= 32 && m <= 38);
}

bool dynarec_is_store(uint32_t w) {
  const uint32_t m = op_major(w);
  return m == OP_META_SWU || (m >= 40 && m <= 43) || m == 46;
}

bool dynarec_is_memory_access(uint32_t w) {
  const uint32_t m = op_major(w);
  return dynarec_is_load(w) || dynarec_is_store(w) || m == OP_LWC2 || m == OP_SWC2;
}

bool dynarec_in_delay_slot(const block* b, uint32_t i) {
  if (i == 0) return false;
  const opcode& prev = b->opcode_list[i - 1];
  return dynarec_has_delay_slot(prev.c) && !(prev.flags & DYNAREC_NO_DS);
}

// ---- Searches ----

int find_next_reader(const block* b, uint32_t start, uint32_t reg) {
  const opcode* list = b->opcode_list;
  if (start >= b->nb_ops || (list[start].flags & DYNAREC_SYNC)) return -1;
  for (uint32_t i = start; i < b->nb_ops; ++i) {
    const opcode& op = list[i];
    if (i != start && (op.flags & DYNAREC_SYNC)) return -1;
    if (reads(op.c, reg)) return int(i);
    if (writes(op.c, reg)) return -1;
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_NO_DS)) return -1;
    if (dynarec_in_delay_slot(b, i)) return -1;
  }
  return -1;
}

int find_prev_writer(const block* b, uint32_t index, uint32_t reg) {
  const opcode* list = b->opcode_list;
  if (list[index].flags & DYNAREC_SYNC) return -1;
  for (int i = int(index) - 1; i >= 0; --i) {
    const opcode& op = list[i];
    if (dynarec_has_delay_slot(op.c)) return -1;
    if (writes(op.c, reg)) return dynarec_in_delay_slot(b, uint32_t(i)) ? -1 : i;
    if (reads(op.c, reg)) return -1;
    if (op.flags & DYNAREC_SYNC) return -1;
  }
  return -1;
}

bool reg_is_dead(const block* b, uint32_t index, uint32_t reg) {
  const opcode* list = b->opcode_list;
  if (dynarec_in_delay_slot(b, index)) return false;
  for (uint32_t i = index + 1; i < b->nb_ops; ++i) {
    const opcode& op = list[i];
    if (op.flags & DYNAREC_SYNC) return false;
    if (reads(op.c, reg)) return false;
    // A delayed load's value lands one instruction late: the old value may still be read.
    if (writes(op.c, reg)) return !opcode_has_load_delay(op.c);
    // The host sees every register at SYSCALL, BREAK and SR/Cause writes.
    if (dynarec_is_block_ending_word(op.c) ||
        (op_major(op.c) == OP_SPECIAL && op_funct(op.c) == OP_SPECIAL_BREAK))
      return false;
    if (dynarec_has_delay_slot(op.c)) {
      if (op.flags & DYNAREC_NO_DS || i + 1 >= b->nb_ops) return false;
      const uint32_t ds = list[i + 1].c;
      if (reads(ds, reg)) return false;
      return writes(ds, reg) && !opcode_has_load_delay(ds);
    }
  }
  return false;
}

bool reg_is_read_or_written(const block* b, uint32_t first, uint32_t end, uint32_t reg) {
  for (uint32_t i = first; i < end && i < b->nb_ops; ++i) {
    const uint32_t w = b->opcode_list[i].c;
    if (w && (reads(w, reg) || writes(w, reg))) return true;
  }
  return false;
}

// ---- Passes ----

int dynarec_remove_div_by_zero_check_sequence(block* b) {
  opcode* list = b->opcode_list;
  const uint32_t n = b->nb_ops;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = list[i].c;
    if (op_major(w) != OP_SPECIAL ||
        (op_funct(w) != OP_SPECIAL_DIV && op_funct(w) != OP_SPECIAL_DIVU))
      continue;
    if (i > 0 && i + 1 < n && !(list[i - 1].flags & DYNAREC_NO_DS) &&
        (list[i - 1].c & 0xFC1FFFFFu) == 0x14000002u && list[i + 1].c == 0x0007000Du) {
      list[i - 1].c = 0;
      list[i + 1].c = 0;
      continue;
    }
    for (uint32_t e = i + 1; e < n; ++e) {
      const uint32_t x = list[e].c;
      if (op_major(x) == OP_SPECIAL &&
          (op_funct(x) == OP_SPECIAL_DIV || op_funct(x) == OP_SPECIAL_DIVU))
        break;
      if ((x & 0xFC1FFFFFu) != 0x14000002u) continue;
      // BNE x, r0, +2; NOP; BREAK 7 [; ADDIU at,r0,-1; BNE x,at,+4; LUI at,0x8000; BNE x,at,+2;
      // NOP; BREAK 6]
      if (e + 2 >= n || list[e + 1].c != 0 || list[e + 2].c != 0x0007000Du) break;
      const bool full = e + 8 < n && list[e + 3].c == 0x2401FFFFu &&
                        (list[e + 4].c & 0xFC1FFFFFu) == 0x14010004u &&
                        list[e + 5].c == 0x3C018000u &&
                        (list[e + 6].c & 0x141FFFFFu) == 0x14010002u && list[e + 7].c == 0 &&
                        list[e + 8].c == 0x0006000Du;
      const uint32_t count = full ? 9 : 3;
      for (uint32_t k = 0; k < count; ++k) list[e + k].c = 0;
      break;
    }
  }
  return 0;
}

int dynarec_handle_load_delays(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  if (n < 2) return 0;
  for (int i = 1; i < n; ++i) {
    if (!opcode_has_load_delay(list[i].c) || (list[i - 1].flags & DYNAREC_NO_DS)) continue;
    const uint32_t p = list[i - 1].c;
    const uint32_t m = op_major(p);
    bool flag = false;
    if (m == OP_J || m == OP_JAL ||
        (m == OP_SPECIAL && (op_funct(p) == OP_SPECIAL_JR || op_funct(p) == OP_SPECIAL_JALR))) {
      flag = true;
    } else if (m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ)) {
      const int t = i + branch_offset(p);
      flag = t < 0 || t >= n || reads(list[t].c, op_rt(list[i].c));
    }
    if (flag) list[i].flags |= DYNAREC_LOAD_DELAY;
  }
  return 0;
}

int dynarec_swap_load_delays(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  if (n < 3) return 0;
  // A reader that is itself a branch target must stay where it is: entering there must not run
  // the load that would be moved into its place.
  auto is_target = [&](int index) {
    const uint32_t addr = list[index].pc;
    for (int k = 0; k < n; ++k) {
      const uint32_t w = list[k].c;
      if (is_conditional_branch(w)) {
        if (list[k].pc + 4 + uint32_t(branch_offset(w) * 4) == addr) return true;
      } else if (op_major(w) == OP_J || op_major(w) == OP_JAL) {
        if (((list[k].pc & 0xF0000000u) | (op_target(w) << 2)) == addr) return true;
      }
    }
    return false;
  };
  bool swapped = false;
  for (int i = 0; i <= n - 3; ++i) {
    const uint32_t w = list[i].c;
    if (!dynarec_is_load(w) || dynarec_in_delay_slot(b, uint32_t(i)) || swapped) {
      swapped = false;
      continue;
    }
    const uint32_t next = list[i + 1].c;
    const uint32_t nm = op_major(next);
    if (dynarec_has_delay_slot(next) || nm == OP_LWL || nm == OP_LWR) continue;
    if (reads(next, op_rt(w)) && !writes(next, op_rs(w)) && !is_target(i + 1)) {
      std::swap(list[i], list[i + 1]);
      swapped = true;
    }
  }
  return 0;
}

int dynarec_transform_branches(block* b) {
  opcode* list = b->opcode_list;
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    const uint32_t w = list[i].c;
    if (op_major(w) != OP_J || (i > 0 && dynarec_in_delay_slot(b, i))) continue;
    const uint32_t target = (b->pc & 0xF0000000u) | (op_target(w) << 2);
    const int64_t delta = (int64_t(target) - int64_t(list[i].pc + 4)) / 4;
    if (delta >= -32768 && delta <= 32767) list[i].c = 0x10000000u | (uint32_t(delta) & 0xFFFF);
  }
  return 0;
}

int dynarec_local_branches(dynarec_state* s, block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  if (!s->ops.block_boundary) {
    for (int i = 0; i < n; ++i) {
      opcode& op = list[i];
      const uint32_t m = op_major(op.c);
      if (!(m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ)) || is_emulated(op)) continue;
      const int t = i + 1 + branch_offset(op.c) - ((op.flags & DYNAREC_NO_DS) ? 1 : 0);
      if (t < 0 || t >= n) continue;
      const int ds = (op.flags & DYNAREC_NO_DS) ? i - 1 : i + 1;
      if (ds >= 0 && ds < n && opcode_has_load_delay(list[ds].c) &&
          (list[ds].flags & DYNAREC_LOAD_DELAY))
        continue;
      if (is_emulated(list[t])) continue;
      if (t > 0 && dynarec_has_delay_slot(list[t - 1].c)) continue;
      op.flags |= DYNAREC_LOCAL_BRANCH;
    }
  }
  recompute_syncs(b);
  return 0;
}

void nullify_branch(block* b, uint32_t index) {
  opcode& op = b->opcode_list[index];
  const bool local = op.flags & DYNAREC_LOCAL_BRANCH;
  if (!(op.flags & DYNAREC_NO_DS) && index + 1 < b->nb_ops) {
    opcode& ds = b->opcode_list[index + 1];
    const uint32_t m = op_major(ds.c);
    if (m == OP_META_LWU || (m >= 32 && m <= 38) || m == OP_LWC2) ds.flags &= ~DYNAREC_LOAD_DELAY;
  }
  op.c = 0;
  // An entry point stays one: constant propagation must not look across it.
  op.flags &= DYNAREC_SYNC;
  if (local) recompute_syncs(b);
}

int dynarec_test_preload_pc(block* b) {
  const opcode* list = b->opcode_list;
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    const opcode& op = list[i];
    if (op.flags & DYNAREC_SYNC) break;
    const uint32_t w = op.c;
    const uint32_t m = op_major(w);
    bool hit = m == OP_J || m == OP_JAL;
    if (m == OP_SPECIAL) {
      const uint32_t f = op_funct(w);
      hit = (f == OP_SPECIAL_JALR && op_rd(w)) || f == OP_SPECIAL_SYSCALL ||
            f == OP_SPECIAL_BREAK;
    }
    if (m == OP_REGIMM && (op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL))
      hit = true;
    if ((m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ)) && !(op.flags & DYNAREC_LOCAL_BRANCH))
      hit = true;
    if (hit) {
      b->flags |= BLOCK_PRELOAD_PC;
      break;
    }
  }
  return 0;
}

int dynarec_optimize(dynarec_state* s, block* b) {
  if (!b->opcode_list || !b->nb_ops) return 0;
  dynarec_remove_div_by_zero_check_sequence(b);
  if (b->nb_ops >= 9) {
    bool memset = true;
    for (int i = 0; i < 9; ++i) memset &= b->opcode_list[i].c == kMemsetLoop[i];
    if (memset) {
      b->flags |= BLOCK_NEVER_COMPILE | BLOCK_IS_MEMSET;
      return 1;
    }
  }
  int r;
  if ((r = emulate_branches_in_delay_slots(b))) return r;
  if ((r = dynarec_handle_load_delays(b))) return r;
  if ((r = dynarec_swap_load_delays(b))) return r;
  if ((r = dynarec_transform_branches(b))) return r;
  if ((r = dynarec_local_branches(s, b))) return r;
  if ((r = dynarec_transform_ops(s, b))) return r;
  if ((r = dynarec_switch_delay_slots(s, b))) return r;
  if ((r = dynarec_flag_io(s, b))) return r;
  if ((r = dynarec_flag_mults_divs(b))) return r;
  if ((r = dynarec_early_unload(b))) return r;
  return dynarec_test_preload_pc(b);
}

// ---- Idle loops (at translation) ----

void dynarec_detect_idle(block* b) {
  opcode* list = b->opcode_list;
  if (!list) return;
  const int n = b->nb_ops;
  auto acceptable = [&](const opcode& op) {
    const uint32_t w = op.c;
    const uint32_t m = op_major(w);
    if (dynarec_is_unconditional_jump(w) || dynarec_is_block_ending_word(w)) return false;
    if (m == 16 || m == 18 || m == 28 || (m >= 40 && m <= 43) || m == 46 || m == 58) return false;
    if (m == 27 || (m >= 32 && m <= 38) || m == 50) {
      const uint32_t mode = dynarec_get_io_mode(op.flags);
      return mode == DYNAREC_IO_DIRECT || mode == DYNAREC_IO_RAM || mode == DYNAREC_IO_BIOS ||
             mode == DYNAREC_IO_SCRATCH || mode == DYNAREC_IO_DIRECT_HW;
    }
    return true;
  };
  for (int i = 0; i < n; ++i) {
    opcode& br = list[i];
    if (!(br.flags & DYNAREC_LOCAL_BRANCH) || !dynarec_has_delay_slot(br.c)) continue;
    const int e = (br.flags & DYNAREC_NO_DS) ? i : i + 1;
    const int t = e + branch_offset(br.c);
    if (t >= i || t < 0 || e >= n) continue;
    bool idle = acceptable(list[t]);
    uint64_t read_first = 0, written = 0;
    for (int k = t; k <= e && idle; ++k) {
      if (k > t && ((list[k].flags & DYNAREC_SYNC) || !acceptable(list[k]))) idle = false;
      read_first |= dynarec_opcode_read_mask(list[k].c) & ~written;
      written |= dynarec_opcode_write_mask(list[k].c);
    }
    if (idle && !(read_first & written & ~uint64_t(1))) br.flags |= DYNAREC_IDLE_LOOP;
  }
}
