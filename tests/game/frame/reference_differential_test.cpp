// The frame-arena pass, the ordering-table clear and the GPU transfer against plain C references compiled to MIPS and
// placed at the routines' addresses: the override differential runs reference and native override
// from the same random guest state (fixed seeds) and judges registers, memory and side effects.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "game/execution/guest_calls.h"
#include "game/frame/display_frame.h"
#include "game/title_machine.h"
#include "runtime/cpu/native_dispatcher.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/cpu/registers.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

constexpr std::uint32_t kReturn = 0x80060000;
constexpr std::uint32_t kStubLog = 0x801E0000;
constexpr std::uint32_t kDriverTable = 0x80140000;
constexpr std::uint32_t kDriverSend = 0x80050000;
constexpr int kSeeds = 150;

class ReferenceDifferentialTest : public TitleMachineTest {
 public:
  void SetUp() override {
    std::ifstream in(REFERENCES_EXE, std::ios::binary);
    const std::vector<std::uint8_t> exe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(exe.size(), 0x800u);
    core.mem_write(getWord(exe, 0x18), exe.data() + 0x800, getWord(exe, 0x1C),
                   psx::cpu::ExecutableWriteSource::module_load);
    const psx::cpu::ImageIdentity resident =
        core.imageCatalog().activate("jostleton-usa-resident-code", jostleton::kResidentCode, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, resident, jostleton::kResidentCode);
    runtime.registerOverrides(*game);
    w32(0x8006794C, kDriverTable);
    w32(kDriverTable + 24, kDriverSend);
  }

  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }

  // Calls the override at `entry` once per seed with the state `prepare` sets, then expects every
  // sampled call to match its reference.
  void differential(const char* name, std::uint32_t entry, const std::function<void(std::mt19937&)>& prepare) {
    TempDir dir;
    auto config = psx::cpu::overrideDifferentialConfigFrom(name, 1 << 20, 1, 8192, (dir / "diff.json").string());
    ASSERT_FALSE(config.refusal);
    core.nativeDispatcher->attachDifferential(std::make_unique<psx::cpu::OverrideDifferential>(core, config));
    for (int seed = 1; seed <= kSeeds; ++seed) {
      std::mt19937 random(static_cast<std::uint32_t>(seed));
      for (unsigned r = 1; r < 32; ++r) core.gpr[r] = random();
      core.gpr[psx::cpu::kSp] = 0x801FF000;
      w32(kStubLog, 0);
      prepare(random);
      core.gpr[psx::cpu::kRa] = kReturn;
      jostleton::runtime::runGuestCallToReturn(core, entry, kReturn, "reference differential");
    }
    const auto& keys = core.nativeDispatcher->differential->keys();
    ASSERT_EQ(keys.size(), 1u);
    const psx::cpu::DifferentialKeyStats& stats = keys[0];
    EXPECT_EQ(stats.sampled, static_cast<std::uint64_t>(kSeeds));
    EXPECT_EQ(stats.matches, stats.sampled) << "incomparable: " << stats.incomparable << ", first mismatch at call "
                                            << stats.firstMismatchCall.value_or(0) << ": "
                                            << (stats.firstMismatch && stats.firstMismatch->first
                                                    ? stats.firstMismatch->first->what + " original " +
                                                          stats.firstMismatch->first->original + " native " +
                                                          stats.firstMismatch->first->native
                                                    : std::string("-"));
    core.nativeDispatcher->attachDifferential(nullptr);
  }
};

TEST_F(ReferenceDifferentialTest, OrderingTableClearNativeVsCReference) {
  differential("Jostleton::GpuClearTable", jostleton::kGpuClearTable, [&](std::mt19937& random) {
    const std::uint32_t base = 0x80100000 + (random() % 0x10000) * 4;
    const std::uint32_t counts[] = {0, 1, 2, 0x10000, 0x10003, static_cast<std::uint32_t>(1 + random() % 4096),
                                    static_cast<std::uint32_t>(random() % 0x20000)};
    core.gpr[psx::cpu::kA0] = base;
    core.gpr[psx::cpu::kA1] = counts[random() % std::size(counts)];
  });
}

TEST_F(ReferenceDifferentialTest, GpuTransferNativeVsCReference) {
  differential("Jostleton::GpuTransfer", jostleton::kGpuTransfer, [&](std::mt19937& random) {
    const std::uint32_t rect = 0x80120000 + (random() % 0x4000) * 4;
    w32(rect, random());
    const std::uint32_t width = random() % 4 == 0 ? 0 : random() & 0xFFFF;
    const std::uint32_t height = random() % 4 == 0 ? 0 : random() & 0xFFFF;
    w32(rect + 4, width | height << 16);
    core.gpr[psx::cpu::kA0] = rect;
  });
}

constexpr std::uint32_t kArenaReference = 0x80040000;
constexpr std::uint32_t kScanLineWord = 0x80041000;  // the reference's scan-line counter
constexpr std::uint32_t kBlocks = 0x80140000;  // a block pair per 1 KiB slot
constexpr std::uint32_t kOwners = 0x80160000;
constexpr std::uint32_t kQueue = 0x80170000;   // the next-candidate stub's queue pointer, then the queue
constexpr std::uint32_t kEntries = 0x80180000;  // countdown entries, 64 bytes apart

TEST_F(ReferenceDifferentialTest, FrameArenaPassNativeVsCReference) {
  using jostleton::runtime::GuestImage;
  registry().registerOverride(GuestImage::resident, kArenaReference, "ArenaPass", jostleton::frameArenaPass);
  differential("ArenaPass", kArenaReference, [&](std::mt19937& random) {
    std::fill(core.ram.begin() + (kBlocks & 0x1FFFFF), core.ram.begin() + (kEntries & 0x1FFFFF) + 0x1000, 0);
    // Blocks: a candidate after each, mostly eligible (an owner handle, size word 0).
    const std::uint32_t blocks = random() % 4;
    w32(kQueue, kQueue + 4);
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const std::uint32_t a = kBlocks + b * 0x400;
      const std::uint32_t s = random() % 8;
      for (std::uint32_t i = 0; i < 6; ++i) w32(a + 4 * i, random());
      w32(a + 8, s);
      const std::uint32_t c = a + 24 + 4 * s;
      for (std::uint32_t i = 0; i < 6; ++i) w32(c + 4 * i, random());
      core.mem_w16(c, static_cast<std::uint16_t>(random() % 4), psx::cpu::ExecutableWriteSource::mapped_store);
      w32(c + 4, random() % 6 == 0 ? 0xFFFFFFFF : kOwners + 16 * b);
      w32(c + 8, random() % 6 == 0 ? 1 + random() % 4 : 0);
      if (b > 0) w32(kQueue + 4 * b, a);
    }
    w32(0x8004E0FC, blocks > 0 ? kBlocks : 0);
    w32(0x8005B690, random());
    // The countdown list: counts from -1 to 3.
    const std::uint32_t entries = random() % 5;
    for (std::uint32_t e = 0; e < entries; ++e) {
      const std::uint32_t at = kEntries + 64 * e;
      core.mem_w16(at + 2, static_cast<std::uint16_t>(random() % 5 - 1), psx::cpu::ExecutableWriteSource::mapped_store);
      w32(at + 20, e + 1 < entries ? at + 64 : 0);
    }
    w32(0x8004E100, entries > 0 ? kEntries : 0);
    // A scan line that leaves a budget most of the time, at the start of the line, so that no line
    // ends while the two passes run; the reference reads it from its word.
    auto& timing = game->timing;
    timing.hSyncCounterWrite(static_cast<std::uint16_t>(random() % 560));
    const std::uint32_t line = timing.hSyncCounter();
    while (timing.hSyncCounter() == line) timing.advanceGuestInstructionTicks(8);
    w32(kScanLineWord, timing.hSyncCounter());
  });
}

}  // namespace
}  // namespace kestrun::test
