// The MIPS R3000 recompiler's public interface: a C-style library. The host creates a machine with
// a memory map and a table of callbacks, copies the guest registers in, runs guest code in slices
// with dynarec_execute and reads the exit flags and statistics afterwards.
//
// Results are pointers (null on failure), booleans, or 0 and negative error numbers (-12 out of
// memory, -14 bad address, -16 busy, -22 invalid argument). Failures are written to stderr as
// "recompiler error: ..." (red on a terminal); the library never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct dynarec_state;
struct dynarec_fallback_event;

// Guest register file: the very first member of dynarec_state, so a state pointer is a pointer to
// the registers.
constexpr uint32_t REG_LO = 32;
constexpr uint32_t REG_HI = 33;

struct dynarec_registers {
  uint32_t gpr[34];   // r0..r31, LO, HI
  uint32_t cp0[32];   // 12 SR, 13 Cause, 14 EPC
  uint32_t cp2d[32];  // GTE data registers
  uint32_t cp2c[32];  // GTE control registers
};

// Callbacks of one memory region. Loads return the value zero-extended to 32 bits; the library
// sign-extends LB/LH itself.
struct dynarec_region_ops {
  void (*sb)(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint8_t value);
  void (*sh)(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint16_t value);
  void (*sw)(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint32_t value);
  uint32_t (*lb)(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
  uint32_t (*lh)(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
  uint32_t (*lw)(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
  uint32_t (*lwu)(dynarec_state* state, uint32_t word, void* host, uint32_t addr);
  void (*swu)(dynarec_state* state, uint32_t word, void* host, uint32_t addr, uint32_t value);
};

// Plain host memory, invalidating translated code on stores into RAM and its mirrors.
extern const dynarec_region_ops dynarec_default_ops;

// One memory-map entry. Entry roles are fixed by index: 0 RAM, 1 BIOS, 2 scratchpad, 4 hardware
// registers, 6..8 RAM mirrors, 17 the optional code buffer; the others may be empty (length 0).
// Accesses resolving to entry 3 always go through its callbacks.
struct dynarec_region {
  uint32_t pc;      // first guest physical address
  uint32_t length;  // bytes
  void* address;    // host address of the first byte
  const dynarec_region_ops* ops;        // null: plain host memory
  const dynarec_region* mirror_of;      // null, or the entry this one mirrors
};

constexpr uint32_t DYNAREC_MAP_ENTRIES = 18;
constexpr uint32_t DYNAREC_MAP_RAM = 0;
constexpr uint32_t DYNAREC_MAP_BIOS = 1;
constexpr uint32_t DYNAREC_MAP_SCRATCH = 2;
constexpr uint32_t DYNAREC_MAP_CALLBACKS = 3;
constexpr uint32_t DYNAREC_MAP_HW = 4;
constexpr uint32_t DYNAREC_MAP_MIRROR1 = 6;
constexpr uint32_t DYNAREC_MAP_MIRROR2 = 7;
constexpr uint32_t DYNAREC_MAP_MIRROR3 = 8;
constexpr uint32_t DYNAREC_MAP_CODE_BUFFER = 17;
constexpr uint32_t DYNAREC_MAP_NONE = 18;

// Host callback table (ten pointer slots, copied at creation).
struct dynarec_ops {
  // 0: optional, after every COP2 register read or write made by the C paths.
  void (*cop2_notify)(dynarec_state* state, uint32_t word, uint32_t value);
  // 1: required, every GTE command instruction.
  void (*cop2_op)(dynarec_state* state, uint32_t word);
  // 2: required, MTC0 SR changed the isolate-cache bit: true when it was cleared.
  void (*enable_ram)(dynarec_state* state, bool enable);
  // 3: optional, may a constant hardware address be accessed directly (width in bits).
  bool (*hw_direct)(uint32_t addr, bool is_store, uint8_t width);
  // 4: optional, after each block's host code is placed.
  void (*code_emitted)(void* code, uint32_t size);
  // 5, 6: optional block-boundary hook: 0 continue at pc, 2 continue at *pc_out, else stop.
  int (*block_boundary)(dynarec_state* state, uint32_t pc, uint32_t* pc_out, void* user);
  void* block_boundary_user;
  // 7, 8: optional fallback admission: non-zero refuses.
  int (*fallback_admission)(dynarec_state* state, const dynarec_fallback_event* event, void* user);
  void* fallback_admission_user;
  // 9: returned by dynarec_get_context.
  void* context;
};

// Exit flags: why execution returned (ORed together).
constexpr uint32_t DYNAREC_EXIT_NORMAL = 0;
constexpr uint32_t DYNAREC_EXIT_CHECK_INTERRUPT = 0x1;
constexpr uint32_t DYNAREC_EXIT_BREAK = 0x2;
constexpr uint32_t DYNAREC_EXIT_SYSCALL = 0x4;
constexpr uint32_t DYNAREC_EXIT_SEGFAULT = 0x8;
constexpr uint32_t DYNAREC_EXIT_NOMEM = 0x10;
constexpr uint32_t DYNAREC_EXIT_UNKNOWN_OP = 0x20;
constexpr uint32_t DYNAREC_EXIT_BOUNDARY_STOP = 0x40;
constexpr uint32_t DYNAREC_EXIT_FALLBACK_REFUSED = 0x80;
constexpr uint32_t DYNAREC_EXIT_IN_DELAY_SLOT = 0x100;
constexpr uint32_t DYNAREC_EXIT_OBSERVER_UNSUPPORTED = 0x200;

// Unsafe optimisation flags (dynarec_set_unsafe_opt_flags).
constexpr uint32_t DYNAREC_OPT_NO_STORE_INVALIDATION = 0x1;
constexpr uint32_t DYNAREC_OPT_SP_IN_RAM = 0x2;

// Why the interpreter runs a block in place of translated code.
enum dynarec_fallback_reason : uint32_t {
  DYNAREC_FALLBACK_NONE = 0,
  DYNAREC_FALLBACK_SELF_MODIFYING_CODE = 1,
  DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW = 2,
  DYNAREC_FALLBACK_JIT_COMPILE_FAILURE = 3,
  DYNAREC_FALLBACK_LOAD_DELAY_HAZARD = 4,
  DYNAREC_FALLBACK_UNSAFE_FETCH = 5,
};
constexpr uint32_t DYNAREC_FALLBACK_REASONS = 6;

struct dynarec_fallback_event {
  uint32_t reason;
  uint32_t pc;
  int32_t code;  // 0, or -12 out of memory, -14 bad address
};

// Counters kept in every machine from creation to destruction; the host computes differences.
struct dynarec_execution_stats {
  uint64_t block_entries;
  uint64_t recompiled_instructions;
  uint64_t interpreted_instructions;  // run by the interpreter as the engine (no code generator)
  uint64_t fallback_blocks;
  uint64_t fallback_instructions;
  uint64_t fallback_blocks_by_reason[DYNAREC_FALLBACK_REASONS];
  uint64_t fallback_instructions_by_reason[DYNAREC_FALLBACK_REASONS];
  uint64_t refusals;
  uint64_t refusals_by_reason[DYNAREC_FALLBACK_REASONS];
  uint64_t compiled_blocks;
  uint64_t compiled_instructions;
  uint64_t dispatcher_hits;
  uint64_t next_block_lookups;
  uint64_t invalidate_calls;
  uint64_t invalidate_words;
  uint64_t invalidate_guarded;
  uint64_t invalidate_block_scans;
  uint64_t invalidate_revoked;
  dynarec_fallback_event last_fallback;
};

enum dynarec_store_observer_phase : uint32_t {
  DYNAREC_STORE_OBSERVER_BEFORE = 0,
  DYNAREC_STORE_OBSERVER_AFTER = 1,
};
using dynarec_store_observer = void (*)(const dynarec_registers* registers, uint32_t pc,
                                        dynarec_store_observer_phase phase, uint32_t cycle,
                                        void* user);

// Creation and running.
dynarec_state* dynarec_init(const char* name, const dynarec_region map[], size_t nb,
                            const dynarec_ops* ops);
void dynarec_destroy(dynarec_state* state);
uint32_t dynarec_execute(dynarec_state* state, uint32_t pc, uint32_t target_cycle);
uint32_t dynarec_run_interpreter(dynarec_state* state, uint32_t pc, uint32_t target_cycle);

uint32_t dynarec_exit_flags(dynarec_state* state);
// Inside a memory callback: the instructions of the running block (translated or interpreted) up
// to and including the calling one that the statistics do not count yet.
uint32_t dynarec_block_progress(dynarec_state* state);
void dynarec_set_exit_flags(dynarec_state* state, uint32_t flags);
void dynarec_reset_cycle_count(dynarec_state* state, uint32_t cycles);
uint32_t dynarec_current_cycle_count(dynarec_state* state);
void dynarec_set_target_cycle_count(dynarec_state* state, uint32_t cycles);
void dynarec_set_cycles_per_opcode(dynarec_state* state, uint32_t cycles);
dynarec_registers* dynarec_get_registers(dynarec_state* state);
void* dynarec_get_context(dynarec_state* state);

// Inline access to RAM and the scratchpad when they have callbacks. Once enabled (before guest code
// is translated), translated code reads and writes RAM, its mirrors and the scratchpad directly and
// calls the region's callbacks only for a page whose interest the host set (loads and stores) or
// for a store onto a word the recompiler has built a block from. Pages are 1 KiB of RAM
// (folded to its 2 MiB) and the scratchpad as one page; the interpreter always calls back.
void dynarec_enable_direct_access(dynarec_state* state);
void dynarec_set_interest(dynarec_state* state, uint32_t address, uint32_t length, bool interested);

// Direct block linking while the block-boundary hook is installed. Exits to a known target that
// `filter` accepts (asked when the block is translated) go straight to the target's code instead
// of through the hook, unless the host asked for the hook everywhere or the target is the hook pc.
// Calls (exits that write a link register) and exits through a register reach the hook unless a
// jump note is given (below).
// dynarec_unlink_all drops every translated block, for when the filter's answers may have changed.
using dynarec_link_filter = bool (*)(dynarec_state* state, uint32_t pc, void* user);
void dynarec_link_past_hook(dynarec_state* state, dynarec_link_filter filter, void* user);
void dynarec_set_hook_everywhere(dynarec_state* state, bool everywhere);
void dynarec_set_hook_pc(dynarec_state* state, uint32_t pc);
void dynarec_unlink_all(dynarec_state* state);

// Calls and exits through a register past the hook. Once a note is given (with a link filter), a
// call (JAL, JALR, BLTZAL, BGEZAL) or an exit through a register (JR) whose target's code the filter
// accepted when it was translated calls note(state, pc, user) in place of the hook and enters the
// target's code directly, unless the host asked for the hook everywhere or the target is the hook
// pc. The note does the hook's own bookkeeping for a pc at which the hook would let the run go on.
using dynarec_jump_note = void (*)(dynarec_state* state, uint32_t pc, void* user);
void dynarec_set_jump_note(dynarec_state* state, dynarec_jump_note note, void* user);

// Returns and calls past the jump note. With a return stack given (after a jump note), translated
// code does the note's work itself for a call or register exit the note would handle whose target
// changes only the host's stack:
// - a target that is the return address on top of the stack (depth > 0 and
//   target == returns[((depth - 1) & mask) * stride]) pops it: depth goes down by one;
// - with `last_ra` given, a target equal to the guest's ra while the stack is empty changes
//   nothing;
// - with `last_ra` given, a target other than ra while ra equals *last_ra (the note already read
//   the call word before that ra, *last_call_word): a target that call word reaches (a JAL's
//   target in the region of ra - 8, or the value of a JALR's source register) is pushed as
//   {entries, returns} = {target, ra} at depth & mask unless that frame is on top already, and
//   depth goes up by one; any other target changes nothing.
// Either way the target is written to both pc words, the clear byte becomes 0 and the note is not
// called. Any other target (ra not yet seen, a return that skips frames) calls the note. A null
// `depth` takes the stack away. Every pointer must stay valid while guest code runs.
struct dynarec_return_stack {
  const uint32_t* returns;  // the return address of entry 0
  uint32_t stride;          // words from one entry's return address to the next
  uint32_t mask;            // entries - 1, a power of two minus one
  uint64_t* depth;
  uint32_t* pc_words[2];
  uint8_t* clear;
  uint32_t* entries;                  // the routine address of entry 0 (with last_ra)
  const uint32_t* last_ra;            // null: only returns to the top are handled
  const uint32_t* last_call_word;
};
void dynarec_set_return_stack(dynarec_state* state, const dynarec_return_stack* stack);

// Translated code in a guest range is revoked; it is rechecked by hash at its next entry. A range
// in RAM that runs past its end goes on at its start.
void dynarec_invalidate(dynarec_state* state, uint32_t address, uint32_t length);
void dynarec_invalidate_all(dynarec_state* state);
void dynarec_set_unsafe_opt_flags(dynarec_state* state, uint32_t flags);

// Statistics and fallbacks. Block entries and dispatcher hits are counted by generated code only
// while entry statistics are on (the default); switching retranslates everything. 0, or -12 when
// the dispatcher cannot be generated again (the machine then has none and must be destroyed).
int dynarec_set_entry_statistics(dynarec_state* state, bool on);
dynarec_execution_stats* dynarec_get_execution_stats(dynarec_state* state);
void dynarec_reset_execution_stats(dynarec_state* state);
const dynarec_fallback_event* dynarec_get_last_fallback(dynarec_state* state);
bool dynarec_execution_is_dynarec_dominated(dynarec_state* state);
const char* dynarec_fallback_reason_name(uint32_t reason);

int dynarec_set_store_observer(dynarec_state* state, const uint32_t pcs[], size_t count,
                               dynarec_store_observer callback, void* user);

// Memory accounting (process-wide).
enum dynarec_mem_class : uint32_t {
  DYNAREC_MEM_CODE = 0,
  DYNAREC_MEM_MIPS = 1,
  DYNAREC_MEM_IR = 2,
  DYNAREC_MEM_DYNAREC = 3,
  DYNAREC_MEM_CLASSES = 4,
};
uint32_t dynarec_get_mem_usage(dynarec_mem_class cls);
uint32_t dynarec_get_total_mem_usage();
float dynarec_get_average_ipi();
