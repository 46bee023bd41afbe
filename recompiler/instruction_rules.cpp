// What each instruction reads and writes and how it delays or ends a block, and the searches and
// edits over a block's records that the optimizer's passes, the interpreter, the emitter and the
// block builder share.
#include "recompiler/instruction_rules.h"

#include "recompiler/mips.h"

namespace {

// The operand is widened before the shift because masks reach past bit 31; a 32-bit 1 shifted by
// 32 for LO would be undefined.
constexpr uint64_t bit(uint32_t r) { return uint64_t(1) << r; }
constexpr uint64_t kLO = uint64_t(1) << REG_LO, kHI = uint64_t(1) << REG_HI;

}  // namespace

// ---- Register use and control flow ----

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
        case OP_SPECIAL_BREAK: return 0;
        case OP_SPECIAL_MTHI: return kHI;
        case OP_SPECIAL_MTLO: return kLO;
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        case OP_SPECIAL_DIVU: break;
        // JALR lands here too, since its link goes to rd rather than to a fixed register.
        default: return bit(op_rd(w));
      }
      [[fallthrough]];
    case OP_META_MULT2:
    // A nonzero rd or sa redirects the low or high result to a GPR, and zero keeps the real LO or
    // HI. With rd = 8 and sa = 0 the mask is bit 8 plus HI, so LO counts as untouched.
    case OP_META_MULTU2: return (op_rd(w) ? bit(op_rd(w)) : kLO) | (op_sa(w) ? bit(op_sa(w)) : kHI);
    case OP_REGIMM:
      // The link counts as written whether or not the branch is taken.
      return (op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL) ? bit(REG_RA) : 0;
    case OP_JAL: return bit(REG_RA);
    case OP_CP0: return (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC) ? bit(op_rt(w)) : 0;
    case OP_CP2:
      return (op_funct(w) == 0 && (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC)) ? bit(op_rt(w))
                                                                                    : 0;
    case OP_META: return bit(op_rd(w));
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
        case OP_SPECIAL_SLL: return w ? bit(op_rt(w)) : 0;
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA: return bit(op_rt(w));
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO: return bit(op_rs(w));
        case OP_SPECIAL_SYSCALL:
        // Empty although the host sees all registers at these words; reg_is_dead has to test for
        // them separately.
        case OP_SPECIAL_BREAK: return 0;
        case OP_SPECIAL_MFHI: return kHI;
        case OP_SPECIAL_MFLO: return kLO;
        default: return bit(op_rs(w)) | bit(op_rt(w));
      }
    case OP_BNE:
    case OP_META_LWU:
    case OP_META_SWU:
    // LWL and LWR merge memory bytes into the old rt, so rt is a source as well as the
    // destination.
    case OP_LWL:
    case OP_LWR:
    case OP_SB:
    case OP_SH:
    case OP_SWL:
    case OP_SW:
    case OP_SWR: return bit(op_rs(w)) | bit(op_rt(w));
    // Comparing a register with itself gives the same answer for any value, so such a branch
    // depends on no register.
    case OP_BEQ: return op_rs(w) == op_rt(w) ? 0 : bit(op_rs(w)) | bit(op_rt(w));
    case OP_CP0: return (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) ? bit(op_rt(w)) : 0;
    case OP_CP2:
      if (op_funct(w) == 0)
        return (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) ? bit(op_rt(w)) : 0;
      return 0;
    case OP_J:
    case OP_JAL:
    case OP_LUI:
    case OP_HOST_TRAP: return 0;
    default: return bit(op_rs(w));
  }
}

bool opcode_has_load_delay(uint32_t w) {
  const uint32_t m = op_major(w);
  // A load into register 0 has no result that could arrive late, so it is not counted here, while
  // dynarec_is_load still accepts it.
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

bool dynarec_is_block_ending_word(uint32_t w) {
  uint32_t m = op_major(w);
  if (m == OP_SPECIAL && op_funct(w) == OP_SPECIAL_SYSCALL) return true;
  // SR and Cause hold the interrupt enable, mask and software-request bits, so a write to them can
  // make an interrupt due.
  if (m == OP_CP0 && (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) &&
      (op_rd(w) == 12 || op_rd(w) == 13))
    return true;
  return m == OP_HOST_TRAP;
}

bool dynarec_is_unconditional_jump(uint32_t w) {
  switch (op_major(w)) {
    case OP_SPECIAL: return op_funct(w) == OP_SPECIAL_JR || op_funct(w) == OP_SPECIAL_JALR;
    case OP_J:
    case OP_JAL: return true;
    case OP_BEQ:
    // Register numbers are compared, not values: BEQ r5,r5 is taken whatever r5 holds, and BLEZ,
    // whose rt field is 0, matches only for r0.
    case OP_BLEZ: return op_rs(w) == op_rt(w);
    case OP_REGIMM:
      return op_rs(w) == 0 && (op_rt(w) == OP_REGIMM_BGEZ || op_rt(w) == OP_REGIMM_BGEZAL);
    default: return false;
  }
}

bool dynarec_in_delay_slot(const block* b, uint32_t i) {
  if (i == 0) return false;
  const opcode& prev = b->opcode_list[i - 1];
  // After a branch flagged DYNAREC_NO_DS the next record is ordinary code, not its slot.
  return dynarec_has_delay_slot(prev.c) && !(prev.flags & DYNAREC_NO_DS);
}

// ---- Searches ----

int find_next_reader(const block* b, uint32_t start, uint32_t reg) {
  const opcode* list = b->opcode_list;
  // A sync point can be entered from elsewhere, so nothing known before start holds there.
  if (start >= b->nb_ops || (list[start].flags & DYNAREC_SYNC)) return -1;
  for (uint32_t i = start; i < b->nb_ops; ++i) {
    const opcode& op = list[i];
    if (i != start && (op.flags & DYNAREC_SYNC)) return -1;
    // Reads are tested before writes, so an instruction that does both, such as addiu r4,r4,1, is
    // returned as a reader.
    if (opcode_reads(op.c, reg)) return int(i);
    if (opcode_writes(op.c, reg)) return -1;
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_NO_DS)) return -1;
    // The search passes a branch only to look at its slot. With a branch at 5 and its slot at 6,
    // record 6 can be returned but 7 is never examined.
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
    // The write is tested before the sync flag, because a path entering at the writer still
    // executes it. A writer in a delay slot is refused.
    if (opcode_writes(op.c, reg)) return dynarec_in_delay_slot(b, uint32_t(i)) ? -1 : i;
    // Another reader in between ends the search, so a returned writer has no other reader before
    // index.
    if (opcode_reads(op.c, reg)) return -1;
    if (op.flags & DYNAREC_SYNC) return -1;
  }
  return -1;
}

// True only when a later write is certain to replace the value before anything reads it; false
// also covers every case that cannot be decided, including reaching the end of the block.
bool reg_is_dead(const block* b, uint32_t index, uint32_t reg) {
  const opcode* list = b->opcode_list;
  if (dynarec_in_delay_slot(b, index)) return false;
  for (uint32_t i = index + 1; i < b->nb_ops; ++i) {
    const opcode& op = list[i];
    if (op.flags & DYNAREC_SYNC) return false;
    if (opcode_reads(op.c, reg)) return false;
    // A delayed load's value lands one instruction late: the old value may still be read.
    if (opcode_writes(op.c, reg)) return !opcode_has_load_delay(op.c);
    // The host sees every register at SYSCALL, BREAK and SR/Cause writes.
    if (dynarec_is_block_ending_word(op.c) ||
        (op_major(op.c) == OP_SPECIAL && op_funct(op.c) == OP_SPECIAL_BREAK))
      return false;
    // The slot runs whichever way the branch goes, so an immediate write there kills the value on
    // both paths. Without one, the code at the target might still read it.
    if (dynarec_has_delay_slot(op.c)) {
      if (op.flags & DYNAREC_NO_DS || i + 1 >= b->nb_ops) return false;
      const uint32_t ds = list[i + 1].c;
      if (opcode_reads(ds, reg)) return false;
      return opcode_writes(ds, reg) && !opcode_has_load_delay(ds);
    }
  }
  return false;
}

bool reg_is_read_or_written(const block* b, uint32_t first, uint32_t end, uint32_t reg) {
  for (uint32_t i = first; i < end && i < b->nb_ops; ++i) {
    const uint32_t w = b->opcode_list[i].c;
    // The NOP word has empty masks, so skipping it only saves the lookups.
    if (w && (opcode_reads(w, reg) || opcode_writes(w, reg))) return true;
  }
  return false;
}

// ---- Edits ----

void dynarec_recompute_syncs(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  // All marks are dropped first, so targets of branches that have since been removed do not
  // linger.
  for (int i = 0; i < n; ++i) list[i].flags &= ~DYNAREC_SYNC;
  for (int k = 0; k < n; ++k) {
    if (!dynarec_has_delay_slot(list[k].c)) continue;
    if (list[k].flags & DYNAREC_LOCAL_BRANCH) {
      // Offsets count from the record after the branch: k = 4 with offset 3 marks record 8. Under
      // DYNAREC_NO_DS one is taken off, so a branch at k = 5 with offset 3 also marks 8.
      int t = k + 1 + branch_offset(list[k].c) - ((list[k].flags & DYNAREC_NO_DS) ? 1 : 0);
      if (t >= 0 && t < n) list[t].flags |= DYNAREC_SYNC;
    } else if (list[k].flags & DYNAREC_EMULATE_BRANCH) {
      if (k + 2 < n) list[k + 2].flags |= DYNAREC_SYNC;
    }
  }
}

void nullify_branch(block* b, uint32_t index) {
  opcode& op = b->opcode_list[index];
  // Read before the flags are cleared below, since the sync marks depend on it afterwards.
  const bool local = op.flags & DYNAREC_LOCAL_BRANCH;
  if (!(op.flags & DYNAREC_NO_DS) && index + 1 < b->nb_ops) {
    opcode& ds = b->opcode_list[index + 1];
    const uint32_t m = op_major(ds.c);
    // Once the branch is gone its slot is an ordinary record followed by the next one, so a load
    // there loses the flag. LWC2 is named separately because the load range does not include it.
    if (m == OP_META_LWU || (m >= 32 && m <= 38) || m == OP_LWC2) ds.flags &= ~DYNAREC_LOAD_DELAY;
  }
  op.c = 0;
  // An entry point stays one: constant propagation must not look across it.
  op.flags &= DYNAREC_SYNC;
  // This must follow the clearing of op.c, so that the scan no longer sees a branch here. The old
  // target keeps its mark only if another branch still leads to it.
  if (local) dynarec_recompute_syncs(b);
}
