/*
 * Assembles x86-64 code from register-machine operations and places it in memory. Emitting methods
 * append bytes to a growing heap buffer, while branches and label addresses are recorded as nodes
 * holding offsets, because targets may come later and the code moves. realize() adds the epilogue,
 * fault stub and entry, then patches relative branches; emit_at() or emit() copies the result and
 * fills in absolute addresses. prolog() or tramp() must precede calls and locals, and address()
 * works only once code is placed. r11, rax, rcx and rdx serve as scratch between operations.
 */
#include "recompiler/codegen/jit.h"

// Emission failures (out of memory while the buffer grows) are latched by xbyak and checked once
// in realize(): an exception must never leave the translator, which runs under generated frames.
#define XBYAK_NO_EXCEPTION
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dynarec {
namespace {

using namespace Xbyak;
using namespace Xbyak::util;

// For misuse by the calling code, which cannot be continued from. Running out of memory is
// reported through null or zero results instead.
[[noreturn]] void contractBroken(const char* what) {
  std::fprintf(stderr, "recompiler error: code generator misuse: %s\n", what);
  std::abort();
}

// Host register of each JIT register: r8..r10 caller-saved, rbx and r12..r15 callee-saved.
const Reg64& hostReg(JitReg r) {
  // The order must match the JitReg numbering. Scratch and argument registers stay out of the
  // table, so loading call arguments cannot overwrite a JIT register.
  static const Reg64 table[kJitRegCount] = {r8, r9, r10, rbx, r12, r13, r14, r15};
  if (r >= kJitRegCount) contractBroken("unknown register");
  return table[r];
}

// The frame base (rsp) is only ever an address base.
const Reg64& baseReg(JitReg r) {
  if (r == JIT_FP) return rsp;
  return hostReg(r);
}

// Relies on JIT_V0 to JIT_V4 being numbered in sequence.
bool isCalleeSaved(JitReg r) { return r >= JIT_V0 && r <= JIT_V4; }

// x86 sign-extends 32-bit immediates in 64-bit operations, so the test is signed: -1 fits, but
// 0xFFFFFFFF and 0x80000000 do not.
bool fitsImm32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// x86 condition codes (the low nibble of Jcc / SETcc / CMOVcc).
enum Cond : uint8_t {
  kB = 0x2, kAE = 0x3, kE = 0x4, kNE = 0x5, kBE = 0x6, kA = 0x7,
  kL = 0xC, kGE = 0xD, kLE = 0xE, kG = 0xF,
};

// A heap buffer that is never made executable: the assembled bytes are copied out.
struct HeapAllocator final : Allocator {
  uint8_t* alloc(size_t size) override { return static_cast<uint8_t*>(std::malloc(size)); }
  void free(uint8_t* p) override { std::free(p); }
  bool useProtect() const override { return false; }
};

// The assembler with one addition: a whole instruction's bytes appended at once (xbyak's own
// forms cost far more per instruction than the bytes, and loads and stores are most of a block).
struct Assembler final : CodeGenerator {
  // The buffer may move when it grows, which is why nodes keep offsets rather than pointers into
  // it.
  explicit Assembler(Allocator* allocator) : CodeGenerator(4096, AutoGrow, allocator) {}
  void put(const uint8_t* bytes, size_t n) {
    if (size_ + n > maxSize_) {
      growMemory();  // at least doubles; a failure is latched and seen by realize()
      if (size_ + n > maxSize_) return;
    }
    std::memcpy(top_ + size_, bytes, n);
    size_ += n;
  }
};

// Marks a label that has no position yet.
constexpr uint32_t kUnbound = std::numeric_limits<uint32_t>::max();
constexpr int32_t kCallSaveBytes = 16;  // [rsp+0] JIT_R1, [rsp+8] JIT_R2 around calls

size_t pageSize() {
  // Asked of the system once and kept for later calls.
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CPU features and executable memory

const CpuFeatures& hostCpuFeatures() {
  // Detected once per process. The feature must be tested because a CPU without lzcnt decodes it
  // as bsr, which gives the index of the top bit instead of a count.
  static const CpuFeatures features = [] {
    Cpu cpu;
    CpuFeatures f;
    f.lzcnt = cpu.has(Cpu::tLZCNT);
    return f;
  }();
  return features;
}

// The source is left empty, so its destructor does not unmap the memory that moved.
ExecutableCode::ExecutableCode(ExecutableCode&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      sealed_(std::exchange(other.sealed_, false)) {}

ExecutableCode& ExecutableCode::operator=(ExecutableCode&& other) noexcept {
  // Without this test a self-move would unmap the very memory it is meant to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    sealed_ = std::exchange(other.sealed_, false);
  }
  return *this;
}

ExecutableCode::~ExecutableCode() { release(); }

void ExecutableCode::release() {
  // The unmapping uses the page-rounded size, not the code size. Clearing the fields afterwards
  // makes a second release harmless.
  if (data_ != nullptr) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  sealed_ = false;
}

ExecutableCode ExecutableCode::map(size_t size) {
  ExecutableCode code;
  const size_t page = pageSize();
  // mmap refuses a length of zero, so an empty request still gets one page. With 4 KiB pages, 5000
  // bytes map 8192.
  const size_t mapped = (std::max<size_t>(size, 1) + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // On failure the object stays empty, which emit() tests for.
  if (p == MAP_FAILED) return code;
  code.data_ = static_cast<uint8_t*>(p);
  code.size_ = size;
  code.mapped_ = mapped;
  return code;
}

// Turns the mapping from writable to executable, so all bytes must be in place before. Sealing
// twice is allowed and does nothing more.
bool ExecutableCode::seal() {
  if (data_ == nullptr) return false;
  if (sealed_) return true;
  if (mprotect(data_, mapped_, PROT_READ | PROT_EXEC) != 0) return false;
  sealed_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Assembler state

struct JitState::Impl {
  // Labels and the fields that refer to them share one list, and a JitNode is an index into it.
  // Rel32 fields can be patched before placement, while Abs64 fields need the final address.
  enum class Kind : uint8_t { Label, Rel32, Abs64 };
  struct Node {
    Kind kind;
    uint32_t at;      // label: bound offset (or kUnbound); others: offset of the field to patch
    int32_t target;   // Rel32/Abs64: label node id, -1 while undefined
  };
  // Arguments are queued and loaded just before the call, after the live registers have been
  // saved.
  struct PendingArg {
    bool isReg;
    JitReg reg;
    int64_t imm;
  };

  explicit Impl(const CpuFeatures& f) : features(f), gen(&allocator) {}

  // Back to a fresh state, keeping the assembler and its buffers (making one is not cheap).
  void reset() {
    // Every field that one block's emission changes must be reset here, or it would leak into the
    // next block that reuses this state.
    gen.reset();
    nodes.clear();
    args.clear();
    prolog = tramp = realized = failed = false;
    bodyStart = entryOffset = 0;
    frameSize = 0;
    localTop = kCallSaveBytes;
    calleeWritten = liveMask = 0;
    argsClobbered = preparing = false;
    epilogueLabel = {};
    faultStub = nullptr;
    faultUser = nullptr;
  }

  // Must be declared before gen: the assembler gets its address during construction and gives its
  // buffer back through it on destruction.
  HeapAllocator allocator;
  CpuFeatures features;
  Assembler gen;
  std::vector<Node> nodes;

  bool prolog = false;
  bool tramp = false;
  bool realized = false;
  bool failed = false;
  // The entry sequence sits at the end of the code and jumps back to bodyStart.
  uint32_t bodyStart = 0;
  uint32_t entryOffset = 0;
  int32_t frameSize = 0;
  // Locals start above the area where calls save JIT_R1 and JIT_R2.
  int32_t localTop = kCallSaveBytes;
  uint8_t calleeWritten = 0;  // bit per JIT_V register written or kept live
  uint8_t liveMask = 0;       // JIT_R registers to keep across the next call
  // Set once rcx or rdx may have been overwritten, after which getarg() is refused.
  bool argsClobbered = false;
  std::vector<PendingArg> args;
  bool preparing = false;
  JitNode epilogueLabel;
  FaultStub faultStub = nullptr;
  void* faultUser = nullptr;

  uint32_t here() const { return static_cast<uint32_t>(gen.getSize()); }

  // Each operation that writes a JIT register must report it here. Otherwise realize() would not
  // save a callee-saved register and the host caller would lose its value.
  void def(JitReg r) {
    if (isCalleeSaved(r)) calleeWritten |= uint8_t(1u << (r - JIT_V0));
  }

  JitNode addNode(Kind kind, uint32_t at, int32_t target) {
    nodes.push_back({kind, at, target});
    return JitNode{static_cast<int32_t>(nodes.size() - 1)};
  }

  // The reference points into the vector and becomes invalid as soon as another node is added.
  Node& node(JitNode n) {
    if (n.id < 0 || static_cast<size_t>(n.id) >= nodes.size()) contractBroken("unknown node");
    return nodes[static_cast<size_t>(n.id)];
  }

  JitNode newLabel(uint32_t at) { return addNode(Kind::Label, at, -1); }

  // A rel32 field follows the opcode bytes; its node is patched in realize().
  JitNode rel32Site() {
    // The displacement must be the last field of its instruction, because the CPU counts from the
    // instruction's end and realize() takes that to be four bytes after the field.
    gen.dd(0);
    return addNode(Kind::Rel32, here() - 4, -1);
  }
  JitNode jcc(Cond cc) {
    gen.db(0x0F);
    gen.db(0x80 | cc);
    return rel32Site();
  }
  JitNode jmpRel() {
    gen.db(0xE9);
    return rel32Site();
  }

  void scratchImm(int64_t v) { gen.mov(r11, static_cast<uint64_t>(v)); }

  void compare(JitReg a, JitReg b) { gen.cmp(hostReg(a), hostReg(b)); }
  void compareImm(JitReg a, int64_t v) {
    // test against itself sets the flags as a comparison with zero would, in a shorter form.
    if (v == 0) {
      gen.test(hostReg(a), hostReg(a));
    } else if (fitsImm32(v)) {
      gen.cmp(hostReg(a), static_cast<uint32_t>(v));
    } else {
      // The constant occupies r11, so no other operand of the comparison may need it.
      scratchImm(v);
      gen.cmp(hostReg(a), r11);
    }
  }
  void setcc(Cond cc, JitReg r0) {
    // setcc writes a single byte, so the result passes through al and is widened to exactly 0 or
    // 1. The comparison is already done, so r0 may be one of its operands. rax is lost.
    gen.db(0x0F);
    gen.db(0x90 | cc);
    gen.db(0xC0);  // setcc al
    gen.movzx(hostReg(r0).cvt32(), al);
    def(r0);
  }

  // r0 = r1 <op> r2 for commutative two-operand instructions.
  template <class Op>
  void commutative(JitReg r0, JitReg r1, JitReg r2, Op op) {
    // When r0 is also r2, moving r1 in first would destroy an operand, so the operation is applied
    // the other way round.
    const Reg64& d = hostReg(r0);
    if (r0 == r1) {
      op(d, hostReg(r2));
    } else if (r0 == r2) {
      op(d, hostReg(r1));
    } else {
      gen.mov(d, hostReg(r1));
      op(d, hostReg(r2));
    }
    def(r0);
  }

  // r0 = r1 <op> imm for and/or/xor with a sign-extended 32-bit immediate form.
  template <class OpImm, class OpReg>
  void logicImm(JitReg r0, JitReg r1, int64_t v, OpImm opImm, OpReg opReg) {
    const Reg64& d = hostReg(r0);
    // A mask such as 0x80000000 goes through r11, because the immediate form would extend it to
    // 0xFFFFFFFF80000000.
    if (fitsImm32(v)) {
      if (r0 != r1) gen.mov(d, hostReg(r1));
      opImm(d, static_cast<uint32_t>(v));
    } else {
      scratchImm(v);
      if (r0 != r1) gen.mov(d, hostReg(r1));
      opReg(d, r11);
    }
    def(r0);
  }

  // kind is 0 for left, 1 for arithmetic right and 2 for logical right. x86 takes the count from
  // cl, modulo 64, so rcx is lost and arguments can no longer be fetched.
  void shiftReg(JitReg r0, JitReg r1, JitReg r2, int kind) {
    const Reg64& d = hostReg(r0);
    gen.mov(rcx, hostReg(r2));  // before r0 may overwrite r2
    if (r0 != r1) gen.mov(d, hostReg(r1));
    if (kind == 0) gen.shl(d, cl);
    if (kind == 1) gen.sar(d, cl);
    if (kind == 2) gen.shr(d, cl);
    argsClobbered = true;
    def(r0);
  }
  void shiftImm(JitReg r0, JitReg r1, int64_t amount, int kind) {
    const Reg64& d = hostReg(r0);
    // Reduced modulo 64 to match the register form; a count of zero leaves just the move.
    const int n = static_cast<int>(amount & 63);
    if (r0 != r1) gen.mov(d, hostReg(r1));
    if (n != 0) {
      if (kind == 0) gen.shl(d, n);
      if (kind == 1) gen.sar(d, n);
      if (kind == 2) gen.shr(d, n);
    }
    def(r0);
  }

  void divide(bool isSigned, const Reg64* quotient, const Reg64* remainder, JitReg r1, JitReg r2) {
    // The dividend is rdx:rax, so rdx is filled with the sign or with zero. x86 raises a fault for
    // a zero divisor and for the most negative value divided by -1, so generated code has to
    // branch around both beforehand.
    gen.mov(rax, hostReg(r1));
    if (isSigned) {
      gen.cqo();
      gen.idiv(hostReg(r2));
    } else {
      gen.xor_(edx, edx);
      gen.div(hostReg(r2));
    }
    // Results are copied after the division, so an output may share a register with an input.
    if (quotient != nullptr) gen.mov(*quotient, rax);
    if (remainder != nullptr) gen.mov(*remainder, rdx);
    argsClobbered = true;
  }

  // Memory operand [base + disp] with any 64-bit displacement.
  RegExp baseDisp(JitReg base, int64_t disp) {
    if (fitsImm32(disp)) return baseReg(base) + static_cast<int32_t>(disp);
    scratchImm(disp);
    return baseReg(base) + r11;
  }
  // An address that fits a signed 32-bit field is encoded directly; any other goes through r11.
  RegExp absolute(const void* address) {
    const auto v = reinterpret_cast<int64_t>(address);
    if (fitsImm32(v)) return RegExp(static_cast<size_t>(v));
    scratchImm(v);
    return RegExp(r11);
  }

  // One instruction between a register and [base + disp]: [66] [REX] opcode ModRM [SIB] [disp].
  // opcode holds one or two bytes (the high one first).
  void memoryForm(bool operand16, bool wide, bool forceRex, uint32_t opcode, int reg, int base, int32_t disp) {
    // The longest form takes 10 bytes: two prefixes, two opcode bytes, ModRM, SIB and a four-byte
    // displacement.
    uint8_t bytes[16];
    size_t n = 0;
    if (operand16) bytes[n++] = 0x66;
    // REX bit 3 selects 64-bit operands, and bits 2 and 0 carry the fourth bit of the register and
    // base numbers. Loading r8d from [rbx + 8] gives 44 8B 43 08.
    const auto rex = uint8_t(0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((base & 8) ? 1 : 0));
    if (rex != 0x40 || forceRex) bytes[n++] = rex;
    if (opcode > 0xFF) bytes[n++] = uint8_t(opcode >> 8);
    bytes[n++] = uint8_t(opcode);
    const int low = base & 7;
    // Mode 0 with low bits 5 means an address without that base, so r13 takes a one-byte
    // displacement of zero instead.
    const int mod = disp == 0 && low != 5 ? 0 : disp >= -128 && disp <= 127 ? 1 : 2;
    bytes[n++] = uint8_t(mod << 6 | (reg & 7) << 3 | low);
    if (low == 4) bytes[n++] = 0x24;  // rsp and r12 as a base need a SIB byte
    if (mod == 1) bytes[n++] = uint8_t(int8_t(disp));
    if (mod == 2) {
      std::memcpy(bytes + n, &disp, 4);
      n += 4;
    }
    gen.put(bytes, n);
  }

  enum class Width : uint8_t { S8, U8, S16, U16, S32, U32, W64 };
  // Signed widths extend to 64 bits. The unsigned ones write a 32-bit register, which clears the
  // upper half on x86-64.
  void loadDisp(Width w, JitReg r0, JitReg base, int64_t disp) {
    if (!fitsImm32(disp)) {
      load(w, r0, baseDisp(base, disp));
      return;
    }
    const int reg = hostReg(r0).getIdx(), b = baseReg(base).getIdx(), d = static_cast<int32_t>(disp);
    switch (w) {
      case Width::S8: memoryForm(false, true, false, 0x0FBE, reg, b, d); break;
      case Width::U8: memoryForm(false, false, false, 0x0FB6, reg, b, d); break;
      case Width::S16: memoryForm(false, true, false, 0x0FBF, reg, b, d); break;
      case Width::U16: memoryForm(false, false, false, 0x0FB7, reg, b, d); break;
      case Width::S32: memoryForm(false, true, false, 0x63, reg, b, d); break;
      case Width::U32: memoryForm(false, false, false, 0x8B, reg, b, d); break;
      case Width::W64: memoryForm(false, true, false, 0x8B, reg, b, d); break;
    }
    def(r0);
  }
  void storeDisp(int bytes, JitReg base, int64_t disp, JitReg r1) {
    if (!fitsImm32(disp)) {
      store(bytes, baseDisp(base, disp), r1);
      return;
    }
    // No def() is needed, since a store changes no JIT register.
    const int reg = hostReg(r1).getIdx(), b = baseReg(base).getIdx(), d = static_cast<int32_t>(disp);
    switch (bytes) {
      case 1: memoryForm(false, false, true, 0x88, reg, b, d); break;
      case 2: memoryForm(true, false, false, 0x89, reg, b, d); break;
      case 4: memoryForm(false, false, false, 0x89, reg, b, d); break;
      case 8: memoryForm(false, true, false, 0x89, reg, b, d); break;
      default: contractBroken("store size must be 1, 2, 4 or 8");
    }
  }
  // The general form, for operands with an index, an absolute address or a displacement held in
  // r11. Its results match those of loadDisp.
  void load(Width w, JitReg r0, const RegExp& at) {
    const Reg64& d = hostReg(r0);
    switch (w) {
      case Width::S8: gen.movsx(d, byte[at]); break;
      case Width::U8: gen.movzx(d.cvt32(), byte[at]); break;
      case Width::S16: gen.movsx(d, word[at]); break;
      case Width::U16: gen.movzx(d.cvt32(), word[at]); break;
      case Width::S32: gen.movsxd(d, dword[at]); break;
      case Width::U32: gen.mov(d.cvt32(), dword[at]); break;
      case Width::W64: gen.mov(d, qword[at]); break;
    }
    def(r0);
  }
  void store(int bytes, const RegExp& at, JitReg r1) {
    const Reg64& v = hostReg(r1);
    switch (bytes) {
      case 1: gen.mov(byte[at], v.cvt8()); break;
      case 2: gen.mov(word[at], v.cvt16()); break;
      case 4: gen.mov(dword[at], v.cvt32()); break;
      case 8: gen.mov(qword[at], v); break;
      default: contractBroken("store size must be 1, 2, 4 or 8");
    }
  }

  void requireFrame(const char* what) {
    // Calls and locals use slots at rsp, which exist only once a frame was declared.
    if (!prolog && !tramp) contractBroken(what);
  }
};

// ---------------------------------------------------------------------------------------------

namespace {
// One assembler state kept per thread for the next JitState: a recompiler makes one per block.
thread_local std::unique_ptr<JitState::Impl> spareImpl;

void recycle(std::unique_ptr<JitState::Impl> impl) {
  // One spare is enough; a second state is simply destroyed. It is reset before being stored, so
  // taking it costs nothing.
  if (!impl || spareImpl) return;
  impl->reset();
  spareImpl = std::move(impl);
}
}  // namespace

JitState::JitState(const CpuFeatures& features) {
  // lzcnt is the feature that changes what is emitted. A further feature used by an emitter would
  // have to be compared here as well.
  if (spareImpl && spareImpl->features.lzcnt == features.lzcnt) {
    impl_ = std::move(spareImpl);
  } else {
    impl_ = std::make_unique<Impl>(features);
  }
  // xbyak's latched error outlives the assembler that caused it and would otherwise make this
  // state's realize() fail.
  Xbyak::ClearError();
}

JitState::~JitState() { recycle(std::move(impl_)); }

#define IMPL (*impl_)
#define GEN (impl_->gen)
#define R(x) hostReg(x)

// --- Functions, frames and arguments ---

void JitState::prolog() {
  // No instruction is emitted here, because the registers to save are not known until the body is
  // finished. realize() writes the real entry after the body.
  if (IMPL.prolog || IMPL.tramp) contractBroken("prolog() after a prologue or tramp()");
  IMPL.prolog = true;
  IMPL.bodyStart = IMPL.here();
  IMPL.frameSize = std::max(IMPL.frameSize, kCallSaveBytes);
  IMPL.epilogueLabel = IMPL.newLabel(kUnbound);
}

void JitState::frame(int32_t size) {
  if (!IMPL.prolog) contractBroken("frame() without prolog()");
  // Frame requests can only enlarge the frame, so repeated calls keep the largest.
  IMPL.frameSize = std::max(IMPL.frameSize, size);
}

void JitState::tramp(int32_t size) {
  // Tramp code runs in a frame its caller has already set up, so it gets no entry or epilogue and
  // the given size is a fixed limit.
  if (IMPL.prolog || IMPL.tramp) contractBroken("tramp() after a prologue");
  if (size < kCallSaveBytes) contractBroken("tramp() frame smaller than the call-save area");
  IMPL.tramp = true;
  IMPL.frameSize = size;
}

int32_t JitState::allocai(int32_t size) {
  IMPL.requireFrame("allocai() without a frame");
  // Returns an offset from the frame base, with sizes rounded up to 8. The first local is at 16,
  // and after one of 12 bytes the next is at 32.
  const int32_t offset = IMPL.localTop;
  IMPL.localTop += (std::max(size, 1) + 7) & ~7;
  if (IMPL.tramp && IMPL.localTop > IMPL.frameSize) contractBroken("allocai() beyond the tramp frame");
  IMPL.frameSize = std::max(IMPL.frameSize, IMPL.localTop);
  return offset;
}

namespace {
const Reg64& argReg(int index) {
  // The first four integer argument registers of the System V x86-64 convention, in order.
  static const Reg64 table[4] = {rdi, rsi, rdx, rcx};
  if (index < 0 || index > 3) contractBroken("argument index beyond 3");
  return table[index];
}
}  // namespace

void JitState::getarg(JitReg r0, int index) {
  // Arguments are read straight from the host's registers, so they must be fetched before a call,
  // division, variable shift or other operation that overwrites those registers.
  if (!IMPL.prolog || IMPL.argsClobbered) contractBroken("getarg() outside a function's start");
  GEN.mov(R(r0), argReg(index));
  IMPL.def(r0);
}

void JitState::getarg_i(JitReg r0, int index) {
  if (!IMPL.prolog || IMPL.argsClobbered) contractBroken("getarg() outside a function's start");
  GEN.movsxd(R(r0), argReg(index).cvt32());
  IMPL.def(r0);
}

void JitState::getarg_ui(JitReg r0, int index) {
  if (!IMPL.prolog || IMPL.argsClobbered) contractBroken("getarg() outside a function's start");
  GEN.mov(R(r0).cvt32(), argReg(index).cvt32());
  IMPL.def(r0);
}

void JitState::ret() {
  if (!IMPL.prolog) {
    GEN.ud2();  // tramp code never returns: it leaves by jumping
    return;
  }
  // Returns jump to one shared epilogue, whose size depends on registers the body may still write.
  patch_at(IMPL.jmpRel(), IMPL.epilogueLabel);
}

void JitState::retr(JitReg r0) {
  // The value is in rax before the jump, and the epilogue leaves rax alone.
  GEN.mov(rax, R(r0));
  ret();
}

void JitState::reti(int64_t i0) {
  GEN.mov(rax, static_cast<uint64_t>(i0));
  ret();
}

void JitState::epilog() { GEN.ud2(); }  // nothing may fall off the end

// --- Moves and arithmetic ---

void JitState::movr(JitReg r0, JitReg r1) {
  if (r0 != r1) GEN.mov(R(r0), R(r1));
  IMPL.def(r0);
}

void JitState::movi(JitReg r0, int64_t i0) {
  const Reg64& d = R(r0);
  // Chooses the shortest encoding. The xor changes the flags, which is acceptable because each
  // comparison here is emitted together with its use.
  if (i0 == 0) {
    GEN.xor_(d.cvt32(), d.cvt32());
  } else if (i0 > 0 && i0 <= int64_t{0xFFFFFFFF}) {
    GEN.mov(d.cvt32(), static_cast<uint32_t>(i0));
  } else {
    GEN.mov(d, static_cast<uint64_t>(i0));
  }
  IMPL.def(r0);
}

void JitState::movi(JitReg r0, JitNode label) {
  const int idx = R(r0).getIdx();
  // Encoded by hand so that the constant keeps its full eight bytes whatever its value. The field
  // is filled with the label's run address when the code is placed.
  GEN.db(idx >= 8 ? 0x49 : 0x48);
  GEN.db(0xB8 | (idx & 7));
  GEN.dq(0);
  const JitNode site = IMPL.addNode(Impl::Kind::Abs64, IMPL.here() - 8, -1);
  patch_at(site, label);
  IMPL.def(r0);
}

void JitState::addr(JitReg r0, JitReg r1, JitReg r2) {
  // lea adds into a third register without changing either source.
  if (r0 == r1) {
    GEN.add(R(r0), R(r2));
  } else if (r0 == r2) {
    GEN.add(R(r0), R(r1));
  } else {
    GEN.lea(R(r0), ptr[R(r1) + R(r2)]);
  }
  IMPL.def(r0);
}

void JitState::addi_ui(JitReg r0, JitReg r1, int64_t i0) {
  // Adds and keeps the low 32 bits, zero-extended: 0xFFFFFFFF plus 1 gives 0.
  if (!fitsImm32(i0)) {
    addi(r0, r1, i0);
    extr_ui(r0, r0);
    return;
  }
  if (i0 == 0) {
    GEN.mov(R(r0).cvt32(), R(r1).cvt32());
  } else {
    GEN.lea(R(r0).cvt32(), ptr[R(r1) + static_cast<int32_t>(i0)]);
  }
  IMPL.def(r0);
}

void JitState::addi(JitReg r0, JitReg r1, int64_t i0) {
  if (fitsImm32(i0)) {
    // Adding zero in place emits nothing, though the register is still reported as written.
    if (r0 == r1) {
      if (i0 != 0) GEN.add(R(r0), static_cast<uint32_t>(i0));
    } else if (i0 == 0) {
      GEN.mov(R(r0), R(r1));
    } else {
      IMPL.memoryForm(false, true, false, 0x8D, R(r0).getIdx(), R(r1).getIdx(), static_cast<int32_t>(i0));  // lea
    }
  } else {
    IMPL.scratchImm(i0);
    GEN.lea(R(r0), ptr[R(r1) + r11]);
  }
  IMPL.def(r0);
}

void JitState::subr(JitReg r0, JitReg r1, JitReg r2) {
  if (r1 == r2) {
    GEN.xor_(R(r0).cvt32(), R(r0).cvt32());
  } else if (r0 == r2) {
    GEN.neg(R(r0));
    GEN.add(R(r0), R(r1));
  } else {
    if (r0 != r1) GEN.mov(R(r0), R(r1));
    GEN.sub(R(r0), R(r2));
  }
  IMPL.def(r0);
}

void JitState::subi(JitReg r0, JitReg r1, int64_t i0) {
  // The most negative value has no positive counterpart, so negating it would overflow; it is
  // subtracted from a register instead.
  if (i0 != std::numeric_limits<int64_t>::min()) {
    addi(r0, r1, -i0);
    return;
  }
  IMPL.scratchImm(i0);
  if (r0 != r1) GEN.mov(R(r0), R(r1));
  GEN.sub(R(r0), r11);
  IMPL.def(r0);
}

void JitState::rsbi(JitReg r0, JitReg r1, int64_t i0) {
  // Computes i0 - r1 as -r1 + i0.
  negr(r0, r1);
  addi(r0, r0, i0);
}

void JitState::negr(JitReg r0, JitReg r1) {
  if (r0 != r1) GEN.mov(R(r0), R(r1));
  GEN.neg(R(r0));
  IMPL.def(r0);
}

void JitState::mulr(JitReg r0, JitReg r1, JitReg r2) {
  // Keeps the low 64 bits, which are the same for signed and unsigned operands.
  IMPL.commutative(r0, r1, r2, [this](const Reg64& d, const Reg64& s) { GEN.imul(d, s); });
}

void JitState::muli(JitReg r0, JitReg r1, int64_t i0) {
  if (fitsImm32(i0)) {
    GEN.imul(R(r0), R(r1), static_cast<int>(i0));
  } else {
    IMPL.scratchImm(i0);
    if (r0 != r1) GEN.mov(R(r0), R(r1));
    GEN.imul(R(r0), r11);
  }
  IMPL.def(r0);
}

void JitState::divr(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.divide(true, &R(r0), nullptr, r1, r2);
  IMPL.def(r0);
}
void JitState::divr_u(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.divide(false, &R(r0), nullptr, r1, r2);
  IMPL.def(r0);
}
void JitState::remr(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.divide(true, nullptr, &R(r0), r1, r2);
  IMPL.def(r0);
}
void JitState::remr_u(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.divide(false, nullptr, &R(r0), r1, r2);
  IMPL.def(r0);
}
void JitState::qdivr(JitReg o1, JitReg o2, JitReg r1, JitReg r2) {
  // Both results are moved out one after the other, so a shared register would lose the quotient.
  if (o1 == o2) contractBroken("qdivr() with one register for quotient and remainder");
  IMPL.divide(true, &R(o1), &R(o2), r1, r2);
  IMPL.def(o1);
  IMPL.def(o2);
}
void JitState::qdivr_u(JitReg o1, JitReg o2, JitReg r1, JitReg r2) {
  if (o1 == o2) contractBroken("qdivr_u() with one register for quotient and remainder");
  IMPL.divide(false, &R(o1), &R(o2), r1, r2);
  IMPL.def(o1);
  IMPL.def(o2);
}

void JitState::andr(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.commutative(r0, r1, r2, [this](const Reg64& d, const Reg64& s) { GEN.and_(d, s); });
}

void JitState::andi(JitReg r0, JitReg r1, int64_t i0) {
  // These masks have shorter forms than a general and. 0xFFFFFFFF would not fit a signed
  // immediate, but a 32-bit move does the same job.
  switch (i0) {
    case 0xFF: GEN.movzx(R(r0).cvt32(), R(r1).cvt8()); break;
    case 0xFFFF: GEN.movzx(R(r0).cvt32(), R(r1).cvt16()); break;
    case 0xFFFFFFFF: GEN.mov(R(r0).cvt32(), R(r1).cvt32()); break;
    case 0: GEN.xor_(R(r0).cvt32(), R(r0).cvt32()); break;
    case -1: movr(r0, r1); break;
    default:
      IMPL.logicImm(r0, r1, i0, [this](const Reg64& d, uint32_t v) { GEN.and_(d, v); },
                    [this](const Reg64& d, const Reg64& s) { GEN.and_(d, s); });
  }
  IMPL.def(r0);
}

void JitState::orr(JitReg r0, JitReg r1, JitReg r2) {
  IMPL.commutative(r0, r1, r2, [this](const Reg64& d, const Reg64& s) { GEN.or_(d, s); });
}

void JitState::ori(JitReg r0, JitReg r1, int64_t i0) {
  // For zero the operation is dropped, but logicImm still copies r1 into r0.
  IMPL.logicImm(r0, r1, i0, [this](const Reg64& d, uint32_t v) { if (v != 0) GEN.or_(d, v); },
                [this](const Reg64& d, const Reg64& s) { GEN.or_(d, s); });
}

void JitState::xorr(JitReg r0, JitReg r1, JitReg r2) {
  // A register xored with itself is zero whatever it holds, so the operands need not be read.
  if (r1 == r2) {
    GEN.xor_(R(r0).cvt32(), R(r0).cvt32());
    IMPL.def(r0);
    return;
  }
  IMPL.commutative(r0, r1, r2, [this](const Reg64& d, const Reg64& s) { GEN.xor_(d, s); });
}

void JitState::xori(JitReg r0, JitReg r1, int64_t i0) {
  // Flipping all bits is a plain not and needs no constant.
  if (i0 == -1) {
    comr(r0, r1);
    return;
  }
  IMPL.logicImm(r0, r1, i0, [this](const Reg64& d, uint32_t v) { if (v != 0) GEN.xor_(d, v); },
                [this](const Reg64& d, const Reg64& s) { GEN.xor_(d, s); });
}

void JitState::comr(JitReg r0, JitReg r1) {
  if (r0 != r1) GEN.mov(R(r0), R(r1));
  GEN.not_(R(r0));
  IMPL.def(r0);
}

void JitState::lshr(JitReg r0, JitReg r1, JitReg r2) { IMPL.shiftReg(r0, r1, r2, 0); }
void JitState::lshi(JitReg r0, JitReg r1, int64_t i0) { IMPL.shiftImm(r0, r1, i0, 0); }
void JitState::rshr(JitReg r0, JitReg r1, JitReg r2) { IMPL.shiftReg(r0, r1, r2, 1); }
void JitState::rshi(JitReg r0, JitReg r1, int64_t i0) { IMPL.shiftImm(r0, r1, i0, 1); }
void JitState::rshr_u(JitReg r0, JitReg r1, JitReg r2) { IMPL.shiftReg(r0, r1, r2, 2); }
void JitState::rshi_u(JitReg r0, JitReg r1, int64_t i0) { IMPL.shiftImm(r0, r1, i0, 2); }

void JitState::clzr(JitReg r0, JitReg r1) {
  if (IMPL.features.lzcnt) {
    GEN.lzcnt(R(r0), R(r1));
  } else {
    // bsr leaves its destination undefined for zero: pick 127 then, and 127 ^ 63 = 64.
    GEN.bsr(rax, R(r1));
    // mov leaves the flags alone, so cmovz still sees bsr's zero flag. For an input of 1, bsr
    // gives 0 and 0 ^ 63 = 63 leading zeros.
    GEN.mov(ecx, 127);
    GEN.cmovz(eax, ecx);
    GEN.xor_(eax, 63);
    GEN.mov(R(r0).cvt32(), eax);
    IMPL.argsClobbered = true;
  }
  IMPL.def(r0);
}

// --- Extensions ---

void JitState::extr_c(JitReg r0, JitReg r1) { GEN.movsx(R(r0), R(r1).cvt8()); IMPL.def(r0); }
void JitState::extr_uc(JitReg r0, JitReg r1) { GEN.movzx(R(r0).cvt32(), R(r1).cvt8()); IMPL.def(r0); }
void JitState::extr_s(JitReg r0, JitReg r1) { GEN.movsx(R(r0), R(r1).cvt16()); IMPL.def(r0); }
void JitState::extr_us(JitReg r0, JitReg r1) { GEN.movzx(R(r0).cvt32(), R(r1).cvt16()); IMPL.def(r0); }
void JitState::extr_i(JitReg r0, JitReg r1) { GEN.movsxd(R(r0), R(r1).cvt32()); IMPL.def(r0); }
// Writing a 32-bit register clears its upper half, so a plain move is the zero extension.
void JitState::extr_ui(JitReg r0, JitReg r1) { GEN.mov(R(r0).cvt32(), R(r1).cvt32()); IMPL.def(r0); }

// --- Compare and set ---

// suffix is empty for the signed forms and _u for the unsigned ones.
#define COMPARE_SET(name, suffix, cc)                                 \
  void JitState::name##r##suffix(JitReg r0, JitReg r1, JitReg r2) {   \
    IMPL.compare(r1, r2);                                             \
    IMPL.setcc(cc, r0);                                               \
  }                                                                   \
  void JitState::name##i##suffix(JitReg r0, JitReg r1, int64_t i0) {  \
    IMPL.compareImm(r1, i0);                                          \
    IMPL.setcc(cc, r0);                                               \
  }
// The unsigned forms use the below and above conditions. Their immediates are still sign-extended,
// so -1 stands for the largest 64-bit value in an unsigned comparison.
COMPARE_SET(lt, , kL)
COMPARE_SET(lt, _u, kB)
COMPARE_SET(le, , kLE)
COMPARE_SET(le, _u, kBE)
COMPARE_SET(eq, , kE)
COMPARE_SET(ge, , kGE)
COMPARE_SET(ge, _u, kAE)
COMPARE_SET(gt, , kG)
COMPARE_SET(gt, _u, kA)
COMPARE_SET(ne, , kNE)
#undef COMPARE_SET

void JitState::movnr(JitReg r0, JitReg r1, JitReg r2) {
  // r0 keeps its old value when r2 is zero, so it is an input as well as the result.
  GEN.test(R(r2), R(r2));
  GEN.cmovnz(R(r0), R(r1));
  IMPL.def(r0);
}

void JitState::movzr(JitReg r0, JitReg r1, JitReg r2) {
  GEN.test(R(r2), R(r2));
  GEN.cmovz(R(r0), R(r1));
  IMPL.def(r0);
}

// --- Loads and stores ---

using W = JitState::Impl::Width;
// Register-plus-offset loads go through loadDisp, which writes the bytes directly. Absolute and
// indexed ones use the assembler's general operand.
#define LOAD_FORMS(suffix, width)                                                         \
  void JitState::ldr_##suffix(JitReg r0, JitReg r1) { IMPL.loadDisp(width, r0, r1, 0); } \
  void JitState::ldi_##suffix(JitReg r0, const void* a) { IMPL.load(width, r0, IMPL.absolute(a)); } \
  void JitState::ldxr_##suffix(JitReg r0, JitReg r1, JitReg r2) {                          \
    IMPL.load(width, r0, R(r1) + R(r2));                                                   \
  }                                                                                        \
  void JitState::ldxi_##suffix(JitReg r0, JitReg r1, int64_t i0) {                         \
    IMPL.loadDisp(width, r0, r1, i0);                                                      \
  }
LOAD_FORMS(c, W::S8)
LOAD_FORMS(uc, W::U8)
LOAD_FORMS(s, W::S16)
LOAD_FORMS(us, W::U16)
LOAD_FORMS(i, W::S32)
LOAD_FORMS(ui, W::U32)
LOAD_FORMS(l, W::W64)
#undef LOAD_FORMS

void JitState::ldxsi_l(JitReg r0, JitReg r1, JitReg r2, int32_t i0) {
  IMPL.load(W::W64, r0, R(r1) + R(r2) * 8 + i0);
}
namespace {
int indexScale(int scale) {
  // x86 can encode just these four scales in an address.
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8) contractBroken("an index scales by 1, 2, 4 or 8");
  return scale;
}
}  // namespace

void JitState::ldxri_ui(JitReg r0, JitReg r1, JitReg r2, int scale, int32_t i0) {
  IMPL.load(W::U32, r0, R(r1) + R(r2) * indexScale(scale) + i0);
}
void JitState::ldxri_l(JitReg r0, JitReg r1, JitReg r2, int scale, int32_t i0) {
  IMPL.load(W::W64, r0, R(r1) + R(r2) * indexScale(scale) + i0);
}

namespace {
// At eight bytes nothing is left to extend, so both signs share one width.
W unalignedWidth(int size, bool isSigned) {
  switch (size) {
    case 1: return isSigned ? W::S8 : W::U8;
    case 2: return isSigned ? W::S16 : W::U16;
    case 4: return isSigned ? W::S32 : W::U32;
    case 8: return W::W64;
    default: contractBroken("unaligned access size must be 1, 2, 4 or 8");
  }
}
}  // namespace

// x86 accesses memory at any alignment, so the unaligned forms are plain accesses.
void JitState::unldr(JitReg r0, JitReg r1, int size) { IMPL.load(unalignedWidth(size, true), r0, RegExp(R(r1))); }
void JitState::unldr_u(JitReg r0, JitReg r1, int size) { IMPL.load(unalignedWidth(size, false), r0, RegExp(R(r1))); }
void JitState::unstr(JitReg r0, JitReg r1, int size) { IMPL.store(size, RegExp(R(r0)), r1); }

// The operand order follows the name: stxi takes the offset first, sti the address first and stxr
// both address registers before the value.
#define STORE_FORMS(suffix, bytes)                                                             \
  void JitState::str_##suffix(JitReg r0, JitReg r1) { IMPL.storeDisp(bytes, r0, 0, r1); }      \
  void JitState::sti_##suffix(const void* a, JitReg r0) { IMPL.store(bytes, IMPL.absolute(a), r0); } \
  void JitState::stxr_##suffix(JitReg r0, JitReg r1, JitReg r2) { IMPL.store(bytes, R(r0) + R(r1), r2); } \
  void JitState::stxi_##suffix(int64_t i0, JitReg r0, JitReg r1) {                             \
    IMPL.storeDisp(bytes, r0, i0, r1);                                                         \
  }
STORE_FORMS(c, 1)
STORE_FORMS(s, 2)
STORE_FORMS(i, 4)
STORE_FORMS(l, 8)
#undef STORE_FORMS

void JitState::addxi_l(int64_t i0, JitReg r0, int64_t i1) {
  // A large offset and a large addend would both need r11, so at least one of them must fit 32
  // bits.
  if (!fitsImm32(i1) && !fitsImm32(i0)) contractBroken("addxi_l takes a 32-bit offset or a 32-bit addend");
  if (fitsImm32(i1)) {
    GEN.add(qword[IMPL.baseDisp(r0, i0)], static_cast<uint32_t>(i1));
  } else {
    IMPL.scratchImm(i1);
    GEN.add(qword[IMPL.baseDisp(r0, i0)], r11);
  }
}

// --- Compare and branch ---

#define BRANCH(name, suffix, cc)                            \
  JitNode JitState::name##r##suffix(JitReg r0, JitReg r1) {  \
    IMPL.compare(r0, r1);                                    \
    return IMPL.jcc(cc);                                     \
  }                                                          \
  JitNode JitState::name##i##suffix(JitReg r0, int64_t i0) { \
    IMPL.compareImm(r0, i0);                                 \
    return IMPL.jcc(cc);                                     \
  }
// Each form returns the node of its jump, which the caller must patch to a label. One left without
// a target leads to the fault stub.
BRANCH(blt, , kL)
BRANCH(blt, _u, kB)
BRANCH(ble, , kLE)
BRANCH(ble, _u, kBE)
BRANCH(beq, , kE)
BRANCH(bge, , kGE)
BRANCH(bge, _u, kAE)
BRANCH(bgt, , kG)
BRANCH(bgt, _u, kA)
BRANCH(bne, , kNE)
#undef BRANCH

namespace {
template <class Gen>
void testImm(Gen& gen, const Reg64& r, int64_t v) {
  if (fitsImm32(v)) {
    gen.test(r, static_cast<uint32_t>(v));  // sign-extended, as v itself is
  } else {
    gen.mov(r11, static_cast<uint64_t>(v));
    gen.test(r, r11);
  }
}
}  // namespace

JitNode JitState::bnexi_uc(JitReg r1, int64_t i0, int64_t i1) {
  // Compares a byte in memory with the low eight bits of i1, without loading it into a JIT
  // register.
  GEN.cmp(byte[IMPL.baseDisp(r1, i0)], static_cast<uint8_t>(i1));
  return IMPL.jcc(kNE);
}
JitNode JitState::bnexri_uc(JitReg r1, JitReg r2, int32_t i0, int64_t i1) {
  GEN.cmp(byte[baseReg(r1) + R(r2) + i0], static_cast<uint8_t>(i1));
  return IMPL.jcc(kNE);
}
JitNode JitState::beqxi_ui(JitReg r1, int64_t i0, int64_t i1) {
  // The comparison is 32 bits wide, so i1 may be given signed or unsigned.
  GEN.cmp(dword[IMPL.baseDisp(r1, i0)], static_cast<uint32_t>(i1));
  return IMPL.jcc(kE);
}
JitNode JitState::beqxi_l(JitReg r1, int64_t i0, int64_t i1) {
  // A 64-bit comparison sign-extends its immediate, so a larger constant could not be expressed.
  if (!fitsImm32(i1)) contractBroken("beqxi_l compares with a 32-bit immediate");
  GEN.cmp(qword[IMPL.baseDisp(r1, i0)], static_cast<uint32_t>(i1));
  return IMPL.jcc(kE);
}
JitNode JitState::beqxr_l(JitReg r0, JitReg r1, int64_t i0) {
  GEN.cmp(R(r0), qword[IMPL.baseDisp(r1, i0)]);
  return IMPL.jcc(kE);
}
JitNode JitState::bnexr_ui(JitReg r0, JitReg r1, int64_t i0) {
  GEN.cmp(R(r0).cvt32(), dword[IMPL.baseDisp(r1, i0)]);
  return IMPL.jcc(kNE);
}
JitNode JitState::bnexr_l(JitReg r0, JitReg r1, int64_t i0) {
  GEN.cmp(R(r0), qword[IMPL.baseDisp(r1, i0)]);
  return IMPL.jcc(kNE);
}
JitNode JitState::bbsxr(JitReg r1, JitReg r2, int32_t i0) {
  // The table's 64-bit word holding the bit, then a register bit test (which takes the bit number
  // modulo 64): far quicker than a bit test on memory.
  GEN.mov(r11, R(r2));
  // Bit 70 lies in word 70 >> 6 = 1, at position 70 mod 64 = 6. bt copies the bit into the carry
  // flag, which the kB condition tests.
  GEN.shr(r11, 6);
  GEN.mov(r11, qword[baseReg(r1) + r11 * 8 + i0]);
  GEN.bt(r11, R(r2));
  return IMPL.jcc(kB);
}

JitNode JitState::bmsr(JitReg r0, JitReg r1) {
  // Branches when the operands have at least one bit in common; the bmc forms branch when they
  // have none.
  GEN.test(R(r0), R(r1));
  return IMPL.jcc(kNE);
}
JitNode JitState::bmsi(JitReg r0, int64_t i0) {
  testImm(GEN, R(r0), i0);
  return IMPL.jcc(kNE);
}
JitNode JitState::bmcr(JitReg r0, JitReg r1) {
  GEN.test(R(r0), R(r1));
  return IMPL.jcc(kE);
}
JitNode JitState::bmci(JitReg r0, int64_t i0) {
  testImm(GEN, R(r0), i0);
  return IMPL.jcc(kE);
}

// --- Jumps, labels and patching ---

JitNode JitState::jmpi() { return IMPL.jmpRel(); }

void JitState::jmpi(const void* target) {
  // The code moves after assembly, so absolute targets go through a register.
  GEN.mov(r11, reinterpret_cast<uint64_t>(target));
  GEN.jmp(r11);
}

void JitState::jmpr(JitReg r0) { GEN.jmp(R(r0)); }

// label() binds at the current position, while forward() makes a label that link() must bind
// later.
JitNode JitState::label() { return IMPL.newLabel(IMPL.here()); }
JitNode JitState::indirect() { return IMPL.newLabel(IMPL.here()); }
JitNode JitState::forward() { return IMPL.newLabel(kUnbound); }

void JitState::link(JitNode label) {
  auto& n = IMPL.node(label);
  if (n.kind != Impl::Kind::Label) contractBroken("link() of a node that is not a label");
  // Binding twice would silently redirect branches already aimed at the label.
  if (n.at != kUnbound) contractBroken("link() of a label bound twice");
  n.at = IMPL.here();
}

// Points an earlier branch at the next instruction to be emitted.
void JitState::patch(JitNode node) { patch_at(node, label()); }

void JitState::patch_at(JitNode node, JitNode label) {
  auto& n = IMPL.node(node);
  if (n.kind == Impl::Kind::Label) contractBroken("patch of a label");
  if (IMPL.node(label).kind != Impl::Kind::Label) contractBroken("patch target is not a label");
  // Only the connection is recorded. The label may still be unbound, because distances are
  // computed in realize().
  n.target = label.id;
}

// --- Calls ---

void JitState::prepare() {
  // Starts a call: prepare(), then the arguments in order, then finishi() or finishr().
  IMPL.args.clear();
  IMPL.preparing = true;
}

void JitState::pushargr(JitReg r0) {
  if (!IMPL.preparing || IMPL.args.size() >= 3) contractBroken("more than three call arguments");
  IMPL.args.push_back({true, r0, 0});
}

void JitState::pushargi(int64_t i0) {
  if (!IMPL.preparing || IMPL.args.size() >= 3) contractBroken("more than three call arguments");
  // The register is a filler that emitCall does not read for an immediate.
  IMPL.args.push_back({false, JIT_R0, i0});
}

namespace {
void emitCall(JitState::Impl& s, const Reg64* target, const void* function) {
  s.requireFrame("call without a frame");
  if (!s.preparing) contractBroken("call without prepare()");
  // A call can destroy the caller-saved registers. JIT_R1 and JIT_R2 have save slots when marked
  // live, but JIT_R0 has none and must be treated as lost.
  const bool keepR1 = (s.liveMask & (1u << JIT_R1)) != 0;
  const bool keepR2 = (s.liveMask & (1u << JIT_R2)) != 0;
  if (keepR1) s.gen.mov(qword[rsp], hostReg(JIT_R1));
  if (keepR2) s.gen.mov(qword[rsp + 8], hostReg(JIT_R2));
  static const Reg64 argRegs[3] = {rdi, rsi, rdx};
  // JIT registers are never argument registers, so loading one argument cannot overwrite the
  // source of the next or the call target.
  for (size_t i = 0; i < s.args.size(); ++i) {
    const auto& a = s.args[i];
    if (a.isReg) {
      s.gen.mov(argRegs[i], hostReg(a.reg));
    } else {
      s.gen.mov(argRegs[i], static_cast<uint64_t>(a.imm));
    }
  }
  if (target != nullptr) {
    s.gen.call(*target);
  } else {
    // The code is moved after assembly, so a relative call would miss; the absolute address goes
    // through rax.
    s.gen.mov(rax, reinterpret_cast<uint64_t>(function));
    s.gen.call(rax);
  }
  // The restores do not touch rax, so the return value is still there for retval().
  if (keepR1) s.gen.mov(hostReg(JIT_R1), qword[rsp]);
  if (keepR2) s.gen.mov(hostReg(JIT_R2), qword[rsp + 8]);
  // Liveness holds for one call only and must be declared again before the next.
  s.liveMask = 0;
  s.args.clear();
  s.preparing = false;
  s.argsClobbered = true;
}
}  // namespace

void JitState::finishi(const void* function) { emitCall(IMPL, nullptr, function); }
void JitState::finishr(JitReg r0) { emitCall(IMPL, &R(r0), nullptr); }

// Must follow the call closely, since comparisons that set a register, divisions and further calls
// overwrite rax.
void JitState::retval(JitReg r0) { GEN.mov(R(r0), rax); IMPL.def(r0); }
void JitState::retval_i(JitReg r0) { GEN.movsxd(R(r0), eax); IMPL.def(r0); }
void JitState::retval_ui(JitReg r0) { GEN.mov(R(r0).cvt32(), eax); IMPL.def(r0); }

void JitState::live(JitReg r0) {
  if (r0 >= kJitRegCount) contractBroken("unknown register");
  // Caller-saved registers are instead saved around the next call by emitCall.
  if (isCalleeSaved(r0)) {
    IMPL.def(r0);  // a live callee-saved register is kept by the prologue
  } else {
    IMPL.liveMask |= uint8_t(1u << r0);
  }
}

void JitState::name(const char* text) { names_.emplace_back(text, IMPL.here()); }

// --- Realizing and placing code ---

void JitState::set_fault_stub(FaultStub stub, void* user) {
  IMPL.faultStub = stub;
  IMPL.faultUser = user;
}

// After clear_state() the assembler is gone, and the size noted at placement is returned.
size_t JitState::current_size() const { return impl_ ? impl_->gen.getSize() : codeSize_; }

size_t JitState::realize() {
  if (!impl_) return 0;
  auto& s = IMPL;
  // Appending the epilogue and entry twice would break the code, so later calls return the first
  // result. emit() depends on this, as emit_at() calls realize() again.
  if (s.realized) return s.failed ? 0 : s.gen.getSize();
  s.realized = true;

  // The epilogue first, so that returns count as bound branches below.
  std::vector<Reg64> saved;
  int32_t frame = 0;
  if (s.prolog) {
    // Callee-saved registers the body writes, then a frame that keeps rsp 16-byte aligned.
    for (int v = 0; v < JIT_V_NUM; ++v) {
      if (s.calleeWritten & (1u << v)) saved.push_back(hostReg(static_cast<JitReg>(JIT_V0 + v)));
    }
    frame = (s.frameSize + 15) & ~15;
    // On entry the return address leaves rsp 8 bytes off alignment, and an even number of pushes
    // keeps it so. With two registers and a 16-byte frame, 8 + 16 + 24 = 48 is a multiple of 16.
    if (saved.size() % 2 == 0) frame += 8;
    link(s.epilogueLabel);
    name("epilogue");
    GEN.add(rsp, frame);
    // Popped in the reverse of the order in which the entry pushes them.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) GEN.pop(*it);
    GEN.ret();
  }

  // Branches with no defined target go to the fault stub rather than anywhere else.
  std::vector<size_t> dangling;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const auto& n = s.nodes[i];
    if (n.kind == Impl::Kind::Label) continue;
    if (n.target < 0 || s.nodes[static_cast<size_t>(n.target)].at == kUnbound) {
      // An address constant has no sensible fallback, whereas a branch can be sent to the stub.
      if (n.kind == Impl::Kind::Abs64) contractBroken("address of a label that was never bound");
      dangling.push_back(i);
    }
  }
  if (!dangling.empty()) {
    unboundBranches_ = static_cast<int>(dangling.size());
    const JitNode stub = label();
    name("fault_stub");
    // The callback emits through this same state after the scan for open branches, so it must give
    // its own branches bound targets.
    if (s.faultStub != nullptr) s.faultStub(*this, s.faultUser);
    GEN.ud2();
    for (size_t i : dangling) s.nodes[i].target = stub.id;
  }

  if (s.prolog) {
    // The function starts here, at the end of the code, now that the registers to save and the
    // frame size are settled.
    s.entryOffset = s.here();
    name("entry");
    for (const auto& r : saved) GEN.push(r);
    GEN.sub(rsp, frame);
    const JitNode toBody = s.jmpRel();
    patch_at(toBody, s.newLabel(s.bodyStart));
  }

  // Checked after the last byte is emitted and before the buffer is patched, because a failed
  // growth leaves the code incomplete.
  if (Xbyak::GetError() != 0) {
    s.failed = true;
    return 0;
  }
  auto* bytes = const_cast<uint8_t*>(s.gen.getCode());
  for (const auto& n : s.nodes) {
    if (n.kind != Impl::Kind::Rel32) continue;
    const uint32_t target = s.nodes[static_cast<size_t>(n.target)].at;
    // Counted from the end of the field: a field at 0x11 with its target at 0x40 gets 0x40 - 0x11
    // - 4 = 0x2B. The distance does not depend on where the code is placed, so it is patched once.
    const int32_t rel = static_cast<int32_t>(int64_t{target} - int64_t{n.at} - 4);
    std::memcpy(bytes + n.at, &rel, 4);
  }
  return s.gen.getSize();
}

namespace {
// Writes through one address but computes from the other, since code may be written through an
// alias of the place where it runs.
void applyAbsolute(const JitState::Impl& s, uint8_t* written, const uint8_t* placed) {
  for (const auto& n : s.nodes) {
    if (n.kind != JitState::Impl::Kind::Abs64) continue;
    const uint64_t address =
        reinterpret_cast<uint64_t>(placed) + s.nodes[static_cast<size_t>(n.target)].at;
    std::memcpy(written + n.at, &address, 8);
  }
}
}  // namespace

const void* JitState::emit_at(void* buffer, size_t capacity, const void* run_at) {
  // A state is placed once; later calls return the first address whatever buffer they pass.
  if (code_ != nullptr) return code_;
  const size_t size = realize();
  // A buffer that is too small leaves the state unplaced, so the caller may try again with a
  // larger one.
  if (size == 0 || buffer == nullptr || capacity < size) return nullptr;
  auto* written = static_cast<uint8_t*>(buffer);
  // Without a separate run address the code runs where it was written.
  const auto* placed = run_at != nullptr ? static_cast<const uint8_t*>(run_at) : written;
  std::memcpy(written, IMPL.gen.getCode(), size);
  applyAbsolute(IMPL, written, placed);
  code_ = placed;
  entry_ = placed + IMPL.entryOffset;
  codeSize_ = size;
  keepLabelOffsets();
  return code_;
}

const void* JitState::emit() {
  if (code_ != nullptr) return code_;
  const size_t size = realize();
  if (size == 0) return nullptr;
  ExecutableCode mem = ExecutableCode::map(size);
  if (!mem || emit_at(mem.writable(), size) == nullptr) return nullptr;
  // emit_at() has already recorded the address, but the mapping is released on return, so the
  // record must be undone.
  if (!mem.seal()) {
    code_ = entry_ = nullptr;
    codeSize_ = 0;
    return nullptr;
  }
  // Moving the owner does not move the mapping, so code_ and entry_ stay valid.
  owned_ = std::move(mem);
  return code_;
}

void JitState::keepLabelOffsets() {
  // Copies label positions out of the assembler state, so address() still works after that state
  // was recycled. Other nodes stay kUnbound and are rejected there.
  labelOffsets_.assign(impl_->nodes.size(), kUnbound);
  for (size_t i = 0; i < impl_->nodes.size(); ++i) {
    if (impl_->nodes[i].kind == Impl::Kind::Label) labelOffsets_[i] = impl_->nodes[i].at;
  }
}

void JitState::clear_state() {
  if (!impl_) return;
  // Offsets saved at placement are kept; otherwise they are taken now, before the nodes go.
  if (labelOffsets_.empty()) keepLabelOffsets();
  recycle(std::move(impl_));
}

const void* JitState::address(JitNode label) const {
  // Until placement only offsets exist. The result is an address where the code runs, not one in
  // its writable alias.
  if (code_ == nullptr) contractBroken("address() before the code was placed");
  if (label.id < 0 || static_cast<size_t>(label.id) >= labelOffsets_.size() ||
      labelOffsets_[static_cast<size_t>(label.id)] == kUnbound) {
    contractBroken("address() of a node that is not a bound label");
  }
  return static_cast<const uint8_t*>(code_) + labelOffsets_[static_cast<size_t>(label.id)];
}

}  // namespace dynarec
