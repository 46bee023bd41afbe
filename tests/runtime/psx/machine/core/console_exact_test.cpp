// Device registers driven by a guest program the way games drive them, against what the console
// itself reads back: the MDEC through its data port, the ordering-table clear's control register,
// GPUSTAT's DMA request and the texture-disable bit.

#include <array>
#include <cstring>

#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/registers.h"
#include "support/mips/fixture.h"
#include "support/test_support.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutionExitReason;
namespace reg = psx::cpu;

// Entry points of the guest program, as byte offsets from kBase. The tests enter at the later
// ones; kHalt serves as the return address.
enum Routine : std::uint32_t {
  kHalt = 0x000,
  kMdecByPort = 0x100,
  kMdecByDma = 0x400,
  kOtcControl = 0x600,
  kGpuDmaRequest = 0x700,
  kTextureDisable = 0x900,
};

constexpr std::uint32_t kBase = 0x80010000;

class ConsoleExactTest : public MachineTest {
 protected:
  // Loads the program the way a PS-X EXE is laid out: the body size is the word at 0x1C and the
  // body follows a 2048-byte header. The catalog takes physical addresses, so kBase is masked from
  // 0x80010000 to 0x00010000 before the image is activated. The stack pointer is set by hand
  // because no BIOS has run.
  ConsoleExactTest() {
    const std::vector<std::uint8_t> exe = readFile(CONSOLE_EXACT_EXE);
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("console-exact", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 1);
    core.gpr[reg::kSp] = 0x801FFF00;
  }

  // Runs one routine until it returns to kHalt; running out of budget or leaving in another way
  // fails the assertion. A fatal assertion leaves only this method, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test before it reads stale results.
  void run(Routine routine) {
    core.gpr[reg::kRa] = kBase + kHalt;
    const auto result = psx::cpu::dispatchGuestWithArguments(core, kBase + routine, {}, {2'000'000, 10'000});
    ASSERT_EQ(result.reason, ExecutionExitReason::guest_return);
  }

  // Reads the n-th word the guest stored in its result area. The mask turns the guest address into
  // an offset in the 2 MB of RAM, and memcpy avoids an unaligned or aliased load.
  std::uint32_t result(unsigned n) const {
    std::uint32_t value = 0;
    std::memcpy(&value, &core.ram[(FIXTURE_RESULTS & 0x1FFFFF) + 4 * n], 4);
    return value;
  }
};

TEST_F(ConsoleExactTest, MdecFedThroughItsPortsDecodesAsByDma) {
  ASSERT_NO_FATAL_FAILURE(run(kMdecByPort));
  EXPECT_NE(result(0), 0u) << "busy after the quantisation tables";
  EXPECT_NE(result(1), 0u) << "busy after the IDCT matrix";
  EXPECT_NE(result(2), 0u) << "busy after the decode";
  EXPECT_EQ(result(3) & 0xE0000000, 0x80000000u) << "output empty, input not full, idle";

  // The second run uses the same machine but leaves its decoded words in slots 40 to 71, so the 32
  // words from the port run in slots 8 to 39 are still there to compare.
  ASSERT_NO_FATAL_FAILURE(run(kMdecByDma));
  EXPECT_EQ(result(5) & psx::dma::kChcrStart, 0u) << "output transfer complete";
  std::array<std::uint32_t, 32> byPort{};
  std::array<std::uint32_t, 32> byDma{};
  for (unsigned i = 0; i < 32; ++i) {
    byPort[i] = result(8 + i);
    byDma[i] = result(40 + i);
  }
  EXPECT_EQ(byPort, byDma);
  // Equality alone would also hold for two blank or flat outputs; these two checks rule that out.
  EXPECT_NE(byDma[0], byDma[16]) << "two different blocks were decoded";
  EXPECT_NE(byDma[0], byDma[3]) << "the first block has more than a flat DC term";
}

TEST_F(ConsoleExactTest, OrderingTableClearControlKeepsTheConsolesBits) {
  ASSERT_NO_FATAL_FAILURE(run(kOtcControl));
  EXPECT_EQ(result(100), 0x00000002u) << "bit 1 always reads 1";
  EXPECT_EQ(result(101), 0x40000002u) << "only bits 24, 28 and 30 are kept";
  EXPECT_EQ(result(102), 0x01000002u) << "a start without the trigger waits";
  EXPECT_EQ(result(105), 0u) << "and writes nothing";
  EXPECT_EQ(result(103), 0x00000002u) << "start and trigger clear the table and drop both bits";
  // A cleared slot holds the 24-bit address of the word below it, and the last slot holds the end
  // mark 0xFFFFFF.
  EXPECT_EQ(result(106), 0x0010100Cu);
  EXPECT_EQ(result(107), 0x00FFFFFFu);
  EXPECT_EQ(result(104), 0x10000002u) << "the trigger alone starts nothing";
}

TEST_F(ConsoleExactTest, GpuDmaRequestFollowsTheDirection) {
  ASSERT_NO_FATAL_FAILURE(run(kGpuDmaRequest));
  constexpr std::uint32_t kRequest = 1u << 25;
  constexpr std::uint32_t kToCpu = 1u << 27;
  constexpr std::uint32_t kForBlock = 1u << 28;
  // One GPUSTAT sample: the result slot the guest stored it in, the DMA direction it had set, and
  // whether bit 25 should be raised.
  struct Case {
    unsigned slot;
    std::uint32_t direction;
    bool request;
    const char* what;
  };
  const Case cases[] = {
      {80, 0, false, "off"},
      {81, 1, true, "FIFO empty"},
      {82, 2, true, "idle: ready for a block"},
      {83, 3, false, "idle: nothing to send"},
      {84, 3, true, "VRAM-to-CPU: data to send"},
      {85, 2, true, "VRAM-to-CPU, nothing queued: ready for a block"},
      {86, 2, false, "16 words queued behind the transfer"},
      {87, 1, false, "FIFO full"},
      {88, 3, true, "still sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t status = result(c.slot);
    // Bits 29 and 30 read back the direction, which proves that the sample was taken under the
    // setting the row names.
    EXPECT_EQ((status >> 29) & 3, c.direction);
    EXPECT_EQ((status & kRequest) != 0, c.request);
    // The request bit has no state of its own: in direction 2 it repeats bit 28, and in direction
    // 3 it repeats bit 27, so each pair must agree whatever the expected value is.
    if (c.direction == 2) {
      EXPECT_EQ((status & kRequest) != 0, (status & kForBlock) != 0);
    }
    if (c.direction == 3) {
      EXPECT_EQ((status & kRequest) != 0, (status & kToCpu) != 0);
    }
  }
}

// The recorder's copy of the draw state is compared with the core's after every GP0 word: a
// disagreement would end the run.
TEST_F(ConsoleExactTest, TexturePageSetsTheDisableBitOnlyWhileAllowed) {
  // One guest run takes all six samples in turn, so each depends on the state left by the one
  // before. Bit 11 of the page setting shows up as bit 15 of GPUSTAT, and only while the guest has
  // allowed it.
  ASSERT_NO_FATAL_FAILURE(run(kTextureDisable));
  constexpr std::uint32_t kDisabled = 1u << 15;
  EXPECT_NE(result(90) & kDisabled, 0u) << "allowed, E1 bit 11";
  EXPECT_EQ(result(91) & kDisabled, 0u) << "not allowed: E1 clears it";
  EXPECT_NE(result(92) & kDisabled, 0u) << "allowed again";
  EXPECT_EQ(result(93) & kDisabled, 0u) << "not allowed: a polygon's page word clears it";
  EXPECT_NE(result(94) & kDisabled, 0u) << "allowed, polygon page word bit 11";
  EXPECT_EQ(result(95) & kDisabled, 0u) << "allowed, bit 11 clear";
}

}  // namespace
}  // namespace kestrun::test
