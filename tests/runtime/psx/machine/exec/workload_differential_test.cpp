// The guest workload programs run through the product path translated and interpreted, each with
// one of the machine's shadows active in turn (none, vertex places, the store watch, a write
// rollback run): final RAM, registers and the shadows' own records must agree. Translated code
// reaches RAM inline only while no shadow watches it, so this guards that the inline path and the
// callbacks it skips give the same machine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recompiler/translate.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

constexpr std::uint32_t kLoadAddress = 0x80010000;
constexpr std::uint32_t kEntry = kLoadAddress + 8;  // entry.S: after the return sentinel
constexpr std::uint32_t kSeed = 0x00C0FFEE;

enum class Shadow { none, vertexPlaces, storeWatch, writeRollback };

struct TranslationSwitch {
  explicit TranslationSwitch(bool on) : saved(dynarec_translation_enabled) { dynarec_translation_enabled = on; }
  ~TranslationSwitch() { dynarec_translation_enabled = saved; }
  bool saved;
};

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
  explicit WorkloadMachine(const std::vector<std::uint8_t>& exe) {
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kLoadAddress, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("workload", {kLoadAddress & 0x1FFFFFFF, (kLoadAddress & 0x1FFFFFFF) + size}, 7);
  }
  void TestBody() override {}

  Outcome run(Shadow shadow) {
    Outcome out;
    const std::vector<std::uint8_t> before(core.ram.begin(), core.ram.end());
    if (shadow == Shadow::vertexPlaces) core.vertexPlaces.track(true);
    if (shadow == Shadow::storeWatch) core.storeWatch.armed = 1;
    if (shadow == Shadow::writeRollback) core.writeRollback.arm();
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    core.gpr[psx::cpu::kRa] = kLoadAddress;
    core.gpr[psx::cpu::kA0] = kSeed;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core, kEntry, {2'000'000'000, 1000}, "workload differential");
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
  bool withShadows;  // the longest program runs once, without shadows, to keep the suite quick
};

const Program kPrograms[] = {
    {"checksum", WORKLOAD_CHECKSUM_EXE, true}, {"sort", WORKLOAD_SORT_EXE, true},
    {"vertex", WORKLOAD_VERTEX_EXE, true},     {"copy", WORKLOAD_COPY_EXE, true},
    {"bytecode", WORKLOAD_BYTECODE_EXE, false}, {"decompress", WORKLOAD_DECOMPRESS_EXE, true},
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

}  // namespace
}  // namespace kestrun::test
