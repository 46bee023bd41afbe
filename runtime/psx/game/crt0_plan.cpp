// The crt0 scan and plan: they only read guest words, through the reader, and only inside main RAM.
#include <array>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/crt0_boot.h"

namespace psx::game {
namespace {

constexpr const char* kPlanChannel = "crt0";
constexpr std::uint32_t kScanWords = 96;
constexpr std::uint32_t kHeapSizeLimit = 0x7FFFFF;
// Compared word for word with the start of the call target. A match is only reported in the plan's
// log line and changes nothing in the plan.
constexpr std::array<std::uint32_t, 3> kInitHeapThunk = {0x240A00A0, 0x01400008, 0x24090039};

// Must stay a power of two, because inMainRam uses kRamSize - 1 as an address mask.
constexpr std::uint32_t kRamSize = 2 * 1024 * 1024;

// What the scanner knows about a register. A loaded value is the word at a known address plus a
// bias, with its content left unread; heapSize marks a difference whose number is worked out only
// in planCrt0.
enum class Kind : std::uint8_t { unknown = 0, constant = 1, loaded = 2, heapSize = 3, heapBase = 4 };

// Only some fields count for each kind: value for constant and heapBase, address and bias for
// loaded, none for heapSize and unknown.
struct Value {
  Kind kind = Kind::unknown;
  std::uint32_t value = 0;
  std::uint32_t address = 0;
  std::int32_t bias = 0;
};

Value constant(std::uint32_t value) { return {Kind::constant, value, 0, 0}; }

// Walks the instructions in address order with a symbolic value per register. Branches are not
// followed, so the body of a clear loop is seen once, with its registers as they stand on the
// first pass.
class Scanner {
 public:
  // Register 0 reads as zero on MIPS; the others start unknown. The reader is held by reference
  // and must outlive the scanner.
  explicit Scanner(const Crt0WordReader& reader) : read(reader) { regs[0] = constant(0); }

  Crt0Scan scan(std::uint32_t entry) {
    for (std::uint32_t i = 0; i < kScanWords; ++i) {
      const std::uint32_t address = entry + i * 4;
      // Leaving main RAM keeps stopReason at its default, the same text as running out of words.
      if (!inMainRam(address, 4)) break;
      const std::uint32_t word = read(address);
      ++found.instructions;
      // An all-zero word is a MIPS nop. It counts as an instruction but cannot change a register.
      if (word == 0) {
        ++found.zeroWords;
        continue;
      }
      if (step(address, word)) break;
    }
    return found;
  }

 private:
  void set(unsigned reg, Value value) {
    // Writes to register 0 are dropped, as on the CPU, so it stays the constant zero.
    if (reg != 0) regs[reg] = value;
  }

  // One instruction; true when the scan stops.
  bool step(std::uint32_t address, std::uint32_t word) {
    const unsigned op = word >> 26;
    const unsigned rs = (word >> 21) & 31;
    const unsigned rt = (word >> 16) & 31;
    const unsigned rd = (word >> 11) & 31;
    const unsigned sa = (word >> 6) & 31;
    // Sign-extended, so an upper half of 0x80060000 plus an immediate of 0xFFF0 gives 0x8005FFF0.
    // The ori case below uses the raw 16 bits instead, because ori zero-extends.
    const std::int32_t imm = static_cast<std::int16_t>(word & 0xFFFF);
    const Value s = regs[rs];
    const Value t = regs[rt];
    switch (op) {
      case 0x00:
        return special(word & 63, rs, rt, rd, sa);
      case 0x03:
        jal(address, word);
        return true;
      case 0x0F:
        set(rt, constant((word & 0xFFFF) << 16));
        return false;
      case 0x0D:
        set(rt, s.kind == Kind::constant ? constant(s.value | (word & 0xFFFF)) : Value{});
        return false;
      case 0x08:
      case 0x09: {
        Value out;
        if (s.kind == Kind::constant) {
          out = constant(s.value + static_cast<std::uint32_t>(imm));
        } else if (s.kind == Kind::heapBase) {
          out = s;
          out.value += static_cast<std::uint32_t>(imm);
        } else if (s.kind == Kind::loaded) {
          // Offsets add up in the bias: a loaded word lowered by 8 keeps its address and gets bias
          // -8.
          out = s;
          out.bias += imm;
        }
        set(rt, out);
        // gp is resolved only by an add that yields a constant; a later such add replaces the
        // earlier one.
        if (rt == psx::cpu::kGp && out.kind == Kind::constant) {
          found.gp = out.value;
          found.gpResolved = true;
        }
        return false;
      }
      // Records where the word would come from without reading it; the two stack words are fetched
      // later by the planner's caller.
      case 0x23:
        set(rt, s.kind == Kind::constant ? Value{Kind::loaded, 0, s.value + static_cast<std::uint32_t>(imm), 0}
                                         : Value{});
        return false;
      case 0x2B:
        if (s.kind == Kind::constant) store(s.value + static_cast<std::uint32_t>(imm), t);
        return false;
      default:
        return false;
    }
  }

  // The kind of the stored value tells what the store is for. The first store of a constant zero
  // marks the start of .bss and later ones are ignored, while for the heap words the last store
  // wins.
  void store(std::uint32_t at, const Value& stored) {
    if (stored.kind == Kind::heapBase) {
      found.heapBaseStore = at;
      found.heapBaseStorePresent = true;
    } else if (stored.kind == Kind::heapSize) {
      found.heapSizeStore = at;
      found.heapSizeStorePresent = true;
    } else if (stored.kind == Kind::constant && stored.value == 0 && !found.bssZeroLoResolved) {
      found.bssZeroLo = at;
      found.bssZeroLoResolved = true;
    }
  }

  bool special(unsigned funct, unsigned rs, unsigned rt, unsigned rd, unsigned sa) {
    const Value s = regs[rs];
    const Value t = regs[rt];
    switch (funct) {
      case 0x00:  // sll
        // A shift left then right by 3 strips the segment bits: 0x80012340 becomes 0x00091A00,
        // then 0x00012340. This idiom is what marks a register as the heap base; found keeps the
        // unshifted address, which planCrt0 masks to the same result.
        if (sa == 3 && t.kind == Kind::constant) {
          set(rd, {Kind::heapBase, t.value << 3, 0, 0});
          found.heapBase = t.value;
          found.heapBaseResolved = true;
        } else {
          set(rd, {});
        }
        return false;
      case 0x02:  // srl
        if (sa == 3 && t.kind == Kind::heapBase) {
          set(rd, {Kind::heapBase, t.value >> 3, 0, 0});
        } else {
          set(rd, {});
        }
        return false;
      case 0x21:  // addu
        // Adding a constant zero is a register move and must keep the kind, or a moved heap or
        // stack value would be lost.
        if (s.kind == Kind::constant && t.kind == Kind::constant) {
          set(rd, constant(s.value + t.value));
        } else if (s.kind == Kind::constant && s.value == 0) {
          set(rd, t);
        } else if (t.kind == Kind::constant && t.value == 0) {
          set(rd, s);
        } else {
          set(rd, {});
        }
        return false;
      case 0x23:  // subu
        if (s.kind == Kind::loaded && t.kind == Kind::loaded) {
          // The minuend must be the word sp was loaded from, so the or into sp has to come before
          // this subtraction; otherwise the stack-size word stays unresolved and the plan is
          // refused.
          if (found.stackTopBaseResolved && s.address == found.stackTopBase) {
            found.stackTopBase2 = t.address;
            found.stackTopBase2Resolved = true;
          }
          set(rd, {Kind::heapSize, 0, 0, 0});
        } else if (s.kind == Kind::heapSize && t.kind == Kind::heapBase) {
          set(rd, {Kind::heapSize, 0, 0, 0});
        } else {
          set(rd, {});
        }
        return false;
      case 0x25: {  // or
        // The stack top is recognised here, when a loaded word is or-ed into sp.
        if (rd == psx::cpu::kSp) {
          const Value* loaded = s.kind == Kind::loaded ? &s : t.kind == Kind::loaded ? &t : nullptr;
          if (loaded != nullptr) {
            found.stackTopBase = loaded->address;
            found.stackBias = loaded->bias;
            found.stackTopBaseResolved = true;
            found.stackBiasResolved = true;
          }
        }
        // The heap base survives an or with another register, so that a later store of it is still
        // recognised.
        if (s.kind == Kind::heapBase) {
          set(rd, s);
        } else if (t.kind == Kind::heapBase) {
          set(rd, t);
        } else if (rd != psx::cpu::kSp) {
          set(rd, {});
        }
        return false;
      }
      case 0x2B:  // sltu
        // The right operand of the first compare against a constant is taken as the end of .bss,
        // exclusive.
        if (t.kind == Kind::constant && !found.bssZeroHiResolved) {
          found.bssZeroHi = t.value;
          found.bssZeroHiResolved = true;
        }
        set(rd, {});
        return false;
      case 0x08:  // jr
        // Ending on jr or break leaves prologueResolved false, so such a scan is refused.
        found.stopReason = "jr";
        return true;
      case 0x0D:  // break
        found.stopReason = "break";
        return true;
      default:
        set(rd, {});
        return false;
    }
  }

  void jal(std::uint32_t address, std::uint32_t word) {
    const std::uint32_t delaySlot = address + 4;
    found.stopReason = "jal (libcInit)";
    // The target takes its top four bits from the delay slot's address: word 0x0C004100 at
    // 0x80010060 calls 0x80010400 and returns to 0x80010068. The delay slot itself is not scanned.
    found.libcInit = (delaySlot & 0xF0000000) | ((word & 0x03FFFFFF) << 2);
    found.libcInitResolved = true;
    found.prologueResolved = true;
    found.returnAddress = address + 8;
    found.a1Live = regs[psx::cpu::kA1].kind == Kind::heapSize;
    // The 12 bytes are the three thunk words; a target too near the end of RAM is not read and
    // initHeapThunk stays false.
    if (inMainRam(found.libcInit, 12)) {
      bool thunk = true;
      for (std::uint32_t i = 0; i < kInitHeapThunk.size(); ++i) thunk &= read(found.libcInit + i * 4) == kInitHeapThunk[i];
      found.initHeapThunk = thunk;
    }
  }

  const Crt0WordReader& read;
  std::array<Value, 32> regs{};
  Crt0Scan found;
};

// The returned plan is the default one, whose ok is false.
Crt0Plan refuse(std::string_view text) {
  brisel::error(kPlanChannel, "{}", text);
  return {};
}

}  // namespace

bool inMainRam(std::uint32_t address, std::uint32_t length) {
  // The top three address bits are ignored, as are bits 21 and 22, so 0x80200010 counts as offset
  // 0x10. An empty range is rejected.
  if (length == 0 || (address & 0x1F800000) != 0) return false;
  // Summed in 64 bits so a huge length cannot wrap; 0x801FFFFE with length 4 ends at 0x200002 and
  // fails.
  return std::uint64_t{address & (kRamSize - 1)} + length <= kRamSize;
}

std::string Crt0Scan::unresolved() const {
  // The heap stores are left out because a start-up routine may lack them.
  const std::pair<bool, const char*> facts[] = {
      {prologueResolved, "prologue"},         {bssZeroLoResolved, "bssZeroLo"},   {bssZeroHiResolved, "bssZeroHi"},
      {stackTopBaseResolved, "stackTopBase"}, {stackBiasResolved, "stackBias"},   {stackTopBase2Resolved, "stackTopBase2"},
      {heapBaseResolved, "heapBase"},         {gpResolved, "gp"},                 {libcInitResolved, "libcInit"},
  };
  std::string text;
  for (const auto& [resolved, name] : facts) {
    if (resolved) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

Crt0Scan scanCrt0(const Crt0WordReader& read, std::uint32_t entry) { return Scanner(read).scan(entry); }

Crt0Plan planCrt0(const Crt0Scan& scan, std::uint32_t stackWord, std::uint32_t stackSizeWord, std::string_view label) {
  // Has to come first: the checks below rely on the scanned values, and callers pass zero stack
  // words when a fact is missing.
  const std::string missing = scan.unresolved();
  if (!missing.empty()) {
    return refuse(fmt::format("{}: refusing: the scan stopped on {} after {} instruction(s) ({} zero) without resolving {}",
                              label, scan.stopReason, scan.instructions, scan.zeroWords, missing));
  }
  // Alignment lets the clear loop, stepping by 4, end exactly at the limit; the order check keeps
  // the length below from wrapping.
  if (scan.bssZeroLo >= scan.bssZeroHi || scan.bssZeroLo % 4 != 0 || scan.bssZeroHi % 4 != 0) {
    return refuse(fmt::format("{}: refusing: .bss [0x{:08X}, 0x{:08X}) is not a word-aligned span", label,
                              scan.bssZeroLo, scan.bssZeroHi));
  }
  if (!inMainRam(scan.bssZeroLo, scan.bssZeroHi - scan.bssZeroLo)) {
    return refuse(fmt::format("{}: refusing: .bss [0x{:08X}, 0x{:08X}) lies outside main RAM", label, scan.bssZeroLo,
                              scan.bssZeroHi));
  }
  if (scan.heapSizeStorePresent && !inMainRam(scan.heapSizeStore, 4)) {
    return refuse(fmt::format("{}: refusing: the heap-size store 0x{:08X} lies outside main RAM", label,
                              scan.heapSizeStore));
  }
  if (scan.heapBaseStorePresent && !inMainRam(scan.heapBaseStore, 4)) {
    return refuse(fmt::format("{}: refusing: the heap-base store 0x{:08X} lies outside main RAM", label,
                              scan.heapBaseStore));
  }
  if (!inMainRam(scan.libcInit, 4)) {
    return refuse(fmt::format("{}: refusing: the library entry 0x{:08X} lies outside main RAM", label, scan.libcInit));
  }
  const std::uint32_t heapBase = scan.heapBase & 0x1FFFFFFF;
  // Computed unsigned, then read as signed so that a shortfall turns negative. Stack word
  // 0x00200000, bias -8, stack size 0x8000 and heap base 0x12340 give 0x1E5CB8. A stack word that
  // already carries the 0x80000000 bit would come out negative here and be refused.
  const auto heapSize = static_cast<std::int32_t>(stackWord + static_cast<std::uint32_t>(scan.stackBias) - stackSizeWord -
                                                  heapBase);
  if (heapSize < 1 || heapSize > static_cast<std::int32_t>(kHeapSizeLimit)) {
    return refuse(fmt::format("{}: refusing: heap size 0x{:X} from mem[0x{:08X}]=0x{:08X} bias {} - mem[0x{:08X}]=0x{:08X} - 0x{:08X}",
                              label, static_cast<std::uint32_t>(heapSize), scan.stackTopBase, stackWord, scan.stackBias,
                              scan.stackTopBase2, stackSizeWord, heapBase));
  }
  Crt0Plan plan;
  plan.ok = true;
  plan.bssBegin = scan.bssZeroLo;
  plan.bssEnd = scan.bssZeroHi;
  // The bias is applied before the segment bit is set: 0x00200000 with bias -8 gives 0x801FFFF8.
  plan.stackTop = (stackWord + static_cast<std::uint32_t>(scan.stackBias)) | 0x80000000;
  plan.gp = scan.gp;
  // a0 points one word past the heap base, so 0x12340 becomes 0x80012344.
  plan.a0 = (heapBase + 4) | 0x80000000;
  plan.a1 = static_cast<std::uint32_t>(heapSize);
  plan.libcInit = scan.libcInit;
  plan.heapSizeStorePresent = scan.heapSizeStorePresent;
  plan.heapSizeStore = scan.heapSizeStore;
  plan.heapBaseStorePresent = scan.heapBaseStorePresent;
  plan.heapBaseStore = scan.heapBaseStore;
  plan.heapBase = heapBase;
  plan.returnAddress = scan.returnAddress;
  const auto storeText = [](bool present, std::uint32_t address) {
    return present ? fmt::format("0x{:08X}", address) : std::string("none");
  };
  brisel::info(kPlanChannel,
               "{}: bss [0x{:08X},0x{:08X}) | sp=fp=0x{:08X} (mem[0x{:08X}]=0x{:08X} bias {}) | gp=0x{:08X} | libcInit "
               "0x{:08X}(a0=0x{:08X}, a1=0x{:X}; InitHeap thunk {}, a1 live {}) | heap-size store {} | heap-base store {}",
               label, plan.bssBegin, plan.bssEnd, plan.stackTop, scan.stackTopBase, stackWord, scan.stackBias, plan.gp,
               plan.libcInit, plan.a0, plan.a1, scan.initHeapThunk ? "yes" : "no", scan.a1Live ? "yes" : "no",
               storeText(plan.heapSizeStorePresent, plan.heapSizeStore),
               storeText(plan.heapBaseStorePresent, plan.heapBaseStore));
  return plan;
}

}  // namespace psx::game
