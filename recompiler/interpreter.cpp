// Interpreter: handler tables, the run loop, jumps and branches with their delay slots, and the
// resolution of a delayed load at a block boundary.
//
// Cycles: every executed instruction (delay slots included) costs cycles_per_opcode once; the
// count is added to current_cycle at sync points, at conditional branches and when the run ends.
//
// Decision: a J/JAL or conditional branch that sits in the delay slot of a taken jump takes its
// own address as base (target = its address + 4 + 4 * offset; the J region from its own address),
// as the pipeline computes it. The jump's target instruction then runs once as that branch's delay
// slot.
#include "recompiler/interpreter.h"

#include <array>

#include "recompiler/callbacks.h"
#include "recompiler/interp.h"
#include "recompiler/instruction_rules.h"

namespace {

using table64 = std::array<int_handler, 64>;
using table32 = std::array<int_handler, 32>;

constexpr table64 make_special() {
  table64 t{};
  for (auto& h : t) h = int_unknown;
  t[OP_SPECIAL_SLL] = int_special_SLL;
  t[OP_SPECIAL_SRL] = int_special_SRL;
  t[OP_SPECIAL_SRA] = int_special_SRA;
  t[OP_SPECIAL_SLLV] = int_special_SLLV;
  t[OP_SPECIAL_SRLV] = int_special_SRLV;
  t[OP_SPECIAL_SRAV] = int_special_SRAV;
  t[OP_SPECIAL_JR] = int_special_JR;
  t[OP_SPECIAL_JALR] = int_special_JALR;
  t[OP_SPECIAL_SYSCALL] = int_special_SYSCALL;
  t[OP_SPECIAL_BREAK] = int_special_SYSCALL;
  t[OP_SPECIAL_MFHI] = int_special_MFHI;
  t[OP_SPECIAL_MTHI] = int_special_MTHI;
  t[OP_SPECIAL_MFLO] = int_special_MFLO;
  t[OP_SPECIAL_MTLO] = int_special_MTLO;
  t[OP_SPECIAL_MULT] = int_special_MULT;
  t[OP_SPECIAL_MULTU] = int_special_MULTU;
  t[OP_SPECIAL_DIV] = int_special_DIV;
  t[OP_SPECIAL_DIVU] = int_special_DIVU;
  t[OP_SPECIAL_ADD] = int_special_ADD;
  t[OP_SPECIAL_ADDU] = int_special_ADD;
  t[OP_SPECIAL_SUB] = int_special_SUB;
  t[OP_SPECIAL_SUBU] = int_special_SUB;
  t[OP_SPECIAL_AND] = int_special_AND;
  t[OP_SPECIAL_OR] = int_special_OR;
  t[OP_SPECIAL_XOR] = int_special_XOR;
  t[OP_SPECIAL_NOR] = int_special_NOR;
  t[OP_SPECIAL_SLT] = int_special_SLT;
  t[OP_SPECIAL_SLTU] = int_special_SLTU;
  return t;
}
constexpr table64 int_special = make_special();

uint32_t int_SPECIAL(interpreter* in) { return int_special[op_funct(in->op->c)](in); }

constexpr table64 make_standard() {
  table64 t{};
  for (auto& h : t) h = int_unknown;
  t[OP_SPECIAL] = int_SPECIAL;
  t[OP_REGIMM] = int_REGIMM;
  t[OP_J] = int_J;
  t[OP_JAL] = int_JAL;
  t[OP_BEQ] = int_BEQ;
  t[OP_BNE] = int_BNE;
  t[OP_BLEZ] = int_BLEZ;
  t[OP_BGTZ] = int_BGTZ;
  t[OP_ADDI] = int_ADDI;
  t[OP_ADDIU] = int_ADDI;
  t[OP_SLTI] = int_SLTI;
  t[OP_SLTIU] = int_SLTIU;
  t[OP_ANDI] = int_ANDI;
  t[OP_ORI] = int_ORI;
  t[OP_XORI] = int_XORI;
  t[OP_LUI] = int_LUI;
  t[OP_CP0] = int_CP0;
  t[OP_CP2] = int_CP2;
  t[OP_META_MULT2] = int_META_MULT2;
  t[OP_META_MULTU2] = int_META_MULT2;
  t[OP_META_LWU] = int_load;
  for (uint32_t m = OP_LB; m <= OP_LWR; ++m) t[m] = int_load;
  t[OP_META_SWU] = int_store;
  t[OP_SB] = int_store;
  t[OP_SH] = int_store;
  t[OP_SWL] = int_store;
  t[OP_SW] = int_store;
  t[OP_SWR] = int_store;
  t[OP_SWC2] = int_store;
  t[OP_LWC2] = int_LWC2;
  t[OP_META] = int_META;
  return t;
}
constexpr table64 int_standard = make_standard();
static_assert(int_standard[0x11] == int_unknown && int_standard[OP_HOST_TRAP] == int_unknown,
              "unused primary opcodes end the run as unknown instructions");

// One interpreted run's instruction count: block_progress while it runs, recorded in the
// statistics once at its end (also when a callback's exception unwinds it).
struct counted_run {
  counted_run(dynarec_state* state, uint32_t first) : s(state) { s->block_progress = first; }
  ~counted_run() {
    dynarec_record_interpreted_instructions(s, s->block_progress);
    s->block_progress = 0;
  }
  counted_run(const counted_run&) = delete;
  counted_run& operator=(const counted_run&) = delete;
  dynarec_state* s;
};

uint32_t run(interpreter* in) {
  for (;;) {
    uint32_t r = int_standard[op_major(in->op->c)](in);
    if (in->done) return r;
  }
}

uint32_t branch_target(uint32_t word, uint32_t pc, const uint32_t* gpr) {
  switch (op_major(word)) {
    case OP_SPECIAL:
      return gpr[op_rs(word)];
    case OP_J:
    case OP_JAL:
      return (pc & 0xF0000000u) | (op_target(word) << 2);
    default:
      return pc + 4 + (op_simm(word) << 2);
  }
}

void write_link(uint32_t word, uint32_t pc, uint32_t* gpr) {
  switch (op_major(word)) {
    case OP_JAL:
      gpr[REG_RA] = pc + 8;
      break;
    case OP_SPECIAL:
      if (op_funct(word) == OP_SPECIAL_JALR && op_rd(word)) gpr[op_rd(word)] = pc + 8;
      break;
    case OP_REGIMM:
      if (op_rt(word) == OP_REGIMM_BLTZAL || op_rt(word) == OP_REGIMM_BGEZAL) gpr[REG_RA] = pc + 8;
      break;
    default:
      break;
  }
}

// Runs one instruction as a delay slot: the record op of block b (or a one-off record when b is
// null). Its cycles are added to the caller's.
uint32_t run_as_delay_slot(interpreter* in, block* b, opcode* op, uint16_t offset) {
  interpreter sub{in->state, b, op, 0, true, in->load_delay, offset, false};
  ++in->state->block_progress;
  uint32_t r = int_standard[op_major(op->c)](&sub);
  in->cycles += sub.cycles;
  return r;
}

uint32_t run_one_off(interpreter* in, uint32_t word, uint32_t pc) {
  opcode op{word, 0, pc};
  return run_as_delay_slot(in, nullptr, &op, 0);
}

bool exit_on_trap(const dynarec_state* s) {
  return s->exit_flags & (DYNAREC_EXIT_BREAK | DYNAREC_EXIT_SYSCALL);
}

// Nested delayed loads (a taken branch at a jump target whose own slot loads what its target reads
// again) are resolved this many levels deep; beyond that the value lands at once, so that a chain
// of such words in guest code cannot exhaust the host stack.
constexpr int kMaxLoadDelayDepth = 8;

uint32_t delay_slot_run(interpreter* in, uint32_t bpc, block* dsb, opcode* ds, uint16_t ds_offset,
                        uint32_t pc, bool taken, int depth);

// Finishes a delayed load into reg (value waiting) around the instruction word at pc, the first
// one after the load's delay slot. Translated code reaches this at a block exit and the
// interpreter inside a jump's delay slot, so both resume at the same PC:
// - a branch at pc decides on the old value and links; the value lands before its delay slot.
//   Taken: its slot runs here (through the same delay-slot rules) and execution goes on at its
//   target. Not taken: execution goes on at pc + 4, where its slot runs as ordinary code (it may
//   itself be a branch, which must not be lost);
// - any other instruction runs alone and still sees the old value; the loaded value lands after
//   it unless it wrote reg itself. Execution goes on at pc + 4.
uint32_t finish_delayed_load(interpreter* in, uint32_t pc, uint32_t word, uint32_t reg,
                             uint32_t value, int depth) {
  dynarec_state* s = in->state;
  uint32_t* gpr = s->regs.gpr;
  if (dynarec_has_delay_slot(word)) {
    const bool taken = is_branch_taken(gpr, word);
    const uint32_t target = branch_target(word, pc, gpr);
    in->cycles += s->cycles_per_opcode;
    ++s->block_progress;
    if (reg) gpr[reg] = value;
    write_link(word, pc, gpr);
    if (!taken) return pc + 4;
    uint32_t slot;
    if (!dynarec_read_opcode_checked(s, pc + 4, &slot)) return pc + 4;
    opcode ds{slot, 0, pc + 4};
    return delay_slot_run(in, pc, nullptr, &ds, 0, target, true, depth + 1);
  }
  const bool writes = dynarec_opcode_write_mask(word) & (uint64_t(1) << reg);
  uint32_t r = run_one_off(in, word, pc);
  if (reg && !writes) gpr[reg] = value;
  return exit_on_trap(s) ? r : pc + 4;
}

// The delay slot of a taken or not-taken branch at bpc, jumping to pc when taken. ds is the
// delay-slot record (dsb/ds_offset its block position, or a one-off record).
uint32_t delay_slot_run(interpreter* in, uint32_t bpc, block* dsb, opcode* ds, uint16_t ds_offset,
                        uint32_t pc, bool taken, int depth) {
  dynarec_state* s = in->state;
  uint32_t* gpr = s->regs.gpr;

  // An RFE returning to a GTE instruction the exception skipped: run that instruction after all,
  // since interrupts are only taken at block boundaries.
  if (taken && op_major(ds->c) == OP_CP0 && op_rs(ds->c) == OP_CP0_RFE && s->regs.cp0[14] == pc - 4) {
    uint32_t at_epc;
    if (dynarec_read_opcode_checked(s, pc - 4, &at_epc) && op_major(at_epc) == OP_CP2) pc -= 4;
  }

  if (!taken) {
    uint32_t r = run_as_delay_slot(in, dsb, ds, ds_offset);
    if (exit_on_trap(s)) return r;
    return bpc + 8;
  }

  const bool is_load = opcode_has_load_delay(ds->c) && depth < kMaxLoadDelayDepth;
  const bool is_branch = dynarec_has_delay_slot(ds->c);
  if (!is_load && !is_branch) {
    uint32_t r = run_as_delay_slot(in, dsb, ds, ds_offset);
    return exit_on_trap(s) ? r : pc;
  }

  uint32_t t_word;
  if (!dynarec_read_opcode_checked(s, pc, &t_word)) return pc;

  if (is_branch) {
    // A branch in the delay slot of a taken jump: it executes (and links), then the jump's target
    // instruction runs as its delay slot, then execution goes on at its own target or after T.
    const bool d = is_branch_taken(gpr, ds->c);
    const uint32_t ds_target = branch_target(ds->c, ds->pc, gpr);
    run_as_delay_slot(in, dsb, ds, ds_offset);
    if (dynarec_has_delay_slot(t_word)) return pc;  // a third branch: let it run on its own
    uint32_t r = run_one_off(in, t_word, pc);
    if (exit_on_trap(s)) return r;
    return d ? ds_target : pc + 4;
  }

  // A delayed load in the delay slot of a taken jump: the first instruction at the target still
  // sees the old value when it reads the loaded register. The load itself runs first, as the
  // guest orders it (a store at the target must not change what it reads).
  const uint32_t rt = op_rt(ds->c);
  if (!(dynarec_opcode_read_mask(t_word) & (uint64_t(1) << rt))) {
    uint32_t r = run_as_delay_slot(in, dsb, ds, ds_offset);
    return exit_on_trap(s) ? r : pc;
  }
  const uint32_t old = gpr[rt];
  uint32_t r = run_as_delay_slot(in, dsb, ds, ds_offset);
  if (exit_on_trap(s)) return r;
  const uint32_t value = gpr[rt];
  gpr[rt] = old;
  return finish_delayed_load(in, pc, t_word, rt, value, depth);
}

// The delay slot of the current record, a branch with a delay slot that follows it.
uint32_t int_delay_slot(interpreter* in, uint32_t pc, bool taken) {
  const uint32_t bpc = in->op->pc;
  if (in->b && uint32_t(in->offset) + 1 < in->b->nb_ops)
    return delay_slot_run(in, bpc, in->b, in->op + 1, uint16_t(in->offset + 1), pc, taken, 0);
  // The block was cut right after the branch: fetch the slot from memory.
  uint32_t word;
  if (!dynarec_read_opcode_checked(in->state, bpc + 4, &word)) return bpc + 4;
  opcode ds{word, 0, bpc + 4};
  return delay_slot_run(in, bpc, nullptr, &ds, 0, pc, taken, 0);
}

// Continues inside the block at guest address pc (a forward local branch).
uint32_t continue_at(interpreter* in, uint32_t pc) {
  const uint32_t index = (dynarec_kunseg(pc) - dynarec_kunseg(in->b->pc)) >> 2;
  in->offset = uint16_t(index);
  in->op = in->b->opcode_list + index;
  in->state->current_cycle += in->cycles;
  in->cycles = 0;
  ++in->state->block_progress;
  return 0;
}

bool is_local_forward(const interpreter* in, uint32_t target) {
  if (!in->b || in->delay_slot || !(in->op->flags & DYNAREC_LOCAL_BRANCH)) return false;
  const uint32_t start = dynarec_kunseg(in->b->pc);
  const uint32_t t = dynarec_kunseg(target);
  return t > dynarec_kunseg(in->op->pc) && t - start < 4u * in->b->nb_ops;
}

uint32_t int_jump(interpreter* in, uint32_t target) {
  in->cycles += in->state->cycles_per_opcode;
  if ((in->op->flags & DYNAREC_NO_DS) || in->delay_slot) return int_finish(in, target);
  return int_finish(in, int_delay_slot(in, target, true));
}

uint32_t int_branch(interpreter* in, bool taken) {
  dynarec_state* s = in->state;
  const opcode* op = in->op;
  const uint32_t bpc = op->pc;
  const uint32_t target = bpc + 4 + (op_simm(op->c) << 2);
  in->cycles += s->cycles_per_opcode;
  s->current_cycle += in->cycles;
  in->cycles = 0;

  if (op->flags & DYNAREC_NO_DS) {
    if (!taken) return int_step(in);
    if (is_local_forward(in, target)) return continue_at(in, target);
    return int_finish(in, target);
  }
  if (in->delay_slot) return int_finish(in, target);

  if (!taken) {
    // A branch in the slot of a not-taken branch is an ordinary branch: continue there.
    const bool slot_in_block = in->b && uint32_t(in->offset) + 1 < in->b->nb_ops;
    if (slot_in_block && dynarec_has_delay_slot(in->op[1].c)) return int_finish(in, bpc + 4);
    uint32_t r = int_delay_slot(in, target, false);
    if (exit_on_trap(s)) return int_finish(in, r);
    if ((op->flags & DYNAREC_EMULATE_BRANCH) || !slot_in_block ||
        uint32_t(in->offset) + 2 >= in->b->nb_ops)
      return int_finish(in, bpc + 8);
    // Skip the slot and go on with the record after it.
    in->offset = uint16_t(in->offset + 1);
    ++in->op;
    return int_step(in);
  }
  uint32_t r = int_delay_slot(in, target, true);
  if (exit_on_trap(s)) return int_finish(in, r);
  if (r == target && is_local_forward(in, target)) return continue_at(in, target);
  return int_finish(in, r);
}

int32_t rs_value(const interpreter* in) { return int32_t(in->state->regs.gpr[op_rs(in->op->c)]); }

}  // namespace

bool is_branch_taken(const uint32_t* gpr, uint32_t w) {
  const int32_t rs = int32_t(gpr[op_rs(w)]);
  switch (op_major(w)) {
    case OP_SPECIAL:
      return op_funct(w) == OP_SPECIAL_JR || op_funct(w) == OP_SPECIAL_JALR;
    case OP_J:
    case OP_JAL:
      return true;
    case OP_BEQ:
      return gpr[op_rs(w)] == gpr[op_rt(w)];
    case OP_BNE:
      return gpr[op_rs(w)] != gpr[op_rt(w)];
    case OP_BLEZ:
      return rs <= 0;
    case OP_BGTZ:
      return rs > 0;
    case OP_REGIMM:
      switch (op_rt(w)) {
        case OP_REGIMM_BLTZ:
        case OP_REGIMM_BLTZAL:
          return rs < 0;
        case OP_REGIMM_BGEZ:
        case OP_REGIMM_BGEZAL:
          return rs >= 0;
        default:
          return false;
      }
    default:
      return false;
  }
}

// The word's own cycles are charged, as translated code charges them at its early exit.
uint32_t int_unknown(interpreter* in) {
  dynarec_set_exit_flags(in->state, DYNAREC_EXIT_UNKNOWN_OP);
  in->cycles += in->state->cycles_per_opcode;
  return int_finish(in, in->op->pc);
}

uint32_t int_dispatch(interpreter* in) { return int_standard[op_major(in->op->c)](in); }

uint32_t int_J(interpreter* in) {
  return int_jump(in, (in->op->pc & 0xF0000000u) | (op_target(in->op->c) << 2));
}
uint32_t int_JAL(interpreter* in) {
  int_gpr(in)[REG_RA] = in->op->pc + 8;
  return int_jump(in, (in->op->pc & 0xF0000000u) | (op_target(in->op->c) << 2));
}
uint32_t int_special_JR(interpreter* in) { return int_jump(in, uint32_t(rs_value(in))); }
uint32_t int_special_JALR(interpreter* in) {
  const uint32_t target = uint32_t(rs_value(in));
  int_set(in, op_rd(in->op->c), in->op->pc + 8);
  return int_jump(in, target);
}
uint32_t int_BEQ(interpreter* in) {
  const uint32_t w = in->op->c;
  return int_branch(in, int_gpr(in)[op_rs(w)] == int_gpr(in)[op_rt(w)]);
}
uint32_t int_BNE(interpreter* in) {
  const uint32_t w = in->op->c;
  return int_branch(in, int_gpr(in)[op_rs(w)] != int_gpr(in)[op_rt(w)]);
}
uint32_t int_BLEZ(interpreter* in) { return int_branch(in, rs_value(in) <= 0); }
uint32_t int_BGTZ(interpreter* in) { return int_branch(in, rs_value(in) > 0); }
uint32_t int_REGIMM(interpreter* in) {
  const uint32_t w = in->op->c;
  switch (op_rt(w)) {
    case OP_REGIMM_BLTZ:
      return int_branch(in, rs_value(in) < 0);
    case OP_REGIMM_BGEZ:
      return int_branch(in, rs_value(in) >= 0);
    case OP_REGIMM_BLTZAL:
    case OP_REGIMM_BGEZAL: {
      // The link is written first, then rs is read for the condition.
      int_gpr(in)[REG_RA] = in->op->pc + 8;
      const int32_t rs = rs_value(in);
      return int_branch(in, op_rt(w) == OP_REGIMM_BLTZAL ? rs < 0 : rs >= 0);
    }
    default:
      return int_unknown(in);
  }
}

uint32_t dynarec_emulate_block(dynarec_state* s, block* b, uint32_t pc) {
  const uint32_t offset = (dynarec_kunseg(pc) - dynarec_kunseg(b->pc)) >> 2;
  if (offset >= b->nb_ops || !b->opcode_list) {
    dynarec_error("recompiler error: 0x%08x lies outside the block at 0x%08x\n", pc, b->pc);
    dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    return 0;
  }
  interpreter in{s, b, b->opcode_list + offset, 0, false, false, uint16_t(offset), false};
  const counted_run counted(s, 1);
  uint32_t next = run(&in);
  s->current_cycle += in.cycles;
  return next;
}

uint32_t dynarec_handle_load_delay(dynarec_state* s, block* b, uint32_t pc, uint8_t reg) {
  uint32_t word;
  if (!dynarec_read_opcode_checked(s, pc, &word)) return pc;
  opcode op{word, 0, pc};
  interpreter in{s, b, &op, 0, true, true, 0, false};
  const counted_run counted(s, 0);
  const uint32_t next = finish_delayed_load(&in, pc, word, reg, s->temp_reg, 0);
  s->current_cycle += in.cycles;
  return next;
}
