// GP0/GP1 ports: FIFO limits, command lengths, held-back commands, GPUSTAT, GP1 commands and
// the census.

#include <vector>

#include "gpu_fixture.h"

namespace gpu_test {
namespace {

using Ports = GpuCore;

// The expected word has bits 13, 23, 26 and 28 set: display off (23), and the two ready bits (26
// and 28) that drop while a command is pending.
TEST_F(Ports, StatusAfterPowerOn) { EXPECT_EQ(stat(), 0x14802000u); }

TEST_F(Ports, CommandRunsWhenItsLastWordArrives) {
  struct Case {
    uint32_t opcode;
    int words;
  };
  // Fill: 3 words; copy 4; E1 1; a no-op opcode 1.
  const Case cases[] = {{0x02, 3}, {0x80, 4}, {0xE1, 1}, {0x00, 1}, {0xA0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    GPU_Power();
    for (int i = 0; i < c.words - 1; ++i) gp0({c.opcode << 24 | (i == 0 ? 0 : 0x00010001)});
    // Until its last word arrives a command only queues: a fill has 2 of its 3 words waiting here,
    // and the next write empties the FIFO.
    EXPECT_EQ(kestrun_gpu_fifo_depth(), uint32_t(c.words - 1));
    gp0({0x00010001});
    EXPECT_EQ(kestrun_gpu_fifo_depth(), 0u);
  }
}

TEST_F(Ports, CommandsDrawAlikeWhereverTheyStandInTheRing) {
  // A gouraud textured quad (9 words, then 3 for its second half) after 0..31 one-word no-ops:
  // its words sit at every position of the 32-word ring, wrapping or not.
  const uint32_t quad[] = {0x3C102030, 0x00100010, 0x78000000, 0x00405060, 0x00100050,
                           0x00880020, 0x00708090, 0x00500010, 0x00002000, 0x00A0B0C0,
                           0x00500050, 0x00202020};
  std::vector<uint16_t> first;
  for (int shift = 0; shift < 32; ++shift) {
    SCOPED_TRACE(shift);
    GPU_Power();
    fillVram(kSentinel);
    // These two words pass through the ring as well, so the quad starts shift + 2 words after
    // power-on. Over 32 shifts each starting position still comes up once.
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023});
    for (int i = 0; i < shift; ++i) gp0({0x00000000});
    for (uint32_t w : quad) gp0({w});
    // The first 128 rows are enough to compare, because the quad's corners run from (16, 16) to
    // (80, 80).
    std::vector<uint16_t> drawn(GPU_get_vram(), GPU_get_vram() + 128 * 1024);
    if (shift == 0) {
      first = drawn;
      // Without this check, 32 equally blank pictures would pass the comparison below.
      EXPECT_GT(touched().size(), 1000u);
    } else {
      ASSERT_TRUE(drawn == first);
    }
  }
}

TEST_F(Ports, HeldBackCommandBoundsTheFifoByItsHeadroom) {
  struct Case {
    uint32_t head;
    uint32_t accepted;
  };
  // 16 + headroom words are taken while the head command waits for draw time.
  for (const Case c : {Case{0x60000000, 19}, Case{0x20000000, 17}, Case{0x02000000, 19},
                       Case{0x68000000, 18}}) {
    SCOPED_TRACE(c.head);
    GPU_Power();
    // A negative budget keeps a timed head command waiting. The words must then go through gp0Raw,
    // which grants no draw time.
    GPU.DrawTimeAvail = -1;
    const uint64_t dropped0 = kestrun_gpu_census[kCensusWordsDropped];
    const uint64_t held0 = kestrun_gpu_census[kCensusHeldBack];
    gp0Raw({c.head});
    for (int i = 0; i < 30; ++i) gp0Raw({0});
    EXPECT_EQ(kestrun_gpu_fifo_depth(), c.accepted);
    // 31 words are written, the head and 30 fillers. For head 0x60 the FIFO keeps 16 + 3 = 19 and
    // drops 12.
    EXPECT_EQ(kestrun_gpu_census[kCensusWordsDropped] - dropped0, 31 - c.accepted);
    EXPECT_GT(kestrun_gpu_census[kCensusHeldBack] - held0, 0u);
    EXPECT_FALSE(stat() & (1u << 26));
  }
}

TEST_F(Ports, RunningTransferBoundsTheFifoAtSixteen) {
  gp0({0xC0000000, 0, 0x00010002});  // download 2x1 keeps InCmd at VRAM-to-CPU
  ASSERT_EQ(GPU.InCmd, kInCmdFBRead);
  for (int i = 0; i < 20; ++i) gp0({0x00000000});
  EXPECT_EQ(kestrun_gpu_fifo_depth(), 16u);
  EXPECT_EQ(census(kCensusWordsDropped), 4u);
}

TEST_F(Ports, WordsQueuedDuringDownloadRunAfterIt) {
  px(0, 0) = 0x1111;
  px(1, 0) = 0x2222;
  gp0({0xC0000000, 0, 0x00010002});
  gp0({0xE3000000 | (5 << 10) | 5});  // Clip0, queued not executed
  EXPECT_EQ(GPU.ClipX0, 0);
  EXPECT_TRUE(stat() & (1u << 27));
  // The 2x1 download fits in one read, with the left pixel in the low half. That read ends the
  // transfer but does not step the FIFO.
  EXPECT_EQ(read(), 0x22221111u);
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(GPU.ClipX0, 0);  // still queued until the next write or update
  // This no-op queues behind the clip command. The single step it triggers runs the clip command,
  // so the no-op itself is the one word left.
  gp0({0x00000000});
  EXPECT_EQ(GPU.ClipX0, 5);
  EXPECT_EQ(kestrun_gpu_fifo_depth(), 1u);  // one step per write
}

TEST_F(Ports, HandlerlessOpcodesOnlyCount) {
  for (uint32_t op : {0x03u, 0x1Eu, 0xE7u, 0xFFu}) {
    SCOPED_TRACE(op);
    const uint64_t other0 = kestrun_gpu_census[kCensusOther];
    gp0({op << 24 | 0x123456});
    EXPECT_EQ(kestrun_gpu_census[kCensusOther] - other0, 1u);
    EXPECT_EQ(kestrun_gpu_census[kCensusLastOther], op);
  }
  // Neither VRAM nor the status word may change over all four opcodes, whatever their parameter
  // bits.
  EXPECT_TRUE(touched().empty());
  EXPECT_EQ(stat(), 0x14802000u);
}

TEST_F(Ports, DispatchCostsTwoUnitsUnlessUntimed) {
  GPU.DrawTimeAvail = 100;
  gp0Raw({0xE1000000});  // draw mode: timed
  EXPECT_EQ(GPU.DrawTimeAvail, 98);
  gp0Raw({0xE3000000});  // drawing area: untimed
  EXPECT_EQ(GPU.DrawTimeAvail, 98);
  GPU.DrawTimeAvail = -5;
  gp0Raw({0xE4000000 | 0x3FF});  // untimed runs while the budget is negative
  EXPECT_EQ(GPU.ClipX1, 0x3FF);
  gp0Raw({0xE6000001});  // timed waits
  EXPECT_EQ(GPU.MaskSetOR, 0u);
  EXPECT_EQ(kestrun_gpu_fifo_depth(), 1u);
  // 10 cycles grant 20 units, lifting the budget from -5 to 15, so the waiting mask command can
  // run.
  GPU_Update(10);  // the update grants 2 per cycle and resumes the FIFO
  EXPECT_EQ(GPU.MaskSetOR, 0x8000u);
}

TEST_F(Ports, Gp1Commands) {
  gp1(0x03000000);
  EXPECT_FALSE(stat() & (1u << 23));
  gp1(0x04000002);
  EXPECT_EQ((stat() >> 29) & 3, 2u);
  EXPECT_TRUE(stat() & (1u << 25));
  // The start column loses its lowest bit: 0x3FF is stored as 0x3FE.
  gp1(0x05000000 | (300 << 10) | 0x3FF);
  EXPECT_EQ(GPU.DisplayFB_XStart, 0x3FEu);
  EXPECT_EQ(GPU.DisplayFB_YStart, 300u);
  gp1(0x06000000 | (0xABC << 12) | 0x123);
  EXPECT_EQ(GPU.HorizStart, 0x123u);
  EXPECT_EQ(GPU.HorizEnd, 0xABCu);
  gp1(0x07000000 | (0x2FF << 10) | 0x011);
  EXPECT_EQ(GPU.VertStart, 0x11u);
  EXPECT_EQ(GPU.VertEnd, 0x2FFu);
  // Mode bits 0 to 5 land in status bits 17 to 22, bit 6 in bit 16 and bit 7 in bit 14.
  gp1(0x080000FF);
  EXPECT_EQ((stat() >> 17) & 0x3F, 0x3Fu);
  EXPECT_TRUE(stat() & (1u << 16));
  EXPECT_TRUE(stat() & (1u << 14));
  gp1(0x11000000);  // ignored
  gp1(0xFF000000);
  EXPECT_EQ(GPU.DisplayMode, 0xFFu);
  gp1(0x00000000);
  EXPECT_EQ(stat(), 0x14802000u);
  EXPECT_EQ(GPU.HorizStart, 0x200u);
  EXPECT_EQ(GPU.VertEnd, 0x100u);
}

TEST_F(Ports, Gp1InformationRequests) {
  gp0({0xE2000000 | (3 << 15) | (4 << 10) | (5 << 5) | 6});
  gp0({0xE3000000 | (20 << 10) | 10, 0xE4000000 | (400 << 10) | 300});
  // The offsets are 11-bit two's complement, and the information request returns them as the raw
  // fields, not sign-extended.
  gp0({0xE5000000 | (0x7FF << 11) | 0x400});  // (-1024, -1)
  gp1(0x10000002);
  EXPECT_EQ(read(), 6u | 5u << 5 | 4u << 10 | 3u << 15);
  gp1(0x10000003);
  EXPECT_EQ(read(), 10u | 20u << 10);
  gp1(0x10000004);
  EXPECT_EQ(read(), 300u | 400u << 10);
  gp1(0x10000005);
  EXPECT_EQ(read(), 0x400u | (0x7FFu << 11));
  gp1(0x10000007);
  EXPECT_EQ(read(), 2u);
  // These requests leave the read latch alone, so the 2 fetched by request 7 must still be there.
  // Request 8 below does overwrite it, with 0.
  for (uint32_t sub : {6u, 9u, 15u}) {
    gp1(0x10000000 | sub);
    EXPECT_EQ(read(), 2u) << sub;
    EXPECT_EQ(GPU.DataReadBufferEx, 2u);
  }
  gp1(0x10000008);
  EXPECT_EQ(read(), 0u);
}

TEST_F(Ports, InterruptRequestAndAcknowledge) {
  gp0({0x1F000000});
  EXPECT_TRUE(stat() & (1u << 24));
  EXPECT_TRUE(hooks().irq[1]);
  gp1(0x02000000);
  EXPECT_FALSE(stat() & (1u << 24));
  EXPECT_FALSE(hooks().irq[1]);
}

TEST_F(Ports, ByteAddressesShiftTheValue) {
  GPU_Write(nullptr, kGP1 + 1, 0x00030000);  // value << 8 -> GP1(03h) with bit 0 clear
  EXPECT_FALSE(GPU.DisplayOff);
  // A read at offset 2 shifts the status right by 16. Bit 23 is already gone from the expected
  // value because the write above turned the display on.
  EXPECT_EQ(GPU_Read(nullptr, kGP1 + 2), 0x14002000u >> 16);
}

TEST_F(Ports, ReadyBitsWhileAQuadOrPolyLineIsPending) {
  gp0({0x28FFFFFF, 0, 0x00000010, 0x00100000});  // first half of a flat quad
  EXPECT_EQ(GPU.InCmd, kInCmdQuad);
  EXPECT_FALSE(stat() & (1u << 26));
  EXPECT_FALSE(stat() & (1u << 28));
  gp0({0x00100010});
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  EXPECT_EQ(census(kCensusQuadContinuations), 1u);
  // The quad counts as one polygon; its second half goes to the continuation counter instead.
  EXPECT_EQ(census(kCensusPolygons), 1u);
  EXPECT_TRUE(stat() & (1u << 28));
}

TEST_F(Ports, CommandResetAbandonsAPendingCommand) {
  gp0({0x48FFFFFF, 0, 0x00000010});
  ASSERT_EQ(GPU.InCmd, kInCmdPolyLine);
  gp0({0x02000000});  // part of a fill, queued
  gp1(0x01000000);
  EXPECT_EQ(GPU.InCmd, kInCmdNone);
  // The reset clears InCmd but leaves the old opcode in InCmd_CC, so only InCmd tells whether a
  // command is pending.
  EXPECT_EQ(GPU.InCmd_CC, 0x48);
  EXPECT_EQ(kestrun_gpu_fifo_depth(), 0u);
}

TEST_F(Ports, ReplayBeginEmptiesTheFifo) {
  // Two of a fill's three words stay queued, giving the replay start something to discard.
  gp0({0x02000000, 0});
  GPU_ReplayBegin();
  EXPECT_EQ(kestrun_gpu_fifo_depth(), 0u);
  EXPECT_EQ(GPU.DrawTimeAvail, 0x40000000);
}

TEST_F(Ports, DmaWritesAreGp0Writes) {
  EXPECT_TRUE(GPU_DMACanWrite());
  GPU_WriteDMA(0xE3000000 | 7, 0);
  EXPECT_EQ(GPU.ClipX0, 7);
  // Command, position and a 1x1 size form the upload header. After the third word the port waits
  // for pixel data.
  GPU_WriteDMA(0xA0000000, 0);
  GPU_WriteDMA(0, 0);
  GPU_WriteDMA(0x00010001, 0);
  EXPECT_EQ(GPU.InCmd, kInCmdFBWrite);
  EXPECT_TRUE(GPU_DMACanWrite());  // the FIFO is drained word by word
}

}  // namespace
}  // namespace gpu_test
