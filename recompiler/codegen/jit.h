#pragma once
// The recompiler's code-generation layer: a small assembler in the vocabulary of a
// register-transfer JIT (movr, addi, beqr, patch_at, prepare/pushargr/finishi, ...), built on
// xbyak for x86-64.
//
// Every operation works on full 64-bit host registers; guest values are 32-bit and the caller
// keeps them sign- or zero-extended as it needs. Code is assembled into a growable heap buffer
// that is never executable, then realized (stubs appended, branches resolved) and copied either
// into a fresh executable mapping owned by this state (written, then sealed read+execute, never
// both writable and executable) or into a caller-supplied buffer.
//
// Register model. Caller-saved: JIT_R0..JIT_R2 (r8, r9, r10). Callee-saved: JIT_V0..JIT_V4
// (rbx, r12, r13, r14, r15). rax, rcx, rdx, rsi, rdi and r11 are never handed out: division,
// shift counts, argument moves, return values and far jumps use them freely, so an operation
// never clobbers a JIT register other than its destination. A call preserves JIT_V0..JIT_V4, and
// JIT_R1/JIT_R2 when they were marked live since the previous call; JIT_R0 is clobbered.
//
// Frames. A function begins with prolog(); its frame (frame(n), at least 16 bytes that the layer
// keeps for saving live registers around calls) sits at the stack pointer, which is 16-byte
// aligned for the whole body, so every call is aligned. Code built with tramp(n) has no prologue:
// it is entered by a jump from a function whose frame has that size and runs inside it.
//
// Misuse (a fourth call argument, reading arguments after they were clobbered, an unbound label
// read back) is a broken internal contract and aborts; running out of memory makes emit() fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace dynarec {

enum JitReg : uint8_t { JIT_R0, JIT_R1, JIT_R2, JIT_V0, JIT_V1, JIT_V2, JIT_V3, JIT_V4, JIT_FP };
// JIT_FP is the frame base: only a base of ldxi/stxi, with offsets from allocai().
inline constexpr int JIT_R_NUM = 3;
inline constexpr int JIT_V_NUM = 5;
inline constexpr int kJitRegCount = JIT_R_NUM + JIT_V_NUM;

// A branch, jump, label or address load; a plain handle into its state.
struct JitNode {
  int32_t id = -1;
  explicit operator bool() const { return id >= 0; }
  friend bool operator==(JitNode, JitNode) = default;
};

// Host CPU features the layer may use; read once per process.
struct CpuFeatures {
  bool lzcnt = false;
};
const CpuFeatures& hostCpuFeatures();

// Executable memory with one owner: mapped writable, filled, then sealed read+execute.
class ExecutableCode {
public:
  ExecutableCode() = default;
  ExecutableCode(const ExecutableCode&) = delete;
  ExecutableCode& operator=(const ExecutableCode&) = delete;
  ExecutableCode(ExecutableCode&& other) noexcept;
  ExecutableCode& operator=(ExecutableCode&& other) noexcept;
  ~ExecutableCode();

  // Maps writable (not executable) pages for size bytes. Empty on failure.
  static ExecutableCode map(size_t size);
  // The bytes while they can still be written; null once sealed.
  uint8_t* writable() { return sealed_ ? nullptr : data_; }
  // Makes the pages read+execute (never writable again). False when the kernel refuses.
  bool seal();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool sealed() const { return sealed_; }
  explicit operator bool() const { return data_ != nullptr; }

private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  bool sealed_ = false;
};

class JitState {
public:
  explicit JitState(const CpuFeatures& features = hostCpuFeatures());
  JitState(const JitState&) = delete;
  JitState& operator=(const JitState&) = delete;
  ~JitState();

  // --- Functions, frames and arguments ---
  void prolog();
  void frame(int32_t size);
  void tramp(int32_t size);
  // Stack-pointer-relative offset of size fresh bytes in the frame (8-byte aligned).
  int32_t allocai(int32_t size);
  // Incoming integer argument index (0..3) of a function built with prolog(); read them before
  // any division, variable shift or call.
  void getarg(JitReg r0, int index);
  void getarg_i(JitReg r0, int index);
  void getarg_ui(JitReg r0, int index);
  void ret();
  void retr(JitReg r0);
  void reti(int64_t i0);
  void epilog();

  // --- Moves and arithmetic (all 64-bit) ---
  void movr(JitReg r0, JitReg r1);
  void movi(JitReg r0, int64_t i0);
  template <class T>
  void movi(JitReg r0, T* pointer) {
    movi(r0, reinterpret_cast<int64_t>(pointer));
  }
  // r0 = the final address of label (patched when the code is placed).
  void movi(JitReg r0, JitNode label);
  void addr(JitReg r0, JitReg r1, JitReg r2);
  void addi(JitReg r0, JitReg r1, int64_t i0);
  // r0 = the low 32 bits of r1 + i0, zero-extended (addi then extr_ui, in one instruction).
  void addi_ui(JitReg r0, JitReg r1, int64_t i0);
  void subr(JitReg r0, JitReg r1, JitReg r2);
  void subi(JitReg r0, JitReg r1, int64_t i0);
  void rsbi(JitReg r0, JitReg r1, int64_t i0);  // r0 = i0 - r1
  void negr(JitReg r0, JitReg r1);
  void mulr(JitReg r0, JitReg r1, JitReg r2);
  void muli(JitReg r0, JitReg r1, int64_t i0);
  // Division and remainder follow C: truncating, the remainder takes the dividend's sign.
  // A zero divisor (or INT64_MIN / -1) traps, as in C; callers test first.
  void divr(JitReg r0, JitReg r1, JitReg r2);
  void divr_u(JitReg r0, JitReg r1, JitReg r2);
  void remr(JitReg r0, JitReg r1, JitReg r2);
  void remr_u(JitReg r0, JitReg r1, JitReg r2);
  // Quotient into o1 and remainder into o2 in one division (o1 != o2).
  void qdivr(JitReg o1, JitReg o2, JitReg r1, JitReg r2);
  void qdivr_u(JitReg o1, JitReg o2, JitReg r1, JitReg r2);
  void andr(JitReg r0, JitReg r1, JitReg r2);
  void andi(JitReg r0, JitReg r1, int64_t i0);
  void orr(JitReg r0, JitReg r1, JitReg r2);
  void ori(JitReg r0, JitReg r1, int64_t i0);
  void xorr(JitReg r0, JitReg r1, JitReg r2);
  void xori(JitReg r0, JitReg r1, int64_t i0);
  void comr(JitReg r0, JitReg r1);
  // Shift amounts are taken modulo 64.
  void lshr(JitReg r0, JitReg r1, JitReg r2);
  void lshi(JitReg r0, JitReg r1, int64_t i0);
  void rshr(JitReg r0, JitReg r1, JitReg r2);
  void rshi(JitReg r0, JitReg r1, int64_t i0);
  void rshr_u(JitReg r0, JitReg r1, JitReg r2);
  void rshi_u(JitReg r0, JitReg r1, int64_t i0);
  // Leading zero bits of the 64-bit value; 64 for zero.
  void clzr(JitReg r0, JitReg r1);

  // --- Extensions ---
  void extr_c(JitReg r0, JitReg r1);
  void extr_uc(JitReg r0, JitReg r1);
  void extr_s(JitReg r0, JitReg r1);
  void extr_us(JitReg r0, JitReg r1);
  void extr_i(JitReg r0, JitReg r1);
  void extr_ui(JitReg r0, JitReg r1);

  // --- Compare and set (r0 = 1 when the condition holds, else 0) ---
  void ltr(JitReg r0, JitReg r1, JitReg r2);
  void lti(JitReg r0, JitReg r1, int64_t i0);
  void ltr_u(JitReg r0, JitReg r1, JitReg r2);
  void lti_u(JitReg r0, JitReg r1, int64_t i0);
  void ler(JitReg r0, JitReg r1, JitReg r2);
  void lei(JitReg r0, JitReg r1, int64_t i0);
  void ler_u(JitReg r0, JitReg r1, JitReg r2);
  void lei_u(JitReg r0, JitReg r1, int64_t i0);
  void eqr(JitReg r0, JitReg r1, JitReg r2);
  void eqi(JitReg r0, JitReg r1, int64_t i0);
  void ger(JitReg r0, JitReg r1, JitReg r2);
  void gei(JitReg r0, JitReg r1, int64_t i0);
  void ger_u(JitReg r0, JitReg r1, JitReg r2);
  void gei_u(JitReg r0, JitReg r1, int64_t i0);
  void gtr(JitReg r0, JitReg r1, JitReg r2);
  void gti(JitReg r0, JitReg r1, int64_t i0);
  void gtr_u(JitReg r0, JitReg r1, JitReg r2);
  void gti_u(JitReg r0, JitReg r1, int64_t i0);
  void ner(JitReg r0, JitReg r1, JitReg r2);
  void nei(JitReg r0, JitReg r1, int64_t i0);
  // Conditional moves: r0 = r1 when r2 is non-zero (movnr) / zero (movzr).
  void movnr(JitReg r0, JitReg r1, JitReg r2);
  void movzr(JitReg r0, JitReg r1, JitReg r2);

  // --- Loads: _c/_uc 1 byte, _s/_us 2, _i/_ui 4 (signed / zero-extended), _l 8 ---
  void ldr_c(JitReg r0, JitReg r1);
  void ldr_uc(JitReg r0, JitReg r1);
  void ldr_s(JitReg r0, JitReg r1);
  void ldr_us(JitReg r0, JitReg r1);
  void ldr_i(JitReg r0, JitReg r1);
  void ldr_ui(JitReg r0, JitReg r1);
  void ldr_l(JitReg r0, JitReg r1);
  void ldi_c(JitReg r0, const void* address);
  void ldi_uc(JitReg r0, const void* address);
  void ldi_s(JitReg r0, const void* address);
  void ldi_us(JitReg r0, const void* address);
  void ldi_i(JitReg r0, const void* address);
  void ldi_ui(JitReg r0, const void* address);
  void ldi_l(JitReg r0, const void* address);
  void ldxr_c(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_uc(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_s(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_us(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_i(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_ui(JitReg r0, JitReg r1, JitReg r2);
  void ldxr_l(JitReg r0, JitReg r1, JitReg r2);
  void ldxi_c(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_uc(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_s(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_us(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_i(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_ui(JitReg r0, JitReg r1, int64_t i0);
  void ldxi_l(JitReg r0, JitReg r1, int64_t i0);
  // r0 = the 64-bit word at r1 + r2 * 8 + i0 (a table of pointers indexed by r2).
  void ldxsi_l(JitReg r0, JitReg r1, JitReg r2, int32_t i0);
  // r0 = the word at r1 + r2 * scale + i0, scale 1, 2, 4 or 8: _ui zero-extends 32 bits, _l 64.
  void ldxri_ui(JitReg r0, JitReg r1, JitReg r2, int scale, int32_t i0);
  void ldxri_l(JitReg r0, JitReg r1, JitReg r2, int scale, int32_t i0);
  // Unaligned loads of size 1, 2, 4 or 8 bytes from the address in r1 (sign / zero extended).
  void unldr(JitReg r0, JitReg r1, int size);
  void unldr_u(JitReg r0, JitReg r1, int size);

  // --- Stores: the address operands come first, the value last ---
  void str_c(JitReg r0, JitReg r1);
  void str_s(JitReg r0, JitReg r1);
  void str_i(JitReg r0, JitReg r1);
  void str_l(JitReg r0, JitReg r1);
  void sti_c(const void* address, JitReg r0);
  void sti_s(const void* address, JitReg r0);
  void sti_i(const void* address, JitReg r0);
  void sti_l(const void* address, JitReg r0);
  void stxr_c(JitReg r0, JitReg r1, JitReg r2);
  void stxr_s(JitReg r0, JitReg r1, JitReg r2);
  void stxr_i(JitReg r0, JitReg r1, JitReg r2);
  void stxr_l(JitReg r0, JitReg r1, JitReg r2);
  void stxi_c(int64_t i0, JitReg r0, JitReg r1);
  void stxi_s(int64_t i0, JitReg r0, JitReg r1);
  void stxi_i(int64_t i0, JitReg r0, JitReg r1);
  void stxi_l(int64_t i0, JitReg r0, JitReg r1);
  // Unaligned store of the low size bytes of r1 at the address in r0.
  void unstr(JitReg r0, JitReg r1, int size);
  // Adds i1 to the 64-bit word at r0 + i0 in place (a counter bumped without a register).
  void addxi_l(int64_t i0, JitReg r0, int64_t i1);

  // --- Compare and branch: each returns a node to patch (taken when the condition holds) ---
  JitNode bltr(JitReg r0, JitReg r1);
  JitNode blti(JitReg r0, int64_t i0);
  JitNode bltr_u(JitReg r0, JitReg r1);
  JitNode blti_u(JitReg r0, int64_t i0);
  JitNode bler(JitReg r0, JitReg r1);
  JitNode blei(JitReg r0, int64_t i0);
  JitNode bler_u(JitReg r0, JitReg r1);
  JitNode blei_u(JitReg r0, int64_t i0);
  JitNode beqr(JitReg r0, JitReg r1);
  JitNode beqi(JitReg r0, int64_t i0);
  JitNode bger(JitReg r0, JitReg r1);
  JitNode bgei(JitReg r0, int64_t i0);
  JitNode bger_u(JitReg r0, JitReg r1);
  JitNode bgei_u(JitReg r0, int64_t i0);
  JitNode bgtr(JitReg r0, JitReg r1);
  JitNode bgti(JitReg r0, int64_t i0);
  JitNode bgtr_u(JitReg r0, JitReg r1);
  JitNode bgti_u(JitReg r0, int64_t i0);
  JitNode bner(JitReg r0, JitReg r1);
  JitNode bnei(JitReg r0, int64_t i0);
  JitNode bmsr(JitReg r0, JitReg r1);  // taken when r0 & r1 != 0
  JitNode bmsi(JitReg r0, int64_t i0);
  JitNode bmcr(JitReg r0, JitReg r1);  // taken when r0 & r1 == 0
  JitNode bmci(JitReg r0, int64_t i0);
  // Compares with a word in memory at r1 + i0, without a register: _uc a byte, _ui a 32-bit word
  // (against the low 32 bits of i1), _l a 64-bit word (against i1, or r0 for beqxr_l).
  JitNode bnexi_uc(JitReg r1, int64_t i0, int64_t i1);
  JitNode bnexri_uc(JitReg r1, JitReg r2, int32_t i0, int64_t i1);  // the byte at r1 + r2 + i0
  JitNode beqxi_ui(JitReg r1, int64_t i0, int64_t i1);
  JitNode beqxi_l(JitReg r1, int64_t i0, int64_t i1);
  JitNode beqxr_l(JitReg r0, JitReg r1, int64_t i0);
  // Taken when the word at r1 + i0 differs from r0: _ui its low 32 bits, _l all 64.
  JitNode bnexr_ui(JitReg r0, JitReg r1, int64_t i0);
  JitNode bnexr_l(JitReg r0, JitReg r1, int64_t i0);
  // Taken when bit r2 (unsigned) of the bit table at r1 + i0 is set; bit n is bit n & 7 of byte
  // n >> 3.
  JitNode bbsxr(JitReg r1, JitReg r2, int32_t i0);

  // --- Jumps, labels and patching ---
  JitNode jmpi();                  // forward jump, target set by patch/patch_at
  void jmpi(const void* target);   // absolute address (reachable from anywhere)
  void jmpr(JitReg r0);
  JitNode label();                 // here
  JitNode indirect();              // here, and its address is read back after emission
  JitNode forward();               // a label bound later with link()
  void link(JitNode label);
  void patch(JitNode node);        // node's target becomes here
  void patch_at(JitNode node, JitNode label);

  // --- Calls to absolute C functions: prepare, up to three arguments, finish ---
  void prepare();
  void pushargr(JitReg r0);
  void pushargi(int64_t i0);
  void finishi(const void* function);
  void finishr(JitReg r0);
  void retval(JitReg r0);
  void retval_i(JitReg r0);
  void retval_ui(JitReg r0);
  // Keeps r0 alive across the next call (meaningful for JIT_R1 and JIT_R2; callee-saved
  // registers always survive and JIT_R0 never does).
  void live(JitReg r0);

  // Names the code that follows, for listings and profilers; the text is kept by reference and
  // must outlive the state (a string literal).
  void name(const char* text);

  // --- Realizing and placing code ---
  // Code for a branch whose target was never defined: jumps there land on this stub. The
  // generator must leave the emitted code (no fall-through); by default it traps.
  using FaultStub = void (*)(JitState& jit, void* user);
  void set_fault_stub(FaultStub stub, void* user);
  // Appends stubs and resolves branches; returns the final code size (0 on failure). Nothing can
  // be emitted afterwards.
  size_t realize();
  // Places the code into fresh executable memory owned by this state. Null on failure.
  const void* emit();
  // Places the code into a caller-owned buffer of at least realize() bytes (kept by the caller).
  // With run_at, the bytes are written at buffer but made to run at run_at: the executable alias
  // of a buffer mapped twice (code(), entry() and address() then give run_at addresses).
  const void* emit_at(void* buffer, size_t capacity, const void* run_at = nullptr);
  // Frees the assembler's working data; code, names and label addresses stay.
  void clear_state();

  // Start of the placed code (code_size() bytes) and the address to call or jump to (the start
  // for tramp code; a function's entry stub follows its body).
  const void* code() const { return code_; }
  const void* entry() const { return entry_; }
  size_t code_size() const { return codeSize_; }
  // Final address of a label or indirect label; valid after emit().
  const void* address(JitNode label) const;
  // Branches that had no target and went to the fault stub.
  int unbound_branches() const { return unboundBranches_; }
  // (name, byte offset into the code) in emission order.
  const std::vector<std::pair<std::string_view, uint32_t>>& names() const { return names_; }
  // Bytes emitted so far (before realize).
  size_t current_size() const;

  struct Impl;

private:
  void keepLabelOffsets();

  std::unique_ptr<Impl> impl_;
  const void* code_ = nullptr;
  const void* entry_ = nullptr;
  size_t codeSize_ = 0;
  int unboundBranches_ = 0;
  std::vector<std::pair<std::string_view, uint32_t>> names_;
  std::vector<uint32_t> labelOffsets_;  // kept after clear_state for address()
  ExecutableCode owned_;
};

}  // namespace dynarec
