// The frame-arena pass, the ordering-table clear and the GPU transfer against plain C references compiled to MIPS and
// placed at the routines' addresses: the override differential runs reference and native override
// from the same random guest state (fixed seeds) and judges registers, memory and side effects.
#include <gtest/gtest.h>

#include <random>

#include "game/execution/guest_calls.h"
#include "game/frame/display_frame.h"
#include "game/reference_differential.h"
#include "runtime/psx/machine/exec/registers.h"

namespace kestrun::test {
namespace {

constexpr std::uint32_t kDifferentialReturn = 0x80060000;
constexpr std::uint32_t kStubLog = 0x801E0000;
constexpr std::uint32_t kDriverTable = 0x80140000;
constexpr std::uint32_t kDriverSend = 0x80050000;
constexpr int kSeeds = 150;

class ReferenceDifferentialTest : public ReferenceDifferential {
 public:
  void SetUp() override {
    loadReferences(REFERENCES_EXE);
    const psx::cpu::ImageIdentity resident =
        core.imageCatalog().activate("jostleton-usa-resident-code", jostleton::kResidentCode, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, resident, jostleton::kResidentCode);
    runtime.registerOverrides(*game);
    w32(0x8006794C, kDriverTable);
    w32(kDriverTable + 24, kDriverSend);
  }

  // Calls the override at `entry` once per seed from random registers and the state `prepare`
  // sets; every call must match its reference.
  void differential(const char* name, std::uint32_t entry, const std::function<void(std::mt19937&)>& prepare) {
    compareOnSeeds(name, kSeeds, [&](std::mt19937& random) {
      for (unsigned r = 1; r < 32; ++r) core.gpr[r] = random();
      core.gpr[psx::cpu::kSp] = 0x801FF000;
      w32(kStubLog, 0);
      prepare(random);
      core.gpr[psx::cpu::kRa] = kDifferentialReturn;
      jostleton::runtime::runGuestCallToReturn(core, entry, kDifferentialReturn, "reference differential");
    });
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
