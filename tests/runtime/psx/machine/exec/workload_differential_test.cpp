// The guest workload programs run through the product path translated and interpreted, each with
// one of the machine's shadows active in turn (none, vertex places, the store watch, a write
// rollback run): final RAM, registers and the shadows' own records must agree. Translated code
// reaches RAM inline only while no shadow watches it, so this guards that the inline path and the
// callbacks it skips give the same machine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/exec/writer_latch.h"
#include "runtime/psx/machine/debug/owner_ledger.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

constexpr std::uint32_t kLoadAddress = 0x80010000;  // the usual layout's
constexpr std::uint32_t kSeed = 0x00C0FFEE;

enum class Shadow { none, vertexPlaces, storeWatch, writeRollback };

struct Outcome {
  std::vector<std::uint8_t> ram;
  std::vector<std::uint8_t> scratchpad;
  std::array<std::uint32_t, 32> gpr{};
  std::uint32_t lo = 0, hi = 0;
  std::uint64_t instructions = 0;
  std::size_t rollbackEntries = 0;
  std::vector<std::uint8_t> rollbackSaved;
  std::vector<std::uint8_t> ramRolledBack;
  std::vector<std::uint64_t> placedWords;
  std::size_t placeRecords = 0;
};

class WorkloadMachine : public MachineTest {
 public:
  using MachineTest::core;
  // Loaded as the header says: where, the start (entry.S: the return sentinel) and the stack.
  explicit WorkloadMachine(const std::vector<std::uint8_t>& exe)
      : start(headerWord(exe, 0x10)), stack(headerWord(exe, 0x30)) {
    const std::uint32_t load = headerWord(exe, 0x18), size = headerWord(exe, 0x1C);
    core.mem_write(load, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("workload", {load & 0x1FFFFFFF, (load & 0x1FFFFFFF) + size}, 7);
  }
  void TestBody() override {}

  static std::uint32_t headerWord(const std::vector<std::uint8_t>& exe, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, exe.data() + offset, 4);
    return word;
  }
  const std::uint32_t start, stack;

  Outcome run(Shadow shadow) {
    Outcome out;
    const std::vector<std::uint8_t> before(core.ram.begin(), core.ram.end());
    if (shadow == Shadow::vertexPlaces) core.vertexPlaces.track(true);
    if (shadow == Shadow::storeWatch) core.storeWatch.armed = 1;
    if (shadow == Shadow::writeRollback) core.writeRollback.arm();
    core.gpr[psx::cpu::kSp] = stack;
    core.gpr[psx::cpu::kRa] = start;
    core.gpr[psx::cpu::kA0] = kSeed;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core, start + 8, {2'000'000'000, 1000}, "workload differential");  // entry.S
    EXPECT_TRUE(result.returned()) << result.text;
    out.instructions = result.cycles;
    out.ram.assign(core.ram.begin(), core.ram.end());
    out.scratchpad.assign(core.scratchpad.begin(), core.scratchpad.end());
    std::copy(core.gpr.begin(), core.gpr.end(), out.gpr.begin());
    out.lo = core.lo;
    out.hi = core.hi;
    out.placedWords = core.vertexPlaces.wordBits;
    out.placeRecords = core.vertexPlaces.records.size();
    if (shadow == Shadow::writeRollback) {
      out.rollbackEntries = core.writeRollback.entries.size();
      out.rollbackSaved = core.writeRollback.saved;
      core.writeRollback.rollBack();
      out.ramRolledBack.assign(core.ram.begin(), core.ram.end());
      EXPECT_TRUE(out.ramRolledBack == before) << "the run's stores are all undone";
    }
    core.vertexPlaces.track(false);
    core.storeWatch.armed = 0;
    return out;
  }
};

Outcome runOnce(const std::vector<std::uint8_t>& exe, bool translated, Shadow shadow) {
  const TranslationSwitch translation(translated);
  WorkloadMachine machine(exe);
  return machine.run(shadow);
}

struct Program {
  const char* name;
  const char* exe;
  bool withShadows;  // the longest programs run once, without shadows, to keep the suite quick
};

const Program kPrograms[] = {
    {"checksum", WORKLOAD_CHECKSUM_EXE, true}, {"sort", WORKLOAD_SORT_EXE, true},
    {"vertex", WORKLOAD_VERTEX_EXE, true},     {"copy", WORKLOAD_COPY_EXE, true},
    {"bytecode", WORKLOAD_BYTECODE_EXE, false}, {"decompress", WORKLOAD_DECOMPRESS_EXE, true},
    {"switch", WORKLOAD_SWITCH_EXE, false},     {"fnptr", WORKLOAD_FNPTR_EXE, true},
};

TEST(WorkloadDifferential, TranslatedAndInterpretedRunsLeaveTheSameMachine) {
  for (const Program& program : kPrograms) {
    const std::vector<std::uint8_t> exe = readFile(program.exe);
    ASSERT_GT(exe.size(), 2048u) << program.name;
    for (const Shadow shadow : {Shadow::none, Shadow::vertexPlaces, Shadow::storeWatch, Shadow::writeRollback}) {
      if (shadow != Shadow::none && !program.withShadows) continue;
      const std::string what = std::string(program.name) + " shadow " + std::to_string(static_cast<int>(shadow));
      const Outcome translated = runOnce(exe, true, shadow);
      const Outcome interpreted = runOnce(exe, false, shadow);
      EXPECT_GT(translated.instructions, 100'000u) << what;
      EXPECT_EQ(translated.instructions, interpreted.instructions) << what;
      EXPECT_EQ(translated.gpr, interpreted.gpr) << what;
      EXPECT_EQ(translated.lo, interpreted.lo) << what;
      EXPECT_EQ(translated.hi, interpreted.hi) << what;
      EXPECT_TRUE(translated.ram == interpreted.ram) << what << ": RAM differs";
      EXPECT_TRUE(translated.scratchpad == interpreted.scratchpad) << what << ": scratchpad differs";
      EXPECT_EQ(translated.rollbackEntries, interpreted.rollbackEntries) << what;
      EXPECT_TRUE(translated.rollbackSaved == interpreted.rollbackSaved) << what << ": rollback log differs";
      EXPECT_EQ(translated.placedWords, interpreted.placedWords) << what;
      EXPECT_EQ(translated.placeRecords, interpreted.placeRecords) << what;
      if (HasFailure()) return;
    }
  }
}

// The programs linked with their stack and data in pages of their code: translated runs leave the
// machine the interpreted ones do, and once translated a run makes no memory callback (its stores
// beside the code stay inline).
TEST(StoresBesideCode, SharedPageWorkloadsLeaveTheSameMachineWithoutCallingBack) {
  const std::pair<const char*, const char*> programs[] = {
      {"checksum", WORKLOAD_CHECKSUM_SHARED_EXE}, {"sort", WORKLOAD_SORT_SHARED_EXE},
      {"vertex", WORKLOAD_VERTEX_SHARED_EXE},     {"copy", WORKLOAD_COPY_SHARED_EXE},
      {"bytecode", WORKLOAD_BYTECODE_SHARED_EXE}, {"decompress", WORKLOAD_DECOMPRESS_SHARED_EXE},
      {"switch", WORKLOAD_SWITCH_SHARED_EXE},     {"fnptr", WORKLOAD_FNPTR_SHARED_EXE}};
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> exe = readFile(path);
    ASSERT_GT(exe.size(), 2048u);
    const Outcome interpreted = runOnce(exe, false, Shadow::none);
    const TranslationSwitch translation(true);
    WorkloadMachine machine(exe);
    const Outcome first = machine.run(Shadow::none);
    const std::uint64_t callbacks = machine.core.executor->counters()[psx::cpu::kMemoryCallbacks];
    const Outcome warm = machine.run(Shadow::none);
    EXPECT_EQ(machine.core.executor->counters()[psx::cpu::kMemoryCallbacks], callbacks);
    for (const Outcome* translated : {&first, &warm}) {
      EXPECT_EQ(translated->instructions, interpreted.instructions);
      EXPECT_EQ(translated->gpr, interpreted.gpr);
      EXPECT_EQ(translated->lo, interpreted.lo);
      EXPECT_EQ(translated->hi, interpreted.hi);
      EXPECT_TRUE(translated->ram == interpreted.ram) << "RAM differs";
    }
    if (testing::Test::HasFailure()) return;
  }
}

// What the block-boundary hook keeps while indirect jumps run: the watchdog's pc, the writer latch
// (its whole ring, depth and call check) and, for each word the guest logs among its code (with
// stores that reach the machine from translated code too), the owner ledger's writer: block,
// routine on top of the latch, image.
struct BoundaryRecords {
  struct Row {
    psx::present::WriterKind kind{};
    std::uint32_t block = 0;
    std::uint32_t function = 0;
    std::uint32_t dispatch = 0;
    psx::cpu::ImageIdentity image;
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::uint32_t result = 0;
  std::uint64_t instructions = 0;
  std::uint32_t watchdogPc = 0;
  std::uint64_t depth = 0;
  std::array<psx::cpu::GuestWriterLatch::Frame, 64> frames{};
  std::uint32_t blockPc = 0, lastRa = 0, lastCallWord = 0;
  std::vector<Row> rows;
};

constexpr std::uint32_t kLogWords = kLoadAddress + 0x10;  // jumps.c: log_words, 64 words among the code

BoundaryRecords boundaryRecords(const std::vector<std::uint8_t>& exe, bool translated) {
  const TranslationSwitch translation(translated);
  WorkloadMachine machine(exe);
  Core& core = machine.core;
  const Outcome outcome = machine.run(Shadow::none);
  BoundaryRecords out;
  out.result = outcome.gpr[psx::cpu::kV0];
  out.instructions = outcome.instructions;
  out.watchdogPc = core.executor->lastBoundaryPc();
  const psx::cpu::GuestWriterLatch& latch = core.writerLatch;
  out.depth = latch.depth;
  out.frames = latch.frames;
  out.blockPc = latch.blockPc;
  out.lastRa = latch.lastRa;
  out.lastCallWord = latch.lastCallWord;
  for (std::uint32_t word = 0; word < 64; ++word) {
    BoundaryRecords::Row row;
    if (const psx::present::GuestWriter* w = core.ownerLedger.writer(core.ownerLedger.ownerOf(kLogWords + 4 * word))) {
      row = {w->kind, w->block, w->function, w->dispatch, w->image};
    }
    out.rows.push_back(row);
  }
  return out;
}

// A switch-dispatched stack machine calling through a table of function pointers (one and two
// frames deep) and the two workload programs of that kind: translated code enters their jump
// targets past the hook and keeps its records as the interpreter's hook does at every block.
TEST(WorkloadDifferential, IndirectJumpsKeepTheBoundaryHooksRecords) {
  const std::pair<const char*, const char*> programs[] = {
      {"jumps", JUMPS_EXE}, {"switch", WORKLOAD_SWITCH_EXE}, {"fnptr", WORKLOAD_FNPTR_EXE}};
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> exe = readFile(path);
    ASSERT_GT(exe.size(), 2048u);
    const BoundaryRecords translated = boundaryRecords(exe, true);
    const BoundaryRecords interpreted = boundaryRecords(exe, false);
    EXPECT_EQ(translated.result, interpreted.result);
    EXPECT_EQ(translated.instructions, interpreted.instructions);
    EXPECT_EQ(translated.watchdogPc, interpreted.watchdogPc);
    EXPECT_EQ(translated.depth, interpreted.depth);
    for (std::size_t i = 0; i < translated.frames.size(); ++i) {
      EXPECT_EQ(translated.frames[i].entry, interpreted.frames[i].entry) << "frame " << i;
      EXPECT_EQ(translated.frames[i].ra, interpreted.frames[i].ra) << "frame " << i;
    }
    EXPECT_EQ(translated.blockPc, interpreted.blockPc);
    EXPECT_EQ(translated.lastRa, interpreted.lastRa);
    EXPECT_EQ(translated.lastCallWord, interpreted.lastCallWord);
    std::set<std::uint32_t> routines;
    for (std::size_t word = 0; word < translated.rows.size(); ++word) {
      const BoundaryRecords::Row& t = translated.rows[word];
      const BoundaryRecords::Row& i = interpreted.rows[word];
      if (t.function != 0) routines.insert(t.function);
      EXPECT_TRUE(t == i) << "log word " << word << ": block 0x" << std::hex << t.block << " / 0x" << i.block
                          << ", routine 0x" << t.function << " / 0x" << i.function;
    }
    if (std::string_view(name) == "jumps") {
      // The main loop, the routine it calls directly and the four table functions logged.
      EXPECT_EQ(routines.size(), 6u) << "the guest's log stores reached the ledger";
    }
  }
}

}  // namespace
}  // namespace kestrun::test
