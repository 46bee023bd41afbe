// Machine creation and destruction, running, and the small public operations.
//
// Cycle bookkeeping: the dispatcher works on "remaining" = target_cycle - current_cycle as a signed
// 32-bit value, so a single dispatcher run can never be asked for more than 0x7FFFFFFF cycles.
// dynarec_execute therefore cuts longer (and unbounded) runs into chunks and counts the progress
// of each chunk itself, so that neither the remaining count nor the total can wrap.
#include <cstring>

#include "recompiler/blockcache.h"
#include "recompiler/callbacks.h"
#include "recompiler/code_arena.h"
#include "recompiler/execution.h"
#include "recompiler/interpreter.h"
#include "recompiler/memory.h"
#include "recompiler/tlsf.h"
#include "recompiler/translate.h"

namespace {

// Entry sentinels of the C dispatcher: never called, only compared with code LUT entries.
constexpr uintptr_t kCPathEntry = 1;
constexpr uintptr_t kMemsetEntry = 2;
// Each slot stands for one four-byte guest word, so 0x80000 slots cover 2 MiB of RAM and the
// bitmap takes 0x10000 bytes.
constexpr uint32_t kLinkBitsBytes = 0x80000 / 8;  // one bit per RAM code slot

// The code lookup table is the tail of the state, and its entry width is picked at creation. The
// size passed when the state is freed must be worked out with the same lut32 as when it was
// allocated.
size_t state_bytes(bool lut32) {
  return offsetof(dynarec_state, code_lut) +
         size_t(DYNAREC_CODE_SLOTS) * (lut32 ? 4 : sizeof(uintptr_t));
}

// Gives up one machine's claim on the process-wide code pool. The last claim to go destroys the
// pool, so a machine must have released its own code memory before this runs.
void release_claim() {
  if (--dynarec_jit_claims == 0 && dynarec_code_tlsf) {
    dynarec_tlsf_destroy(dynarec_code_tlsf);
    dynarec_code_tlsf = nullptr;
  }
}

// Returns the cycles still left of `remaining`, from which dynarec_execute works out how far the
// run got.
int32_t run_dispatcher(dynarec_state* s, uint32_t pc, int32_t remaining) {
  if (s->translator) return s->translator->enter(s, pc, nullptr, remaining);
  return dynarec_c_dispatcher(s, pc, remaining);
}

}  // namespace

// Checks the arguments, sets up or joins the code pool, then builds the state piece by piece. A
// failure undoes what was done before it and returns null.
dynarec_state* dynarec_init(const char*, const dynarec_region map[], size_t nb,
                            const dynarec_ops* ops) {
  if (!ops || !ops->cop2_op || !ops->enable_ram) {
    dynarec_error("recompiler error: the operations table lacks a required callback\n");
    return nullptr;
  }
  if (!map && nb) {
    dynarec_error("recompiler error: the memory map is missing\n");
    return nullptr;
  }
  if (nb > DYNAREC_MAP_ENTRIES) nb = DYNAREC_MAP_ENTRIES;  // only the fixed roles are looked at

  bool lut32 = false;
  bool has_buffer = nb > DYNAREC_MAP_CODE_BUFFER && map[DYNAREC_MAP_CODE_BUFFER].address;
  bool created_pool = false;
  if (has_buffer) {
    const dynarec_region& buf = map[DYNAREC_MAP_CODE_BUFFER];
    // Only the first machine turns its buffer into the shared pool. A later one joins that pool,
    // whatever its own buffer entry says, and keeps lut32 false, so its table has pointer-sized
    // entries.
    if (dynarec_jit_claims == 0) {
      dynarec_code_tlsf = dynarec_tlsf_create(buf.address, buf.length);
      if (!dynarec_code_tlsf) {
        dynarec_error("recompiler error: the code buffer could not be set up\n");
        return nullptr;
      }
      created_pool = true;
      // Tests the last byte, not the end: a buffer at 0xFF000000 of 0x1000000 bytes ends at
      // 0xFFFFFFFF and still fits 32-bit entries.
      lut32 = uintptr_t(buf.address) + buf.length - 1 < (uintptr_t(1) << 32);
    } else if (!dynarec_code_tlsf) {
      dynarec_error("recompiler error: the code buffer could not be set up\n");
      return nullptr;
    }
  }
  (void)created_pool;

  // The claim is counted before the state is allocated, so that the failure paths below can all
  // call release_claim, which also destroys a pool created just above.
  ++dynarec_jit_claims;
  auto* s = static_cast<dynarec_state*>(
      dynarec_calloc(nullptr, DYNAREC_MEM_DYNAREC, uint32_t(state_bytes(lut32))));
  if (!s) {
    dynarec_error("recompiler error: out of memory for the recompiler machine\n");
    release_claim();
    return nullptr;
  }
  s->code_pool = has_buffer ? dynarec_code_tlsf : nullptr;
  s->lut32 = lut32;
  s->in_delay_slot_n = 0xFF;
  s->cycles_per_opcode = 2;
  s->count_entries = 1;
  s->jump_generation = 1;

  s->block_cache = dynarec_blockcache_init(s);
  if (!s->block_cache) {
    dynarec_error("recompiler error: out of memory for the block cache\n");
    dynarec_free(s, DYNAREC_MEM_DYNAREC, uint32_t(state_bytes(lut32)), s);
    release_claim();
    return nullptr;
  }

  s->nb_maps = uint32_t(nb);
  // The map is kept by pointer, so the host's array must outlive the machine; the callback table
  // on the next line is copied.
  s->maps = map;
  s->ops = *ops;
  dynarec_fill_ram_windows(s);

  // The code generator's dispatcher and RW wrapper come with the translator; the C dispatcher
  // only needs distinct LUT sentinels.
  s->get_next_block_entry = reinterpret_cast<void*>(kCPathEntry);
  s->memset_entry = reinterpret_cast<void*>(kMemsetEntry);
  s->c_wrappers[DYNAREC_C_RW] = dynarec_rw_cb;
  s->c_wrappers[DYNAREC_C_RW_GENERIC] = dynarec_rw_generic_cb;
  s->c_wrappers[DYNAREC_C_MFC] = dynarec_mfc_cb;
  s->c_wrappers[DYNAREC_C_MTC] = dynarec_mtc_cb;
  s->c_wrappers[DYNAREC_C_CP] = dynarec_cp_cb;

  // Distance to add to a guest physical address to get its host address. It is 0 when the two
  // coincide and also when the map is too short to have the entry.
  auto offset = [&](uint32_t i) -> intptr_t {
    if (i >= nb) return 0;
    return intptr_t(map[i].address) - intptr_t(map[i].pc);
  };
  s->offset_ram = offset(DYNAREC_MAP_RAM);
  s->offset_bios = offset(DYNAREC_MAP_BIOS);
  s->offset_scratch = offset(DYNAREC_MAP_SCRATCH);
  s->offset_io = offset(DYNAREC_MAP_HW);
  // True only when the three mirrors follow RAM in host memory at 2 MiB steps, so that one offset
  // serves the whole 8 MiB range.
  if (nb > DYNAREC_MAP_MIRROR3) {
    auto* ram = static_cast<uint8_t*>(map[DYNAREC_MAP_RAM].address);
    s->mirrors_contiguous = ram && map[DYNAREC_MAP_MIRROR1].address == ram + 0x200000 &&
                            map[DYNAREC_MAP_MIRROR2].address == ram + 0x400000 &&
                            map[DYNAREC_MAP_MIRROR3].address == ram + 0x600000;
  }
  if (!s->offset_ram && !s->offset_bios && !s->offset_scratch && !s->offset_io &&
      s->mirrors_contiguous)
    dynarec_info("Memory map matches guest addresses; generated code takes the fastest path.\n");
  else
    dynarec_info("Memory map differs from guest addresses; generated code takes slower paths.\n");
  if (s->lut32) dynarec_info("Block lookup table: 32-bit entries\n");
  // The generated dispatcher and RW wrapper come with the translator (its messages say why it
  // could not be had).
  if (dynarec_translation_enabled && dynarec_attach_translator(s, &dynarec_x86_translator) != 0) {
    // The state is complete enough here for the normal destruction path, which also releases the
    // claim.
    dynarec_destroy(s);
    return nullptr;
  }
  return s;
}

// Tears down in reverse dependency order: blocks first, then the dispatcher and translator state,
// the arena and the bitmap. The claim goes last because releasing it may destroy the pool that the
// earlier steps still use.
void dynarec_destroy(dynarec_state* s) {
  if (!s) return;
  s->current_cycle = ~s->current_cycle;
  dynarec_print_info(s);
  dynarec_free_block_cache(s->block_cache);
  if (s->translator) {
    if (s->translator->free_dispatcher) s->translator->free_dispatcher(s);
    if (s->cstate && s->translator->cstate_free) s->translator->cstate_free(s->cstate);
  }
  dynarec_code_arena_destroy(s->code_arena);
  if (s->link_bits) dynarec_free(s, DYNAREC_MEM_DYNAREC, kLinkBitsBytes, s->link_bits);
  bool lut32 = s->lut32;
  dynarec_free(s, DYNAREC_MEM_DYNAREC, uint32_t(state_bytes(lut32)), s);
  release_claim();
}

// Runs guest code from pc until the cycle target or an exit flag, and returns the pc to go on
// from. A target equal to the current count runs nothing and returns pc unchanged.
uint32_t dynarec_execute(dynarec_state* s, uint32_t pc, uint32_t target) {
  if (s->executing) {
    // Callbacks run inside a run; running guest code from one would corrupt the outer run.
    dynarec_error("recompiler error: guest code at 0x%08x cannot run from inside a running guest\n",
                  pc);
    return pc;
  }
  s->exit_flags = 0;
  dynarec_forget_jumps(s);  // the host may have changed anything since the last run
  // A target behind the counter means an unbounded run: with the counter at 1000, a target of 500
  // becomes 0xFFFFFFFF. It also keeps the subtraction below from wrapping.
  if (target < s->current_cycle) target = 0xFFFFFFFF;
  s->target_cycle = target;
  s->next_pc = pc;
  s->executing = 1;

  const uint64_t total = target - s->current_cycle;
  uint64_t done = 0;
  while (done < total && !s->exit_flags) {
    // A total of 0xFFFFFFFF is cut into 0x7FFFFFFF, 0x7FFFFFFF and 1 when each chunk ends exactly
    // on its target.
    const uint32_t chunk = uint32_t(total - done < 0x7FFFFFFF ? total - done : 0x7FFFFFFF);
    const uint32_t start = s->current_cycle;
    s->target_cycle = start + chunk;
    int32_t left = run_dispatcher(s, s->next_pc, int32_t(chunk));
    // A negative remainder means the run went past its chunk: with a target of 100 and -6 left,
    // the count becomes 106.
    s->current_cycle = s->target_cycle - uint32_t(left);
    done += uint32_t(s->current_cycle - start);
    // Without progress and without an exit flag the loop would repeat the same chunk forever.
    if (s->current_cycle == start && !s->exit_flags) break;  // nothing could run
  }
  // The loop left the last chunk's target in place, so the one the caller asked for is put back.
  if (!s->exit_flags) s->target_cycle = target;

  s->executing = 0;
  dynarec_print_info(s);
  return s->next_pc;
}

uint32_t dynarec_exit_flags(dynarec_state* s) { return s->exit_flags; }

uint32_t dynarec_block_progress(dynarec_state* s) { return s->block_progress; }

void dynarec_enable_direct_access(dynarec_state* s) {
  if (s->direct_access) return;
  s->direct_access = 1;
  dynarec_fill_ram_windows(s);
  dynarec_unlink_all(s);  // blocks built before now were classified without it
}

// A null filter ends linking past the hook. The bitmap is allocated with the first filter and then
// kept until destruction, and the blocks are dropped because their exits were decided by the
// previous filter.
void dynarec_link_past_hook(dynarec_state* s, dynarec_link_filter filter, void* user) {
  dynarec_forget_jumps(s);
  s->link_filter = filter;
  s->link_filter_user = user;
  s->hook_pc = 1;  // no aligned pc
  if (filter && !s->link_bits)
    s->link_bits = static_cast<uint8_t*>(dynarec_calloc(s, DYNAREC_MEM_DYNAREC, kLinkBitsBytes));
  dynarec_unlink_all(s);
}

void dynarec_set_jump_note(dynarec_state* s, dynarec_jump_note note, void* user) {
  dynarec_forget_jumps(s);
  s->jump_note = note;
  s->jump_note_user = user;
  dynarec_unlink_all(s);  // exits were generated for the previous choice
}

// Takes a copy of the description, not of what its pointers lead to. A null or incomplete one
// clears the stored stack.
void dynarec_set_return_stack(dynarec_state* s, const dynarec_return_stack* stack) {
  if (!s) return;
  // The mask must be a power of two minus one: 7 & 8 is 0 and passes, while 6 & 7 is 6 and is
  // rejected.
  const bool complete = stack && stack->depth && stack->returns && stack->pc_words[0] && stack->pc_words[1] &&
                        stack->clear && (stack->mask & (stack->mask + 1)) == 0;
  dynarec_forget_jumps(s);
  s->return_stack = complete ? *stack : dynarec_return_stack{};
  // Pushing a call needs both of these pointers. Without them last_ra is cleared, which leaves
  // only returns to the top of the stack.
  if (!s->return_stack.entries || !s->return_stack.last_call_word) s->return_stack.last_ra = nullptr;
}

// Translated code has the counting built in, so a real change drops the blocks before the
// dispatcher is freed and generated again. With no translator the flag alone is enough.
int dynarec_set_entry_statistics(dynarec_state* s, bool on) {
  if (s->count_entries == (on ? 1 : 0)) return 0;
  s->count_entries = on ? 1 : 0;
  if (!s->translator) return 0;
  dynarec_unlink_all(s);
  s->translator->free_dispatcher(s);
  return s->translator->generate_dispatcher(s);
}

// Unlike dynarec_link_past_hook, this and dynarec_set_hook_pc keep the translated blocks and only
// forget jumps.
void dynarec_set_hook_everywhere(dynarec_state* s, bool everywhere) {
  dynarec_forget_jumps(s);
  s->hook_everywhere = everywhere ? 1 : 0;
}

void dynarec_set_hook_pc(dynarec_state* s, uint32_t pc) {
  dynarec_forget_jumps(s);
  s->hook_pc = pc;
}

// Besides dropping the blocks, this clears the link bits, so answers the filter gave earlier do
// not outlive the code they were given for.
void dynarec_unlink_all(dynarec_state* s) {
  dynarec_forget_jumps(s);
  dynarec_invalidate_all(s);
  dynarec_free_all_blocks(s->block_cache);
  if (s->link_bits) std::memset(s->link_bits, 0, kLinkBitsBytes);
}

void dynarec_set_interest(dynarec_state* s, uint32_t address, uint32_t length, bool interested) {
  dynarec_mark_interest(s, dynarec_kunseg(address), length, DYNAREC_INTEREST_HOST, interested);
}

// Keeps the target from falling behind the counter: a reset to 5000 with a target of 3000 moves
// the target to 5000 as well.
void dynarec_reset_cycle_count(dynarec_state* s, uint32_t cycles) {
  s->current_cycle = cycles;
  if (s->target_cycle < cycles) s->target_cycle = cycles;
}

uint32_t dynarec_current_cycle_count(dynarec_state* s) { return s->current_cycle; }

// A target behind the counter is raised to the counter, leaving zero cycles rather than a negative
// number. Once an exit flag is set the request is ignored.
void dynarec_set_target_cycle_count(dynarec_state* s, uint32_t cycles) {
  if (s->exit_flags) return;
  s->target_cycle = cycles > s->current_cycle ? cycles : s->current_cycle;
}

void dynarec_set_cycles_per_opcode(dynarec_state* s, uint32_t cycles) {
  if (cycles == s->cycles_per_opcode) return;
  s->cycles_per_opcode = cycles;
  dynarec_invalidate_all(s);
  dynarec_free_all_blocks(s->block_cache);
}

dynarec_registers* dynarec_get_registers(dynarec_state* s) { return &s->regs; }

void* dynarec_get_context(dynarec_state* s) { return s->ops.context; }

void dynarec_set_unsafe_opt_flags(dynarec_state* s, uint32_t flags) {
  // The XOR picks out changed bits, so code is invalidated only when this flag flips; going from
  // 0x3 to 0x1 changes another bit and leaves the code alone.
  if ((flags ^ s->opt_flags) & DYNAREC_OPT_NO_STORE_INVALIDATION) dynarec_invalidate_all(s);
  s->opt_flags = flags;
}

// Interprets block after block without the dispatcher. The target is tested after each block, so
// at least one block runs even if the target has already been reached.
uint32_t dynarec_run_interpreter(dynarec_state* s, uint32_t pc, uint32_t target) {
  if (s->executing) {
    dynarec_error("recompiler error: guest code at 0x%08x cannot run from inside a running guest\n",
                  pc);
    return pc;
  }
  s->exit_flags = 0;
  s->target_cycle = target;
  s->executing = 1;
  for (;;) {
    if (pc & 3) {
      dynarec_error("recompiler error: jump to the unaligned address 0x%08x\n", pc);
      dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
      break;
    }
    block* b = dynarec_get_block(s, pc);
    if (!b) break;
    pc = dynarec_emulate_block(s, b, pc);
    // The signed difference stays right when the counter wraps: a count of 0x10 against a target
    // of 0xFFFFFFF0 gives 32 and stops.
    if (s->exit_flags || int32_t(s->current_cycle - s->target_cycle) >= 0) break;
  }
  s->next_pc = pc;
  s->executing = 0;
  dynarec_print_info(s);
  return pc;
}
