// Block cache and invalidation, statistics and fallbacks, the block-boundary hook, memory
// accounting and the code pool, and the memory and coprocessor callbacks.
#include <gtest/gtest.h>

#include <random>

#include "recompiler/blockcache.h"
#include "recompiler/callbacks.h"
#include "recompiler/execution.h"
#include "recompiler/harness.h"
#include "recompiler/interpreter.h"
#include "recompiler/memory.h"
#include "recompiler/tlsf.h"

namespace kestrun::test {
namespace {

constexpr uint32_t kT0 = 8, kT1 = 9, kA0 = 4, kRa = 31;

// Machines print their memory-map and usage lines on stdout; tests leave them there.
class Quiet : public testing::Test {};

using Invalidation = Quiet;

// A leaf function at kCode returning 1 in t0.
const std::vector<uint32_t> kLeaf = {ADDIU(kT0, 0, 1), JR(kRa), NOP};

TEST_F(Invalidation, StoresWhereNoCodeLiesOnlyCountAGuardedCall) {
  GuestMachine m;
  m.load(kCode, kLeaf);
  m.gpr(kRa) = kExit;
  m.run(kCode);
  const dynarec_execution_stats before = *dynarec_get_execution_stats(m.state());
  dynarec_invalidate(m.state(), kData, 4);
  dynarec_invalidate(m.state(), kCode, 0);
  const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
  EXPECT_EQ(st->invalidate_calls - before.invalidate_calls, 2u);
  EXPECT_EQ(st->invalidate_guarded - before.invalidate_guarded, 2u) << "no code there; length 0";
  EXPECT_EQ(st->invalidate_block_scans, before.invalidate_block_scans);
  dynarec_invalidate(m.state(), 0x1FC00000, 4);  // BIOS: never invalidated, not even counted
  EXPECT_EQ(st->invalidate_calls - before.invalidate_calls, 2u);
}

TEST_F(Invalidation, RestoredWordKeepsItsBlockChangedWordRebuildsIt) {
  GuestMachine m;
  m.load(kCode, kLeaf);
  m.gpr(kRa) = kExit;
  m.run(kCode);
  block* first = dynarec_find_block(m.state()->block_cache, kCode);
  ASSERT_NE(first, nullptr);
  const uint32_t slot = dynarec_code_slot(kCode);

  // Overwrite and restore before the next entry: revoked, then kept by the hash check.
  m.write32(kCode, ADDIU(kT0, 0, 2));
  dynarec_invalidate(m.state(), kCode, 4);
  EXPECT_EQ(dynarec_lut_get(m.state(), slot), 0u);
  EXPECT_EQ(dynarec_get_execution_stats(m.state())->invalidate_revoked, 1u);
  m.write32(kCode, ADDIU(kT0, 0, 1));
  m.run(kCode);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, kCode), first);
  EXPECT_EQ(m.gpr(kT0), 1u);

  // A real change, through a RAM mirror and KSEG1: rebuilt.
  m.write32(kCode, ADDIU(kT0, 0, 3));
  dynarec_invalidate(m.state(), 0xA0000000u + 0x600000u + (kCode & 0x1FFFFF), 4);
  m.run(kCode);
  EXPECT_EQ(m.gpr(kT0), 3u);
}

TEST_F(Invalidation, GuestStoresRevokeThroughEveryAlias) {
  for (uint32_t alias : {kCode, 0x00010000u, 0xA0010000u, 0x00210000u}) {
    GuestMachine m;
    m.load(kCode, kLeaf);
    // A store program elsewhere writes the first word of the leaf through the alias.
    m.load(0x80020000, {LUI(kA0, alias >> 16), ORI(kA0, kA0, alias & 0xFFFF), LUI(kT1, 0x2408),
                        ORI(kT1, kT1, 7), SW(kT1, kA0, 0), JR(kRa), NOP});
    m.gpr(kRa) = kExit;
    m.run(kCode);
    m.run(0x80020000);
    m.run(kCode);
    EXPECT_EQ(m.gpr(kT0), 7u) << std::hex << "alias " << alias;
  }
}

// A range from the last words of RAM (or of a mirror) on past its end reaches the code at RAM's
// start, as the next mirror holds it.
TEST_F(Invalidation, ARangePastTheEndOfRamGoesOnAtItsStart) {
  for (uint32_t top : {0x801FFFF8u, 0x001FFFF8u, 0xA03FFFF8u, 0x007FFFF8u}) {
    GuestMachine m;
    m.load(0x80000000, kLeaf);
    m.gpr(kRa) = kExit;
    m.run(0x80000000);
    ASSERT_NE(dynarec_lut_get(m.state(), 0), 0u);
    dynarec_invalidate(m.state(), top, 12);
    EXPECT_EQ(dynarec_lut_get(m.state(), 0), 0u) << std::hex << "from " << top;
  }
}

TEST_F(Invalidation, OverlappingBlocksKeepTheirBitmap) {
  GuestMachine m;
  // Two blocks overlap: one from kCode, one from kCode + 4, both ending at the JR.
  m.load(kCode, {ADDIU(kT0, 0, 1), ADDIU(kT1, 0, 2), ADDIU(kT1, kT1, 1), JR(kRa), NOP});
  block* outer = dynarec_get_block(m.state(), kCode);
  block* inner = dynarec_get_block(m.state(), kCode + 4);
  ASSERT_TRUE(outer && inner);
  blockcache* c = m.state()->block_cache;
  const uint32_t s = dynarec_code_slot(kCode);
  dynarec_unregister_block(c, inner);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(dynarec_bitmap_test(c, s + i)) << i;
  dynarec_register_block(c, inner);
  outer->flags |= BLOCK_IS_DEAD;
  dynarec_unregister_block(c, outer);
  EXPECT_FALSE(dynarec_bitmap_test(c, s));
  for (uint32_t i = 1; i < 5; ++i) EXPECT_TRUE(dynarec_bitmap_test(c, s + i)) << i;
  dynarec_free_block(m.state(), outer);

  testing::internal::CaptureStderr();
  dynarec_unregister_block(c, inner);
  dynarec_unregister_block(c, inner);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is missing from the block cache"), std::string::npos);
  dynarec_free_block(m.state(), inner);
}

TEST_F(Invalidation, HashOfNoInstructions) {
  block b{};
  uint32_t h = 0xFFFFFFFFu;
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  EXPECT_EQ(dynarec_calculate_block_hash(&b), h);
}

TEST_F(Invalidation, ClearingTheIsolateCacheBitClearsTheLut) {
  GuestMachine m;
  m.load(kCode, kLeaf);
  m.gpr(kRa) = kExit;
  m.run(kCode);
  const uint32_t slot = dynarec_code_slot(kCode);
  EXPECT_NE(dynarec_lut_get(m.state(), slot), 0u);
  dynarec_mtc0(m.state(), 12, 0x10000);
  EXPECT_NE(dynarec_lut_get(m.state(), slot), 0u);
  dynarec_mtc0(m.state(), 12, 0);
  EXPECT_EQ(dynarec_lut_get(m.state(), slot), 0u);
  EXPECT_EQ(m.ram_toggles, 2);
}

// The whole table cleared: before anything was built, and again after each build since, so code
// rewritten without a store the recompiler saw is built anew from what memory holds.
TEST_F(Invalidation, EveryWholeClearForgetsWhatWasBuiltSinceTheLast) {
  GuestMachine m;
  const uint32_t slot = dynarec_code_slot(kCode);
  for (uint16_t value = 1; value <= 3; ++value) {
    m.load(kCode, {ADDIU(kT0, 0, value), JR(kRa), NOP});
    dynarec_invalidate_all(m.state());
    EXPECT_EQ(dynarec_lut_get(m.state(), slot), 0u) << "clear " << value;
    m.gpr(kRa) = kExit;
    m.run(kCode);
    EXPECT_EQ(m.gpr(kT0), value) << "the code as it is after clear " << value;
    EXPECT_NE(dynarec_lut_get(m.state(), slot), 0u);
  }
}

using Fallbacks = Quiet;

int refuse_all(dynarec_state*, const dynarec_fallback_event*, void*) { return 1; }

TEST_F(Fallbacks, SelfModifyingBlocksAreInterpretedWithAdmission) {
  for (bool refuse : {false, true}) {
    dynarec_ops ops{};
    if (refuse) ops.fallback_admission = refuse_all;
    GuestMachine m(&ops);
    m.load(kCode, {LUI(kA0, 0x8001), SW(0, kA0, 0x10), ADDIU(kT0, 0, 9), JR(kRa), NOP});
    m.gpr(kRa) = kExit;
    const uint32_t pc = m.run(kCode);
    const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
    EXPECT_EQ(st->last_fallback.reason, uint32_t(DYNAREC_FALLBACK_SELF_MODIFYING_CODE));
    if (refuse) {
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_FALLBACK_REFUSED);
      EXPECT_EQ(pc, kCode) << "nothing ran";
      EXPECT_EQ(m.gpr(kT0), 0u);
      EXPECT_EQ(st->refusals, 1u);
      EXPECT_EQ(st->fallback_blocks, 0u);
    } else {
      EXPECT_EQ(m.gpr(kT0), 9u);
      EXPECT_EQ(st->fallback_blocks_by_reason[DYNAREC_FALLBACK_SELF_MODIFYING_CODE], 1u);
      // The store into its own block leaves it at once; the rest is a new, ordinary block.
      EXPECT_EQ(st->fallback_instructions_by_reason[DYNAREC_FALLBACK_SELF_MODIFYING_CODE], 2u);
      EXPECT_EQ(st->fallback_instructions, 2u);
      EXPECT_EQ(m.state()->fallback_reason, 0u);
    }
  }
  EXPECT_STREQ(dynarec_fallback_reason_name(4), "load_delay_hazard");
  EXPECT_STREQ(dynarec_fallback_reason_name(6), "invalid");
}

TEST_F(Fallbacks, InterpreterRunsOutsideFallbacksAreNotCounted) {
  GuestMachine m;
  m.load(kCode, kLeaf);
  m.gpr(kRa) = kExit;
  dynarec_reset_cycle_count(m.state(), 0);
  EXPECT_EQ(dynarec_run_interpreter(m.state(), kCode, 1000), kExit);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
  EXPECT_EQ(dynarec_get_execution_stats(m.state())->fallback_instructions, 0u);
  EXPECT_FALSE(dynarec_execution_is_dynarec_dominated(m.state()));
}

struct HookLog {
  std::vector<uint32_t> pcs;
  int redirects = 0;
  int stop_after = 1 << 30;
};

int record_hook(dynarec_state*, uint32_t pc, uint32_t* pc_out, void* user) {
  auto* log = static_cast<HookLog*>(user);
  log->pcs.push_back(pc);
  if (int(log->pcs.size()) >= log->stop_after) return 1;
  if (log->redirects > 0) {
    --log->redirects;
    *pc_out = pc;
    return 2;
  }
  return 0;
}

TEST_F(Fallbacks, BoundaryHookSeesEveryContinuation) {
  HookLog log;
  dynarec_ops ops{};
  ops.block_boundary = record_hook;
  ops.block_boundary_user = &log;
  GuestMachine m(&ops);
  // A two-iteration loop: with the hook installed the taken branch leaves through the dispatcher.
  m.load(kCode, {ADDIU(kT0, 0, 2), ADDIU(kT0, kT0, -1), BNE(kT0, 0, -2), NOP, JR(kRa), NOP});
  m.gpr(kRa) = kExit;
  m.run(kCode);
  EXPECT_EQ(log.pcs, (std::vector<uint32_t>{kCode, kCode + 4, kExit}));

  log = HookLog{};
  log.redirects = 3;  // "continue at pc" three times: the hook is asked again each time
  m.run(kCode);
  EXPECT_EQ(std::vector<uint32_t>(log.pcs.begin(), log.pcs.begin() + 4),
            (std::vector<uint32_t>(4, kCode)));
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);

  log = HookLog{};
  log.stop_after = 1;
  m.gpr(kT0) = 0;
  EXPECT_EQ(m.run(kCode), kCode);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BOUNDARY_STOP);
  EXPECT_EQ(m.cycles(), 0u) << "stopped before the first block";
}

TEST_F(Fallbacks, StoreObserverArguments) {
  GuestMachine m;
  auto cb = [](const dynarec_registers*, uint32_t, dynarec_store_observer_phase, uint32_t, void*) {};
  const uint32_t nine[9] = {0, 4, 8, 12, 16, 20, 24, 28, 32};
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nine, 9, cb, nullptr), -22);
  const uint32_t odd[1] = {kCode + 2};
  EXPECT_EQ(dynarec_set_store_observer(m.state(), odd, 1, cb, nullptr), -22);
  const uint32_t twice[2] = {kCode, kCode};
  EXPECT_EQ(dynarec_set_store_observer(m.state(), twice, 2, cb, nullptr), -22);
  int user = 0;
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nullptr, 0, nullptr, &user), -22);
  const uint32_t one[1] = {kCode + 4};
  EXPECT_EQ(dynarec_set_store_observer(m.state(), one, 1, cb, nullptr), 0);
  // Interpreted blocks cannot notify: a block holding the observed store is refused (translated
  // ones notify and run).
  m.load(kCode, {ADDIU(kT0, 0, 1), SW(kT0, 29, 0), JR(kRa), NOP});
  m.gpr(29) = kData;
  m.gpr(kRa) = kExit;
  m.run(kCode);
  EXPECT_EQ(m.flags(), m.state()->translator ? DYNAREC_EXIT_BREAK : DYNAREC_EXIT_OBSERVER_UNSUPPORTED);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nullptr, 0, nullptr, nullptr), 0);
  m.run(kCode);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
}

using Accounting = Quiet;

TEST_F(Accounting, ClassesFollowBlocksAndMachines) {
  const uint32_t base_total = dynarec_get_total_mem_usage();
  {
    GuestMachine m;
    EXPECT_EQ(dynarec_get_mem_usage(DYNAREC_MEM_MIPS), 0u);
    EXPECT_EQ(dynarec_get_average_ipi(), 0.0f);
    EXPECT_GT(dynarec_get_mem_usage(DYNAREC_MEM_DYNAREC), 0u);
    m.load(kCode, kLeaf);
    m.gpr(kRa) = kExit;
    m.run(kCode);
    EXPECT_EQ(dynarec_get_mem_usage(DYNAREC_MEM_MIPS), 4u * (3 + 3)) << "the leaf and the exit";
    EXPECT_GT(dynarec_get_mem_usage(DYNAREC_MEM_IR), 0u);
  }
  EXPECT_EQ(dynarec_get_total_mem_usage(), base_total) << "everything given back";
}

TEST(AccountingLine, PrintedWhenTheTopBitsChangeAndAtDestruction) {
  testing::internal::CaptureStdout();
  GuestMachine* m = new GuestMachine;
  m->load(kCode, kLeaf);
  m->gpr(kRa) = kExit;
  m->run(kCode);
  std::string during = testing::internal::GetCapturedStdout();
  EXPECT_EQ(during.find("Recompiler memory"), std::string::npos);
  testing::internal::CaptureStdout();
  delete m;
  std::string at_end = testing::internal::GetCapturedStdout();
  EXPECT_NE(at_end.find("Recompiler memory: IR "), std::string::npos);
}

TEST(CodePool, AllocatesFreesAndShrinksInPlace) {
  std::vector<uint64_t> buffer(1 << 14);  // 128 KiB, 8-byte aligned
  void* pool = dynarec_tlsf_create(buffer.data(), buffer.size() * 8);
  ASSERT_NE(pool, nullptr);
  void* a = dynarec_tlsf_malloc(pool, 1000);
  void* b = dynarec_tlsf_malloc(pool, 5000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(uintptr_t(a) % 8, 0u);
  std::memset(a, 0xAA, 1000);
  std::memset(b, 0xBB, 5000);
  EXPECT_EQ(dynarec_tlsf_realloc_in_place(pool, b, 100), b);
  EXPECT_LT(dynarec_tlsf_block_size(b), 200u);
  void* c = dynarec_tlsf_malloc(pool, 4000);  // fits where b shrank from
  ASSERT_NE(c, nullptr);
  dynarec_tlsf_free(pool, a);
  dynarec_tlsf_free(pool, b);
  dynarec_tlsf_free(pool, c);
  void* whole = dynarec_tlsf_malloc(pool, 100000);
  EXPECT_NE(whole, nullptr) << "freed neighbours coalesce";
  EXPECT_EQ(dynarec_tlsf_malloc(pool, 1 << 20), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dynarec_tlsf_create(reinterpret_cast<char*>(buffer.data()) + 1, 4096), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "code pool: the buffer must be aligned to 8 bytes."),
            std::string::npos);
}

TEST(CodePool, RandomAllocationsNeverOverlap) {
  std::vector<uint64_t> buffer(1 << 15);  // 256 KiB
  char* const lo = reinterpret_cast<char*>(buffer.data());
  char* const hi = lo + buffer.size() * 8;
  void* pool = dynarec_tlsf_create(buffer.data(), buffer.size() * 8);
  ASSERT_NE(pool, nullptr);
  std::mt19937 rng(3);
  struct Live {
    char* p;
    size_t n;
    char fill;
  };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3) {
      const size_t n = 1 + rng() % (rng() % 8 ? 300 : 9000);
      auto* p = static_cast<char*>(dynarec_tlsf_malloc(pool, n));
      if (!p) continue;
      ASSERT_TRUE(p >= lo && p + n <= hi);
      const char fill = char(rng());
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
    } else {
      const size_t k = rng() % live.size();
      Live& l = live[k];
      for (size_t i = 0; i < l.n; ++i) ASSERT_EQ(l.p[i], l.fill) << "clobbered at step " << step;
      if (rng() % 4 == 0) {
        const size_t n = 1 + rng() % l.n;  // shrink in place
        ASSERT_EQ(dynarec_tlsf_realloc_in_place(pool, l.p, n), l.p);
        l.n = n;
      } else {
        dynarec_tlsf_free(pool, l.p);
        live[k] = live.back();
        live.pop_back();
      }
    }
  }
  for (const Live& l : live)
    for (size_t i = 0; i < l.n; ++i) ASSERT_EQ(l.p[i], l.fill);
}

using Callbacks = Quiet;


TEST_F(Callbacks, ByteLoadsExtendThemselves) {
  GuestMachine m;
  m.hw_read_value = 0x80;
  m.load(kCode, {LUI(kA0, 0x1F80), mips_itype(OP_LB, kA0, kT0, 0x1000),
                 mips_itype(OP_LBU, kA0, kT1, 0x1000), NOP, JR(kRa), NOP});
  m.gpr(kRa) = kExit;
  m.run(kCode);
  EXPECT_EQ(m.gpr(kT0), 0xFFFFFF80u);
  EXPECT_EQ(m.gpr(kT1), 0x80u);
}

TEST_F(Callbacks, FirstGenericAccessLearnsTheMode) {
  GuestMachine m;
  // The base is unknown at build time, so the mode is learned when the load first runs.
  m.load(kCode, {LW(kT0, kA0, 0x1000), NOP, JR(kRa), NOP});
  m.gpr(kA0) = 0x1F800000;
  m.gpr(kRa) = kExit;
  m.run(kCode);
  block* b = dynarec_find_block(m.state()->block_cache, kCode);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dynarec_get_io_mode(b->opcode_list[0].flags), uint32_t(DYNAREC_IO_HW));
  EXPECT_TRUE(b->flags & BLOCK_SHOULD_RECOMPILE);
  const uint32_t flags = b->opcode_list[0].flags;
  m.run(kCode);
  // Translated again with every access classified, a block gives its opcode list up.
  if (!(b->flags & BLOCK_NO_OPCODE_LIST)) {
    EXPECT_EQ(b->opcode_list[0].flags, flags) << "learned once";
  }
}

TEST_F(Callbacks, Cop2RegisterRules) {
  GuestMachine m;
  dynarec_state* s = m.state();
  const uint32_t mtc2 = (OP_CP2 << 26) | (OP_CP_MTC << 21);
  for (uint32_t v : {1u, 2u, 3u}) dynarec_mtc(s, mtc2, 15, v);
  EXPECT_EQ(s->regs.cp2d[12], 1u);
  EXPECT_EQ(s->regs.cp2d[14], 3u);
  EXPECT_EQ(dynarec_mfc2(s, 15), 3u);
  dynarec_mtc(s, mtc2, 30, 0);
  EXPECT_EQ(s->regs.cp2d[31], 32u);
  dynarec_mtc(s, mtc2, 30, 0x0000FFFF);
  EXPECT_EQ(s->regs.cp2d[31], 16u);
  s->regs.cp2d[9] = uint32_t(-5);
  s->regs.cp2d[10] = 0x1000;
  s->regs.cp2d[11] = 0x80;
  EXPECT_EQ(dynarec_mfc2(s, 28), 0x7E0u);
  const uint32_t ctc2 = (OP_CP2 << 26) | (OP_CP_CTC << 21);
  dynarec_mtc(s, ctc2, 31, 0x00001000);
  EXPECT_EQ(s->regs.cp2c[31], 0x00001000u);
  dynarec_mtc(s, ctc2, 31, 0x00002000);
  EXPECT_EQ(s->regs.cp2c[31], 0x80002000u);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// The paths generated code reaches through the dispatcher's entries, called directly.
TEST(DispatcherEntries, LoadDelayAtABlockBoundary) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;  // at kCode: the first instructions after the delayed load
    uint32_t next;               // expected next PC
    uint32_t t0, t1;             // t0: the delayed load's register afterwards; t1: what I saw
  };
  // t0 holds 5 before the load, and 100 is waiting in temp_reg.
  const Case cases[] = {
      {"no reader", {ADDIU(kT1, 0, 7), JR(kRa), NOP}, kCode, 100, 0},
      {"reader sees the old value", {ADDU(kT1, kT0, 0), JR(kRa), NOP}, kCode + 4, 100, 5},
      {"reader that writes it keeps its value", {ADDIU(kT0, kT0, 1), JR(kRa), NOP}, kCode + 4, 6, 0},
      // Not taken: the branch's slot runs later as ordinary code, as the interpreter leaves it.
      {"branch on the old value", {BEQ(kT0, 0, 3), ADDU(kT1, kT0, 0), NOP, NOP}, kCode + 4, 100, 0},
      {"taken branch on the old value", {BNE(kT0, 0, 3), ADDU(kT1, kT0, 0), NOP, NOP}, kCode + 16, 100, 100},
  };
  for (const Case& c : cases) {
    GuestMachine m;
    m.load(kCode, c.code);
    m.gpr(kT0) = 5;
    m.state()->temp_reg = 100;
    const uint32_t next = dynarec_check_load_delay(m.state(), kCode, uint8_t(kT0));
    EXPECT_EQ(next, c.next) << c.name;
    EXPECT_EQ(m.gpr(kT0), c.t0) << c.name;
    EXPECT_EQ(m.gpr(kT1), c.t1) << c.name;
    const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
    EXPECT_EQ(st->fallback_blocks_by_reason[DYNAREC_FALLBACK_LOAD_DELAY_HAZARD],
              c.next == kCode ? 0u : 1u)
        << c.name;
    EXPECT_EQ(m.state()->fallback_reason, 0u);
  }
  // A refused fallback ends the run at the reader; the loaded value is not lost.
  dynarec_ops ops{};
  ops.fallback_admission = refuse_all;
  GuestMachine m(&ops);
  m.load(kCode, {ADDU(kT1, kT0, 0), JR(kRa), NOP});
  m.gpr(kT0) = 5;
  m.state()->temp_reg = 100;
  EXPECT_EQ(dynarec_check_load_delay(m.state(), kCode, uint8_t(kT0)), kCode);
  EXPECT_EQ(m.state()->exit_flags, DYNAREC_EXIT_FALLBACK_REFUSED);
  EXPECT_EQ(m.gpr(kT0), 100u);
}

TEST(DispatcherEntries, UnsupportedControlFlowRunsTheBranchInTheInterpreter) {
  GuestMachine m;
  // BNE taken with a J in its delay slot.
  m.load(kCode, {BNE(kT0, 0, 3), J(kCode + 0x40), ADDIU(kT1, 0, 1), ADDIU(kT1, kT1, 2), NOP});
  m.load(kCode + 0x10, {ADDIU(10, 0, 9), JR(kRa), NOP});
  m.gpr(kT0) = 1;
  block* b = dynarec_get_block(m.state(), kCode);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->opcode_list[0].flags & DYNAREC_EMULATE_BRANCH);
  const uint32_t next = dynarec_fallback_unsupported_control_flow(m.state(), b, kCode);
  // The BNE target (kCode + 0x10) runs once as the J's delay slot, then the J's target.
  EXPECT_EQ(next, kCode + 0x40);
  EXPECT_EQ(m.gpr(10), 9u);
  EXPECT_EQ(dynarec_get_execution_stats(m.state())
                ->fallback_blocks_by_reason[DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW],
            1u);
}

TEST(DispatcherEntries, EnteringABlockPastItsEnd) {
  GuestMachine m;
  m.load(kCode, {ADDIU(kT0, 0, 1), JR(kRa), NOP});
  block* b = dynarec_get_block(m.state(), kCode);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dynarec_emulate_block(m.state(), b, kCode + 12), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("lies outside the block at"), std::string::npos);
  EXPECT_EQ(m.state()->exit_flags, DYNAREC_EXIT_SEGFAULT);
}

TEST(DispatcherEntries, SyscallInAnInterpretedDelaySlot) {
  GuestMachine m;
  m.load(kCode, {BEQ(0, 0, 4), SYSCALL, NOP});
  const uint32_t pc = m.run(kCode);
  EXPECT_EQ(m.flags(), DYNAREC_EXIT_SYSCALL | DYNAREC_EXIT_IN_DELAY_SLOT);
  EXPECT_EQ(pc, kCode + 4);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// A code generator that always fails: every block falls back to the interpreter with reason
// jit_compile_failure and the generator's error code, unless the host refuses.
struct FailingTranslator {
  static int compiles;
  static int32_t enter(dynarec_state* s, uint32_t pc, void*, int32_t remaining) {
    return dynarec_c_dispatcher(s, pc, remaining);
  }
  static int compile(dynarec_cstate*, block*) {
    ++compiles;
    return -12;
  }
  static constexpr dynarec_translator table = {nullptr, nullptr, enter, compile, nullptr, nullptr,
                                               nullptr};
};
int FailingTranslator::compiles = 0;

TEST(TranslationFailures, FallBackWithTheGeneratorsError) {
  for (bool refuse : {false, true}) {
    dynarec_ops ops{};
    if (refuse) ops.fallback_admission = refuse_all;
    GuestMachine m(&ops);
    const dynarec_translator* real = m.state()->translator;
    m.state()->translator = &FailingTranslator::table;
    FailingTranslator::compiles = 0;
    m.load(kCode, kLeaf);
    m.gpr(kRa) = kExit;
    const uint32_t pc = m.run(kCode);
    const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
    EXPECT_EQ(st->last_fallback.reason, uint32_t(DYNAREC_FALLBACK_JIT_COMPILE_FAILURE));
    EXPECT_EQ(st->last_fallback.code, -12);
    if (refuse) {
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_FALLBACK_REFUSED);
      EXPECT_EQ(pc, kCode);
      EXPECT_EQ(FailingTranslator::compiles, 1);
    } else {
      EXPECT_EQ(m.flags(), DYNAREC_EXIT_BREAK);
      EXPECT_EQ(m.gpr(kT0), 1u);
      EXPECT_EQ(st->fallback_blocks_by_reason[DYNAREC_FALLBACK_JIT_COMPILE_FAILURE], 2u)
          << "the leaf and the exit";
      EXPECT_EQ(st->fallback_instructions, 4u);
      EXPECT_TRUE(dynarec_execution_is_dynarec_dominated(m.state()) == false);
    }
    m.state()->translator = real;  // so the machine frees what the real translator made
  }
}

}  // namespace
}  // namespace kestrun::test
