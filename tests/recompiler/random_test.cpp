// Random R3000 programs with fixed seeds, run by the library and by the reference interpreter;
// registers, HI/LO, the data window, the final PC and the instruction count must agree.
//
// The programs are valid R3000 code as a compiler or careful hand writer produces it: forward
// branches and bounded backward loops, delay slots (with loads), LWL/LWR and SWL/SWR pairs,
// LUI/ORI and SLL/SRA pairs, multiplications by powers of two, JAL/JR calls, memory through s0
// pinned to a 1 KiB window. Load-delay hazards appear only where the library resolves them: a
// plain reader right after a load, a subroutine's first instruction after a load in the JAL's
// delay slot, and a branch target after a load in the branch's delay slot.
#include <gtest/gtest.h>

#include <random>

#include "recompiler/harness.h"
#include "recompiler/instruction_rules.h"
#include "recompiler/reference.h"

namespace kestrun::test {
namespace {

constexpr uint32_t kBase = 16;                 // s0: the data window
constexpr uint32_t kCounters[] = {17, 18};     // s1, s2: loop counters
constexpr uint32_t kPool[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25};
constexpr uint32_t kEdges[] = {0, 1, 2, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF, 0x8000, 0x7FFF,
                               0xFFFF8000, 16, 31, 32, 0x10000};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<uint32_t> program(uint32_t base) {
    code_.clear();
    fixups_.clear();
    reg_fixups_.clear();
    subs_ = 1 + pick(3);
    const int items = 10 + int(pick(30));
    pending_labels_.clear();
    for (int i = 0; i < items; ++i) item(i, items);
    place_labels();
    emit(J(kExit));
    emit(NOP);
    // Subroutines: a first instruction that may read anything, a few items, JR ra.
    sub_addr_.clear();
    for (uint32_t s = 0; s < subs_; ++s) {
      sub_addr_.push_back(base + uint32_t(4 * code_.size()));
      allow_reader_ = true;
      emit(alu_any());
      for (uint32_t k = 0, n = 1 + pick(4); k < n; ++k) simple_item(false);
      emit(JR(31));
      emit(hazard_free_single());
    }
    for (auto& f : fixups_) code_[f.first] = JAL(sub_addr_[f.second]);
    for (auto& f : reg_fixups_) {
      // The ORI follows its LUI unless a NOP was put between them (never: LUI reads nothing).
      code_[f.first] |= sub_addr_[f.second] >> 16;
      code_[f.first + 1] |= sub_addr_[f.second] & 0xFFFF;
    }
    return code_;
  }

  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }
  uint32_t value() { return pick(3) ? kEdges[pick(std::size(kEdges))] : uint32_t(rng_()); }

 private:
  uint32_t reg() { return kPool[pick(std::size(kPool))]; }
  uint32_t dest() { return pick(16) ? reg() : 0; }
  void emit(uint32_t w) {
    // The instruction after a load must not read the loaded register (except where allowed): a
    // NOP goes in between, as an assembler fills a load delay slot.
    if (hazard_ && !allow_reader_ && (dynarec_opcode_read_mask(w) & (uint64_t(1) << hazard_)))
      code_.push_back(NOP);
    allow_reader_ = false;
    hazard_ = 0;
    code_.push_back(w);
  }
  void emit_load(uint32_t w) {
    emit(w);
    hazard_ = op_rt(w);
  }
  uint32_t imm16() { return pick(4) ? uint32_t(rng_()) & 0xFFFF : kEdges[pick(std::size(kEdges))] & 0xFFFF; }

  uint32_t alu_any() {
    switch (pick(4)) {
      case 0: {
        static constexpr uint32_t fns[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A,
                                           0x2B, 0x04, 0x06, 0x07};
        return mips_rtype(fns[pick(std::size(fns))], reg(), reg(), dest());
      }
      case 1: {
        static constexpr uint32_t ops[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        const uint32_t o = ops[pick(std::size(ops))];
        return mips_itype(o, o == 0x0F ? 0 : reg(), dest(), imm16());
      }
      case 2: {
        static constexpr uint32_t fns[] = {0x00, 0x02, 0x03};
        return mips_rtype(fns[pick(3)], 0, reg(), dest(), pick(4) ? pick(32) : (pick(2) ? 16 : 24));
      }
      default:
        switch (pick(3)) {
          case 0: return mips_rtype(OP_SPECIAL_MFHI + 2 * pick(2), 0, 0, dest());
          case 1: return mips_rtype(OP_SPECIAL_MTHI + 2 * pick(2), reg(), 0, 0);
          default: return ADDU(dest(), reg(), 0);
        }
    }
  }
  uint32_t load_word() {
    static constexpr uint32_t ops[] = {0x20, 0x21, 0x23, 0x24, 0x25};
    const uint32_t o = ops[pick(std::size(ops))];
    const uint32_t align = o == 0x23 ? 4 : (o == 0x21 || o == 0x25) ? 2 : 1;
    return mips_itype(o, kBase, reg(), pick(0x400) & ~(align - 1));
  }
  uint32_t store_word() {
    static constexpr uint32_t ops[] = {0x28, 0x29, 0x2B};
    const uint32_t o = ops[pick(3)];
    const uint32_t align = o == 0x2B ? 4 : o == 0x29 ? 2 : 1;
    return mips_itype(o, kBase, reg(), pick(0x400) & ~(align - 1));
  }
  // A single instruction for a delay slot; a load there makes the next instruction avoid it.
  uint32_t hazard_free_single() {
    switch (pick(4)) {
      case 0: return NOP;
      case 1: return store_word();
      default: return alu_any();
    }
  }

  void simple_item(bool allow_mult) {
    switch (pick(allow_mult ? 12 : 10)) {
      case 0: case 1: case 2:
        emit(alu_any());
        break;
      case 3:
        emit_load(load_word());
        break;
      case 4: {  // a load whose reader follows at once: the reader sees the old value
        const uint32_t l = load_word();
        emit_load(l);
        allow_reader_ = true;
        emit(mips_rtype(0x21, op_rt(l), reg(), [&] {
          uint32_t d = dest();
          return d == op_rt(l) ? 0 : d;
        }()));
        break;
      }
      case 5:
        emit(store_word());
        break;
      case 6: {  // LWL/LWR or SWL/SWR pair (either order) at any alignment
        const uint32_t rt = reg();
        const uint32_t off = pick(0x3F0);
        const bool load = pick(2);
        const uint32_t left = mips_itype(load ? OP_LWL : OP_SWL, kBase, rt, off + 3);
        const uint32_t right = mips_itype(load ? OP_LWR : OP_SWR, kBase, rt, off);
        const bool left_first = pick(2);
        if (load) {
          emit(left_first ? left : right);
          allow_reader_ = true;  // the second half merges with the first
          emit_load(left_first ? right : left);
        } else {
          emit(left_first ? left : right);
          emit(left_first ? right : left);
        }
        break;
      }
      case 7: {  // LUI/ORI or LUI/ADDIU pair, sometimes LUI x, 0
        const uint32_t rt = reg();
        emit(LUI(rt, pick(4) ? imm16() : 0));
        emit(pick(2) ? ORI(rt, rt, imm16()) : ADDIU(rt, rt, int32_t(int16_t(imm16()))));
        break;
      }
      case 8: {  // SLL/SRA sign extension, sometimes of a zero-extending load
        const uint32_t rt = reg(), k = pick(2) ? 16 : 24;
        if (pick(2)) {
          emit_load(mips_itype(k == 24 ? OP_LBU : OP_LHU, kBase, rt, pick(0x200) * 2));
          emit(NOP);
        }
        const uint32_t d = pick(2) ? rt : reg();
        emit(mips_rtype(OP_SPECIAL_SLL, 0, rt, d, k));
        emit(mips_rtype(OP_SPECIAL_SRA, 0, d, pick(3) ? d : reg(), k));
        break;
      }
      case 9: {  // a constant then arithmetic on it
        const uint32_t rt = reg();
        emit(ADDIU(rt, 0, int32_t(int16_t(imm16()))));
        emit(alu_any());
        break;
      }
      default: {  // multiply or divide; both results read, or neither
        const uint32_t a = reg(), b = reg();
        if (pick(2)) {
          // by a power of two
          const uint32_t s = pick(32);
          if (s < 15)
            emit(ADDIU(b, 0, int32_t(1u << s)));
          else
            emit(LUI(b, (1u << s) >> 16));
        } else if (pick(4) == 0) {
          emit(LUI(a, 0x8000));
          emit(ADDIU(b, 0, -1));
        }
        const uint32_t fn = OP_SPECIAL_MULT + pick(4);
        emit(mips_rtype(fn, a, b, 0));
        if (pick(3)) {
          emit(mips_rtype(OP_SPECIAL_MFLO, 0, 0, reg()));
          emit(mips_rtype(OP_SPECIAL_MFHI, 0, 0, reg()));
        }
        break;
      }
    }
  }

  // Forward branches target NOP pads placed at later item starts.
  void item(int index, int items) {
    for (auto it = pending_labels_.begin(); it != pending_labels_.end();) {
      if (it->first == index) {
        emit(NOP);
        const int32_t off = int32_t(code_.size()) - 1 - int32_t(it->second) - 1;
        code_[it->second] |= uint32_t(off) & 0xFFFF;
        it = pending_labels_.erase(it);
      } else {
        ++it;
      }
    }
    const uint32_t kind = pick(20);
    if (kind < 12 || index + 2 >= items) {
      simple_item(true);
    } else if (kind < 16) {
      branch(index, items);
    } else if (kind < 18) {
      loop();
    } else {
      call();
    }
  }

  uint32_t conditional() {
    switch (pick(7)) {
      case 0: return BEQ(reg(), reg(), 0);
      case 1: return BNE(reg(), pick(2) ? reg() : 0, 0);
      case 2: return mips_itype(OP_BLEZ, pick(8) ? reg() : 0, 0, 0);
      case 3: return mips_itype(OP_BGTZ, pick(8) ? reg() : 0, 0, 0);
      case 4: return mips_itype(OP_REGIMM, reg(), OP_REGIMM_BLTZ, 0);
      case 5: return mips_itype(OP_REGIMM, reg(), OP_REGIMM_BGEZ, 0);
      default: return mips_itype(OP_REGIMM, reg(), pick(2) ? OP_REGIMM_BLTZAL : OP_REGIMM_BGEZAL, 0);
    }
  }

  void branch(int index, int items) {
    const int target = index + 1 + int(pick(uint32_t(std::min(5, items - index - 1))));
    emit(conditional());
    const size_t at = code_.size() - 1;
    pending_labels_.push_back({target, at});
    if (pick(8) == 0 && target > index + 1) {
      // A branch in the delay slot: its target is a later pad too.
      emit(conditional());
      pending_labels_.push_back({target + 1 < items && pick(2) ? target + 1 : target, code_.size() - 1});
      emit(hazard_free_single());  // the second branch's own slot when the first is not taken
      return;
    }
    if (pick(3) == 0)
      emit_load(load_word());
    else
      emit(hazard_free_single());
  }

  void loop() {
    const uint32_t counter = kCounters[pick(2)];
    emit(ADDIU(counter, 0, int32_t(1 + pick(4))));
    const size_t head = code_.size();
    emit(NOP);
    for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) emit(alu_any());
    emit(ADDIU(counter, counter, -1));
    emit(BNE(counter, 0, 0));
    code_.back() |= uint32_t(int32_t(head) - int32_t(code_.size())) & 0xFFFF;
    emit(hazard_free_single());
  }

  void call() {
    if (pick(3) == 0) {
      // Through a register: LUI/ORI the address into t9, JALR ra, t9.
      const uint32_t sub = pick(subs_);
      emit(LUI(25, 0));
      reg_fixups_.push_back({code_.size() - 1, sub});
      emit(ORI(25, 25, 0));
      emit(mips_rtype(OP_SPECIAL_JALR, 25, 0, 31));
    } else {
      hazard_ = 0;  // JAL reads nothing
      fixups_.push_back({code_.size(), pick(subs_)});
      code_.push_back(0);
    }
    if (pick(2))
      emit_load(load_word());  // the subroutine's first instruction may read it: old value
    else
      emit(hazard_free_single());
  }

  void place_labels() {
    for (auto& l : pending_labels_) {
      const int32_t off = int32_t(code_.size()) - int32_t(l.second) - 1;
      code_[l.second] |= uint32_t(off) & 0xFFFF;
    }
    pending_labels_.clear();
    emit(NOP);
  }

  std::mt19937 rng_;
  std::vector<uint32_t> code_;
  std::vector<std::pair<size_t, uint32_t>> fixups_, reg_fixups_;
  std::vector<std::pair<int, size_t>> pending_labels_;
  std::vector<uint32_t> sub_addr_;
  uint32_t subs_ = 1;
  uint32_t hazard_ = 0;
  bool allow_reader_ = false;
};

struct Outcome {
  bool ok;
  std::string detail;
};

// user: null, or a vector of uint32_t that every hooked and noted pc is appended to.
int continue_everywhere(dynarec_state*, uint32_t pc, uint32_t*, void* user) {
  if (user) static_cast<std::vector<uint32_t>*>(user)->push_back(pc);
  return 0;
}
void note_jump(dynarec_state*, uint32_t pc, void* user) {
  if (user) static_cast<std::vector<uint32_t>*>(user)->push_back(pc);
}
bool link_everything(dynarec_state*, uint32_t, void*) { return true; }

// Runs code at kCode on the library and on the reference from registers, HI/LO and data drawn
// from gen. hook: with a block-boundary hook installed (no local branches; every taken branch
// goes through the dispatcher). linked: exits are linked past the hook, so loops stay inside their
// blocks behind it. noted: calls and register exits too, with a jump note. boundaries: where the
// hook and the note were called.
Outcome run_program(const std::vector<uint32_t>& code, Generator& gen, bool hook, bool linked = false,
                    bool noted = false, std::vector<uint32_t>* boundaries = nullptr) {
  ReferenceCpu ref;
  dynarec_ops ops{};
  if (hook) ops.block_boundary = continue_everywhere;
  ops.block_boundary_user = boundaries;
  GuestMachine lib(&ops);
  if (linked) dynarec_link_past_hook(lib.state(), link_everything, nullptr);
  if (noted) dynarec_set_jump_note(lib.state(), note_jump, boundaries);
  std::vector<uint32_t> init(32);
  for (uint32_t r = 1; r < 32; ++r) init[r] = gen.value();
  init[kBase] = kData;
  init[31] = kExit;
  const uint32_t lo = gen.value(), hi = gen.value();
  for (uint32_t i = 0; i < 0x400; i += 4) {
    const uint32_t v = gen.value();
    lib.write32(kData + i, v);
    std::memcpy(&ref.ram[(kData & 0x1FFFFF) + i], &v, 4);
  }
  lib.load(kCode, code);
  for (size_t i = 0; i < code.size(); ++i)
    std::memcpy(&ref.ram[(kCode & 0x1FFFFF) + 4 * i], &code[i], 4);
  for (uint32_t r = 0; r < 32; ++r) ref.r[r] = lib.gpr(r) = init[r];
  ref.lo = lib.gpr(REG_LO) = lo;
  ref.hi = lib.gpr(REG_HI) = hi;
  ref.jump(kCode);

  if (!ref.run_until(kExit, 100000)) return {false, "reference could not finish"};
  // The library needs exactly as many instructions (plus the BREAK); a little room bounds a
  // faulty run without changing a correct one.
  const uint32_t pc = lib.run(kCode, uint32_t(ref.steps + 1) * 2 + 200);

  std::string diff;
  auto check = [&](const char* what, uint32_t a, uint32_t b) {
    if (a != b) diff += std::string(what) + ": lib " + std::to_string(a) + " ref " + std::to_string(b) + "\n";
  };
  check("pc", pc, kExit);
  check("flags", lib.flags(), DYNAREC_EXIT_BREAK);
  for (uint32_t r = 1; r < 32; ++r) check(("r" + std::to_string(r)).c_str(), lib.gpr(r), ref.r[r]);
  check("lo", lib.gpr(REG_LO), ref.lo);
  check("hi", lib.gpr(REG_HI), ref.hi);
  check("instructions", lib.cycles() / 2, uint32_t(ref.steps + 1));
  for (uint32_t i = 0; i < 0x400; i += 4)
    check(("mem+" + std::to_string(i)).c_str(), lib.read32(kData + i), ref.read32(kData + i));
  if (diff.empty()) return {true, ""};
  std::string listing;
  for (size_t i = 0; i < code.size(); ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%08x: %08x\n", unsigned(kCode + 4 * i), unsigned(code[i]));
    listing += line;
  }
  return {false, diff + listing};
}

Outcome run_one(uint32_t seed, bool hook, bool linked) {
  Generator gen(seed);
  const std::vector<uint32_t> code = gen.program(kCode);
  return run_program(code, gen, hook, linked);
}

void run_seeds(uint32_t first, uint32_t last, bool hook, int max_failures = 3, bool linked = false) {
  testing::internal::CaptureStdout();
  std::string failures, seeds;
  int failed = 0;
  for (uint32_t seed = first; seed <= last && failed < max_failures; ++seed) {
    Outcome o = run_one(seed, hook, linked);
    if (!o.ok) {
      // Details of the first three; the seeds of all.
      if (++failed <= 3) failures += "seed " + std::to_string(seed) + "\n" + o.detail;
      seeds += " " + std::to_string(seed);
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, 0) << failures << "failing seeds:" << seeds;
}

// Under ThreadSanitizer every memory access is instrumented and these single-threaded runs
// are ten times slower: a fifth of the seeds keeps them within the test timeout.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kSeedShare = 5;
#else
constexpr uint32_t kSeedShare = 1;
#endif

TEST(RandomPrograms, LibraryAgreesWithTheReference) { run_seeds(1, 1500 / kSeedShare, false); }

TEST(RandomPrograms, LibraryAgreesWithTheReferenceBehindABoundaryHook) {
  run_seeds(5001, 5000 + 500 / kSeedShare, true);
}

// Seeds that once failed beyond the ranges above (a load made signed by a shift pair left stale
// known bits behind it), with and without the hook.
TEST(RandomPrograms, LibraryAgreesWithTheReferenceWithLoopsLinkedPastTheHook) {
  run_seeds(7001, 7000 + 500 / kSeedShare, true, 3, true);
}

// Calls (JAL, JALR) and returns (JR) past the hook with a jump note: the library agrees with the
// reference, and the note is called exactly where the hook is without one.
TEST(RandomPrograms, LibraryAgreesWithTheReferenceWithCallsNotedPastTheHook) {
  testing::internal::CaptureStdout();
  std::string failures;
  int failed = 0;
  for (uint32_t seed = 9001; seed <= 9000 + 300 / kSeedShare && failed < 3; ++seed) {
    std::vector<uint32_t> hooked, noted;
    Generator plain_gen(seed), noted_gen(seed);
    const std::vector<uint32_t> code = plain_gen.program(kCode);
    noted_gen.program(kCode);
    const Outcome plain = run_program(code, plain_gen, true, true, false, &hooked);
    const Outcome o = run_program(code, noted_gen, true, true, true, &noted);
    if (!o.ok || !plain.ok || hooked != noted) {
      ++failed;
      failures += "seed " + std::to_string(seed) + (hooked != noted ? " boundaries differ\n" : "\n") + o.detail;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, 0) << failures;
}

TEST(RandomPrograms, SeedsThatOnceFailed) {
  for (uint32_t seed : {10987u, 11395u, 16277u}) run_seeds(seed, seed, false);
  for (uint32_t seed : {20678u, 22504u}) run_seeds(seed, seed, true);
}

// A delayed load in a jump's slot whose register the first instruction at the target reads: the
// library resolves it at a block exit (translated) or inside the jump (interpreted), and must do
// so alike, with and without the hook.
TEST(RandomPrograms, DelayedLoadReadAtAJumpTarget) {
  const uint32_t exit_jump = J(kExit);
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
  };
  const uint32_t t2 = 10, a3 = 7;
  const Case cases[] = {
      // The branch at the target tests the old value; its slot and its target see the new one.
      {"taken branch at the target",
       {ADDIU(a3, 0, 5), BEQ(6, 6, 3), LW(t2, kBase, 0x21C), BREAK, BREAK, BNE(t2, a3, 2),
        ADDU(11, t2, 0), ADDIU(13, 0, 1), ADDU(12, t2, 0), exit_jump, NOP}},
      {"not-taken branch at the target",
       {ADDIU(a3, 0, 5), BEQ(6, 6, 3), LW(t2, kBase, 0x21C), BREAK, BREAK, BEQ(t2, a3, 2),
        ADDU(11, t2, 0), ADDIU(13, 0, 1), ADDU(12, t2, 0), exit_jump, NOP}},
      // The not-taken branch's slot is itself a branch, taken: it must not be lost.
      {"branch in the slot of a not-taken branch at the target",
       {ADDIU(a3, 0, 5), BEQ(6, 6, 3), LW(t2, kBase, 0x21C), BREAK, BREAK, BEQ(t2, a3, 2),
        BNE(0, a3, 3), ADDU(11, t2, 0), ADDIU(13, 0, 1), BREAK, ADDU(12, t2, 0), exit_jump, NOP}},
      // A store at the target over the loaded word: the load reads memory first.
      {"store at the target over the loaded word",
       {J(kCode + 12), LW(3, kBase, 0x40), BREAK, SW(3, kBase, 0x40), ADDU(4, 3, 0), exit_jump, NOP}},
  };
  std::string failures;
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    for (bool hook : {false, true}) {
      Generator gen(7);
      const Outcome o = run_program(c.code, gen, hook);
      if (!o.ok) failures += std::string(c.name) + (hook ? " (hook)\n" : "\n") + o.detail;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failures.empty()) << failures;
}

// A long local sweep, never run in CI: KESTRUN_SEEDS=first:last[:hook] with
// --gtest_also_run_disabled_tests lists every failing seed.
TEST(RandomPrograms, DISABLED_Sweep) {
  const char* env = std::getenv("KESTRUN_SEEDS");
  unsigned first = 1, last = 1000, hook = 0;
  if (env) std::sscanf(env, "%u:%u:%u", &first, &last, &hook);
  run_seeds(first, last, hook != 0, 1000000);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// Arbitrary words (and arbitrary register values) end runs with exit flags, never with a crash
// or an access outside guest memory.
TEST(RandomPrograms, GarbageNeverBringsTheHostDown) {
  std::mt19937 rng(99);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int p = 0; p < 300; ++p) {
    GuestMachine m;
    std::vector<uint32_t> code(64);
    for (auto& w : code) {
      w = uint32_t(rng());
      // Keep some words close to real code so that more of them run.
      if (rng() % 2) w &= 0xBFFFFFFFu;
    }
    m.load(kCode, code);
    for (uint32_t r = 1; r < 34; ++r) m.gpr(r) = rng() % 3 ? uint32_t(rng()) : kData;
    for (int slice = 0; slice < 4; ++slice) {
      m.run(kCode + 4 * (rng() % 64), 20000);
      EXPECT_EQ(m.gpr(0), 0u);
    }
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kestrun::test
