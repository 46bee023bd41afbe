// Translation of blocks into host code, the generated dispatcher every block runs inside, and the
// RW wrapper through which generated code calls C with the cycle counter kept exact.
//
// Register roles in all generated code: DYNAREC_REG_STATE holds the state, DYNAREC_REG_CYCLE the
// remaining cycles (target_cycle - current_cycle, signed 32-bit), JIT_V0 the guest PC to continue
// at, and JIT_V1 carries a code LUT entry, a block or a register number into the dispatcher.
#include "recompiler/translate.h"

#include <cstddef>
#include <initializer_list>
#include <new>

#include "recompiler/blockcache.h"
#include "recompiler/callbacks.h"
#include "recompiler/emitter.h"
#include "recompiler/execution.h"
#include "recompiler/memory.h"
#include "recompiler/instruction_rules.h"
#include "recompiler/optimizer.h"
#include "recompiler/code_arena.h"
#include "recompiler/tlsf.h"

using dynarec::JIT_FP;
using dynarec::JIT_R1;
using dynarec::JIT_R2;
using dynarec::JIT_V0;
using dynarec::JIT_V1;
using dynarec::JIT_V2;
using dynarec::JIT_V3;
using dynarec::JitNode;
using dynarec::JitState;

namespace {

constexpr int32_t kFrameSize = 256;  // the dispatcher's frame; blocks run inside it
constexpr int64_t kLinkBits = offsetof(dynarec_state, link_bits);
constexpr int64_t kReturnStack = offsetof(dynarec_state, return_stack);
constexpr int64_t kReturns = kReturnStack + offsetof(dynarec_return_stack, returns);
constexpr int64_t kReturnStride = kReturnStack + offsetof(dynarec_return_stack, stride);
constexpr int64_t kReturnMask = kReturnStack + offsetof(dynarec_return_stack, mask);
constexpr int64_t kReturnDepth = kReturnStack + offsetof(dynarec_return_stack, depth);
constexpr int64_t kReturnPcWords = kReturnStack + offsetof(dynarec_return_stack, pc_words);
constexpr int64_t kReturnClear = kReturnStack + offsetof(dynarec_return_stack, clear);
constexpr int64_t kReturnEntries = kReturnStack + offsetof(dynarec_return_stack, entries);
constexpr int64_t kReturnLastRa = kReturnStack + offsetof(dynarec_return_stack, last_ra);
constexpr int64_t kReturnLastCall = kReturnStack + offsetof(dynarec_return_stack, last_call_word);
constexpr int64_t kJumpGeneration = offsetof(dynarec_state, jump_generation);
constexpr int64_t kJumpCache = offsetof(dynarec_state, jump_cache);
constexpr int64_t kJumpCachePc = kJumpCache + offsetof(dynarec_jump_cache_entry, pc);
constexpr int64_t kJumpCacheRa = kJumpCache + offsetof(dynarec_jump_cache_entry, ra);
constexpr int64_t kJumpCacheGeneration = kJumpCache + offsetof(dynarec_jump_cache_entry, generation);
static_assert(sizeof(dynarec_jump_cache_entry) == 16, "an entry's offset is its index shifted by 4");
static_assert((DYNAREC_JUMP_CACHE_ENTRIES & (DYNAREC_JUMP_CACHE_ENTRIES - 1)) == 0, "a power of two");
constexpr int64_t kGpr = offsetof(dynarec_state, regs) + offsetof(dynarec_registers, gpr);
constexpr int64_t kRa = offsetof(dynarec_state, regs) + offsetof(dynarec_registers, gpr) + 31 * 4;

// Everything generated code calls is noexcept: no exception may unwind through generated frames
// (they carry no unwind information), so one that escapes a callback ends the process here
// instead of corrupting the stack.
// Each also forgets the kept register exits: the host may change anything they relied on.
void* call_get_next_block(dynarec_state* s, uint32_t pc) noexcept {
  dynarec_forget_jumps(s);
  return get_next_block_func(s, pc);
}
bool call_block_boundary(dynarec_state* s, uint32_t pc) noexcept {
  dynarec_forget_jumps(s);
  return dynarec_run_block_boundary(s, pc);
}
uint32_t call_memset(dynarec_state* s) noexcept {
  dynarec_forget_jumps(s);
  return dynarec_memset(s);
}
void call_jump_note(dynarec_state* s, uint32_t pc) noexcept {
  dynarec_forget_jumps(s);
  s->jump_note(s, pc, s->jump_note_user);
}
uint32_t call_unsupported_flow(dynarec_state* s, block* b, uint32_t pc) noexcept {
  dynarec_forget_jumps(s);
  return dynarec_fallback_unsupported_control_flow(s, b, pc);
}
uint64_t call_direct_access(dynarec_state* s, uint32_t base, uint64_t word_and_progress) noexcept {
  dynarec_forget_jumps(s);
  return dynarec_direct_access(s, base, word_and_progress);
}
uint32_t call_load_delay(dynarec_state* s, uint32_t pc, uint8_t reg) noexcept {
  dynarec_forget_jumps(s);
  return dynarec_check_load_delay(s, pc, reg);
}

bool is_memory_op(uint32_t word) {
  const uint32_t m = word >> 26;
  return m == 27 || m == 28 || (m >= 32 && m <= 38) || (m >= 40 && m <= 43) || m == 46 ||
         m == 50 || m == 58;
}

// A branch whose target was never defined leaves the block with the fault flag at its PC.
void block_fault_stub(JitState& jit, void* user) {
  auto* c = static_cast<dynarec_cstate*>(user);
  dynarec_emit_stop(&jit, JIT_R1, DYNAREC_EXIT_SEGFAULT);
  jit.movi(JIT_V0, int64_t(c->current_pc));
  jit.jmpi(c->state->dispatcher_loop);
}

// After the last record: a block cut before its jump (or whose last branch was not taken)
// continues at the next PC through the dispatcher.
void emit_fallthrough_exit(dynarec_cstate* c, const block* b) {
  dynarec_state* s = c->state;
  JitState* jit = rec_jit(b);
  const uint32_t next = b->pc + 4 * uint32_t(b->nb_ops);
  dynarec_clean_regs(c->reg_cache, jit);
  dynarec_load_next_pc_imm(c->reg_cache, jit, b->pc, next);
  dynarec_flush_cycles(c, jit, c->cycles);
  if (!s->ops.block_boundary || dynarec_may_link(s, next, false)) {
    dynarec_emit_known_exit(s, jit, next);
  } else {
    jit->jmpi(s->dispatcher_loop);
  }
}

block* new_code_block(dynarec_state* s) {
  auto* b = static_cast<block*>(dynarec_calloc(s, DYNAREC_MEM_IR, sizeof(block)));
  if (b) b->flags = BLOCK_NO_OPCODE_LIST;
  return b;
}

void free_code_block(dynarec_state* s, block* b) {
  if (!b) return;
  if (b->function) {
    dynarec_release_code(s, b->function);
    dynarec_unregister(DYNAREC_MEM_CODE, b->code_size);
  }
  delete static_cast<JitState*>(b->jit);
  dynarec_free(s, DYNAREC_MEM_IR, sizeof(block), b);
}

// Places a generated routine (dispatcher or wrapper) in its own block record.
block* place_routine(dynarec_state* s, JitState* jit) {
  block* b = new_code_block(s);
  if (!b) {
    delete jit;
    return nullptr;
  }
  b->jit = jit;
  uint32_t size = 0;
  if (!dynarec_emit_code(s, b, jit, &size)) {
    b->jit = nullptr;
    free_code_block(s, b);
    delete jit;
    return nullptr;
  }
  b->function = const_cast<void*>(jit->code());
  b->code_size = size;
  jit->clear_state();
  return b;
}

void call_c(JitState* jit, const void* fn, std::initializer_list<JitReg> args) {
  jit->prepare();
  for (JitReg r : args) jit->pushargr(r);
  jit->finishi(fn);
}

int generate_rw_wrapper(dynarec_state* s) {
  auto* jit = new (std::nothrow) JitState();
  if (!jit) return -12;
  jit->name("rw_wrapper");
  jit->prolog();
  const int32_t slot = jit->allocai(16);
  jit->stxi_l(slot, JIT_FP, JIT_R1);
  jit->stxi_l(slot + 8, JIT_FP, JIT_R2);
  jit->getarg(JIT_R1, 0);     // the C function
  jit->getarg_ui(JIT_R2, 1);  // its argument
  jit->ldxi_i(JIT_V3, DYNAREC_REG_STATE, kTargetCycle);
  jit->subr(JIT_V3, JIT_V3, DYNAREC_REG_CYCLE);
  jit->stxi_i(kCurrentCycle, DYNAREC_REG_STATE, JIT_V3);
  jit->prepare();
  jit->pushargr(DYNAREC_REG_STATE);
  jit->pushargr(JIT_R2);
  jit->finishr(JIT_R1);
  dynarec_update_cycle_counter_after_c(jit);
  jit->ldxi_l(JIT_R1, JIT_FP, slot);
  jit->ldxi_l(JIT_R2, JIT_FP, slot + 8);
  jit->ret();
  jit->epilog();
  block* b = place_routine(s, jit);
  if (!b) return -12;
  s->rw_wrapper_block = b;
  s->rw_wrapper = const_cast<void*>(jit->entry());
  return 0;
}

// The access wrapper: (base, word and progress, store value) from a block's direct-mode access
// to dynarec_direct_access, with the cycle counter kept exact; returns a load's value. It keeps
// every JIT register but the cycle register, which it gives back updated.
int generate_access_wrapper(dynarec_state* s) {
  auto* jit = new (std::nothrow) JitState();
  if (!jit) return -12;
  jit->name("access_wrapper");
  jit->prolog();
  const int32_t slot = jit->allocai(16);
  jit->stxi_l(slot, JIT_FP, JIT_R1);
  jit->stxi_l(slot + 8, JIT_FP, JIT_R2);
  jit->getarg_ui(JIT_R1, 0);
  jit->getarg(JIT_R2, 1);
  jit->getarg_ui(JIT_V3, 2);
  jit->stxi_i(offsetof(dynarec_state, access_value), DYNAREC_REG_STATE, JIT_V3);
  jit->ldxi_i(JIT_V3, DYNAREC_REG_STATE, kTargetCycle);
  jit->subr(JIT_V3, JIT_V3, DYNAREC_REG_CYCLE);
  jit->stxi_i(kCurrentCycle, DYNAREC_REG_STATE, JIT_V3);
  call_c(jit, reinterpret_cast<const void*>(&call_direct_access), {DYNAREC_REG_STATE, JIT_R1, JIT_R2});
  jit->retval(JIT_V3);
  dynarec_update_cycle_counter_after_c(jit);
  jit->ldxi_l(JIT_R1, JIT_FP, slot);
  jit->ldxi_l(JIT_R2, JIT_FP, slot + 8);
  jit->retr(JIT_V3);
  jit->epilog();
  block* b = place_routine(s, jit);
  if (!b) return -12;
  s->access_wrapper_block = b;
  s->access_wrapper = const_cast<void*>(jit->entry());
  return 0;
}

// Pieces of the exits through a register past the hook, shared by the dispatcher's noted entry
// and the exits that do its common cases in the block (dynarec_emit_register_exit). The target is
// in JIT_V0; blocks keep no register across an exit, so every JIT register is free.

// The hook is asked for everywhere or at the target: to `hook`.
void emit_hook_wanted(JitState* jit, JitNode hook) {
  jit->patch_at(jit->bnexi_uc(DYNAREC_REG_STATE, kHookEverywhere, 0), hook);
  jit->ldxi_ui(JIT_R1, DYNAREC_REG_STATE, kHookPc);
  jit->patch_at(jit->beqr(JIT_V0, JIT_R1), hook);
}

// A RAM target whose code-table entry leads to code the link filter accepted: JIT_V1 the entry's
// address, JIT_R1 the entry. Anything else goes to `other`. c_path: the dispatcher's C path, as a
// label while the dispatcher is generated (else its entry address is known).
void emit_linked_code(dynarec_state* s, JitState* jit, JitNode other, JitNode c_path = {}) {
  jit->patch_at(jit->bmsi(JIT_V0, 0x10000003), other);  // unaligned, or BIOS
  jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, kLinkBits);
  jit->rshi_u(JIT_R1, JIT_V0, 2);
  jit->andi(JIT_R1, JIT_R1, 0x7FFFF);  // the code slot
  jit->andi(JIT_V1, JIT_R1, 7);
  jit->rshi_u(JIT_R1, JIT_R1, 3);
  jit->ldxr_uc(JIT_R2, JIT_R2, JIT_R1);
  jit->rshr_u(JIT_R2, JIT_R2, JIT_V1);
  jit->patch_at(jit->bmci(JIT_R2, 1), other);
  jit->andi(JIT_R1, JIT_V0, 0x1FFFFF);
  if (!s->lut32) jit->lshi(JIT_R1, JIT_R1, 1);
  jit->addr(JIT_V1, DYNAREC_REG_STATE, JIT_R1);
  jit->addi(JIT_V1, JIT_V1, kCodeLut);
  if (s->lut32) {
    jit->ldr_ui(JIT_R1, JIT_V1);
  } else {
    jit->ldr_l(JIT_R1, JIT_V1);
  }
  jit->patch_at(jit->beqi(JIT_R1, 0), other);
  if (c_path) {
    jit->movi(JIT_R2, c_path);
    jit->patch_at(jit->beqr(JIT_R1, JIT_R2), other);
  } else {
    jit->patch_at(jit->beqxr_l(JIT_R1, DYNAREC_REG_STATE, kGetNextBlockEntry), other);
  }
}

// Forgets every kept register exit.
void emit_forget_jumps(JitState* jit) { jit->addxi_l(kJumpGeneration, DYNAREC_REG_STATE, 1); }

// The state plus the byte offset of the target's (JIT_V0) kept exit, into `to`: the entry of word
// (target >> 2) & (entries - 1), 16 bytes each, is (target << 2) masked to the table.
void emit_jump_cache_entry(JitState* jit, JitReg to) {
  static_assert(sizeof(dynarec_jump_cache_entry) == 16);
  jit->lshi(to, JIT_V0, 2);
  jit->andi(to, to, (DYNAREC_JUMP_CACHE_ENTRIES - 1) * sizeof(dynarec_jump_cache_entry));
  jit->addr(to, to, DYNAREC_REG_STATE);
}

// A target whose register exit changed nothing before, under the same generation and ra, does so
// again as long as its code-table entry still holds code (a store in translated code clears it):
// JIT_V1 the code, to `records`. Anything else goes to `look`.
void emit_kept_exit(const dynarec_state* s, JitState* jit, JitNode look, JitNode records) {
  emit_jump_cache_entry(jit, JIT_R2);
  jit->patch_at(jit->bnexr_ui(JIT_V0, JIT_R2, kJumpCachePc), look);
  jit->ldxi_l(JIT_R1, DYNAREC_REG_STATE, kJumpGeneration);
  jit->patch_at(jit->bnexr_l(JIT_R1, JIT_R2, kJumpCacheGeneration), look);
  jit->ldxi_ui(JIT_R1, DYNAREC_REG_STATE, kRa);
  jit->patch_at(jit->bnexr_ui(JIT_R1, JIT_R2, kJumpCacheRa), look);
  jit->andi(JIT_R1, JIT_V0, 0x1FFFFF);
  static_assert(kCodeLut <= INT32_MAX);
  if (s->lut32) {
    jit->ldxri_ui(JIT_V1, DYNAREC_REG_STATE, JIT_R1, 1, int32_t(kCodeLut));
  } else {
    jit->ldxri_l(JIT_V1, DYNAREC_REG_STATE, JIT_R1, 2, int32_t(kCodeLut));
  }
  jit->patch_at(jit->bnei(JIT_V1, 0), records);
}

// The byte offset of the return stack's frame at index JIT_R1 & mask into JIT_V2 (JIT_V3 taken).
void emit_frame_offset(JitState* jit) {
  jit->ldxi_ui(JIT_V2, DYNAREC_REG_STATE, kReturnMask);
  jit->andr(JIT_V2, JIT_V2, JIT_R1);
  jit->ldxi_ui(JIT_V3, DYNAREC_REG_STATE, kReturnStride);
  jit->mulr(JIT_V2, JIT_V2, JIT_V3);
  jit->lshi(JIT_V2, JIT_V2, 2);
}

// Without a return stack, to `no_stack`. A return to the frame on top pops it and goes to
// `popped`; anything else goes on below, with JIT_R2 the depth's address.
void emit_pop_top(JitState* jit, JitNode no_stack, JitNode popped) {
  const JitNode other = jit->forward();
  jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, kReturnDepth);
  jit->patch_at(jit->beqi(JIT_R2, 0), no_stack);
  jit->ldr_l(JIT_R1, JIT_R2);
  jit->patch_at(jit->beqi(JIT_R1, 0), other);
  jit->subi(JIT_R1, JIT_R1, 1);
  emit_frame_offset(jit);
  jit->ldxi_l(JIT_V3, DYNAREC_REG_STATE, kReturns);
  jit->ldxr_ui(JIT_V3, JIT_V3, JIT_V2);
  jit->patch_at(jit->bner(JIT_V3, JIT_V0), other);
  jit->str_l(JIT_R2, JIT_R1);
  emit_forget_jumps(jit);
  jit->patch_at(jit->jmpi(), popped);
  jit->link(other);
}

// Whether the call word (JIT_V2) before ra (JIT_V3) reaches the target: falls through when it
// does, else to `not_call`.
void emit_call_reaches(JitState* jit, JitNode not_call) {
  jit->rshi_u(JIT_R1, JIT_V2, 26);
  const JitNode not_jal = jit->bnei(JIT_R1, 3);
  // A JAL keeps the top four bits of its own address (ra - 8); compared physically.
  jit->subi(JIT_R1, JIT_V3, 8);
  jit->andi(JIT_R1, JIT_R1, 0x10000000);
  jit->andi(JIT_R2, JIT_V2, 0x3FFFFFF);
  jit->lshi(JIT_R2, JIT_R2, 2);
  jit->addr(JIT_R1, JIT_R1, JIT_R2);
  jit->andi(JIT_R2, JIT_V0, 0x1FFFFFFF);
  const JitNode jal_call = jit->beqr(JIT_R1, JIT_R2);
  jit->patch_at(jit->jmpi(), not_call);
  jit->patch(not_jal);
  jit->andi(JIT_R1, JIT_V2, 0xFC00003F);
  jit->patch_at(jit->bnei(JIT_R1, 9), not_call);  // not a JALR
  jit->rshi_u(JIT_R1, JIT_V2, 21);
  jit->andi(JIT_R1, JIT_R1, 31);
  jit->lshi(JIT_R1, JIT_R1, 2);
  jit->addr(JIT_R1, JIT_R1, DYNAREC_REG_STATE);
  jit->ldxi_ui(JIT_R1, JIT_R1, kGpr);
  jit->patch_at(jit->bner(JIT_R1, JIT_V0), not_call);
  jit->patch(jal_call);
}

// The target into both pc words, and the clear byte to 0.
void emit_exit_records(JitState* jit) {
  for (const int64_t word : {kReturnPcWords, kReturnPcWords + 8}) {
    jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, word);
    jit->str_i(JIT_R2, JIT_V0);
  }
  jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, kReturnClear);
  jit->movi(JIT_R1, 0);
  jit->str_c(JIT_R2, JIT_R1);
}

int generate_dispatcher_code(dynarec_state* s) {
  auto* jit = new (std::nothrow) JitState();
  if (!jit) return -12;
  jit->name("dispatcher");
  jit->prolog();
  jit->frame(kFrameSize);
  const int32_t kept = jit->allocai(8);
  for (JitReg v : {JIT_V0, JIT_V1, JIT_V2, JIT_V3}) jit->live(v);  // blocks write them
  jit->getarg(DYNAREC_REG_STATE, 0);
  jit->getarg_ui(JIT_V0, 1);
  jit->getarg(JIT_V1, 2);
  jit->getarg_i(DYNAREC_REG_CYCLE, 3);

  const JitNode exit = jit->forward();
  const JitNode c_path = jit->forward();

  // The LUT entry of the code offset in JIT_R1: its address into JIT_V1.
  const auto lut_entry_address = [&] {
    if (!s->lut32) jit->lshi(JIT_R1, JIT_R1, 1);
    jit->addr(JIT_V1, DYNAREC_REG_STATE, JIT_R1);
    jit->addi(JIT_V1, JIT_V1, kCodeLut);
  };
  const auto load_lut_entry = [&](JitReg to) {
    if (s->lut32) {
      jit->ldr_ui(to, JIT_V1);
    } else {
      jit->ldr_l(to, JIT_V1);
    }
  };

  // dispatcher_loop: budget check, next PC, the boundary hook.
  const JitNode loop = jit->indirect();
  jit->patch_at(jit->blei(DYNAREC_REG_CYCLE, 0), exit);
  jit->stxi_i(kNextPc, DYNAREC_REG_STATE, JIT_V0);
  if (s->ops.block_boundary) {
    dynarec_update_cycle_counter_before_c(jit);
    call_c(jit, reinterpret_cast<const void*>(&call_block_boundary), {DYNAREC_REG_STATE, JIT_V0});
    jit->retval(JIT_V1);
    jit->extr_uc(JIT_V1, JIT_V1);  // a C bool lives in the low byte
    dynarec_update_cycle_counter_after_c(jit);
    const JitNode go_on = jit->bnei(JIT_V1, 0);
    jit->ldxi_ui(JIT_V0, DYNAREC_REG_STATE, kNextPc);
    jit->ldxi_i(JIT_R1, DYNAREC_REG_STATE, kExitFlags);
    jit->patch_at(jit->bnei(JIT_R1, 0), exit);
    jit->patch_at(jit->jmpi(), loop);
    jit->patch(go_on);
  }
  // An unaligned PC has no LUT entry of its own: the C path reports it.
  jit->patch_at(jit->bmsi(JIT_V0, 3), c_path);
  const JitNode bios = jit->bmsi(JIT_V0, 0x10000000);
  jit->andi(JIT_R1, JIT_V0, 0x1FFFFF);
  const JitNode have_offset = jit->jmpi();
  jit->patch(bios);
  jit->andi(JIT_R1, JIT_V0, 0x7FFFF);
  jit->addi(JIT_R1, JIT_R1, 0x200000);
  jit->patch(have_offset);
  lut_entry_address();

  // lut_lookup_entry: JIT_V1 holds the address of the LUT entry.
  const JitNode lut_lookup = jit->indirect();
  load_lut_entry(JIT_V1);
  jit->patch_at(jit->blei(DYNAREC_REG_CYCLE, 0), exit);
  jit->stxi_i(kNextPc, DYNAREC_REG_STATE, JIT_V0);
  jit->patch_at(jit->beqi(JIT_V1, 0), c_path);
  jit->movi(JIT_R1, c_path);
  jit->patch_at(jit->beqr(JIT_V1, JIT_R1), c_path);
  if (s->count_entries) jit->addxi_l(kHits, DYNAREC_REG_STATE, 1);
  jit->jmpr(JIT_V1);

  // get_next_block_entry: the C path finds, builds or translates the block.
  jit->link(c_path);
  dynarec_update_cycle_counter_before_c(jit);
  call_c(jit, reinterpret_cast<const void*>(&call_get_next_block), {DYNAREC_REG_STATE, JIT_V0});
  jit->retval(JIT_V1);
  dynarec_update_cycle_counter_after_c(jit);
  jit->ldxi_ui(JIT_V0, DYNAREC_REG_STATE, kNextPc);
  const JitNode no_code = jit->beqi(JIT_V1, 0);
  jit->jmpr(JIT_V1);
  jit->patch(no_code);
  jit->ldxi_i(JIT_R1, DYNAREC_REG_STATE, kExitFlags);
  jit->patch_at(jit->beqi(JIT_R1, 0), loop);

  jit->link(exit);
  jit->stxi_i(kNextPc, DYNAREC_REG_STATE, JIT_V0);
  jit->retr(DYNAREC_REG_CYCLE);

  // linked_entry: a block's exit to a known target (JIT_V0) through its LUT entry (JIT_V1) while
  // the hook is installed; the hook still runs when asked for everywhere or at the hook pc.
  const JitNode linked = jit->indirect();
  if (s->ops.block_boundary) emit_hook_wanted(jit, loop);
  jit->patch_at(jit->jmpi(), lut_lookup);

  // noted_entry: a call or an exit through a register (target in JIT_V0) while the hook is
  // installed. A RAM target whose LUT entry leads to code the link filter accepted is entered
  // after the jump note; anything else goes round the loop and through the hook. Only blocks
  // translated while the link bits and the jump note were both set jump here: a new note drops
  // every block, and the link bits stay until the state is destroyed.
  const JitNode noted = jit->indirect();
  if (s->ops.block_boundary) {
    emit_hook_wanted(jit, loop);
    emit_linked_code(s, jit, loop, c_path);
    jit->patch_at(jit->blei(DYNAREC_REG_CYCLE, 0), loop);
    // The host's return stack (dynarec_set_return_stack): a return to the address on top pops
    // it, and a target whose ra the note has seen pushes a call or changes nothing; the pc words
    // and the clear byte are written and nothing is called.
    const JitNode note = jit->forward();
    const JitNode records = jit->forward();
    jit->extr_ui(JIT_V0, JIT_V0);
    emit_pop_top(jit, note, records);

    // Not the top's return (JIT_R2 the depth's address). A target at ra itself returns past the
    // top frame, which only the note searches for, unless the stack is empty.
    jit->ldxi_l(JIT_V2, DYNAREC_REG_STATE, kReturnLastRa);
    jit->patch_at(jit->beqi(JIT_V2, 0), note);
    jit->ldxi_ui(JIT_V3, DYNAREC_REG_STATE, kRa);
    const JitNode not_ra = jit->bner(JIT_V3, JIT_V0);
    jit->ldr_l(JIT_R1, JIT_R2);
    jit->patch_at(jit->beqi(JIT_R1, 0), records);
    jit->patch_at(jit->jmpi(), note);
    jit->patch(not_ra);
    jit->ldr_ui(JIT_V2, JIT_V2);
    jit->patch_at(jit->bner(JIT_V2, JIT_V3), note);
    // JIT_V3: ra. Is the target one the call word before ra reaches?
    jit->ldxi_l(JIT_V2, DYNAREC_REG_STATE, kReturnLastCall);
    jit->ldr_ui(JIT_V2, JIT_V2);
    emit_call_reaches(jit, records);

    // A call: pushed unless its frame is on top already. JIT_V3 holds ra.
    const JitNode push = jit->forward();
    jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, kReturnDepth);
    jit->ldr_l(JIT_R1, JIT_R2);
    jit->patch_at(jit->beqi(JIT_R1, 0), push);
    jit->subi(JIT_R1, JIT_R1, 1);
    jit->movr(JIT_R2, JIT_V3);
    emit_frame_offset(jit);
    jit->ldxi_l(JIT_V3, DYNAREC_REG_STATE, kReturns);
    jit->ldxr_ui(JIT_V3, JIT_V3, JIT_V2);
    jit->patch_at(jit->bner(JIT_V3, JIT_R2), push);
    jit->ldxi_l(JIT_V3, DYNAREC_REG_STATE, kReturnEntries);
    jit->ldxr_ui(JIT_V3, JIT_V3, JIT_V2);
    jit->patch_at(jit->beqr(JIT_V3, JIT_V0), records);
    jit->link(push);
    jit->ldxi_ui(JIT_R2, DYNAREC_REG_STATE, kRa);
    jit->ldxi_l(JIT_R1, DYNAREC_REG_STATE, kReturnDepth);
    jit->ldr_l(JIT_R1, JIT_R1);
    emit_frame_offset(jit);
    jit->ldxi_l(JIT_V3, DYNAREC_REG_STATE, kReturns);
    jit->stxr_i(JIT_V3, JIT_V2, JIT_R2);
    jit->ldxi_l(JIT_V3, DYNAREC_REG_STATE, kReturnEntries);
    jit->stxr_i(JIT_V3, JIT_V2, JIT_V0);
    jit->addi(JIT_R1, JIT_R1, 1);
    jit->ldxi_l(JIT_R2, DYNAREC_REG_STATE, kReturnDepth);
    jit->str_l(JIT_R2, JIT_R1);
    emit_forget_jumps(jit);

    jit->link(records);
    emit_exit_records(jit);
    jit->patch_at(jit->jmpi(), lut_lookup);  // JIT_V1 still holds the LUT entry's address
    jit->link(note);
    dynarec_update_cycle_counter_before_c(jit);
    call_c(jit, reinterpret_cast<const void*>(&call_jump_note), {DYNAREC_REG_STATE, JIT_V0});
    dynarec_update_cycle_counter_after_c(jit);
    jit->patch_at(jit->jmpi(), lut_lookup);  // JIT_V1 still holds the LUT entry's address
  } else {
    jit->patch_at(jit->jmpi(), loop);
  }

  // memset_entry: the recognised clearing loop, run in C; it returns the cycles it took.
  const JitNode memset_entry = jit->indirect();
  jit->stxi_l(kept, JIT_FP, DYNAREC_REG_CYCLE);
  call_c(jit, reinterpret_cast<const void*>(&call_memset), {DYNAREC_REG_STATE});
  jit->retval_ui(JIT_V1);
  jit->ldxi_ui(JIT_V0, DYNAREC_REG_STATE, kRa);
  jit->ldxi_l(DYNAREC_REG_CYCLE, JIT_FP, kept);
  jit->subr(DYNAREC_REG_CYCLE, DYNAREC_REG_CYCLE, JIT_V1);
  jit->extr_i(DYNAREC_REG_CYCLE, DYNAREC_REG_CYCLE);
  jit->patch_at(jit->jmpi(), loop);

  // unsupported_flow_entry: JIT_V1 holds the block, JIT_V0 the PC to interpret from.
  const JitNode unsupported = jit->indirect();
  dynarec_update_cycle_counter_before_c(jit);
  call_c(jit, reinterpret_cast<const void*>(&call_unsupported_flow),
         {DYNAREC_REG_STATE, JIT_V1, JIT_V0});
  jit->retval_ui(JIT_V0);
  dynarec_update_cycle_counter_after_c(jit);
  jit->patch_at(jit->jmpi(), loop);

  // load_delay_entry: JIT_V1 holds the register of the pending delayed load.
  const JitNode load_delay = jit->indirect();
  dynarec_update_cycle_counter_before_c(jit);
  call_c(jit, reinterpret_cast<const void*>(&call_load_delay),
         {DYNAREC_REG_STATE, JIT_V0, JIT_V1});
  jit->retval_ui(JIT_V0);
  dynarec_update_cycle_counter_after_c(jit);
  jit->patch_at(jit->jmpi(), loop);
  jit->epilog();

  block* b = place_routine(s, jit);
  if (!b) return -12;
  s->dispatcher = b;
  s->dispatcher_loop = const_cast<void*>(jit->address(loop));
  s->unsupported_flow_entry = const_cast<void*>(jit->address(unsupported));
  s->load_delay_entry = const_cast<void*>(jit->address(load_delay));
  s->memset_entry = const_cast<void*>(jit->address(memset_entry));
  s->get_next_block_entry = const_cast<void*>(jit->address(c_path));
  s->lut_lookup_entry = const_cast<void*>(jit->address(lut_lookup));
  s->linked_entry = const_cast<void*>(jit->address(linked));
  s->noted_entry = const_cast<void*>(jit->address(noted));
  return 0;
}

int translator_generate_dispatcher(dynarec_state* s) {
  if (generate_dispatcher_code(s) != 0) {
    dynarec_error("recompiler error: out of memory while generating the dispatcher\n");
    return -12;
  }
  if (generate_rw_wrapper(s) != 0 || generate_access_wrapper(s) != 0) {
    dynarec_error("recompiler error: out of memory while generating the memory-access wrapper\n");
    return -12;
  }
  return 0;
}

void translator_free_dispatcher(dynarec_state* s) {
  free_code_block(s, s->dispatcher);
  free_code_block(s, s->rw_wrapper_block);
  free_code_block(s, s->access_wrapper_block);
  s->dispatcher = s->rw_wrapper_block = s->access_wrapper_block = nullptr;
}

int32_t translator_enter(dynarec_state* s, uint32_t pc, void* arg, int32_t remaining) {
  using dispatcher_fn = int32_t (*)(dynarec_state*, uint32_t, void*, int32_t);
  auto* jit = static_cast<const JitState*>(s->dispatcher->jit);
  return reinterpret_cast<dispatcher_fn>(const_cast<void*>(jit->entry()))(s, pc, arg, remaining);
}

void translator_free_jit(dynarec_state*, void* jit) { delete static_cast<JitState*>(jit); }

dynarec_cstate* translator_cstate_init(dynarec_state* s) {
  auto* c = static_cast<dynarec_cstate*>(dynarec_calloc(s, DYNAREC_MEM_DYNAREC, sizeof(dynarec_cstate)));
  if (!c) return nullptr;
  c->state = s;
  c->reg_cache = dynarec_regcache_init(s);
  if (!c->reg_cache) {
    dynarec_free(s, DYNAREC_MEM_DYNAREC, sizeof(dynarec_cstate), c);
    return nullptr;
  }
  c->families = dynarec_emit_families;
  return c;
}

void translator_cstate_free(dynarec_cstate* c) {
  if (!c) return;
  dynarec_free_regcache(c->reg_cache);
  dynarec_free(c->state, DYNAREC_MEM_DYNAREC, sizeof(dynarec_cstate), c);
}

}  // namespace

const dynarec_translator dynarec_x86_translator = {
    translator_generate_dispatcher, translator_free_dispatcher, translator_enter,
    dynarec_compile_block,          translator_free_jit,        translator_cstate_init,
    translator_cstate_free,
};

void dynarec_emit_register_exit(dynarec_state* s, JitState* jit, bool through_ra) {
  // Nothing is written before a case is known to be handled here, so every other case goes to
  // the noted entry, which starts over.
  const JitNode noted = jit->forward();
  const JitNode records = jit->forward();
  const JitNode look = jit->forward();
  const JitNode nothing = jit->forward();
  jit->extr_ui(JIT_V0, JIT_V0);
  jit->patch_at(jit->blei(DYNAREC_REG_CYCLE, 0), noted);
  if (!through_ra) emit_kept_exit(s, jit, look, records);  // a target at ra is never kept

  jit->link(look);
  emit_hook_wanted(jit, noted);
  emit_linked_code(s, jit, noted);
  jit->movr(JIT_V1, JIT_R1);
  emit_pop_top(jit, noted, records);
  // Not the top's return: the target changes nothing when ra is the one last seen and the call
  // word before it does not reach the target.
  jit->ldxi_l(JIT_V2, DYNAREC_REG_STATE, kReturnLastRa);
  jit->patch_at(jit->beqi(JIT_V2, 0), noted);
  jit->ldxi_ui(JIT_V3, DYNAREC_REG_STATE, kRa);
  jit->patch_at(jit->beqr(JIT_V3, JIT_V0), noted);
  jit->ldr_ui(JIT_V2, JIT_V2);
  jit->patch_at(jit->bner(JIT_V2, JIT_V3), noted);
  jit->ldxi_l(JIT_V2, DYNAREC_REG_STATE, kReturnLastCall);
  jit->ldr_ui(JIT_V2, JIT_V2);
  emit_call_reaches(jit, nothing);
  jit->patch_at(jit->jmpi(), noted);  // a call: the noted entry pushes it
  // Kept for the next exit to this target, unless the call word (JIT_V2) is a JALR, whose reach
  // depends on a register. JIT_V3: ra.
  jit->link(nothing);
  jit->andi(JIT_R1, JIT_V2, 0xFC00003F);
  jit->patch_at(jit->beqi(JIT_R1, 9), records);
  emit_jump_cache_entry(jit, JIT_R2);
  jit->stxi_i(kJumpCachePc, JIT_R2, JIT_V0);
  jit->stxi_i(kJumpCacheRa, JIT_R2, JIT_V3);
  jit->ldxi_l(JIT_R1, DYNAREC_REG_STATE, kJumpGeneration);
  jit->stxi_l(kJumpCacheGeneration, JIT_R2, JIT_R1);
  jit->link(records);
  emit_exit_records(jit);
  jit->stxi_i(kNextPc, DYNAREC_REG_STATE, JIT_V0);
  dynarec_emit_count_hit(s, jit);
  jit->jmpr(JIT_V1);
  jit->link(noted);
  jit->jmpi(s->noted_entry);
}

void* dynarec_emit_code(dynarec_state* s, block* b, void* jit_state, uint32_t* code_size) {
  auto* jit = static_cast<JitState*>(jit_state);
  const size_t size = jit->realize();
  if (size == 0) return nullptr;
  const void* code = nullptr;
  if (s->code_pool) {
    void* p = dynarec_tlsf_malloc(s->code_pool, size);
    if (!p) {
      dynarec_remove_outdated_blocks(s->block_cache, b);
      p = dynarec_tlsf_malloc(s->code_pool, size);
    }
    if (!p) {
      dynarec_error("recompiler error: the code buffer is still full after freeing old blocks\n");
      return nullptr;
    }
    code = jit->emit_at(p, size);
    if (!code) {
      dynarec_tlsf_free(s->code_pool, p);
      return nullptr;
    }
    dynarec_tlsf_realloc_in_place(s->code_pool, p, size);
  } else if (s->code_arena && size <= dynarec_code_arena_capacity(s->code_arena) / 4) {
    void* p = dynarec_code_arena_alloc(s->code_arena, size);
    if (!p) {
      // Full: every translated block but this one goes, and its space with it.
      dynarec_info("Code arena full; dropping every other translated block\n");
      dynarec_flush_blocks(s->block_cache, b);
      p = dynarec_code_arena_alloc(s->code_arena, size);
    }
    if (!p) {
      dynarec_error("recompiler error: the code arena is still full after dropping every block\n");
      return nullptr;
    }
    code = jit->emit_at(dynarec_code_arena_writable(s->code_arena, p), size, p);
    if (!code) {
      dynarec_code_arena_free(s->code_arena, p);
      return nullptr;
    }
  } else {
    code = jit->emit();
    if (!code) return nullptr;
  }
  dynarec_register(DYNAREC_MEM_CODE, uint32_t(size));
  *code_size = uint32_t(size);
  if (s->ops.code_emitted) s->ops.code_emitted(const_cast<void*>(code), uint32_t(size));
  return const_cast<void*>(code);
}

int dynarec_compile_block(dynarec_cstate* c, block* b) {
  dynarec_state* s = c->state;
  bool drop_list = false;
  if (!(b->flags & BLOCK_NO_OPCODE_LIST)) {
    drop_list = true;
    for (uint32_t i = 0; i < b->nb_ops && drop_list; ++i) {
      const opcode& op = b->opcode_list[i];
      if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH)) drop_list = false;
      if (is_memory_op(op.c) && dynarec_get_io_mode(op.flags) == DYNAREC_IO_UNKNOWN) drop_list = false;
    }
    if (drop_list) b->flags |= BLOCK_FULLY_TAGGED;
  }
  if (b->flags & BLOCK_NO_OPCODE_LIST) return -12;  // nothing left to translate from

  auto* jit = new (std::nothrow) JitState();
  if (!jit) return -12;
  dynarec_detect_idle(b);

  void* old_jit = b->jit;
  void* old_function = b->function;
  const uint32_t old_size = b->code_size;
  b->jit = jit;

  regcache* rc = c->reg_cache;
  dynarec_regcache_reset(rc);
  if (b->flags & BLOCK_PRELOAD_PC) dynarec_preload_pc(rc, jit);
  c->nb_local_branches = c->nb_targets = c->nb_cold_accesses = 0;
  c->cycles = 0;
  c->no_load_delay = c->in_delay_slot = c->slot_is_entry = false;
  c->uses_interpreter = c->failed = false;
  c->current_pc = b->pc;

  dynarec_note_forward_targets(c, b);
  jit->set_fault_stub(block_fault_stub, c);
  jit->tramp(kFrameSize);
  const JitNode start = jit->label();

  const int32_t cpo = int32_t(s->cycles_per_opcode);
  bool skip = false;
  for (uint16_t i = 0; i < b->nb_ops; ++i) {
    if (skip) {
      skip = false;
      continue;
    }
    const opcode& op = b->opcode_list[i];
    const bool with_slot = dynarec_has_delay_slot(op.c) && !(op.flags & DYNAREC_NO_DS);
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH)) {
      dynarec_emit_jump_to_interpreter(c, b, i);
    } else {
      dynarec_rec_opcode(c, b, i);
    }
    skip = with_slot;
    c->cycles += cpo;
  }
  emit_fallthrough_exit(c, b);
  dynarec_emit_cold_accesses(c, jit, s->access_wrapper);

  for (uint32_t i = 0; i < c->nb_local_branches; ++i) {
    const dynarec_local_branch& lb = c->local_branches[i];
    if (lb.target == 0) {
      jit->patch_at(lb.branch, start);
      continue;
    }
    bool found = false;
    for (uint32_t k = 0; k < c->nb_targets && !found; ++k) {
      if (c->targets[k].offset == lb.target) {
        jit->patch_at(lb.branch, c->targets[k].keeps ? c->targets[k].inside : c->targets[k].label);
        found = true;
      }
    }
    if (!found) dynarec_error("recompiler error: a local branch has no target label\n");
  }
  jit->epilog();

  uint32_t size = 0;
  void* code = (c->failed || rc->failed) ? nullptr : dynarec_emit_code(s, b, jit, &size);
  if (!code) {
    dynarec_error("recompiler error: code generation for the block failed\n");
    b->jit = old_jit;
    delete jit;
    return -12;
  }
  b->function = code;
  b->code_size = size;
  b->flags &= uint8_t(~BLOCK_SHOULD_RECOMPILE);
  const uint32_t slot = dynarec_code_slot(b->pc);
  dynarec_lut_set(s, slot, uintptr_t(code));
  dynarec_note_link(s, slot, b->pc);
  for (uint32_t k = 0; k < c->nb_targets; ++k) {
    const uint32_t off = c->targets[k].offset;
    if (off == 0) continue;
    dynarec_lut_set(s, slot + off, uintptr_t(jit->address(c->targets[k].label)));
    dynarec_note_link(s, slot + off, b->pc + 4 * off);
    // A block that started there is now reached inside this one.
    block* other = dynarec_find_block(s->block_cache, b->pc + 4 * off);
    if (other && other != b) {
      dynarec_unregister_block(s->block_cache, other);
      dynarec_free_block(s, other);
    }
  }
  jit->clear_state();

  if (c->uses_interpreter) {
    b->flags &= uint8_t(~BLOCK_FULLY_TAGGED);  // the interpreter reads the records later
  } else if (drop_list) {
    dynarec_free(s, DYNAREC_MEM_IR, dynarec_opcode_list_bytes(b->nb_ops),
                 reinterpret_cast<uint8_t*>(b->opcode_list) - DYNAREC_OPCODE_LIST_HEADER);
    b->opcode_list = nullptr;
    b->flags |= BLOCK_NO_OPCODE_LIST;
  }

  if (old_jit) {
    delete static_cast<JitState*>(old_jit);
    dynarec_release_code(s, old_function);
    dynarec_unregister(DYNAREC_MEM_CODE, old_size);
  }
  s->stats.compiled_blocks++;
  s->stats.compiled_instructions += b->nb_ops;
  return 0;
}

bool dynarec_translation_enabled = true;
size_t dynarec_code_arena_bytes = size_t(32) << 20;

int dynarec_attach_translator(dynarec_state* s, const dynarec_translator* t) {
  if (!s || !t) return -22;
  if (s->translator) return 0;
  dynarec_cstate* c = t->cstate_init(s);
  if (!c) return -12;
  s->cstate = c;
  s->translator = t;
  // Without a host code buffer, code goes into an arena of the machine's own (or, when the system
  // refuses one, into a mapping per block).
  if (!s->code_pool) s->code_arena = dynarec_code_arena_create(dynarec_code_arena_bytes);
  const int err = t->generate_dispatcher(s);
  if (err != 0) {
    t->free_dispatcher(s);
    t->cstate_free(c);
    dynarec_code_arena_destroy(s->code_arena);
    s->code_arena = nullptr;
    s->cstate = nullptr;
    s->translator = nullptr;
    return err;
  }
  return 0;
}
