// The code emitter: turns a block's optimized opcode records into host code, instruction by
// instruction, through the register cache. Handler families mirror the interpreter's files:
// emit_alu.cpp (interp_alu.cpp), emit_mem.cpp (interp_mem.cpp), emit_cop.cpp (interp_cop.cpp) and
// emitter.cpp (interpreter.cpp: the instruction loop, control flow and block exits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "recompiler/regcache.h"
#include "recompiler/state.h"

// Offsets of the state fields that generated code reads and writes in place.
inline constexpr int64_t kNextPc = offsetof(dynarec_state, next_pc);
inline constexpr int64_t kExitFlags = offsetof(dynarec_state, exit_flags);
inline constexpr int64_t kTargetCycle = offsetof(dynarec_state, target_cycle);
inline constexpr int64_t kCurrentCycle = offsetof(dynarec_state, current_cycle);
inline constexpr int64_t kCodeLut = offsetof(dynarec_state, code_lut);
inline constexpr int64_t kHookEverywhere = offsetof(dynarec_state, hook_everywhere);
inline constexpr int64_t kHookPc = offsetof(dynarec_state, hook_pc);
inline constexpr int64_t kGetNextBlockEntry = offsetof(dynarec_state, get_next_block_entry);
inline constexpr int64_t kInDelaySlot = offsetof(dynarec_state, in_delay_slot_n);
inline constexpr int64_t kHits = offsetof(dynarec_state, stats) + offsetof(dynarec_execution_stats, dispatcher_hits);

constexpr uint32_t DYNAREC_MAX_LOCAL_BRANCHES = 512;
constexpr uint32_t DYNAREC_MAX_TARGETS = 512;

struct dynarec_local_branch {
  dynarec::JitNode branch;
  uint32_t target;
};
struct dynarec_target {
  dynarec::JitNode label;   // the entry from the dispatcher (the code LUT's)
  uint32_t offset;
  dynarec::JitNode inside;  // where backward branches of the block come in, when it keeps registers
  bool keeps;
  dynarec_reg_picture picture;  // what is cached at `inside`
};

// Instruction families that can each be sent back to the interpreter (dynarec_emit_families).
enum dynarec_emit_family : uint32_t {
  DYNAREC_FAMILY_ALU = 1u << 0,     // immediate, three-register, shifts, LUI, meta MOV/EXT/COM
  DYNAREC_FAMILY_MULDIV = 1u << 1,  // MULT, DIV, HI/LO moves, meta MULT2
  DYNAREC_FAMILY_MEM = 1u << 2,     // loads and stores, LWC2/SWC2, meta LWU/SWU
  DYNAREC_FAMILY_BRANCH = 1u << 3,  // jumps and conditional branches
  DYNAREC_FAMILY_COP0 = 1u << 4,    // MFC0/MTC0/RFE
  DYNAREC_FAMILY_COP2 = 1u << 5,    // GTE moves and commands
  DYNAREC_FAMILY_ALL = 0x3F,
};

// A windowed store into guarded RAM, as its look at a code page needs it: the registers holding the
// page number (then free), the host address, rs and the value, the immediate and the word.
struct dynarec_code_page_store {
  JitReg line, host, rs, value;
  int32_t imm;
  uint32_t word;
};

// A windowed access's call to the access wrapper, emitted after the block's code so that the
// inline path falls straight through: entered at `slow`, it goes back to `done`. A store into
// guarded RAM enters at `code_page` when its store line has interest (dynarec_code_page_store).
struct dynarec_cold_access {
  dynarec::JitNode slow, done, code_page;
  dynarec_code_page_store store;
  uint64_t word_and_progress;
  JitReg rs, value;
  bool load;
};
constexpr uint32_t DYNAREC_MAX_COLD_ACCESSES = 256;

struct dynarec_cstate {
  dynarec_state* state;
  dynarec_local_branch local_branches[DYNAREC_MAX_LOCAL_BRANCHES];
  dynarec_target targets[DYNAREC_MAX_TARGETS];
  uint16_t movi_temp[32];
  uint32_t nb_local_branches, nb_targets;
  // Offsets that forward local branches jump to: their registers are not kept.
  uint16_t forward_targets[DYNAREC_MAX_LOCAL_BRANCHES];
  uint32_t nb_forward_targets;
  dynarec_cold_access cold_accesses[DYNAREC_MAX_COLD_ACCESSES];
  uint32_t nb_cold_accesses;
  int32_t cycles;  // charged but not yet subtracted from the cycle register
  regcache* reg_cache;
  bool no_load_delay;
  bool in_delay_slot;
  // The delay slot being emitted is the one a not-taken branch falls through: only that copy of
  // a slot can be an entry point (the other copies leave the block).
  bool slot_is_entry;
  // Set when the block hands an instruction to the interpreter or translation failed.
  bool uses_interpreter;
  bool failed;
  uint32_t families;  // families translated; the others go to the interpreter
  uint32_t current_pc;  // the block being translated
};

using dynarec_rec_handler = void (*)(dynarec_cstate* cstate, const block* b, uint16_t offset);

// Families translated by new compiler states (all by default).
extern uint32_t dynarec_emit_families;

void dynarec_rec_opcode(dynarec_cstate* cstate, const block* b, uint16_t offset);
// Notes the targets of the block's forward local branches (before its instructions are emitted).
void dynarec_note_forward_targets(dynarec_cstate* cstate, const block* b);
void dynarec_emit_jump_to_interpreter(dynarec_cstate* cstate, const block* b, uint16_t offset);
void dynarec_rec_observed_store(dynarec_cstate* cstate, const block* b, uint16_t offset,
                                uint32_t phase);
extern "C" void dynarec_notify_store_observer(dynarec_state* state, uint32_t pc,
                                             uint32_t phase) noexcept;

// Shared by the handler families (emitter.cpp).
inline dynarec::JitState* rec_jit(const block* b) { return static_cast<dynarec::JitState*>(b->jit); }
void dynarec_emit_increment_counter(dynarec_cstate* cstate, dynarec::JitState* jit, size_t counter);
// Charges cycles (of instructions emitted since the last charge) to the cycle register and counts
// those instructions as translated ones executed.
void dynarec_flush_cycles(dynarec_cstate* cstate, dynarec::JitState* jit, int32_t cycles);
void dynarec_update_cycle_counter_before_c(dynarec::JitState* jit);
void dynarec_update_cycle_counter_after_c(dynarec::JitState* jit);
void rec_exit_early(dynarec_cstate* cstate, const block* b, uint16_t offset, uint32_t exit_code,
                    uint32_t pc);
// ORs exit_flags into the state's exit flags (so one raised earlier is kept) and ends the run at
// the next cycle check with the clock where it is; t: a scratch register.
void dynarec_emit_stop(dynarec::JitState* jit, JitReg t, uint32_t exit_flags);
// Leaves a block for the known target in JIT_V0 (target) that may be reached past the hook: straight
// to its code, with a jump of this exit's own, when the code table has code there, cycles remain
// and the hook is asked for neither everywhere nor at the target; else through the dispatcher,
// which does the same steps. Uses JIT_R1 and JIT_R2.
void dynarec_emit_known_exit(dynarec_state* state, dynarec::JitState* jit, uint32_t target);
// Counts an entry past the dispatcher as a dispatcher hit while entry statistics are on.
void dynarec_emit_count_hit(const dynarec_state* state, dynarec::JitState* jit);
// Leaves a block through a register (target in JIT_V0, no link written) past the hook where a
// jump note and return stack do the hook's bookkeeping: the common cases of the dispatcher's
// noted entry (a return to the top frame, a jump that changes no frame) are done here, ending in
// a jump of this exit's own; the rest goes to the noted entry (translate.cpp). An exit through any
// register but ra first looks for the decision kept for its target (dynarec_jump_cache_entry).
void dynarec_emit_register_exit(dynarec_state* state, dynarec::JitState* jit, bool through_ra);
void dynarec_emit_end_of_block(dynarec_cstate* cstate, const block* b, uint16_t offset,
                               int reg_new_pc, uint32_t imm, uint8_t ra_reg, uint32_t link,
                               bool update_cycles);
void rec_unknown(dynarec_cstate* cstate, const block* b, uint16_t offset);
// Emits the access wrapper calls put off by the block's windowed accesses (after its last exit).
void dynarec_emit_cold_accesses(dynarec_cstate* cstate, dynarec::JitState* jit, const void* access_wrapper);
// A call through the RW wrapper to c_wrappers[index] with one 32-bit argument.
void rec_call_c_wrapper(dynarec_cstate* cstate, dynarec::JitState* jit, uint32_t index, uint32_t arg);
// The register that receives a load or coprocessor read: REG_TEMP while a load delay applies.
uint16_t rec_load_target(const dynarec_cstate* cstate, const opcode* op);

// ALU family (emit_alu.cpp)
void rec_ADDIU(dynarec_cstate*, const block*, uint16_t);
void rec_SLTI(dynarec_cstate*, const block*, uint16_t);
void rec_SLTIU(dynarec_cstate*, const block*, uint16_t);
void rec_ANDI(dynarec_cstate*, const block*, uint16_t);
void rec_ORI(dynarec_cstate*, const block*, uint16_t);
void rec_XORI(dynarec_cstate*, const block*, uint16_t);
void rec_LUI(dynarec_cstate*, const block*, uint16_t);
void rec_special_SLL(dynarec_cstate*, const block*, uint16_t);
void rec_special_SRL(dynarec_cstate*, const block*, uint16_t);
void rec_special_SRA(dynarec_cstate*, const block*, uint16_t);
void rec_special_SLLV(dynarec_cstate*, const block*, uint16_t);
void rec_special_SRLV(dynarec_cstate*, const block*, uint16_t);
void rec_special_SRAV(dynarec_cstate*, const block*, uint16_t);
void rec_special_ADDU(dynarec_cstate*, const block*, uint16_t);
void rec_special_SUBU(dynarec_cstate*, const block*, uint16_t);
void rec_special_AND(dynarec_cstate*, const block*, uint16_t);
void rec_special_OR(dynarec_cstate*, const block*, uint16_t);
void rec_special_XOR(dynarec_cstate*, const block*, uint16_t);
void rec_special_NOR(dynarec_cstate*, const block*, uint16_t);
void rec_special_SLT(dynarec_cstate*, const block*, uint16_t);
void rec_special_SLTU(dynarec_cstate*, const block*, uint16_t);
void rec_meta_MOV(dynarec_cstate*, const block*, uint16_t);
void rec_meta_EXTC(dynarec_cstate*, const block*, uint16_t);
void rec_meta_EXTS(dynarec_cstate*, const block*, uint16_t);
void rec_meta_COM(dynarec_cstate*, const block*, uint16_t);
// Multiply/divide family (emit_alu.cpp)
void rec_special_MFHI(dynarec_cstate*, const block*, uint16_t);
void rec_special_MTHI(dynarec_cstate*, const block*, uint16_t);
void rec_special_MFLO(dynarec_cstate*, const block*, uint16_t);
void rec_special_MTLO(dynarec_cstate*, const block*, uint16_t);
void rec_special_MULT(dynarec_cstate*, const block*, uint16_t);
void rec_special_MULTU(dynarec_cstate*, const block*, uint16_t);
void rec_special_DIV(dynarec_cstate*, const block*, uint16_t);
void rec_special_DIVU(dynarec_cstate*, const block*, uint16_t);
void rec_META_MULT2(dynarec_cstate*, const block*, uint16_t);
// Memory family (emit_mem.cpp)
void rec_load(dynarec_cstate*, const block*, uint16_t);
void rec_store(dynarec_cstate*, const block*, uint16_t);
// Coprocessor family, SYSCALL and BREAK (emit_cop.cpp)
void rec_CP0(dynarec_cstate*, const block*, uint16_t);
void rec_CP2(dynarec_cstate*, const block*, uint16_t);
void rec_special_SYSCALL(dynarec_cstate*, const block*, uint16_t);
// Control flow (emitter.cpp)
void rec_J(dynarec_cstate*, const block*, uint16_t);
void rec_JAL(dynarec_cstate*, const block*, uint16_t);
void rec_special_JR(dynarec_cstate*, const block*, uint16_t);
void rec_special_JALR(dynarec_cstate*, const block*, uint16_t);
void rec_BEQ(dynarec_cstate*, const block*, uint16_t);
void rec_BNE(dynarec_cstate*, const block*, uint16_t);
void rec_BLEZ(dynarec_cstate*, const block*, uint16_t);
void rec_BGTZ(dynarec_cstate*, const block*, uint16_t);
void rec_regimm_BLTZ(dynarec_cstate*, const block*, uint16_t);
void rec_regimm_BGEZ(dynarec_cstate*, const block*, uint16_t);
void rec_regimm_BLTZAL(dynarec_cstate*, const block*, uint16_t);
void rec_regimm_BGEZAL(dynarec_cstate*, const block*, uint16_t);
