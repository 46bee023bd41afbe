// The draw-ownership ledger: which writer owns each RAM word, how code places become writer ids,
// and what happens at the writer limit.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/debug/owner_ledger.h"
#include "support/log_capture.h"

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::present::OwnerLedger;
using psx::present::WriterKind;

class NullRuntime final : public psx::game::GameRuntime {};

class OwnerLedgerTest : public ::testing::Test {
 protected:
  // Sets the code place that the next store or port write is credited to. A function of 0 leaves
  // the latch empty, so the writer's function is recorded as 0.
  void at(std::uint32_t block, std::uint32_t function) {
    core->writerLatch.blockPc = block;
    core->writerLatch.depth = 0;
    if (function != 0) core->writerLatch.push(function, 0x80010000);
  }

  NullRuntime runtime;
  std::unique_ptr<Core> core = std::make_unique<Core>(runtime);
  OwnerLedger& ledger = core->ownerLedger;
};

TEST_F(OwnerLedgerTest, StoresThroughEveryMirrorOwnTheSameWord) {
  const std::uint32_t mirrors[] = {0x00001230, 0x80201230, 0xA0401230, 0x00601230};
  std::uint32_t block = 0x80020000;
  for (const std::uint32_t address : mirrors) {
    // Every pass uses a new block. If a store through one mirror were missed, the word would still
    // show the block of the pass before and the comparison would fail.
    at(block += 0x40, 0x80030000);
    core->mem_w32(address, 1, ExecutableWriteSource::mapped_store);
    const std::uint32_t id = ledger.ownerOf(0x80001230);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(ledger.writer(id)->block, block);
    // The addresses differ only by segment and by multiples of 2 MB, so all four reduce to offset
    // 0x1230.
    for (const std::uint32_t other : mirrors) EXPECT_EQ(ledger.ownerOf(other), id) << std::hex << other;
  }
  // A halfword store to the upper half of the word through the uncached segment owns it too.
  at(0x80028000, 0);
  core->mem_w16(0xA0001232, 7, ExecutableWriteSource::mapped_store);
  EXPECT_EQ(ledger.writer(ledger.ownerOf(0x80001230))->block, 0x80028000u);
  EXPECT_EQ(ledger.writer(ledger.ownerOf(0x80001230))->function, 0u);
}

TEST_F(OwnerLedgerTest, SpansOutsideRamOrPastAMirrorRecordNothing) {
  at(0x80020000, 0x80030000);
  // The span is dropped whole, not cut at the end of RAM: even its first word, which does lie in
  // this mirror, stays without an owner.
  ledger.noteStore({0x801FFFFC, 8});  // its last byte lies in the next mirror
  EXPECT_EQ(ledger.ownerOf(0x801FFFFC), 0u);
  ledger.noteStore({0x1F800000, 4});  // scratchpad
  EXPECT_EQ(ledger.ownerOf(0x1F800000), 0u);
  // Twelve bytes cover the words at 0x10, 0x14 and 0x18. The neighbours at 0x0C and 0x1C must stay
  // unowned.
  ledger.noteStore({0x80000010, 12});
  EXPECT_EQ(ledger.ownerOf(0x8000000C), 0u);
  EXPECT_NE(ledger.ownerOf(0x80000010), 0u);
  EXPECT_EQ(ledger.ownerOf(0x80000018), ledger.ownerOf(0x80000010));
  EXPECT_EQ(ledger.ownerOf(0x8000001C), 0u);
}

TEST_F(OwnerLedgerTest, EachCodePlaceAndImageGetsItsOwnWriter) {
  at(0x80020000, 0x80030000);
  const std::uint32_t a = ledger.port(WriterKind::guest);
  at(0x80020100, 0x80030000);  // same function, another block
  const std::uint32_t b = ledger.port(WriterKind::guest);
  core->hostDispatchPcs[0] = 0x80040000;  // same block, inside a host dispatch
  core->hostDispatchDepth = 1;
  const std::uint32_t c = ledger.port(WriterKind::guest);
  core->hostDispatchDepth = 0;
  // With the dispatch over, the place is the same as for b, and its existing id comes back instead
  // of a new one.
  EXPECT_EQ(ledger.port(WriterKind::guest), b);
  EXPECT_EQ(ledger.port(WriterKind::mmio_gp0), 4u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(ledger.writer(c)->dispatch, 0x80040000u);
  EXPECT_EQ(ledger.writer(0), nullptr);
  // Ids start at 1 and are given in order, with 0 meaning no owner. Four writers exist so far, so
  // 5 names nobody until the image below adds one.
  EXPECT_EQ(ledger.writer(5), nullptr);

  // An image loaded over the block: the same place is a new writer, and again the old one when the
  // image goes; a catalog change alone keeps the id.
  const auto image = core->imageCatalog().activate("overlay", {0x00020000, 0x00021000}, 1);
  // The block 0x80020100 is physical 0x00020100, inside the image's range, so the image becomes
  // part of the writer's identity.
  const std::uint32_t inImage = ledger.port(WriterKind::guest);
  EXPECT_EQ(inImage, 5u);
  EXPECT_EQ(ledger.writer(inImage)->image, image);
  core->imageCatalog().activate("other", {0x00050000, 0x00051000}, 2);
  // The second image does not cover the block. The catalog has changed, but looking the place up
  // again must give the same writer.
  EXPECT_EQ(ledger.port(WriterKind::guest), inImage);
  ASSERT_TRUE(core->imageCatalog().deactivate(image));
  EXPECT_EQ(ledger.port(WriterKind::guest), b);

  for (std::uint32_t kind = 0; kind < 4; ++kind) {
    EXPECT_NE(psx::present::writerKindName(static_cast<WriterKind>(kind)), "?");
  }
  EXPECT_EQ(psx::present::writerKindName(WriterKind::block_dma), "block-dma");
  EXPECT_EQ(psx::present::writerKindName(static_cast<WriterKind>(9)), "?");
}

TEST_F(OwnerLedgerTest, ClearForgetsOwnersButKeepsWriters) {
  at(0x80020000, 0x80030000);
  core->mem_w32(0x80000100, 1, ExecutableWriteSource::mapped_store);
  const std::uint32_t id = ledger.ownerOf(0x80000100);
  // Clearing drops the owner of each word and resets the latch. Writer ids stay valid, so an id
  // taken before the clear can still be resolved.
  ledger.clear();
  EXPECT_EQ(ledger.ownerOf(0x80000100), 0u);
  EXPECT_EQ(core->writerLatch.depth, 0u);
  EXPECT_EQ(core->writerLatch.lastRa, 1u);
  ASSERT_NE(ledger.writer(id), nullptr);
  EXPECT_EQ(ledger.writer(id)->function, 0x80030000u);
}

TEST_F(OwnerLedgerTest, PastTheWriterLimitNewWritersReportAsTheFirst) {
  for (std::uint32_t i = 0; i < OwnerLedger::kMaxWriters; ++i) {
    // Distinct blocks make every entry a new writer, and the ids run from 1 up to the limit.
    ASSERT_EQ(ledger.intern({WriterKind::guest, 0x80000000 + 4 * i, 0, 0, {}, 0}), i + 1);
  }
  kestrun::test::LogCapture log;
  at(0x80300000, 0);
  EXPECT_EQ(ledger.port(WriterKind::guest), 1u);
  EXPECT_EQ(ledger.intern({WriterKind::mmio_gp0, 0x80300004, 0, 0, {}, 0}), 1u);
  // A full table still finds the writers it holds: entry 777 was given id 778 in the loop.
  EXPECT_EQ(ledger.intern({WriterKind::guest, 0x80000000 + 4 * 777, 0, 0, {}, 0}), 778u);
  EXPECT_EQ(ledger.writers.size(), OwnerLedger::kMaxWriters);
  const std::string lines = log.all();
  EXPECT_TRUE(log.has("owners:warn", "65536 writers interned; later writers are reported as the first"));
  // Two new writers came past the limit, but the first and the last match are the same place, so
  // the warning was logged once.
  EXPECT_EQ(lines.find("writers interned"), lines.rfind("writers interned")) << lines;
}

}  // namespace
