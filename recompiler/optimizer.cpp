// The optimizer pipeline and its control-flow and load-delay passes.
// Records are rewritten in place and never inserted or deleted, so nb_ops and every record's pc
// stay meaningful; a removed instruction becomes word 0.
#include "recompiler/optimizer.h"

#include <utility>

#include "recompiler/delay_slots.h"
#include "recompiler/instruction_rules.h"
#include "recompiler/mips.h"
#include "recompiler/rewrite.h"

namespace {

bool is_conditional_branch(uint32_t w) {
  uint32_t m = op_major(w);
  return m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ);
}

bool is_emulated(const opcode& op) {
  return dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH);
}

// The nine-word clearing loop: store a1 zero words from a0, then JR ra.
constexpr uint32_t kMemsetLoop[9] = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                     0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};

bool is_rfe_class(uint32_t w) { return w >= 0x42000000u && w <= 0x421FFFFFu; }

// Finds a branch or jump whose delay slot holds another one or an RFE-class word and flags the
// first for emulation. A branch in the last record has no slot in the block and is left alone.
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

// ---- Passes ----

int dynarec_remove_div_by_zero_check_sequence(block* b) {
  opcode* list = b->opcode_list;
  const uint32_t n = b->nb_ops;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = list[i].c;
    if (op_major(w) != OP_SPECIAL ||
        (op_funct(w) != OP_SPECIAL_DIV && op_funct(w) != OP_SPECIAL_DIVU))
      continue;
    // Shape one: the divide fills the delay slot of BNE x,r0,+2 and BREAK 7 follows. Both
    // neighbours go and the divide stays where it is. With DYNAREC_NO_DS the record after the
    // branch is not its slot, so the match is refused.
    if (i > 0 && i + 1 < n && !(list[i - 1].flags & DYNAREC_NO_DS) &&
        (list[i - 1].c & 0xFC1FFFFFu) == 0x14000002u && list[i + 1].c == 0x0007000Du) {
      list[i - 1].c = 0;
      list[i + 1].c = 0;
      continue;
    }
    // Shape two: the check follows the divide, perhaps after other instructions. The search ends
    // at the next divide, so a check behind that one is not credited to this one.
    for (uint32_t e = i + 1; e < n; ++e) {
      const uint32_t x = list[e].c;
      if (op_major(x) == OP_SPECIAL &&
          (op_funct(x) == OP_SPECIAL_DIV || op_funct(x) == OP_SPECIAL_DIVU))
        break;
      if ((x & 0xFC1FFFFFu) != 0x14000002u) continue;
      // BNE x, r0, +2; NOP; BREAK 7 [; ADDIU at,r0,-1; BNE x,at,+4; LUI at,0x8000; BNE x,at,+2;
      // NOP; BREAK 6]
      if (e + 2 >= n || list[e + 1].c != 0 || list[e + 2].c != 0x0007000Du) break;
      // A signed divide can carry a second test, for divisor -1 with dividend 0x80000000. All nine
      // records go when the whole sequence matches, otherwise just the three of the zero test.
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

// Flags a load in a delay slot when the first instruction at the branch target may still need the
// register's old value.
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
      // i is the slot, and offsets count from it: a branch at record 4 with offset -3 has its slot
      // at 5 and its target at 2. Targets outside the block cannot be inspected and count as
      // readers.
      const int t = i + branch_offset(p);
      flag = t < 0 || t >= n || opcode_reads(list[t].c, op_rt(list[i].c));
    }
    if (flag) list[i].flags |= DYNAREC_LOAD_DELAY;
  }
  return 0;
}

// An R3000 instruction right behind a load still sees the old register value. Moving that reader
// ahead of the load lets plain sequential execution give it the old value.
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
    // swapped is set when the load has just moved to this index; skipping it once keeps the same
    // load from being carried further down.
    if (!dynarec_is_load(w) || dynarec_in_delay_slot(b, uint32_t(i)) || swapped) {
      swapped = false;
      continue;
    }
    const uint32_t next = list[i + 1].c;
    const uint32_t nm = op_major(next);
    // LWL and LWR can merge with the value still in flight, so they must stay behind the load.
    if (dynarec_has_delay_slot(next) || nm == OP_LWL || nm == OP_LWR) continue;
    // A reader that writes the load's base register cannot go first, since the load would then use
    // the changed address.
    if (opcode_reads(next, op_rt(w)) && !opcode_writes(next, op_rs(w)) && !is_target(i + 1)) {
      std::swap(list[i], list[i + 1]);
      swapped = true;
    }
  }
  return 0;
}

// Turns a J within 16-bit reach into BEQ r0,r0, which dynarec_local_branches can then keep inside
// the block. From 0x80010000 to 0x80010100 delta is 63 words, giving 0x1000003F.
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
  // Behind a block-boundary hook a branch stays inside the block only to a target that exits may
  // be linked to; the emitted branch still leaves for the hook when it asks to run.
  const bool hooked = s->ops.block_boundary != nullptr;
  if (!hooked || s->link_filter) {
    for (int i = 0; i < n; ++i) {
      opcode& op = list[i];
      const uint32_t m = op_major(op.c);
      if (!(m == OP_REGIMM || (m >= OP_BEQ && m <= OP_BGTZ)) || is_emulated(op)) continue;
      // With DYNAREC_NO_DS the slot sits before the branch, so the branch is one record later than
      // its offset assumes: at record 6 with offset -4 the target is 2 instead of 3.
      const int t = i + 1 + branch_offset(op.c) - ((op.flags & DYNAREC_NO_DS) ? 1 : 0);
      if (t < 0 || t >= n) continue;
      if (hooked) {
        const bool links = m == OP_REGIMM && (op_rt(op.c) == OP_REGIMM_BLTZAL || op_rt(op.c) == OP_REGIMM_BGEZAL);
        if (links || !dynarec_may_link(s, list[t].pc, false)) continue;
      }
      const int ds = (op.flags & DYNAREC_NO_DS) ? i - 1 : i + 1;
      if (ds >= 0 && ds < n && opcode_has_load_delay(list[ds].c) &&
          (list[ds].flags & DYNAREC_LOAD_DELAY))
        continue;
      if (is_emulated(list[t])) continue;
      if (t > 0 && dynarec_has_delay_slot(list[t - 1].c)) continue;
      op.flags |= DYNAREC_LOCAL_BRANCH;
    }
  }
  dynarec_recompute_syncs(b);
  return 0;
}

// Scans up to the first sync for an instruction that links, traps, jumps or branches out of the
// block. It runs last in the pipeline because it depends on the local-branch and sync flags.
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
      // JALR into r0 stores no link and does not count.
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

// Pass order matters: the emulation flags and the J conversion must be in place before
// dynarec_local_branches picks its branches. A nonzero result from a pass after the memset test
// ends the pipeline.
int dynarec_optimize(dynarec_state* s, block* b) {
  if (!b->opcode_list || !b->nb_ops) return 0;
  dynarec_remove_div_by_zero_check_sequence(b);
  if (b->nb_ops >= 9) {
    bool memset = true;
    // Just the first nine words are compared; a match skips the remaining passes.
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
    // Primary codes in decimal: 16 and 18 are coprocessor words, while 28, 40 to 43, 46 and 58 are
    // stores; any of them rules the loop out.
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
    // e is the loop's last record: the slot, or the branch itself when its slot was moved ahead of
    // it. Branch 5 with offset -4 gives e 6 and t 2.
    const int e = (br.flags & DYNAREC_NO_DS) ? i : i + 1;
    const int t = e + branch_offset(br.c);
    if (t >= i || t < 0 || e >= n) continue;
    bool idle = acceptable(list[t]);
    uint64_t read_first = 0, written = 0;
    for (int k = t; k <= e && idle; ++k) {
      if (k > t && ((list[k].flags & DYNAREC_SYNC) || !acceptable(list[k]))) idle = false;
      // A register that is read before being written, and is written too, carries a value from one
      // pass to the next. ADDIU t0,t0,-1 is such a counter; LW v0 followed by a branch on v0 is
      // not.
      read_first |= dynarec_opcode_read_mask(list[k].c) & ~written;
      written |= dynarec_opcode_write_mask(list[k].c);
    }
    if (idle && !(read_first & written & ~uint64_t(1))) br.flags |= DYNAREC_IDLE_LOOP;
  }
}
