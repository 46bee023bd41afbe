// The ordering-table walk over guest RAM: what reaches the device from a list, named-table slots,
// a list that loops, damaged lists, and the sideways move of a packet's vertices.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"
#include "runtime/psx/render/render_device.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

// Tests build lists in guest RAM with node(), run a DMA over them, and compare the words the
// device captured, the chain and slot records, or the latched fault.
class OrderingTableTest : public MachineTest {
 protected:
  OrderingTableTest() { device.captureWords = true; }

  // A node at a RAM address: its header (count and next) and its words.
  void node(std::uint32_t at, std::uint32_t next, std::initializer_list<std::uint32_t> words) {
    // Count in the top byte and the next node's address cut to 24 bits: one word linking to
    // 0x80010100 gives 0x01010100. The words follow directly after the header.
    core.mem_w32(at, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF),
                 ExecutableWriteSource::mapped_store);
    std::uint32_t a = at + 4;
    for (const std::uint32_t w : words) {
      core.mem_w32(a, w, ExecutableWriteSource::mapped_store);
      a += 4;
    }
  }

  psx::gpu::GpuDevice& device = *core.gpuDevice;
};

TEST_F(OrderingTableTest, ALoopingListIsRefusedAndTheWalkFinishes) {
  const std::uint32_t a = 0x80010000, b = 0x80010100, c = 0x80010200;
  node(a, b, {0xE1000001});
  node(b, c, {0xE1000002});
  node(c, a, {0xE1000003});
  psx::gpu::dma2LinkedList(core, a);
  // The words of a, b, c, a, b have been sent by the time the link to c is refused. A loop is
  // noticed after some repetition, and what was already sent is not taken back.
  EXPECT_EQ(device.gp0Words,
            (std::vector<std::uint32_t>{0xE1000001, 0xE1000002, 0xE1000003, 0xE1000001, 0xE1000002}));
  const psx::render::DrawFaultLatch& fault = game->device.fault;
  ASSERT_TRUE(fault.latched);
  EXPECT_EQ(fault.cause, psx::render::FaultCause::drawListCycle);
  EXPECT_FALSE(game->device.usable);
  const std::string where = "draw-list cycle at 0x80010200, refused by gpu/ordering_table:OrderingTableCursor::advance: ";
  ASSERT_EQ(fault.detail.substr(0, where.size()), where) << fault.detail;
  // The detail goes on after these 50 characters, so a prefix is compared.
  EXPECT_EQ(fault.detail.substr(where.size(), 50), "node 0x80010100 links back to it after 6 nodes; gu")
      << fault.detail;
  // The chain was closed normally.
  ASSERT_EQ(device.tap.record().chainRuns.size(), 1u);
  EXPECT_EQ(device.tap.record().chainRuns[0].head, a);

  // A long list that ends is never refused, and a self-loop is refused at once.
  game->device.fault = {};
  // Fault and usable flag are both reset by hand, so that a fault latched later can come only from
  // the walks below.
  game->device.usable = true;
  // Nodes are 8 bytes apart, a header and one word, which packs the 5000 of them without gaps from
  // 0x80100000; the last links to the end marker.
  for (std::uint32_t i = 0; i < 5000; ++i) node(0x80100000 + 8 * i, i + 1 < 5000 ? 0x80100000 + 8 * (i + 1) : 0xFFFFFF, {0});
  psx::gpu::dma2LinkedList(core, 0x80100000);
  EXPECT_FALSE(game->device.fault.latched);
  node(0x80020000, 0x80020000, {});
  psx::gpu::dma2LinkedList(core, 0x80020000);
  EXPECT_TRUE(game->device.fault.latched);
}

TEST_F(OrderingTableTest, ListsEndAtEitherMarkerAndHeadsNameRamInAnySegment) {
  node(0x80030000, 0xFFFFFF, {});
  psx::gpu::dma2LinkedList(core, 0x80030000);
  EXPECT_TRUE(device.gp0Words.empty());
  ASSERT_EQ(device.tap.record().chainRuns.size(), 1u) << "an empty list still begins and ends a chain";
  // The head is remembered as a RAM offset, without its segment bits.
  EXPECT_EQ(core.lastDma2ListHead, 0x30000u);

  node(0x80030000, 0x80030010, {0xE1000005});
  node(0x80030010, 0, {0xE1000006});
  node(0x80030020, 0, {0xE1000007});  // never reached: the next pointer 0 ends the list
  // The same RAM word through the three segments and through a mirror: RAM is 2 MB, so 0x00630000
  // is 3 x 0x200000 + 0x30000.
  for (const std::uint32_t head : {0x00030000u, 0x80030000u, 0xA0030000u, 0x00630000u}) {
    device.gp0Words.clear();
    psx::gpu::dma2LinkedList(core, head);
    EXPECT_EQ(device.gp0Words, (std::vector<std::uint32_t>{0xE1000005, 0xE1000006})) << std::hex << head;
  }
  // Of a next pointer only the RAM offset counts.
  node(0x80030000, 0x00E30010, {0xE1000005});
  device.gp0Words.clear();
  psx::gpu::dma2LinkedList(core, 0x80030000);
  // 0x00E30010 is 7 x 0x200000 + 0x30010, which is the second node, so both words arrive.
  EXPECT_EQ(device.gp0Words.size(), 2u);
}

TEST_F(OrderingTableTest, DamagedGuestListsEndCleanly) {
  // A header announcing 255 words at the very end of RAM reads on into the next mirror.
  core.mem_w32(0x801FFFFC, 0xFF000000 | 0xFFFFFF, ExecutableWriteSource::mapped_store);
  psx::gpu::dma2LinkedList(core, 0x801FFFFC);
  // The header fills the last word of RAM, so the payload is read from offset 0 onwards; all 255
  // announced words are still delivered.
  EXPECT_EQ(device.gp0Words.size(), 255u);
  // A head outside RAM names the RAM word at its offset.
  device.gp0Words.clear();
  node(0x80001000, 0xFFFFFF, {0xE1000009});
  // 0x1F801000 is a whole number of 2 MB steps plus 0x1000, the offset of the node just written.
  psx::gpu::dma2LinkedList(core, 0x1F801000);
  EXPECT_EQ(device.gp0Words, (std::vector<std::uint32_t>{0xE1000009}));
  EXPECT_FALSE(game->device.fault.latched);
}

TEST_F(OrderingTableTest, NamedTablesGiveTheirNodesSlots) {
  // Arguments are the table's id, its base, the number of slots, the bytes per slot and the order,
  // where 0 reads back as descending and 1 does not.
  core.otTables.name(3, 0x80040000, 4, 8, 0);
  core.otTables.name(9, 0x80040000 + 16, 4, 8, 1);  // overlaps slots 2-3: the first area wins
  core.otTables.name(5, 0x80040000, 4, 8, 0);       // same base: overwritten in place
  for (std::uint32_t i = 0; i < 4; ++i) node(0x80040000 + 8 * i, 0x80040000 + 8 * (i + 1), {0xE1000000 + i});
  // Lies just past table 5, which ends at 0x80040020, but still inside table 9, so this node gets
  // its slot from the second area.
  node(0x80040020, 0x80040024, {});
  node(0x80040024, 0xFFFFFF, {0xE1000010});  // inside area 9 but off its slot boundaries
  psx::gpu::dma2LinkedList(core, 0x80040000);
  const auto& starts = device.tap.record().slotStarts;
  // Six nodes are walked but five start a slot: the one at 0x80040024 is 20 bytes into table 9,
  // which is not a multiple of 8.
  ASSERT_EQ(starts.size(), 5u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(starts[i].slot, (psx::present::OtSlot{5, i}));
    EXPECT_TRUE(starts[i].descending);
  }
  // (0x80040020 - 0x80040010) / 8 = 2.
  EXPECT_EQ(starts[4].slot, (psx::present::OtSlot{9, 2}));
  EXPECT_FALSE(starts[4].descending);
  EXPECT_FALSE(core.otTables.slotOf(0x80040024));
  // An id that was never named counts as descending.
  EXPECT_TRUE(core.otTables.descending(77));
  EXPECT_DEATH(
      {
        core.otTables.assign(0x80040000, {1, 1});
        (void)core.otTables.assigned(0x80040000);
      },
      "an assigned bucket was asked for outside a walk");
}

TEST_F(OrderingTableTest, BlockTransfersMoveWholeWordsBothWays) {
  core.mem_w32(0x80050000, 0xE1000021, ExecutableWriteSource::mapped_store);
  core.mem_w32(0x80050004, 0xE1000022, ExecutableWriteSource::mapped_store);
  // Six bytes hold one whole word; the two bytes left over are not sent. The last argument gives
  // the direction, true being RAM to device.
  psx::gpu::dma2Block(core, {0x80050000, 6}, 16, true);
  EXPECT_EQ(device.gp0Words, (std::vector<std::uint32_t>{0xE1000021}));
  // Upload two pixels, then read them back by DMA into RAM.
  for (const std::uint32_t w : {0xA0000000u, 0x00000010u, 0x00010002u, 0x22221111u}) device.gp0(w, {});
  // Requests the 2 x 1 pixels at x 16, y 0 back from VRAM. This has to come before the DMA below,
  // which collects the one word they make.
  for (const std::uint32_t w : {0xC0000000u, 0x00000010u, 0x00010002u}) device.gp0(w, {});
  psx::gpu::dma2Block(core, {0x80050100, 4}, 1, false);
  EXPECT_EQ(core.mem_r32(0x80050100), 0x22221111u);
}

// When moved is false, expected stays empty and the words are compared with the input instead.
struct MoveCase {
  const char* what;
  std::vector<std::uint32_t> words;
  std::int32_t dx;
  bool moved;
  std::vector<std::uint32_t> expected;
};

TEST(MoveVerticesX, MovesEveryPositionWordAndNothingElse) {
  // x is the low halfword of a position word and wraps there without a carry into y: 0x0001FFFE
  // moved by 3 is 0x00010001. Colours, texture words and the sprite's size word 0x00100010 keep
  // their values, though the last looks just like a position.
  const MoveCase cases[] = {
      {"textured gouraud quad",
       {0x3C000000, 0x00100010, 0x00000000, 0x00000000, 0x00200020, 0x00000000, 0x00000000, 0x00300030, 0, 0,
        0x00400040, 0},
       5,
       true,
       {0x3C000000, 0x00100015, 0x00000000, 0x00000000, 0x00200025, 0x00000000, 0x00000000, 0x00300035, 0, 0,
        0x00400045, 0}},
      {"flat triangle, x wraps in its halfword", {0x20000000, 0x0001FFFE, 0x00020000, 0x00030000}, 3, true,
       {0x20000000, 0x00010001, 0x00020003, 0x00030003}},
      {"sprite then a line", {0x64000000, 0x00050005, 0, 0x00100010, 0x40000000, 0x00010001, 0x00020002}, -1, true,
       {0x64000000, 0x00050004, 0, 0x00100010, 0x40000000, 0x00010000, 0x00020001}},
      {"gouraud line", {0x50000000, 0x00010001, 0x00FF0000, 0x00020002}, 1, true,
       {0x50000000, 0x00010002, 0x00FF0000, 0x00020003}},
      {"fill and state words are left alone", {0x02000000, 0x00100010, 0x00100010, 0xE1000000}, 4, true,
       {0x02000000, 0x00100010, 0x00100010, 0xE1000000}},
      {"a polygon cut by the end of the packet", {0x3C000000, 0x00100010, 0, 0}, 1, false, {}},
      {"a poly-line", {0x48000000, 0x00010001, 0x00020002, 0x55555555}, 1, false, {}},
      {"nothing", {}, 1, true, {}},
  };
  for (const MoveCase& c : cases) {
    std::vector<std::uint32_t> words = c.words;
    EXPECT_EQ(psx::gpu::moveVerticesX(words, c.dx), c.moved) << c.what;
    // A refused packet must come back untouched, so the cut polygon may not have its first vertex
    // moved before the missing words are noticed.
    EXPECT_EQ(words, c.moved ? c.expected : c.words) << c.what;
  }
}

}  // namespace
}  // namespace kestrun::test
