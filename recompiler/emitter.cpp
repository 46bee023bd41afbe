// The emitter's instruction loop and control flow: what is emitted around every instruction
// (sync points, counters, store-observer notifications, early unloads), the dispatch tables, and
// every way generated code leaves a block (jumps, branches, early exits, the interpreter).
//
// Cycles are charged in lumps: cstate->cycles accumulates the cost of emitted instructions and is
// subtracted from the cycle register only where control can leave the straight line.
#include "recompiler/emitter.h"

#include <cstddef>

#include "recompiler/mips.h"
#include "recompiler/instruction_rules.h"

using dynarec::JIT_R0;
using dynarec::JIT_R1;
using dynarec::JIT_R2;
using dynarec::JIT_V0;
using dynarec::JIT_V1;
using dynarec::JitNode;

uint32_t dynarec_emit_families = DYNAREC_FAMILY_ALL;

namespace {

constexpr int64_t kStats = offsetof(dynarec_state, stats);
constexpr int64_t kBlockEntries = kStats + offsetof(dynarec_execution_stats, block_entries);
constexpr int64_t kRecompiled = kStats + offsetof(dynarec_execution_stats, recompiled_instructions);

// ---- Dispatch tables: every slot not listed is the unknown-instruction exit ----

struct rec_entry {
  dynarec_rec_handler handler;
  uint32_t family;  // 0: always translated
};
using rec_table64 = rec_entry[64];

void rec_SPECIAL(dynarec_cstate*, const block*, uint16_t);
void rec_REGIMM(dynarec_cstate*, const block*, uint16_t);
void rec_META(dynarec_cstate*, const block*, uint16_t);

constexpr uint32_t A = DYNAREC_FAMILY_ALU, M = DYNAREC_FAMILY_MULDIV, L = DYNAREC_FAMILY_MEM,
                   B = DYNAREC_FAMILY_BRANCH, C0 = DYNAREC_FAMILY_COP0, C2 = DYNAREC_FAMILY_COP2;

struct tables {
  rec_entry standard[64];
  rec_entry special[64];
  rec_entry regimm[32];
  rec_entry meta[64];
};

constexpr tables make_tables() {
  tables t{};
  auto& s = t.standard;
  s[OP_SPECIAL] = {rec_SPECIAL, 0};
  s[OP_REGIMM] = {rec_REGIMM, 0};
  s[OP_CP0] = {rec_CP0, C0};
  s[OP_CP2] = {rec_CP2, C2};
  s[OP_META] = {rec_META, 0};
  s[OP_J] = {rec_J, B};
  s[OP_JAL] = {rec_JAL, B};
  s[OP_BEQ] = {rec_BEQ, B};
  s[OP_BNE] = {rec_BNE, B};
  s[OP_BLEZ] = {rec_BLEZ, B};
  s[OP_BGTZ] = {rec_BGTZ, B};
  s[OP_ADDI] = {rec_ADDIU, A};  // ADDI does not trap on overflow here
  s[OP_ADDIU] = {rec_ADDIU, A};
  s[OP_SLTI] = {rec_SLTI, A};
  s[OP_SLTIU] = {rec_SLTIU, A};
  s[OP_ANDI] = {rec_ANDI, A};
  s[OP_ORI] = {rec_ORI, A};
  s[OP_XORI] = {rec_XORI, A};
  s[OP_LUI] = {rec_LUI, A};
  s[OP_META_MULT2] = {rec_META_MULT2, M};
  s[OP_META_MULTU2] = {rec_META_MULT2, M};
  s[OP_META_LWU] = {rec_load, L};
  for (uint32_t op : {OP_LB, OP_LH, OP_LWL, OP_LW, OP_LBU, OP_LHU, OP_LWR, OP_LWC2})
    s[op] = {rec_load, L};
  s[OP_META_SWU] = {rec_store, L};
  for (uint32_t op : {OP_SB, OP_SH, OP_SWL, OP_SW, OP_SWR, OP_SWC2}) s[op] = {rec_store, L};

  auto& p = t.special;
  p[OP_SPECIAL_SLL] = {rec_special_SLL, A};
  p[OP_SPECIAL_SRL] = {rec_special_SRL, A};
  p[OP_SPECIAL_SRA] = {rec_special_SRA, A};
  p[OP_SPECIAL_SLLV] = {rec_special_SLLV, A};
  p[OP_SPECIAL_SRLV] = {rec_special_SRLV, A};
  p[OP_SPECIAL_SRAV] = {rec_special_SRAV, A};
  p[OP_SPECIAL_JR] = {rec_special_JR, B};
  p[OP_SPECIAL_JALR] = {rec_special_JALR, B};
  p[OP_SPECIAL_SYSCALL] = {rec_special_SYSCALL, 0};
  p[OP_SPECIAL_BREAK] = {rec_special_SYSCALL, 0};
  p[OP_SPECIAL_MFHI] = {rec_special_MFHI, M};
  p[OP_SPECIAL_MTHI] = {rec_special_MTHI, M};
  p[OP_SPECIAL_MFLO] = {rec_special_MFLO, M};
  p[OP_SPECIAL_MTLO] = {rec_special_MTLO, M};
  p[OP_SPECIAL_MULT] = {rec_special_MULT, M};
  p[OP_SPECIAL_MULTU] = {rec_special_MULTU, M};
  p[OP_SPECIAL_DIV] = {rec_special_DIV, M};
  p[OP_SPECIAL_DIVU] = {rec_special_DIVU, M};
  p[OP_SPECIAL_ADD] = {rec_special_ADDU, A};  // ADD does not trap on overflow here
  p[OP_SPECIAL_ADDU] = {rec_special_ADDU, A};
  p[OP_SPECIAL_SUB] = {rec_special_SUBU, A};
  p[OP_SPECIAL_SUBU] = {rec_special_SUBU, A};
  p[OP_SPECIAL_AND] = {rec_special_AND, A};
  p[OP_SPECIAL_OR] = {rec_special_OR, A};
  p[OP_SPECIAL_XOR] = {rec_special_XOR, A};
  p[OP_SPECIAL_NOR] = {rec_special_NOR, A};
  p[OP_SPECIAL_SLT] = {rec_special_SLT, A};
  p[OP_SPECIAL_SLTU] = {rec_special_SLTU, A};

  t.regimm[OP_REGIMM_BLTZ] = {rec_regimm_BLTZ, B};
  t.regimm[OP_REGIMM_BGEZ] = {rec_regimm_BGEZ, B};
  t.regimm[OP_REGIMM_BLTZAL] = {rec_regimm_BLTZAL, B};
  t.regimm[OP_REGIMM_BGEZAL] = {rec_regimm_BGEZAL, B};

  t.meta[OP_META_MOV] = {rec_meta_MOV, A};
  t.meta[OP_META_EXTC] = {rec_meta_EXTC, A};
  t.meta[OP_META_EXTS] = {rec_meta_EXTS, A};
  t.meta[OP_META_COM] = {rec_meta_COM, A};
  return t;
}

constexpr tables kTables = make_tables();
static_assert(kTables.standard[0x11].handler == nullptr && kTables.standard[OP_HOST_TRAP].handler == nullptr,
              "unused primary opcodes stay unknown");

const rec_entry& entry_of(uint32_t w) {
  static constexpr rec_entry kNone{nullptr, 0};
  switch (op_major(w)) {
    case OP_SPECIAL: return kTables.special[op_funct(w)];
    case OP_REGIMM: return kTables.regimm[op_rt(w)];
    case OP_META: return kTables.meta[op_funct(w)];
    default: {
      const rec_entry& e = kTables.standard[op_major(w)];
      return e.handler ? e : kNone;
    }
  }
}

void dispatch(dynarec_cstate* c, const block* b, uint16_t offset, const rec_entry& e) {
  if (e.handler) {
    e.handler(c, b, offset);
  } else {
    rec_unknown(c, b, offset);
  }
}

void rec_SPECIAL(dynarec_cstate* c, const block* b, uint16_t offset) {
  dispatch(c, b, offset, kTables.special[op_funct(b->opcode_list[offset].c)]);
}
void rec_REGIMM(dynarec_cstate* c, const block* b, uint16_t offset) {
  dispatch(c, b, offset, kTables.regimm[op_rt(b->opcode_list[offset].c)]);
}
void rec_META(dynarec_cstate* c, const block* b, uint16_t offset) {
  dispatch(c, b, offset, kTables.meta[op_funct(b->opcode_list[offset].c)]);
}

bool family_off(const dynarec_cstate* c, uint32_t word) {
  if (word == 0) return false;
  const uint32_t f = entry_of(word).family;
  return f != 0 && (f & ~c->families) != 0;
}

// A branch goes to the interpreter when its family is off, or when its delay slot (which the
// interpreter must then run as a delay slot) is.
bool send_to_interpreter(const dynarec_cstate* c, const block* b, uint16_t offset) {
  const opcode& op = b->opcode_list[offset];
  if (family_off(c, op.c)) return true;
  if (dynarec_has_delay_slot(op.c) && !(op.flags & DYNAREC_NO_DS) && offset + 1 < b->nb_ops)
    return family_off(c, b->opcode_list[offset + 1].c);
  return false;
}


void apply_unload(dynarec_cstate* c, dynarec::JitState* jit, uint32_t op, uint32_t reg) {
  switch (op) {
    case DYNAREC_REG_UNLOAD: dynarec_clean_reg_if_loaded(c->reg_cache, jit, uint16_t(reg), true); break;
    case DYNAREC_REG_DISCARD: dynarec_discard_reg_if_loaded(c->reg_cache, uint16_t(reg)); break;
    case DYNAREC_REG_CLEAN: dynarec_clean_reg_if_loaded(c->reg_cache, jit, uint16_t(reg), false); break;
    default: break;
  }
}

// Early unloads after the instruction at offset: those of its delay slot when one follows.
void early_unload(dynarec_cstate* c, const block* b, uint16_t offset) {
  const opcode& op = b->opcode_list[offset];
  uint16_t at = offset;
  if (dynarec_has_delay_slot(op.c) && !(op.flags & DYNAREC_NO_DS) && offset + 1 < b->nb_ops)
    at = uint16_t(offset + 1);
  const opcode& u = b->opcode_list[at];
  dynarec::JitState* jit = rec_jit(b);
  // A delay slot's operations describe the path that falls through; around a branch (and on the
  // path that leaves the block) a value it calls dead may still be read, so it is written back
  // rather than dropped.
  const bool slot = c->in_delay_slot || at != offset;
  auto op_of = [slot](uint32_t o) { return slot && o == DYNAREC_REG_DISCARD ? uint32_t(DYNAREC_REG_UNLOAD) : o; };
  apply_unload(c, jit, op_of(dynarec_reg_rd_op(u.flags)), op_rd(u.c));
  apply_unload(c, jit, op_of(dynarec_reg_rt_op(u.flags)), op_rt(u.c));
  apply_unload(c, jit, op_of(dynarec_reg_rs_op(u.flags)), op_rs(u.c));
}

// A branch target keeps the registers cached on the way in unless it is the block's start or a
// forward branch jumps to it (that branch would have to bring the same registers).
bool keeps_registers(const dynarec_cstate* c, uint16_t offset) {
  if (offset == 0) return false;
  for (uint32_t k = 0; k < c->nb_forward_targets; ++k) {
    if (c->forward_targets[k] == offset) return false;
  }
  return true;
}

const dynarec_target* find_target(const dynarec_cstate* c, uint32_t offset) {
  for (uint32_t k = 0; k < c->nb_targets; ++k) {
    if (c->targets[k].offset == offset) return &c->targets[k];
  }
  return nullptr;
}

bool observed(const dynarec_state* s, uint32_t pc) {
  if (!s->observer || s->nb_observed == 0) return false;
  for (size_t i = 0; i < s->nb_observed; ++i) {
    if (s->observed_pcs[i] == pc) return true;
  }
  return false;
}

uint8_t link_flags(uint32_t value) { return value & 0x80000000u ? REG_ZEXT : REG_EXT | REG_ZEXT; }

void load_link(dynarec_cstate* c, const block* b, uint8_t reg, uint32_t link) {
  dynarec::JitState* jit = rec_jit(b);
  const JitReg out = dynarec_alloc_reg_out(c->reg_cache, jit, reg, link_flags(link));
  dynarec_load_imm(c->reg_cache, jit, out, b->pc, link);
  dynarec_free_reg(c->reg_cache, out);
}

uint32_t link_value(const block* b, uint16_t offset) {
  const opcode& op = b->opcode_list[offset];
  return b->pc + 4 * (uint32_t(offset) - ((op.flags & DYNAREC_NO_DS) ? 1 : 0)) + 8;
}

bool has_following_slot(const block* b, uint16_t offset) {
  const opcode& op = b->opcode_list[offset];
  return !(op.flags & DYNAREC_NO_DS) && offset + 1 < b->nb_ops;
}

void emit_slot(dynarec_cstate* c, const block* b, uint16_t offset, bool no_load_delay) {
  c->no_load_delay = no_load_delay;
  c->in_delay_slot = true;
  dynarec_rec_opcode(c, b, uint16_t(offset + 1));
  c->in_delay_slot = false;
}

}  // namespace

// ---- Shared helpers ----

void dynarec_emit_increment_counter(dynarec_cstate*, dynarec::JitState* jit, size_t counter) {
  jit->addxi_l(int64_t(counter), DYNAREC_REG_STATE, 1);
}

void dynarec_flush_cycles(dynarec_cstate* c, dynarec::JitState* jit, int32_t cycles) {
  if (cycles == 0) return;
  jit->subi(DYNAREC_REG_CYCLE, DYNAREC_REG_CYCLE, cycles);
  const uint32_t cpo = c->state->cycles_per_opcode;
  if (cpo == 0 || cycles < 0) return;
  jit->addxi_l(kRecompiled, DYNAREC_REG_STATE, int64_t(uint32_t(cycles) / cpo));
}

void dynarec_update_cycle_counter_before_c(dynarec::JitState* jit) {
  jit->ldxi_i(JIT_R1, DYNAREC_REG_STATE, kTargetCycle);
  jit->subr(JIT_R1, JIT_R1, DYNAREC_REG_CYCLE);
  jit->stxi_i(kCurrentCycle, DYNAREC_REG_STATE, JIT_R1);
}

void dynarec_update_cycle_counter_after_c(dynarec::JitState* jit) {
  jit->ldxi_i(JIT_R1, DYNAREC_REG_STATE, kTargetCycle);
  jit->ldxi_i(JIT_R2, DYNAREC_REG_STATE, kCurrentCycle);
  jit->subr(DYNAREC_REG_CYCLE, JIT_R1, JIT_R2);
  jit->extr_i(DYNAREC_REG_CYCLE, DYNAREC_REG_CYCLE);
}

namespace {
// Generated code reaches the state's C wrappers through these: noexcept, so an exception that
// escapes a callback ends the process rather than unwinding through generated frames.
template <uint32_t I>
void call_c_wrapper(dynarec_state* s, uint32_t arg) noexcept {
  dynarec_forget_jumps(s);
  s->c_wrappers[I](s, arg);
}
constexpr dynarec_c_wrapper kCallWrappers[DYNAREC_C_WRAPPERS] = {
    call_c_wrapper<0>, call_c_wrapper<1>, call_c_wrapper<2>, call_c_wrapper<3>, call_c_wrapper<4>};
}  // namespace

void rec_call_c_wrapper(dynarec_cstate* c, dynarec::JitState* jit, uint32_t index, uint32_t arg) {
  dynarec_regcache_mark_live(c->reg_cache, jit);
  jit->prepare();
  jit->pushargi(reinterpret_cast<int64_t>(kCallWrappers[index]));
  jit->pushargi(arg);
  jit->finishi(c->state->rw_wrapper);
  dynarec_regcache_mark_live(c->reg_cache, jit);
}

uint16_t rec_load_target(const dynarec_cstate* c, const opcode* op) {
  if ((op->flags & DYNAREC_LOAD_DELAY) && !c->no_load_delay) return uint16_t(REG_TEMP);
  return uint16_t(op_rt(op->c));
}

// ---- The instruction loop ----

void dynarec_note_forward_targets(dynarec_cstate* c, const block* b) {
  c->nb_forward_targets = 0;
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    const opcode& op = b->opcode_list[i];
    if (!(op.flags & DYNAREC_LOCAL_BRANCH) || !dynarec_has_delay_slot(op.c)) continue;
    const int32_t simm = int16_t(op_imm(op.c));
    if (simm < 0) continue;
    if (c->nb_forward_targets >= DYNAREC_MAX_LOCAL_BRANCHES) {
      c->failed = true;
      return;
    }
    const int32_t t = int32_t(i) + 1 + simm - ((op.flags & DYNAREC_NO_DS) ? 1 : 0);
    c->forward_targets[c->nb_forward_targets++] = uint16_t(t);
  }
}

void dynarec_rec_opcode(dynarec_cstate* c, const block* b, uint16_t offset) {
  dynarec_state* s = c->state;
  dynarec::JitState* jit = rec_jit(b);
  const opcode& op = b->opcode_list[offset];
  const uint32_t pc = b->pc + 4 * uint32_t(offset);
  const bool watch = observed(s, pc);

  if ((op.flags & DYNAREC_SYNC) && (!c->in_delay_slot || c->slot_is_entry)) {
    // In a not-taken path the slot's cycles were charged with its branch: a negative pending
    // count gives them back, so a path entering here pays for the slot itself.
    dynarec_flush_cycles(c, jit, c->cycles);
    c->cycles = 0;
    if (c->nb_targets >= DYNAREC_MAX_TARGETS) {
      c->failed = true;
    } else if (keeps_registers(c, offset)) {
      // Registers cached on the way in stay cached: backward branches bring them back the same
      // way, and an entry from the dispatcher loads them.
      dynarec_target& t = c->targets[c->nb_targets++];
      t.offset = offset;
      t.keeps = true;
      t.picture = dynarec_regcache_keep_for_target(c->reg_cache, jit);
      const JitNode over = jit->jmpi();
      t.label = jit->indirect();
      dynarec_regcache_load_picture(c->reg_cache, jit, t.picture, false);
      jit->patch(over);
      t.inside = jit->label();
    } else {
      dynarec_storeback_regs(c->reg_cache, jit);
      dynarec_regcache_reset(c->reg_cache);
      c->targets[c->nb_targets++] = {jit->indirect(), offset, {}, false, {}};
    }
  }
  if (watch) dynarec_rec_observed_store(c, b, offset, DYNAREC_STORE_OBSERVER_BEFORE);

  if (s->count_entries && (offset == 0 || (op.flags & DYNAREC_SYNC)))
    dynarec_emit_increment_counter(c, jit, kBlockEntries);
  // Translated instructions are counted where their cycles are charged (dynarec_flush_cycles);
  // without a cost per instruction that count is unknown, so each one counts itself.
  if (s->cycles_per_opcode == 0) dynarec_emit_increment_counter(c, jit, kRecompiled);

  if (op.c != 0) {
    if (send_to_interpreter(c, b, offset)) {
      dynarec_emit_jump_to_interpreter(c, b, offset);
    } else {
      const rec_entry& e = kTables.standard[op_major(op.c)];
      dispatch(c, b, offset, e);
    }
  }

  if (watch) dynarec_rec_observed_store(c, b, offset, DYNAREC_STORE_OBSERVER_AFTER);
  early_unload(c, b, offset);
  c->no_load_delay = false;
}

// ---- Block exits ----

void dynarec_emit_known_exit(dynarec_state* s, dynarec::JitState* jit, uint32_t target) {
  const size_t slot = dynarec_code_slot(target);
  const bool hooked = s->ops.block_boundary != nullptr;
  JitNode to_dispatcher[5];
  int n = 0;
  to_dispatcher[n++] = jit->blei(DYNAREC_REG_CYCLE, 0);
  if (hooked) {
    to_dispatcher[n++] = jit->bnexi_uc(DYNAREC_REG_STATE, kHookEverywhere, 0);
    to_dispatcher[n++] = jit->beqxi_ui(DYNAREC_REG_STATE, kHookPc, int64_t(target));
  }
  const int64_t entry = kCodeLut + int64_t(slot * dynarec_lut_entry_size(s));
  if (dynarec_lut_entry_size(s) == 8) {
    jit->ldxi_l(JIT_R1, DYNAREC_REG_STATE, entry);
  } else {
    jit->ldxi_ui(JIT_R1, DYNAREC_REG_STATE, entry);
  }
  to_dispatcher[n++] = jit->beqi(JIT_R1, 0);
  to_dispatcher[n++] = jit->beqxr_l(JIT_R1, DYNAREC_REG_STATE, kGetNextBlockEntry);
  jit->stxi_i(kNextPc, DYNAREC_REG_STATE, JIT_V0);
  dynarec_emit_count_hit(s, jit);
  jit->jmpr(JIT_R1);
  for (int k = 0; k < n; ++k) jit->patch(to_dispatcher[k]);
  jit->movi(JIT_V1, s->code_lut + slot * dynarec_lut_entry_size(s));
  jit->jmpi(hooked ? s->linked_entry : s->lut_lookup_entry);
}

void dynarec_emit_count_hit(const dynarec_state* s, dynarec::JitState* jit) {
  if (!s->count_entries) return;
  jit->addxi_l(kHits, DYNAREC_REG_STATE, 1);
}

void dynarec_emit_end_of_block(dynarec_cstate* c, const block* b, uint16_t offset, int reg_new_pc,
                               uint32_t imm, uint8_t ra_reg, uint32_t link, bool update_cycles) {
  dynarec_state* s = c->state;
  dynarec::JitState* jit = rec_jit(b);
  const opcode& op = b->opcode_list[offset];
  int32_t cycles = c->cycles + int32_t(s->cycles_per_opcode);

  if (link && int(ra_reg) != reg_new_pc) load_link(c, b, ra_reg, link);
  if (reg_new_pc < 0) {
    dynarec_load_next_pc_imm(c->reg_cache, jit, b->pc, imm);
  } else {
    dynarec_load_next_pc(c->reg_cache, jit, uint16_t(reg_new_pc));
  }
  if (link && int(ra_reg) == reg_new_pc) load_link(c, b, ra_reg, link);

  const bool has_ds = dynarec_has_delay_slot(op.c);
  if (has_ds && has_following_slot(b, offset) && !(op.flags & DYNAREC_LOCAL_BRANCH)) {
    cycles += int32_t(s->cycles_per_opcode);
    c->in_delay_slot = true;
    dynarec_rec_opcode(c, b, uint16_t(offset + 1));
    c->in_delay_slot = false;
  }
  dynarec_clean_regs(c->reg_cache, jit);
  if (update_cycles) dynarec_flush_cycles(c, jit, cycles);

  const opcode* ds = nullptr;
  if (has_ds) {
    if (op.flags & DYNAREC_NO_DS) {
      if (offset > 0) ds = &b->opcode_list[offset - 1];
    } else if (offset + 1 < b->nb_ops) {
      ds = &b->opcode_list[offset + 1];
    }
  }
  jit->live(DYNAREC_REG_CYCLE);
  if (ds && (ds->flags & DYNAREC_LOAD_DELAY) && opcode_has_load_delay(ds->c) && !c->no_load_delay) {
    jit->movi(JIT_V1, int64_t(op_rt(ds->c)));
    jit->jmpi(s->load_delay_entry);
  } else if (reg_new_pc < 0 && (!s->ops.block_boundary || dynarec_may_link(s, imm, link != 0))) {
    dynarec_emit_known_exit(s, jit, imm);
  } else if (s->ops.block_boundary && s->jump_note && s->link_bits && reg_new_pc >= 0 && !link) {
    dynarec_emit_register_exit(s, jit, reg_new_pc == REG_RA);
  } else if (s->ops.block_boundary && s->jump_note && s->link_bits && (reg_new_pc >= 0 || link)) {
    jit->jmpi(s->noted_entry);
  } else {
    jit->jmpi(s->dispatcher_loop);
  }
  dynarec_regcache_reset(c->reg_cache);
}

void dynarec_emit_stop(dynarec::JitState* jit, JitReg t, uint32_t exit_flags) {
  jit->ldxi_i(t, DYNAREC_REG_STATE, kExitFlags);
  jit->ori(t, t, exit_flags);
  jit->stxi_i(kExitFlags, DYNAREC_REG_STATE, t);
  jit->ldxi_i(t, DYNAREC_REG_STATE, kTargetCycle);
  jit->subr(t, t, DYNAREC_REG_CYCLE);
  jit->movi(DYNAREC_REG_CYCLE, 0);
  jit->stxi_i(kTargetCycle, DYNAREC_REG_STATE, t);
  jit->stxi_i(kCurrentCycle, DYNAREC_REG_STATE, t);
}

void rec_exit_early(dynarec_cstate* c, const block* b, uint16_t offset, uint32_t exit_code,
                    uint32_t pc) {
  dynarec::JitState* jit = rec_jit(b);
  const JitReg t = dynarec_alloc_reg_temp(c->reg_cache, jit);
  dynarec_emit_stop(jit, t, exit_code);
  dynarec_free_reg(c->reg_cache, t);
  dynarec_emit_end_of_block(c, b, offset, -1, pc, 0, 0, true);
}

void rec_unknown(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_exit_early(c, b, offset, DYNAREC_EXIT_UNKNOWN_OP, b->pc + 4 * uint32_t(offset));
}

void dynarec_emit_jump_to_interpreter(dynarec_cstate* c, const block* b, uint16_t offset) {
  dynarec::JitState* jit = rec_jit(b);
  c->uses_interpreter = true;
  dynarec_clean_regs(c->reg_cache, jit);
  dynarec_flush_cycles(c, jit, c->cycles);  // before JIT_V1 carries the block
  c->cycles = 0;
  dynarec_load_next_pc_imm(c->reg_cache, jit, b->pc, b->pc + 4 * uint32_t(offset));
  jit->movi(JIT_V1, b);
  jit->live(DYNAREC_REG_CYCLE);
  jit->jmpi(c->state->unsupported_flow_entry);
  dynarec_regcache_reset(c->reg_cache);
}

// ---- Jumps ----

void rec_J(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_J");
  const uint32_t target = (b->pc & 0xF0000000u) | (op_target(b->opcode_list[offset].c) << 2);
  dynarec_emit_end_of_block(c, b, offset, -1, target, 0, 0, true);
}

void rec_JAL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_JAL");
  const uint32_t target = (b->pc & 0xF0000000u) | (op_target(b->opcode_list[offset].c) << 2);
  dynarec_emit_end_of_block(c, b, offset, -1, target, REG_RA, link_value(b, offset), true);
}

void rec_special_JR(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_JR");
  dynarec_emit_end_of_block(c, b, offset, int(op_rs(b->opcode_list[offset].c)), 0, 0, 0, true);
}

void rec_special_JALR(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_special_JALR");
  const uint32_t w = b->opcode_list[offset].c;
  dynarec_emit_end_of_block(c, b, offset, int(op_rs(w)), 0, uint8_t(op_rd(w)),
                            op_rd(w) ? link_value(b, offset) : 0, true);
}

// ---- Conditional branches ----

namespace {

using branch_fn = JitNode (dynarec::JitState::*)(JitReg, JitReg);
using branch_imm_fn = JitNode (dynarec::JitState::*)(JitReg, int64_t);

struct branch_codes {
  branch_fn reg_false = nullptr, reg_true = nullptr;      // two registers
  branch_imm_fn imm_false = nullptr, imm_true = nullptr;  // one register against 0
};

void rec_b(dynarec_cstate* c, const block* b, uint16_t offset, const branch_codes& codes,
           uint32_t link, bool unconditional, bool single) {
  dynarec_state* s = c->state;
  dynarec::JitState* jit = rec_jit(b);
  regcache* rc = c->reg_cache;
  const opcode& op = b->opcode_list[offset];
  const int32_t simm = int16_t(op_imm(op.c));
  const bool no_ds = op.flags & DYNAREC_NO_DS;
  const bool is_local = op.flags & DYNAREC_LOCAL_BRANCH;
  const bool is_forward = simm >= 0;
  const bool slot_follows = !no_ds && offset + 1 < b->nb_ops;
  const bool slot_has_code = slot_follows && b->opcode_list[offset + 1].c != 0;
  const int32_t cpo = int32_t(s->cycles_per_opcode);

  // Charged first: counting takes a temporary, which must not be a compared register that the
  // early unloads below give up.
  dynarec_flush_cycles(c, jit, c->cycles + cpo + (no_ds ? 0 : cpo));
  c->cycles = -cpo;

  JitReg rs = JIT_R0, rt = JIT_R0;
  bool direct = false;
  if (!unconditional) {
    rs = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rs(op.c)), REG_EXT);
    if (!single) rt = dynarec_alloc_reg_in(rc, jit, uint16_t(op_rt(op.c)), REG_EXT);
    early_unload(c, b, offset);
    // A link load could reuse a compared register, so linking branches never jump directly; behind
    // the hook the taken path asks whether to leave for it first.
    direct = is_local && is_forward && !slot_has_code && !link && !dynarec_has_dirty_regs(rc) &&
             !s->ops.block_boundary;
  }

  JitNode over;
  native_register* snapshot = nullptr;
  if (!unconditional) {
    if (!direct) {
      over = single ? (jit->*codes.imm_false)(rs, 0) : (jit->*codes.reg_false)(rs, rt);
    }
    dynarec_free_regs(rc);
    snapshot = dynarec_regcache_enter_branch(rc);
  }

  // The taken path.
  const uint32_t target_offset = uint32_t(int32_t(offset) + 1 + simm - (no_ds ? 1 : 0));
  JitNode to_hook[4];
  int nb_to_hook = 0;
  // A jump back to a target that keeps registers leaves the words it expects dirty in their
  // registers; they are written back only on the way out of the block. (An idle loop does not jump
  // back, and its budget test takes a register.)
  const dynarec_target* kept = nullptr;
  if (is_local && !is_forward && !(op.flags & DYNAREC_IDLE_LOOP)) {
    if (const dynarec_target* t = find_target(c, target_offset); t && t->keeps) kept = t;
  }
  if (is_local) {
    if (slot_has_code) emit_slot(c, b, offset, true);
    if (link) load_link(c, b, REG_RA, link);
    if (kept) {
      dynarec_regcache_clean_for_picture(rc, jit, kept->picture);
    } else {
      dynarec_clean_regs(rc, jit);
    }
    if (s->ops.block_boundary && !(op.flags & DYNAREC_IDLE_LOOP)) {
      // A branch behind the hook leaves for it when it asks to run everywhere or at the target.
      to_hook[nb_to_hook++] = jit->bnexi_uc(DYNAREC_REG_STATE, kHookEverywhere, 0);
      to_hook[nb_to_hook++] = jit->beqxi_ui(DYNAREC_REG_STATE, kHookPc, int64_t(b->pc + 4 * target_offset));
      // It leaves too once a store revoked this block (its own code slot is cleared), so the
      // target is built again from what memory holds now.
      const int64_t own_slot = kCodeLut + int64_t(dynarec_code_slot(b->pc) * dynarec_lut_entry_size(s));
      if (dynarec_lut_entry_size(s) == 8) {
        to_hook[nb_to_hook++] = jit->beqxi_l(DYNAREC_REG_STATE, own_slot, 0);
      } else {
        to_hook[nb_to_hook++] = jit->beqxi_ui(DYNAREC_REG_STATE, own_slot, 0);
      }
      // A forward branch ends the run where the budget is spent, as leaving the block does; a loop
      // tests the budget at its jump back.
      if (is_forward) to_hook[nb_to_hook++] = jit->blei(DYNAREC_REG_CYCLE, 0);
    }
    native_register* before_picture = nullptr;
    if (kept) {
      before_picture = dynarec_regcache_enter_branch(rc);
      dynarec_regcache_load_picture(rc, jit, kept->picture, true);
    }
    if (op.flags & DYNAREC_IDLE_LOOP) {
      // Spend what is left of the budget: the cycle register becomes 0 unless already negative.
      jit->lti(JIT_R2, DYNAREC_REG_CYCLE, 0);
      jit->movzr(DYNAREC_REG_CYCLE, JIT_R2, JIT_R2);
    } else {
      JitNode to_target;
      if (direct) {
        to_target = single ? (jit->*codes.imm_true)(rs, 0) : (jit->*codes.reg_true)(rs, rt);
      } else if (is_forward) {
        to_target = jit->jmpi();
      } else {
        to_target = jit->bgti(DYNAREC_REG_CYCLE, 0);  // loop while budget remains
      }
      if (c->nb_local_branches >= DYNAREC_MAX_LOCAL_BRANCHES) {
        c->failed = true;
      } else {
        c->local_branches[c->nb_local_branches++] = {to_target, target_offset};
      }
    }
    if (kept) {
      // The way out: from the hook's tests (before the loads above) or past the budget (after
      // them). The dirty words are in their registers on both; any other entry may hold either.
      dynarec_regcache_leave_branch(rc, before_picture);
      dynarec_regcache_forget_clean(rc);
    }
  }
  for (int k = 0; k < nb_to_hook; ++k) jit->patch(to_hook[k]);
  if (!is_local || !is_forward || nb_to_hook > 0) {
    c->no_load_delay = is_local;
    const uint32_t target = b->pc + 4 * target_offset;
    dynarec_emit_end_of_block(c, b, offset, -1, target, REG_RA, link, false);
  }

  if (!unconditional) {
    if (!direct) jit->patch(over);
    dynarec_regcache_leave_branch(rc, snapshot);
    if (single && link) load_link(c, b, REG_RA, link);  // the not-taken path links too
    if (slot_has_code) {
      c->slot_is_entry = true;
      emit_slot(c, b, offset, true);
      c->slot_is_entry = false;
    }
  }
}

constexpr branch_codes kEq{&dynarec::JitState::bner, &dynarec::JitState::beqr,
                           &dynarec::JitState::bnei, &dynarec::JitState::beqi};
constexpr branch_codes kNe{&dynarec::JitState::beqr, &dynarec::JitState::bner,
                           &dynarec::JitState::beqi, &dynarec::JitState::bnei};
constexpr branch_codes kLez{nullptr, nullptr, &dynarec::JitState::bgti, &dynarec::JitState::blei};
constexpr branch_codes kGtz{nullptr, nullptr, &dynarec::JitState::blei, &dynarec::JitState::bgti};
constexpr branch_codes kLtz{nullptr, nullptr, &dynarec::JitState::bgei, &dynarec::JitState::blti};
constexpr branch_codes kGez{nullptr, nullptr, &dynarec::JitState::blti, &dynarec::JitState::bgei};

}  // namespace

void rec_BEQ(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_BEQ");
  const uint32_t w = b->opcode_list[offset].c;
  rec_b(c, b, offset, kEq, 0, op_rs(w) == op_rt(w), op_rt(w) == 0);
}

void rec_BNE(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_BNE");
  const uint32_t w = b->opcode_list[offset].c;
  rec_b(c, b, offset, kNe, 0, false, op_rt(w) == 0);
}

void rec_BLEZ(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_BLEZ");
  rec_b(c, b, offset, kLez, 0, op_rs(b->opcode_list[offset].c) == 0, true);
}

void rec_BGTZ(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_BGTZ");
  rec_b(c, b, offset, kGtz, 0, false, true);
}

void rec_regimm_BLTZ(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_regimm_BLTZ");
  rec_b(c, b, offset, kLtz, 0, false, true);
}

void rec_regimm_BGEZ(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_regimm_BGEZ");
  rec_b(c, b, offset, kGez, 0, op_rs(b->opcode_list[offset].c) == 0, true);
}

void rec_regimm_BLTZAL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_regimm_BLTZAL");
  rec_b(c, b, offset, kLtz, link_value(b, offset), false, true);
}

void rec_regimm_BGEZAL(dynarec_cstate* c, const block* b, uint16_t offset) {
  rec_jit(b)->name("rec_regimm_BGEZAL");
  rec_b(c, b, offset, kGez, link_value(b, offset), op_rs(b->opcode_list[offset].c) == 0, true);
}

// ---- Store observer ----

void dynarec_rec_observed_store(dynarec_cstate* c, const block* b, uint16_t offset, uint32_t phase) {
  dynarec_state* s = c->state;
  dynarec::JitState* jit = rec_jit(b);
  const int32_t cpo = int32_t(s->cycles_per_opcode);
  dynarec_flush_cycles(c, jit, c->cycles + (phase ? cpo : 0));
  c->cycles = phase ? -cpo : 0;
  dynarec_storeback_regs(c->reg_cache, jit);
  dynarec_regcache_reset(c->reg_cache);
  dynarec_update_cycle_counter_before_c(jit);
  jit->prepare();
  jit->pushargr(DYNAREC_REG_STATE);
  jit->pushargi(b->pc + 4 * uint32_t(offset));
  jit->pushargi(phase);
  jit->finishi(reinterpret_cast<const void*>(&dynarec_notify_store_observer));
  dynarec_update_cycle_counter_after_c(jit);
}

extern "C" void dynarec_notify_store_observer(dynarec_state* s, uint32_t pc, uint32_t phase) noexcept {
  dynarec_forget_jumps(s);
  if (s->observer) {
    s->observer(&s->regs, pc, static_cast<dynarec_store_observer_phase>(phase), s->current_cycle,
                s->observer_user);
  }
}
