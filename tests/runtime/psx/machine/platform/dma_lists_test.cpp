/*
 * Walks a linked list of DMA nodes in guest RAM and adds up their payload words, checking the
 * total, the end address and the refusal flag. Each test writes its own chain first. A chain ends
 * at the marker or at a node that links to itself, and one with too many words is refused as a
 * whole.
 */
#include "runtime/psx/machine/platform/dma_lists.h"

#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

class ChainWordsTest : public MachineTest {
 protected:
  // A node's header has the payload count in its top 8 bits and the next address in the low 24, so
  // the segment bits of next are dropped.
  void node(std::uint32_t at, std::uint32_t count, std::uint32_t next) {
    core.mem_w32_unnotified(at, (count << 24) | (next & 0xFFFFFF));
  }
};

TEST_F(ChainWordsTest, SumsPayloadUpToTheEndMarker) {
  node(0x80001000, 3, 0x80002000);
  node(0x80002000, 0, 0x80003000);
  node(0x80003000, 5, 0xFFFFFF);
  std::uint32_t end = 0;
  bool refused = true;
  EXPECT_EQ(psx::dma::chainWords(core, 0x80001000, end, refused), 8u);
  EXPECT_FALSE(refused);
  // The end lies just past the last node: 0x3000 + 4 for the header + 5 * 4 for the payload =
  // 0x3018.
  EXPECT_EQ(end, 0x3018u);
}

TEST_F(ChainWordsTest, ASelfLinkedNodeEndsTheChain) {
  LogCapture log;
  node(0x80001000, 2, 0x80002000);
  node(0x80002000, 4, 0x80002000);
  std::uint32_t end = 0;
  bool refused = true;
  // The self-linked node is counted once, 2 + 4 = 6, and the end is taken from it.
  EXPECT_EQ(psx::dma::chainWords(core, 0x80001000, end, refused), 6u);
  EXPECT_FALSE(refused);
  EXPECT_EQ(end, 0x2014u);
  EXPECT_TRUE(log.contains("chain at 0x80001000 links to itself at node 0x80002000; treating it as the end"));
}

TEST_F(ChainWordsTest, TheWordCeilingAdmits257FullNodesAndRefusesThe258th) {
  constexpr std::uint32_t kBase = 0x80100000;
  for (std::uint32_t nodes : {257u, 258u}) {
    SCOPED_TRACE(nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
      // Full nodes fit the 0x400 spacing exactly: 4 + 255 * 4 = 1,024 bytes. 257 of them hold
      // 65,535 words, and one more makes 65,790.
      node(kBase + 0x400 * i, 255, i + 1 == nodes ? 0xFFFFFF : kBase + 0x400 * (i + 1));
    }
    std::uint32_t end = 0;
    bool refused = false;
    const std::uint32_t total = psx::dma::chainWords(core, kBase, end, refused);
    if (nodes == 257) {
      EXPECT_EQ(total, 257u * 255u);
      EXPECT_FALSE(refused);
    } else {
      EXPECT_EQ(total, 0u);
      EXPECT_TRUE(refused);
      // A refused chain reports no words and gives back its start address as the end.
      EXPECT_EQ(end, kBase);
    }
  }
}

}  // namespace
}  // namespace kestrun::test
