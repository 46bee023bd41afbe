/*
 * Feeds block entries by hand to a latch that follows the guest's call stack, and checks which
 * function it names as current. An entry carries the block's pc, the return address, the registers
 * and the instruction that led there: a matching call pushes a frame, and reaching a held return
 * address pops it. The last test covers a separate report of entered addresses, readable as soon
 * as its object exists and marked complete once that object is destroyed.
 */
#include "runtime/psx/machine/exec/writer_latch.h"

#include <gtest/gtest.h>

#include <array>

#include "runtime/psx/machine/exec/function_reach.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using psx::cpu::GuestWriterLatch;

// A JAL holds a word index within the 256 MB region, so the target loses its top four bits and its
// low two: jal(0x80020000) is 0x0C008000.
constexpr std::uint32_t jal(std::uint32_t target) { return (3u << 26) | ((target & 0x0FFFFFFF) >> 2); }
constexpr std::uint32_t jalr(std::uint32_t rs) { return (rs << 21) | (31u << 11) | 9u; }

// The calls made here return to site + 8, because the instruction after a MIPS jump sits in its
// delay slot and runs before the callee.
class WriterLatchTest : public ::testing::Test {
 protected:
  // A block entered by a call from `site` (the JAL's address) to `entry`.
  void callFrom(std::uint32_t site, std::uint32_t entry) { latch.enterBlock(entry, site + 8, gpr.data(), jal(entry)); }

  GuestWriterLatch latch;
  std::array<std::uint32_t, 32> gpr{};
};

TEST_F(WriterLatchTest, ACallPushesAFrameAndItsReturnPopsIt) {
  callFrom(0x80010000, 0x80020000);
  EXPECT_EQ(latch.depth, 1u);
  EXPECT_EQ(latch.current(), 0x80020000u);
  latch.enterBlock(0x80020010, 0x80010008, gpr.data(), 0);  // a later block of the callee
  EXPECT_EQ(latch.depth, 1u) << "re-checking the same ra does not push again";
  latch.enterBlock(0x80010008, 0x80010008, gpr.data(), 0);
  EXPECT_EQ(latch.depth, 0u);
  EXPECT_EQ(latch.current(), 0u);
}

TEST_F(WriterLatchTest, JalrCallsAreRecognisedByTheRegisterTheyJumpThrough) {
  gpr[9] = 0x80030000;
  latch.enterBlock(0x80030000, 0x80010108, gpr.data(), jalr(9));
  EXPECT_EQ(latch.current(), 0x80030000u);
  // Register 9 still holds 0x80030000 while this block starts at 0x80040000, so the JALR cannot
  // have led here and no second frame is pushed.
  latch.enterBlock(0x80040000, 0x80010208, gpr.data(), jalr(9));
  EXPECT_EQ(latch.depth, 1u) << "t1 does not hold this block's pc";
}

TEST_F(WriterLatchTest, AReturnPastSeveralFramesPopsThemAll) {
  callFrom(0x80010000, 0x80020000);
  callFrom(0x80020010, 0x80030000);
  callFrom(0x80030010, 0x80040000);
  ASSERT_EQ(latch.depth, 3u);
  latch.enterBlock(0x80010008, 0x80010008, gpr.data(), 0);  // longjmp back to the first caller
  EXPECT_EQ(latch.depth, 0u);
}

TEST_F(WriterLatchTest, SeventyNestedCallsKeepTheNewestSixtyFour) {
  // Entries end in 0x80 and return addresses in 0x08, so no entry looks like a return and nothing
  // pops on the way down.
  for (std::uint32_t i = 0; i < 70; ++i) callFrom(0x80010000 + 0x100 * i, 0x80010080 + 0x100 * (i + 1));
  EXPECT_EQ(latch.depth, 70u);
  EXPECT_EQ(latch.current(), 0x80010080u + 0x100 * 70);
}

TEST(FunctionReachTest, TheReportListsEntriesByImageAndRestartsWhenImagesChange) {
  kestrun::test::TempDir dir;
  const std::string path = (dir / "reach.json").string();
  std::uint64_t generation = 1;
  psx::cpu::ImageCatalog catalog(generation);
  catalog.activate("boot", {0x10000, 0x20000}, 0xAB);
  {
    psx::cpu::FunctionReach reach(catalog, path);
    EXPECT_EQ(kestrun::test::readText(path), "{\"complete\": false, \"unowned_dispatches\": 0, \"images\": [\n]}\n");
    reach.observe(0x80010010);
    reach.observe(0x80010000);
    reach.observe(0x80010010);
    reach.observe(0x1F800000);  // scratchpad: outside main RAM
    reach.observe(0x80100000);  // in RAM, but in no image
    // Addresses come out sorted and without repeats, whatever order they were seen in. The two
    // addresses that belong to no image are counted but not listed.
    EXPECT_EQ(reach.reportJson(false),
              "{\"complete\": false, \"unowned_dispatches\": 2, \"images\": [\n  {\"name\": \"boot\", \"content\": "
              "\"0x00000000000000AB\", \"pcs\": [\"0x80010000\", \"0x80010010\"]}\n]}\n");
    catalog.activate("overlay", {0x10000, 0x11000}, 0xCD);
    reach.observe(0x80010010);  // seen before, but the images changed
  }
  // Read after the inner scope has ended, since destroying the reach object is what turns
  // "complete" to true.
  const std::string report = kestrun::test::readText(path);
  EXPECT_TRUE(report.starts_with("{\"complete\": true")) << report;
  EXPECT_NE(report.find("{\"name\": \"overlay\", \"content\": \"0x00000000000000CD\", \"pcs\": [\"0x80010010\"]}"),
            std::string::npos)
      << report;
}

}  // namespace
