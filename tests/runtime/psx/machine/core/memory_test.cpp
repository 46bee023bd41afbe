/*
 * Checks how a Core maps guest addresses to RAM, scratchpad and device space, and what a store
 * sets off besides changing bytes. Accesses go through the mem_ calls, and their effect is then
 * observed from another side: the host arrays, the executor's invalidation counters, the GPU's
 * captured words or the log. The CoreConstructionTest cases build a bare Core, since configuration
 * is taken up in its constructor: a setting has to be in place before construction and is cleared
 * afterwards so later tests don't inherit it.
 */
#include <array>
#include <cstring>

#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

class MemoryMapTest : public MachineTest {};

TEST_F(MemoryMapTest, FreshMachineIsZeroWithDmaControlAtReset) {
  for (std::uint32_t r = 0; r < 32; ++r) EXPECT_EQ(core.gpr[r], 0u);
  EXPECT_EQ(core.hi | core.lo | core.pc, 0u);
  // RAM is sampled at one word per 4096 bytes; the scratchpad is read in full, word by word.
  for (std::uint32_t a = 0; a < Core::kRamSize; a += 4096) ASSERT_EQ(core.mem_r32(0x80000000 + a), 0u);
  for (std::uint32_t a = 0; a < Core::kScratchpadSize; a += 4) ASSERT_EQ(core.mem_r32(0x1F800000 + a), 0u);
  EXPECT_EQ(core.mem_r32(0x1F8010F0), 0x07654321u);  // DPCR
  EXPECT_EQ(core.mem_r32(0x1F8010F4), 0u);           // DICR
  EXPECT_EQ(core.writerLatch.lastRa, 1u);
  EXPECT_EQ(core.catalogGeneration, 2u);  // 1, bumped once when the Game wired its members
}

TEST(CoreConstructionTest, ARefusedDifferentialConfigurationIsLoggedAndOnlyThat) {
  NullRuntime runtime;
  {
    LogCapture log;
    auto quiet = std::make_unique<Core>(runtime);
    EXPECT_EQ(log.all(), "");
  }
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_OVERRIDE_DIFF_FIRST", "-1"));
  LogCapture log;
  auto refused = std::make_unique<Core>(runtime);
  // Copied before the setting is cleared, so nothing logged from here on can enter the count.
  const std::string lines = log.all();
  psx::config::clear_runtime("KESTRUN_OVERRIDE_DIFF_FIRST");
  EXPECT_EQ(occurrences(lines, "\n"), 1u);
  EXPECT_NE(lines.find("[override-diff:error] REFUSED, not armed: sampling counts"), std::string::npos);
  EXPECT_EQ(refused->nativeDispatcher->differential, nullptr);
}

TEST(CoreConstructionTest, SelectorsArmTheDifferentialAndAReportPathArmsFunctionReach) {
  NullRuntime runtime;
  {
    auto plain = std::make_unique<Core>(runtime);
    EXPECT_EQ(plain->nativeDispatcher->differential, nullptr);
    EXPECT_EQ(plain->executor->functionReach(), nullptr);
  }
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_OVERRIDE_DIFF", "0x80012340"));
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_REACH_REPORT", "scratch/reach.json"));
  auto armed = std::make_unique<Core>(runtime);
  // The Core has read both settings by now: the selector count and report path below still hold
  // after the clearing.
  psx::config::clear_runtime("KESTRUN_OVERRIDE_DIFF");
  psx::config::clear_runtime("KESTRUN_REACH_REPORT");
  ASSERT_NE(armed->nativeDispatcher->differential, nullptr);
  EXPECT_EQ(&armed->nativeDispatcher->differential->core, armed.get());
  EXPECT_EQ(armed->nativeDispatcher->differential->config().selectors.size(), 1u);
  ASSERT_NE(armed->executor->functionReach(), nullptr);
  EXPECT_EQ(armed->executor->functionReach()->path(), "scratch/reach.json");
}

struct Mapping {
  std::uint32_t address;
  enum Where { ram, scratchpad, device } where;
  std::uint32_t offset;
};

// The top three address bits drop out, then RAM repeats every 0x200000 bytes up to 0x00800000. For
// 0x807FFFFF that gives 0x007FFFFF and offset 0x1FFFFF. The scratchpad has no such mirrors:
// 0x1F800400, one past its end, already counts as device space, for which host_ptr returns null.
TEST_F(MemoryMapTest, SegmentsMirrorsAndEndsMapAsTheConsoleDoes) {
  const Mapping cases[] = {
      {0x00000000, Mapping::ram, 0},          {0x80000000, Mapping::ram, 0},
      {0xA0000000, Mapping::ram, 0},          {0x20000000, Mapping::ram, 0},  // top bits ignored
      {0x00200000, Mapping::ram, 0},          {0x00400000, Mapping::ram, 0},
      {0x80600000, Mapping::ram, 0},          {0x807FFFFF, Mapping::ram, 0x1FFFFF},
      {0x801FFFFF, Mapping::ram, 0x1FFFFF},   {0x00012345, Mapping::ram, 0x12345},
      {0x1F800000, Mapping::scratchpad, 0},   {0x9F800000, Mapping::scratchpad, 0},
      {0xBF800000, Mapping::scratchpad, 0},   {0x1F8003FF, Mapping::scratchpad, 0x3FF},
      {0x1F800400, Mapping::device, 0},       {0x1F7FFFFF, Mapping::device, 0},
      {0x00800000, Mapping::device, 0},       {0x1F801070, Mapping::device, 0},
      {0x1FC00000, Mapping::device, 0},       {0xFFFE0130, Mapping::device, 0},
  };
  for (const Mapping& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    const std::uint8_t* host = core.host_ptr({c.address, 1});
    switch (c.where) {
      case Mapping::ram: EXPECT_EQ(host, &core.ram[c.offset]); break;
      case Mapping::scratchpad: EXPECT_EQ(host, &core.scratchpad[c.offset]); break;
      case Mapping::device: EXPECT_EQ(host, nullptr); break;
    }
  }
}

// A span must fit with its last byte as well as its first: 0x801FFFFC plus 4 ends exactly at the
// end of RAM and maps, while starting two bytes later would need bytes from the next mirror.
TEST_F(MemoryMapTest, SpansMapOnlyAsAWhole) {
  EXPECT_NE(core.host_ptr({0x801FFFFC, 4}), nullptr);
  EXPECT_EQ(core.host_ptr({0x801FFFFE, 4}), nullptr);  // crosses a mirror's end: not wrapped
  EXPECT_NE(core.host_ptr({0x1F8003FC, 4}), nullptr);
  EXPECT_EQ(core.host_ptr({0x1F8003FE, 4}), nullptr);
  EXPECT_EQ(core.host_ptr({0x1F800000, 0xFFFFFFFF}), nullptr);  // no 32-bit wrap
  EXPECT_EQ(core.host_ptr({0x80000000, 0xFFFFFFFF}), nullptr);

  // An empty range yields no value, and scratchpad is not main RAM. A valid range comes back as
  // RAM offsets with segment and mirror removed, so 0xA0201000 becomes 0x1000, and its end is
  // exclusive.
  EXPECT_FALSE(core.mappedMainRamRange(0x80001000, 0).has_value());
  EXPECT_FALSE(core.mappedMainRamRange(0x1F800000, 4).has_value());
  const auto range = core.mappedMainRamRange(0xA0201000, 0x10);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->begin, 0x1000u);
  EXPECT_EQ(range->end, 0x1010u);
}

TEST_F(MemoryMapTest, AccessesAreLittleEndianAndUnaligned) {
  // Bytes 44 33 22 11 land at offsets 1 to 4, so the halfword at offset 2 is 33 22, read as
  // 0x2233.
  core.mem_w32(0x80000001, 0x11223344, ExecutableWriteSource::native);
  EXPECT_EQ(core.ram[1], 0x44);
  EXPECT_EQ(core.ram[4], 0x11);
  EXPECT_EQ(core.mem_r16(0x00000002), 0x2233);
  EXPECT_EQ(core.mem_r32(0xA0200001), 0x11223344u);  // through another mirror
  core.mem_w16(0x1F800011, 0xBEEF, ExecutableWriteSource::native);
  EXPECT_EQ(core.mem_r8(0x9F800011), 0xEF);
  EXPECT_EQ(core.mem_r8(0x1F800012), 0xBE);
}

TEST_F(MemoryMapTest, StoreCrossingTheScratchpadEndGoesToTheDispatchAndIsDropped) {
  // The word would cover offsets 0x3FE to 0x401. Because its span does not map as a whole, not
  // even the two bytes that would fit are written.
  core.mem_w32(0x1F8003FE, 0xAABBCCDD, ExecutableWriteSource::native);
  EXPECT_EQ(core.scratchpad[0x3FE], 0);
  EXPECT_EQ(core.scratchpad[0x3FF], 0);
  EXPECT_EQ(core.mem_r32(0x1F8003FE), 0u);
}

TEST_F(MemoryMapTest, NotifiedStoresInvalidateCodeAndUnnotifiedOnesDoNot) {
  core.mem_w32(0x80010000, 1, ExecutableWriteSource::cpu);
  EXPECT_EQ(invalidations(ExecutableWriteSource::cpu), 1u);
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x80010000u);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x80010004u);
  core.mem_w8(0x80010008, 1, ExecutableWriteSource::debugger);
  EXPECT_EQ(invalidations(ExecutableWriteSource::debugger), 1u);
  core.mem_w32_unnotified(0x80010010, 7);
  EXPECT_EQ(core.mem_r32(0x80010010), 7u);
  EXPECT_EQ(totalInvalidations(), 2u);
}

TEST_F(MemoryMapTest, BlockWrites) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  core.mem_write(0x80020000, bytes, 0, ExecutableWriteSource::module_load);
  EXPECT_EQ(totalInvalidations(), 0u);

  core.mem_write(0x80020001, bytes, sizeof bytes, ExecutableWriteSource::module_load);
  EXPECT_EQ(core.mem_r8(0x80020005), 5);
  EXPECT_EQ(invalidations(ExecutableWriteSource::module_load), 1u);

  // Partly device memory: stored byte by byte, notified as a whole.
  core.mem_write(0x1F8003FE, bytes, 4, ExecutableWriteSource::debugger);
  // Unlike a word store at this address, the block write keeps the two bytes that fall inside the
  // scratchpad.
  EXPECT_EQ(core.scratchpad[0x3FE], 1);
  EXPECT_EQ(core.scratchpad[0x3FF], 2);
  EXPECT_EQ(invalidations(ExecutableWriteSource::debugger), 1u);
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x1F8003FEu);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x1F800402u);
}

TEST_F(MemoryMapTest, ReadCStringStopsAtNulOrCapacity) {
  const char text[] = "HELLO.DAT";
  core.mem_write(0x80030000, reinterpret_cast<const std::uint8_t*>(text), sizeof text, ExecutableWriteSource::native);
  std::array<char, 32> buffer{};
  buffer.fill('x');
  // The capacity includes the terminator: 1 leaves room for no character, 6 for the five of HELLO.
  // The return value is the length without the NUL.
  EXPECT_EQ(core.readCString(0x80030000, buffer.data(), 1), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(core.readCString(0x80030000, buffer.data(), 6), 5u);
  EXPECT_STREQ(buffer.data(), "HELLO");
  EXPECT_EQ(core.readCString(0x80030000, buffer.data(), buffer.size()), 9u);
  EXPECT_STREQ(buffer.data(), "HELLO.DAT");
}

TEST_F(MemoryMapTest, AJournalThatRefusesDeviceWritesDropsThemButRamStoresProceed) {
  // With capture on, gp0Words would hold the word if the store had reached the GPU, so an empty
  // list shows the refusal.
  core.gpuDevice->captureWords = true;
  psx::cpu::SideEffectJournal journal(psx::cpu::SideEffectJournal::Mode::Native);
  core.activeJournal = &journal;
  core.mem_w32(0x1F801810, 0xE1000000, ExecutableWriteSource::cpu);
  core.mem_w32(0x80000100, 5, ExecutableWriteSource::cpu);
  // The journal is a local that dies before the fixture's Core, so the pointer must not stay set.
  core.activeJournal = nullptr;
  EXPECT_TRUE(core.gpuDevice->gp0Words.empty());
  EXPECT_EQ(core.mem_r32(0x80000100), 5u);
}

using MemoryMapDeathTest = MemoryMapTest;

// EXPECT_DEATH runs its statement in a child process, so the fixture's Core survives both.
// 0x00800000 is the first address past the RAM mirrors; 0x9E000000 shows the report giving the
// address both as used and without its segment bits.
TEST_F(MemoryMapDeathTest, AccessWhereRamWouldBeEndsTheProcessWithARegisterReport) {
  // The report follows a register that points at text, which is why a0 gets the address of a
  // string in guest RAM.
  core.gpr[psx::cpu::kA0] = 0x80001000;
  const char name[] = "SCENE.BIN";
  core.mem_write(0x80001000, reinterpret_cast<const std::uint8_t*>(name), sizeof name, ExecutableWriteSource::native);
  EXPECT_DEATH(core.mem_r32(0x00800000), "string: a0=0x80001000 -> \"SCENE.BIN\"(.|\n)*FATAL: UNMAPPED RAM read32 @ 0x00800000");
  EXPECT_DEATH(core.mem_w8(0x9E000000, 1, ExecutableWriteSource::cpu), "FATAL: UNMAPPED RAM write8 @ 0x9E000000 \\(phys 0x1E000000\\)");
}

}  // namespace
}  // namespace kestrun::test
