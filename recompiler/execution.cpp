// Building blocks, the dispatcher's C path, fallbacks, statistics and the block-boundary hook.
#include "recompiler/execution.h"

#include <cstring>

#include "recompiler/blockcache.h"
#include "recompiler/callbacks.h"
#include "recompiler/interpreter.h"
#include "recompiler/memory.h"
#include "recompiler/mips.h"
#include "recompiler/instruction_rules.h"
#include "recompiler/optimizer.h"

namespace {

// Decision: a block scan stops after 1,024 words (far below the u16 count) so that a jump into
// zeroed memory cannot build a block the optimizer needs seconds for; a cut block hands over to
// the dispatcher at the next PC.
constexpr uint32_t kMaxBlockOps = 1024;

bool is_memory_record(uint32_t word) {
  uint32_t m = op_major(word);
  return m == 27 || m == 28 || (m >= 32 && m <= 38) || (m >= 40 && m <= 43) || m == 46 ||
         m == 50 || m == 58;
}

bool observed_unsupported(dynarec_state* s, const block* b);

// A branch relative to its own pc that writes no link register (BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ).
bool is_plain_relative_branch(uint32_t w) {
  const uint32_t m = op_major(w);
  if (m == OP_REGIMM) return op_rt(w) == OP_REGIMM_BLTZ || op_rt(w) == OP_REGIMM_BGEZ;
  return m >= OP_BEQ && m <= OP_BGTZ;
}

// How far past an unconditional branch a forward branch of the same block may keep it going.
constexpr uint32_t kForwardReach = 64;

// How many words make the block at host pointer `code`, given `room` words left in its region.
// Decision: a scan cut by the region end or the size limit keeps a branch together with its delay
// slot (the branch is left out when the slot lies beyond the region); the interpreter leaves a cut
// block at the next PC. A jump that links nothing (a branch, J, JR) does not end the block while a
// forward branch before it jumps past it (a loop's tail placed after the branch back, the far
// side of an if, a second way out of a routine): that code would otherwise start blocks of its
// own that translate the rest again.
uint32_t count_ops(const uint32_t* code, uint32_t room) {
  if (room == 0) return 0;
  if (dynarec_is_block_ending_word(code[0])) return 1;
  uint32_t limit = room < kMaxBlockOps ? room : kMaxBlockOps;
  uint32_t reach = 0;  // one past the furthest forward branch target seen
  for (uint32_t i = 0; i < limit; ++i) {
    uint32_t w = code[i];
    const bool jump = dynarec_is_unconditional_jump(w);
    // A jump that links nothing is left only by other branches, which may still lead past it.
    const bool go_on = !is_linking(w) && reach > i + 2 && i + 2 < limit;
    if (jump && !go_on) return i + 2 <= room ? i + 2 : (i ? i : 1);
    if (dynarec_is_block_ending_word(w)) return i + 1;
    if (is_plain_relative_branch(w)) {
      const int32_t offset = int16_t(w & 0xFFFF);
      if (offset >= 1 && uint32_t(offset) <= kForwardReach && i + 2 + uint32_t(offset) > reach) {
        reach = i + 2 + uint32_t(offset);
      }
    }
    if (jump) ++i;  // on past the delay slot
  }
  // Cut: do not end between a branch and its delay slot.
  if (limit > 1 && dynarec_has_delay_slot(code[limit - 1])) {
    return limit < room ? limit + 1 : limit - 1;
  }
  return limit;
}

uint32_t build_failure(dynarec_state* s, uint32_t pc) {
  dynarec_error("recompiler error: the block at 0x%08x could not be built\n", pc);
  if (dynarec_begin_fallback(s, DYNAREC_FALLBACK_JIT_COMPILE_FAILURE, pc, -12)) {
    s->fallback_reason = 0;
    dynarec_set_exit_flags(s, DYNAREC_EXIT_NOMEM);
  }
  return 0;
}

}  // namespace

block* dynarec_get_block(dynarec_state* s, uint32_t pc) {
  blockcache* cache = s->block_cache;
  block* found = dynarec_find_block(cache, pc);
  if (found) {
    if (!dynarec_block_is_outdated(s, found)) return found;
    if (!(found->flags & BLOCK_IS_DEAD)) {
      found->flags |= BLOCK_IS_DEAD;
      if (found->function) remove_from_code_lut(cache, found);
      dynarec_unregister_block(cache, found);
      dynarec_free_block(s, found);
    }
  }

  uint32_t phys = dynarec_kunseg(pc);
  void* host = nullptr;
  uint32_t entry = dynarec_map_lookup(s, phys, &host);
  if (entry == DYNAREC_MAP_NONE || !host) {
    if (dynarec_begin_fallback(s, DYNAREC_FALLBACK_UNSAFE_FETCH, pc, -14)) {
      s->fallback_reason = 0;
      dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    }
    return nullptr;
  }

  auto* b = static_cast<block*>(dynarec_calloc(s, DYNAREC_MEM_IR, sizeof(block)));
  if (!b) {
    dynarec_error("recompiler error: out of memory for a new block record\n");
    build_failure(s, pc);
    return nullptr;
  }
  const dynarec_region& m = s->maps[entry];
  uint32_t room = (m.length - (phys - m.pc)) / 4;
  auto* code = static_cast<const uint32_t*>(host);
  uint32_t n = count_ops(code, room);

  auto* list = static_cast<uint8_t*>(dynarec_malloc(s, DYNAREC_MEM_IR, dynarec_opcode_list_bytes(n)));
  if (!list) {
    dynarec_error("recompiler error: out of memory for the block's instruction list\n");
    dynarec_free(s, DYNAREC_MEM_IR, sizeof(block), b);
    build_failure(s, pc);
    return nullptr;
  }
  uint16_t count = uint16_t(n);
  std::memcpy(list, &count, sizeof(count));
  b->opcode_list = reinterpret_cast<opcode*>(list + DYNAREC_OPCODE_LIST_HEADER);
  for (uint32_t i = 0; i < n; ++i) b->opcode_list[i] = opcode{code[i], 0, pc + 4 * i};

  b->pc = pc;
  b->code = code;
  b->precompile_date = s->current_cycle;
  b->nb_ops = uint16_t(n);
  // Inline stores into the block's pages look their word up in the code bitmap: those onto its
  // words reach the host, which invalidates it.
  if (s->direct_access) dynarec_mark_interest(s, phys, 4 * n, DYNAREC_INTEREST_CODE, true);
  dynarec_optimize(s, b);
  dynarec_register(DYNAREC_MEM_MIPS, 4 * n);

  bool tagged = true;
  for (uint32_t i = 0; i < n && tagged; ++i) {
    const opcode& op = b->opcode_list[i];
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH)) tagged = false;
    if (is_memory_record(op.c) && dynarec_get_io_mode(op.flags) == DYNAREC_IO_UNKNOWN)
      tagged = false;
  }
  if (tagged) b->flags |= BLOCK_FULLY_TAGGED;
  b->hash = dynarec_calculate_block_hash(b);
  dynarec_lut_set(s, dynarec_code_slot(pc),
                  uintptr_t((b->flags & BLOCK_IS_MEMSET) ? s->memset_entry : s->get_next_block_entry));
  dynarec_register_block(cache, b);
  return b;
}

void* get_next_block_func(dynarec_state* s, uint32_t pc) {
  s->stats.next_block_lookups++;
  void* result = nullptr;
  const uintptr_t c_path = uintptr_t(s->get_next_block_entry);
  if (pc & 3) {
    // An unaligned jump target is an address error; the LUT index would drop the low bits.
    dynarec_error("recompiler error: jump to the unaligned address 0x%08x\n", pc);
    dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    s->next_pc = pc;
    return nullptr;
  }
  for (;;) {
    uintptr_t entry = dynarec_lut_get(s, dynarec_code_slot(pc));
    if (entry && entry != c_path) {
      result = reinterpret_cast<void*>(entry);
      break;
    }
    block* b = dynarec_get_block(s, pc);
    if (!b) break;
    if (s->observer && observed_unsupported(s, b)) {
      dynarec_set_exit_flags(s, DYNAREC_EXIT_OBSERVER_UNSUPPORTED);
      break;
    }
    if (b->flags & BLOCK_IS_MEMSET) {
      result = s->memset_entry;
      break;
    }
    int err = 0;
    const dynarec_translator* t = s->translator;
    if ((b->flags & (BLOCK_NEVER_COMPILE | BLOCK_SHOULD_RECOMPILE | BLOCK_IS_DEAD)) ==
            BLOCK_SHOULD_RECOMPILE &&
        t) {
      err = t->compile_block(s->cstate, b);
      if (err) {
        pc = dynarec_fallback_block(s, b, pc, DYNAREC_FALLBACK_JIT_COMPILE_FAILURE, err);
        break;
      }
    }
    if (b->function) {
      result = b->function;
      break;
    }
    if (b->flags & BLOCK_NEVER_COMPILE) {
      pc = dynarec_fallback_block(s, b, pc, DYNAREC_FALLBACK_SELF_MODIFYING_CODE, 0);
      break;
    }
    if (!t) {
      // No code generator: the interpreter is the execution engine, not a fallback.
      b->flags &= uint8_t(~BLOCK_SHOULD_RECOMPILE);
      pc = dynarec_emulate_block(s, b, pc);
      break;
    }
    err = t->compile_block(s->cstate, b);
    if (err) {
      pc = dynarec_fallback_block(s, b, pc, DYNAREC_FALLBACK_JIT_COMPILE_FAILURE, err);
      break;
    }
    if (!s->exit_flags && int32_t(s->current_cycle - s->target_cycle) < 0) continue;
    result = b->function;
    break;
  }
  s->next_pc = pc;
  return result;
}

uint32_t dynarec_fallback_block(dynarec_state* s, block* b, uint32_t pc, uint32_t reason,
                                int code) {
  if (!dynarec_begin_fallback(s, reason, pc, code)) return pc;
  uint32_t next = dynarec_emulate_block(s, b, pc);
  s->fallback_reason = 0;
  return next;
}

uint32_t dynarec_fallback_unsupported_control_flow(dynarec_state* s, block* b, uint32_t pc) {
  return dynarec_fallback_block(s, b, pc, DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW, 0);
}

uint32_t dynarec_check_load_delay(dynarec_state* s, uint32_t pc, uint8_t reg) {
  uint32_t word;
  if (!dynarec_read_opcode_checked(s, pc, &word)) return pc;
  if (!(dynarec_opcode_read_mask(word) & (uint64_t(1) << reg))) {
    if (reg) s->regs.gpr[reg] = s->temp_reg;
    return pc;
  }
  block* b = dynarec_get_block(s, pc);
  if (!b) {
    dynarec_error("recompiler error: no block can be found or built at 0x%08x\n", pc);
    dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    return 0;
  }
  if (!dynarec_begin_fallback(s, DYNAREC_FALLBACK_LOAD_DELAY_HAZARD, pc, 0)) {
    // The run ends at pc with no load pending: the value lands now rather than being lost.
    if (reg) s->regs.gpr[reg] = s->temp_reg;
    return pc;
  }
  uint32_t next = dynarec_handle_load_delay(s, b, pc, reg);
  s->fallback_reason = 0;
  return next;
}

// ---- Statistics, fallbacks, boundary hook ----

bool dynarec_begin_fallback(dynarec_state* s, uint32_t reason, uint32_t pc, int code) {
  if (reason >= DYNAREC_FALLBACK_REASONS) reason = 0;
  s->stats.last_fallback = dynarec_fallback_event{reason, pc, code};
  if (s->ops.fallback_admission &&
      s->ops.fallback_admission(s, &s->stats.last_fallback, s->ops.fallback_admission_user)) {
    s->next_pc = pc;
    s->stats.refusals++;
    s->stats.refusals_by_reason[reason]++;
    dynarec_set_exit_flags(s, DYNAREC_EXIT_FALLBACK_REFUSED);
    return false;
  }
  s->fallback_reason = reason;
  s->stats.fallback_blocks++;
  s->stats.fallback_blocks_by_reason[reason]++;
  return true;
}

bool dynarec_run_block_boundary(dynarec_state* s, uint32_t pc) {
  uint32_t pc_out = pc;
  int r = s->ops.block_boundary(s, pc, &pc_out, s->ops.block_boundary_user);
  if (r == 0) return true;
  if (r == 2) {
    s->next_pc = pc_out;
    return false;
  }
  s->next_pc = pc;
  dynarec_set_exit_flags(s, DYNAREC_EXIT_BOUNDARY_STOP);
  return false;
}

dynarec_execution_stats* dynarec_get_execution_stats(dynarec_state* s) { return &s->stats; }

void dynarec_reset_execution_stats(dynarec_state* s) { s->stats = dynarec_execution_stats{}; }

const dynarec_fallback_event* dynarec_get_last_fallback(dynarec_state* s) {
  return &s->stats.last_fallback;
}

bool dynarec_execution_is_dynarec_dominated(dynarec_state* s) {
  return s->stats.recompiled_instructions > s->stats.fallback_instructions;
}

const char* dynarec_fallback_reason_name(uint32_t reason) {
  static const char* const kNames[DYNAREC_FALLBACK_REASONS] = {
      "none", "self_modifying_code", "unsupported_control_flow", "jit_compile_failure",
      "load_delay_hazard", "unsafe_fetch"};
  return reason < DYNAREC_FALLBACK_REASONS ? kNames[reason] : "invalid";
}

// ---- The C dispatcher ----

int32_t dynarec_c_dispatcher(dynarec_state* s, uint32_t pc, int32_t) {
  // Cycles live in the state here: remaining = target_cycle - current_cycle, and a C function
  // that ends the run only has to pull target_cycle down to current_cycle.
  const bool hook = s->ops.block_boundary != nullptr;
  const uintptr_t c_path = uintptr_t(s->get_next_block_entry);
  const uintptr_t memset_entry = uintptr_t(s->memset_entry);
  for (;;) {
    if (int32_t(s->target_cycle - s->current_cycle) <= 0) break;
    s->next_pc = pc;
    if (hook && !dynarec_run_block_boundary(s, pc)) {
      pc = s->next_pc;
      if (s->exit_flags) break;
      continue;
    }
    uintptr_t entry = (pc & 3) ? 0 : dynarec_lut_get(s, dynarec_code_slot(pc));
    void* code = nullptr;
    if (entry && entry != c_path) {
      s->stats.dispatcher_hits++;
      code = reinterpret_cast<void*>(entry);
    } else {
      code = get_next_block_func(s, pc);
      pc = s->next_pc;
      if (!code) {
        if (s->exit_flags) break;
        continue;
      }
    }
    if (uintptr_t(code) == memset_entry) {
      s->current_cycle += dynarec_memset(s);
      pc = s->regs.gpr[REG_RA];
      continue;
    }
    // Translated code never appears in the LUT without a translator.
    dynarec_error("recompiler error: the lookup table holds code for 0x%08x but no code "
                  "generator is attached\n",
                  pc);
    dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    break;
  }
  s->next_pc = pc;
  return int32_t(s->target_cycle - s->current_cycle);
}

// ---- Store observer ----

namespace {

bool observed_unsupported(dynarec_state* s, const block* b) {
  if (!s->observer || (b->flags & BLOCK_NO_OPCODE_LIST)) return false;
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    uint32_t pc = b->pc + 4 * i;
    bool observed = false;
    for (size_t k = 0; k < s->nb_observed; ++k) observed |= s->observed_pcs[k] == pc;
    if (!observed) continue;
    const opcode& op = b->opcode_list[i];
    // Notifications are compiled into translated code; interpreted blocks cannot give them.
    if (!s->translator || (b->flags & (BLOCK_NEVER_COMPILE | BLOCK_IS_MEMSET))) return true;
    if (op_major(b->code[i]) != OP_SW) return true;
    if (op.c != b->code[i] || op.pc != pc) return true;
    if (i > 0 && dynarec_has_delay_slot(b->code[i - 1])) return true;
    if (dynarec_in_delay_slot(b, i)) return true;
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH)) return true;
  }
  return false;
}

}  // namespace

int dynarec_set_store_observer(dynarec_state* s, const uint32_t pcs[], size_t count,
                               dynarec_store_observer callback, void* user) {
  if (!s) return -22;
  if (count) {
    if (count > 8 || !pcs || !callback) return -22;
    if (s->executing) return -16;
    for (size_t i = 0; i < count; ++i) {
      if (pcs[i] & 3) return -22;
      for (size_t k = 0; k < i; ++k)
        if (pcs[k] == pcs[i]) return -22;
    }
  } else {
    if (pcs || callback || user) return -22;
    if (s->executing) return -16;
  }
  dynarec_invalidate_all(s);
  dynarec_free_all_blocks(s->block_cache);
  s->observer = count ? callback : nullptr;
  s->observer_user = user;
  s->nb_observed = count;
  for (size_t i = 0; i < 8; ++i) s->observed_pcs[i] = i < count ? pcs[i] : 0;
  return 0;
}
