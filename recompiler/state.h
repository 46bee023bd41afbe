// The recompiler machine record, blocks and opcode records: what every part of the library (and
// the code generator) shares. Generated code addresses the state through fixed offsets, so the
// layout is pinned by static_asserts at the bottom.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recompiler/dynarec.h"

struct blockcache;
struct dynarec_cstate;
struct dynarec_code_arena;
struct block;

// ---- Opcode records -------------------------------------------------------------------------

struct opcode {
  uint32_t c;      // instruction word, rewritten by the optimizer; 0 = removed / NOP
  uint32_t flags;  // meaning depends on the instruction class (below)
  uint32_t pc;     // guest address the instruction came from; travels with it when reordered
};

// Opcode flags. Bits 3..5 are shared by several classes.
constexpr uint32_t DYNAREC_NO_DS = 1u << 0;            // branch: delay slot moved in front
constexpr uint32_t DYNAREC_SYNC = 1u << 1;             // entry point inside the block
constexpr uint32_t DYNAREC_MOVI = 1u << 2;             // LUI merged into its consumer
constexpr uint32_t DYNAREC_EMULATE_BRANCH = 1u << 3;   // branch: interpreted
constexpr uint32_t DYNAREC_LOAD_DELAY = 1u << 3;       // load, MFC/CFC: honour the delay slot
constexpr uint32_t DYNAREC_NO_LO = 1u << 3;            // mult/div: LO unused
constexpr uint32_t DYNAREC_LOCAL_BRANCH = 1u << 4;     // branch: target inside the block
constexpr uint32_t DYNAREC_NO_HI = 1u << 4;            // mult/div: HI unused
constexpr uint32_t DYNAREC_SMC = 1u << 4;              // store: constant address in own block
constexpr uint32_t DYNAREC_IDLE_LOOP = 1u << 5;        // branch: idle loop
constexpr uint32_t DYNAREC_NO_DIV_CHECK = 1u << 5;     // div: divisor known non-zero
constexpr uint32_t DYNAREC_NO_INVALIDATE = 1u << 5;    // store: no code invalidation needed
constexpr uint32_t DYNAREC_NO_MASK = 1u << 6;          // load/store: address known in KUSEG
constexpr uint32_t DYNAREC_NEXT_WORD = 1u << 10;       // SW/SH: may run into the next word

// I/O mode of a load or store, bits 7..9.
constexpr uint32_t DYNAREC_IO_MODE_SHIFT = 7;
constexpr uint32_t DYNAREC_IO_MODE_MASK = 7u << DYNAREC_IO_MODE_SHIFT;
enum dynarec_io_mode : uint32_t {
  DYNAREC_IO_UNKNOWN = 0,
  DYNAREC_IO_DIRECT = 1,
  DYNAREC_IO_HW = 2,
  DYNAREC_IO_RAM = 3,
  DYNAREC_IO_BIOS = 4,
  DYNAREC_IO_SCRATCH = 5,
  DYNAREC_IO_DIRECT_HW = 6,
};
constexpr uint32_t DYNAREC_IO_MODE(uint32_t mode) { return mode << DYNAREC_IO_MODE_SHIFT; }
constexpr uint32_t dynarec_get_io_mode(uint32_t flags) {
  return (flags & DYNAREC_IO_MODE_MASK) >> DYNAREC_IO_MODE_SHIFT;
}

// Early unload operations for rs (bits 26-27), rt (28-29) and rd (30-31), applied after the
// instruction by the register cache.
enum dynarec_reg_op : uint32_t {
  DYNAREC_REG_NOOP = 0,
  DYNAREC_REG_UNLOAD = 1,
  DYNAREC_REG_DISCARD = 2,
  DYNAREC_REG_CLEAN = 3,
};
constexpr uint32_t DYNAREC_REG_RS_SHIFT = 26;
constexpr uint32_t DYNAREC_REG_RT_SHIFT = 28;
constexpr uint32_t DYNAREC_REG_RD_SHIFT = 30;
constexpr uint32_t DYNAREC_REG_OPS_MASK = 0x3Fu << DYNAREC_REG_RS_SHIFT;
constexpr uint32_t DYNAREC_REG_RS(uint32_t op) { return op << DYNAREC_REG_RS_SHIFT; }
constexpr uint32_t DYNAREC_REG_RT(uint32_t op) { return op << DYNAREC_REG_RT_SHIFT; }
constexpr uint32_t DYNAREC_REG_RD(uint32_t op) { return op << DYNAREC_REG_RD_SHIFT; }
constexpr uint32_t dynarec_reg_rs_op(uint32_t flags) { return (flags >> DYNAREC_REG_RS_SHIFT) & 3; }
constexpr uint32_t dynarec_reg_rt_op(uint32_t flags) { return (flags >> DYNAREC_REG_RT_SHIFT) & 3; }
constexpr uint32_t dynarec_reg_rd_op(uint32_t flags) { return (flags >> DYNAREC_REG_RD_SHIFT) & 3; }

// ---- Blocks ---------------------------------------------------------------------------------

constexpr uint8_t BLOCK_NEVER_COMPILE = 0x01;
constexpr uint8_t BLOCK_SHOULD_RECOMPILE = 0x02;
constexpr uint8_t BLOCK_FULLY_TAGGED = 0x04;
constexpr uint8_t BLOCK_IS_DEAD = 0x08;
constexpr uint8_t BLOCK_IS_MEMSET = 0x10;
constexpr uint8_t BLOCK_NO_OPCODE_LIST = 0x20;
constexpr uint8_t BLOCK_PRELOAD_PC = 0x40;

// Owned by the block cache. The opcode list is one allocation: a 4-byte header holding the u16
// count, then the records; opcode_list points at the first record.
struct block {
  void* jit;                // code generator state that emitted the code; null before translation
  opcode* opcode_list;      // null for BLOCK_NO_OPCODE_LIST
  void* function;           // entry of the emitted code; null until translated
  const uint32_t* code;     // host pointer to the guest instructions, read for hashing
  block* next;              // next block in the same hash bucket
  block* next_in_page;      // next block in the same page list
  uint32_t pc;              // guest address of the first instruction, as requested
  uint32_t hash;
  uint32_t precompile_date;
  uint32_t code_size;
  uint16_t nb_ops;
  uint8_t flags;
};

constexpr size_t DYNAREC_OPCODE_LIST_HEADER = 4;
constexpr uint32_t dynarec_opcode_list_bytes(uint32_t nb_ops) {
  return uint32_t(DYNAREC_OPCODE_LIST_HEADER + nb_ops * sizeof(opcode));
}

// ---- Address rules --------------------------------------------------------------------------

// KUSEG and KSEG0 addresses of the same memory coincide; KSEG1 folds onto them.
constexpr uint32_t dynarec_kunseg(uint32_t a) {
  return a >= 0xA0000000u ? a - 0xA0000000u : a & 0x7FFFFFFFu;
}
// Code slots 0..0x7FFFF cover the 2 MiB of RAM, 0x80000..0x9FFFF the 512 KiB of BIOS.
constexpr uint32_t DYNAREC_CODE_SLOTS = 655360;
constexpr uint32_t dynarec_code_slot(uint32_t a) {
  return (a & 0x10000000u) ? 0x80000u + ((a >> 2) & 0x1FFFFu) : (a >> 2) & 0x7FFFFu;
}

// ---- Translator hook --------------------------------------------------------------------------

// The code generator plugs in here. Without one (null), every block runs in the interpreter
// through the C dispatcher, which follows the same steps as the generated one.
struct dynarec_translator {
  // Generates the dispatcher and the RW wrapper, filling their block records and the six entry
  // addresses; 0 or a negative error.
  int (*generate_dispatcher)(dynarec_state* state);
  void (*free_dispatcher)(dynarec_state* state);
  // Calls the generated dispatcher: (state, pc, block or 0, remaining cycles) -> remaining.
  int32_t (*enter)(dynarec_state* state, uint32_t pc, void* arg, int32_t remaining);
  // Translates a block (0, or -12 when the code generator fails).
  int (*compile_block)(dynarec_cstate* cstate, block* b);
  // Destroys a block's kept generator state, releasing code the generator placed itself.
  void (*free_jit)(dynarec_state* state, void* jit);
  dynarec_cstate* (*cstate_init)(dynarec_state* state);
  void (*cstate_free)(dynarec_cstate* cstate);
};

// ---- Machine record ---------------------------------------------------------------------------

using dynarec_c_wrapper = void (*)(dynarec_state* state, uint32_t arg);

enum dynarec_c_wrapper_index : uint32_t {
  DYNAREC_C_RW = 0,
  DYNAREC_C_RW_GENERIC = 1,
  DYNAREC_C_MFC = 2,
  DYNAREC_C_MTC = 3,
  DYNAREC_C_CP = 4,
  DYNAREC_C_WRAPPERS = 5,
};

// Interest pages for inline access to callback regions: 2048 RAM pages of 1 KiB, then the
// scratchpad (1 KiB).
constexpr uint32_t DYNAREC_INTEREST_SHIFT = 10;
constexpr uint32_t DYNAREC_INTEREST_PAGES = (0x200000u >> DYNAREC_INTEREST_SHIFT) + 1;
constexpr uint8_t DYNAREC_INTEREST_HOST = 1;  // the host's shadows watch the page
// Blocks were built from the page: an inline store there looks the word up in the code bitmap and
// calls back only when a block covers it, so that the host invalidates that code.
constexpr uint8_t DYNAREC_INTEREST_CODE = 2;

// Windowed stores into RAM test a finer table: a byte per 64-byte line holding the host's bit of
// the line's page, and DYNAREC_INTEREST_CODE only where blocks were built from the line itself, so
// that a store beside code (data or a stack that shares its page) stays inline without a look at
// the code bitmap.
constexpr uint32_t DYNAREC_STORE_LINE_SHIFT = 6;
constexpr uint32_t DYNAREC_STORE_LINES = 0x200000u >> DYNAREC_STORE_LINE_SHIFT;

// The interest page of a physical address, or DYNAREC_INTEREST_PAGES when it has none.
inline uint32_t dynarec_interest_page(uint32_t phys) {
  if (phys < 0x800000u) return (phys & 0x1FFFFFu) >> DYNAREC_INTEREST_SHIFT;
  if (phys - 0x1F800000u < 0x400u) return DYNAREC_INTEREST_PAGES - 1;
  return DYNAREC_INTEREST_PAGES;
}

constexpr uint32_t DYNAREC_RAM_WINDOW_SHIFT = 21;
constexpr uint32_t DYNAREC_RAM_WINDOWS = 1u << (32 - DYNAREC_RAM_WINDOW_SHIFT);

// A register exit's decision kept for its target (see dynarec_emit_register_exit): entered past
// the hook, changing no writer-latch frame, while ra and the generation are the ones seen then.
struct dynarec_jump_cache_entry {
  uint32_t pc;
  uint32_t ra;
  uint64_t generation;
};
constexpr uint32_t DYNAREC_JUMP_CACHE_ENTRIES = 256;  // indexed by the target's word address

// Word numbers of the state as generated code sees it (word n at byte 4n from the state).
constexpr uint32_t REG_TEMP = 130;
constexpr uint32_t REG_PC = 131;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // the code LUT is a flexible array member
struct dynarec_state {
  dynarec_registers regs;
  uint32_t temp_reg;         // a delayed load's value parked while the delay is resolved
  uint32_t next_pc;          // where execution continues; written before every return to the host
  uint8_t in_delay_slot_n;   // 0xFF at rest; 0 asks the load callback to deliver into temp_reg
  uint32_t current_cycle;
  uint32_t target_cycle;
  uint32_t exit_flags;
  uint32_t block_progress;  // instructions of the running block not yet counted, at a memory call
  uint32_t old_cycle_counter;  // top four bits of current_cycle at the last usage line
  uint32_t cycles_per_opcode;
  void* rw_wrapper;
  block* dispatcher;
  block* rw_wrapper_block;
  void* access_wrapper;  // direct-mode accesses the inline code leaves to C
  block* access_wrapper_block;
  uint32_t access_value;  // the value of a store handed to the access wrapper
  dynarec_c_wrapper c_wrappers[DYNAREC_C_WRAPPERS];
  blockcache* block_cache;
  dynarec_cstate* cstate;
  void* code_pool;
  dynarec_code_arena* code_arena;  // without a code pool: where the translator places code
  void* dispatcher_loop;
  void* unsupported_flow_entry;
  void* load_delay_entry;
  void* memset_entry;
  void* get_next_block_entry;
  void* lut_lookup_entry;
  dynarec_ops ops;
  uint32_t nb_maps;
  const dynarec_region* maps;
  intptr_t offset_ram;
  intptr_t offset_bios;
  intptr_t offset_scratch;
  intptr_t offset_io;
  uint32_t opt_flags;
  dynarec_execution_stats stats;
  uint32_t fallback_reason;
  dynarec_store_observer observer;
  void* observer_user;
  uint32_t observed_pcs[8];
  size_t nb_observed;
  uint8_t executing;
  uint8_t lut32;
  uint8_t mirrors_contiguous;
  // The code LUT may hold an entry that is not 0 (one was set since it was last cleared); until
  // then it is all zero, and clearing it again would only touch its pages.
  uint8_t lut_written;
  const dynarec_translator* translator;  // null: interpreter only
  uint8_t direct_access;                 // inline access to callback RAM and scratchpad
  uint8_t hook_everywhere;               // linked exits take the hook too
  uint8_t count_entries;                 // generated code counts block entries and dispatcher hits
  uint32_t hook_pc;                      // a linked exit to this pc takes the hook
  dynarec_link_filter link_filter;       // null: no linking past the hook
  void* link_filter_user;
  void* linked_entry;                    // where linked exits enter the dispatcher
  dynarec_jump_note jump_note;           // null: calls and exits through a register take the hook
  void* jump_note_user;
  void* noted_entry;                     // where calls and register exits enter past the hook
  dynarec_return_stack return_stack;     // depth null: every noted exit calls the note
  // One bit per RAM code slot, set when its LUT entry was made by a translation whose link filter
  // accepted the slot's pc (null without a link filter).
  uint8_t* link_bits;
  // Changes whenever anything a kept register exit relied on may have changed: every call from
  // generated code into C, every run, every code-table write, link or setting made in C, and every
  // writer-latch frame pushed or popped in translated code. Starts at 1; entries at 0 never match.
  uint64_t jump_generation;
  dynarec_jump_cache_entry jump_cache[DYNAREC_JUMP_CACHE_ENTRIES];
  uint8_t host_interest;  // some page has DYNAREC_INTEREST_HOST set
  uint8_t interest[DYNAREC_INTEREST_PAGES];
  uint8_t store_interest[DYNAREC_STORE_LINES];  // per RAM line, see DYNAREC_STORE_LINE_SHIFT
  // Host address minus guest address for each 2 MiB window of the guest address space that lies
  // wholly in RAM reached inline (0: none), so an inline access finds RAM with one table read.
  alignas(8) intptr_t ram_windows[DYNAREC_RAM_WINDOWS];
  // The same for loads while no page has the host's interest, else all 0: an inline load then
  // needs no test of its own, and every load calls back while the host watches some page.
  alignas(8) intptr_t ram_load_windows[DYNAREC_RAM_WINDOWS];
  // The block cache's code bitmap (one bit per code slot, set while a registered block covers the
  // slot), kept here so that translated stores into code pages can test it.
  alignas(8) uint8_t code_bits[DYNAREC_CODE_SLOTS / 8];
  alignas(8) uint8_t code_lut[];         // DYNAREC_CODE_SLOTS entries of 4 or sizeof(void*) bytes
};
#pragma GCC diagnostic pop

static_assert(offsetof(dynarec_state, regs) == 0, "a state pointer is a register-file pointer");
static_assert(offsetof(dynarec_state, temp_reg) == REG_TEMP * 4, "REG_TEMP is word 130");
static_assert(offsetof(dynarec_state, next_pc) == REG_PC * 4, "REG_PC is word 131");
static_assert(offsetof(dynarec_registers, gpr) + REG_HI * 4 == 33 * 4, "HI is word 33");
static_assert(offsetof(dynarec_registers, cp0) == 34 * 4 &&
                  offsetof(dynarec_registers, cp2d) == 66 * 4 &&
                  offsetof(dynarec_registers, cp2c) == 98 * 4,
              "coprocessor words follow the GPRs");
// Fields generated code touches on every exit or call stay within a short displacement (the code
// LUT and the RAM windows are reached through a 32-bit one).
static_assert(offsetof(dynarec_state, stats) < 0x7FFF, "hot fields within a signed 16-bit displacement");

// The code LUT: 0 (no block), get_next_block_entry (through the C path), memset_entry, or code.
inline uintptr_t dynarec_lut_get(const dynarec_state* s, uint32_t slot) {
  if (s->lut32) return reinterpret_cast<const uint32_t*>(s->code_lut)[slot];
  return reinterpret_cast<const uintptr_t*>(s->code_lut)[slot];
}
// Every kept register exit is looked at again before it is used (dynarec_state::jump_generation).
inline void dynarec_forget_jumps(dynarec_state* s) { ++s->jump_generation; }
inline void dynarec_lut_set(dynarec_state* s, uint32_t slot, uintptr_t entry) {
  dynarec_forget_jumps(s);
  if (entry != 0) s->lut_written = 1;
  if (s->lut32)
    reinterpret_cast<uint32_t*>(s->code_lut)[slot] = uint32_t(entry);
  else
    reinterpret_cast<uintptr_t*>(s->code_lut)[slot] = entry;
}
inline size_t dynarec_lut_entry_size(const dynarec_state* s) {
  return s->lut32 ? 4 : sizeof(uintptr_t);
}

// Messages: "recompiler error: ..." to stderr, red on a terminal; informational lines to stdout.
void dynarec_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dynarec_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Memory map lookups (first match wins; mirror_of followed to the root).
// Returns the matched entry index or DYNAREC_MAP_NONE; *host gets the host address.
uint32_t dynarec_map_lookup(const dynarec_state* s, uint32_t phys, void** host);
// The root of an entry's mirror chain.
const dynarec_region* dynarec_map_root(const dynarec_region* r);
// Counts instructions run by the interpreter: as a fallback's (with its reason) or, without a code
// generator, as the engine's.
void dynarec_record_interpreted_instructions(dynarec_state* s, uint32_t count);
// Sets or clears interest bits on the pages covering [phys, phys + length), and on their store
// lines: the host's bit on every line of those pages, the code bit on the lines the range covers.
void dynarec_mark_interest(dynarec_state* s, uint32_t phys, uint32_t length, uint8_t bits, bool set);
// Whether a block exit to the known target pc may bypass the block-boundary hook (a call never).
inline bool dynarec_may_link(dynarec_state* s, uint32_t pc, bool call) {
  return !call && s->link_filter && s->linked_entry && s->link_filter(s, pc, s->link_filter_user);
}
// Records, beside a code LUT entry just set, whether exits may reach that pc past the hook.
inline void dynarec_note_link(dynarec_state* s, uint32_t slot, uint32_t pc) {
  if (!s->link_bits || slot >= 0x80000u) return;
  dynarec_forget_jumps(s);
  const uint8_t bit = uint8_t(1u << (slot & 7));
  if (dynarec_may_link(s, pc, false))
    s->link_bits[slot >> 3] |= bit;
  else
    s->link_bits[slot >> 3] &= uint8_t(~bit);
}
// Whether accesses resolving to map entry `entry` are made inline under the interest test.
bool dynarec_guarded_entry(const dynarec_state* s, uint32_t entry);
// Fills ram_windows from the memory map (again when direct access changes what is inline), and
// ram_load_windows from those.
void dynarec_fill_ram_windows(dynarec_state* s);
