/*
 * Drives the DMA controller through its memory-mapped registers and checks what reaches RAM, the
 * devices and the interrupt state. Most tests go through start(), which writes a channel's
 * address, block control and control registers in that order, and then look at memory, the range
 * reported to the executor, or the callbacks and events now owed. Ordering-table, GPU, CD and SPU
 * transfers are finished by the time the control store returns, while MDEC transfers can stay
 * pending until the decoder takes or supplies data. The ordering-table clear is also run from
 * guest code, to show that overwritten instructions are not executed from an old translation.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cores/psx/mdec/mdec.h"
#include "cores/psx/spu/spu.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "support/mips_words.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kPendingInterrupt;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kT0;
using psx::cpu::kT1;
using psx::cpu::kV0;
using psx::cpu::kZero;

constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kDicr = 0x1F8010F4;

// Each channel owns 16 bytes of registers, so channel 6 has its address at 0x1F8010E0, its block
// control at 0x1F8010E4 and its control at 0x1F8010E8.
constexpr std::uint32_t madr(unsigned channel) { return 0x1F801080 + 16 * channel; }
constexpr std::uint32_t bcr(unsigned channel) { return madr(channel) + 4; }
constexpr std::uint32_t chcr(unsigned channel) { return madr(channel) + 8; }

class DmaTest : public MachineTest {
 protected:
  void w32(std::uint32_t address, std::uint32_t value) { core.mem_w32(address, value, ExecutableWriteSource::cpu); }
  std::uint32_t r32(std::uint32_t address) { return core.mem_r32(address); }

  // The control store must come last: it sets the transfer going with whatever address and length
  // the other two registers hold at that moment.
  void start(unsigned channel, std::uint32_t address, std::uint32_t blockControl, std::uint32_t control) {
    w32(madr(channel), address);
    w32(bcr(channel), blockControl);
    w32(chcr(channel), control);
  }

  // The CD-ROM controller's data FIFO holding these bytes, requested by the guest.
  void fillCdFifo(const std::vector<std::uint8_t>& bytes) {
    // The copy has no bounds check of its own, so the bytes given must fit in the controller's
    // FIFO.
    std::copy(bytes.begin(), bytes.end(), game->cdc.dataFifo.begin());
    game->cdc.dataLength = static_cast<std::int32_t>(bytes.size());
    game->cdc.dataPosition = 0;
    game->cdc.dataRequested = 1;
  }

  // A chain node at `node` declaring `count` payload words, linked to `next`.
  void node(std::uint32_t at, std::uint32_t count, std::uint32_t next) {
    // The header keeps the count in its top 8 bits and the link in the low 24, so a node declares
    // at most 255 words. Two words linked to 0x80005100 give 0x02005100; a link of 0xFFFFFF ends
    // the chain.
    core.mem_w32_unnotified(at, (count << 24) | (next & 0xFFFFFF));
  }
};

TEST_F(DmaTest, OrderingTableClearLinksDownwardAndInvalidatesOnce) {
  const std::uint32_t m = 0x80100010;
  // Three slots are filled from the top down: 0x100010 links to 0x10000C, 0x10000C links to
  // 0x100008, and 0x100008 gets the end mark. The words on either side must stay zero. The
  // invalidated range excludes its end, hence 0x100014.
  start(6, m, 3, 0x11000002);
  EXPECT_EQ(r32(m), 0x10000Cu);
  EXPECT_EQ(r32(m - 4), 0x100008u);
  EXPECT_EQ(r32(m - 8), 0xFFFFFFu);
  EXPECT_EQ(r32(m - 12), 0u);
  EXPECT_EQ(r32(m + 4), 0u);
  EXPECT_EQ(invalidations(ExecutableWriteSource::dma), 1u);
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x100008u);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x100014u);
  EXPECT_EQ(r32(chcr(6)) & psx::dma::kChcrStart, 0u);
}

// A guest calls a routine, starts an ordering-table clear whose top slot is the routine's first
// word (ADDIU v0, v0, 1 becomes a link, a NOP) and calls it again: the second call must run the
// cleared word. Translated and interpreted, with the table above RAM address 0 and running below it
// onto the top of RAM, its start given in KSEG0 and through a mirror.
class GuestOtClear : public DmaTest {
 public:
  // An empty body makes the fixture a concrete class, so the table test can create a fresh machine
  // for each case instead of sharing the one TEST_F would give it.
  void TestBody() override {}

  struct Outcome {
    std::uint32_t v0 = 0;
    std::vector<std::uint32_t> slots;  // from the top slot down
  };

  // Places a main program and a small routine in RAM, runs main to its return address and collects
  // v0 and the table. The count goes through a single ORI, so it must fit in 16 bits.
  Outcome run(std::uint32_t start, std::uint32_t count) {
    namespace m = mips;
    constexpr std::uint32_t kMain = 0x80020000, kReturn = 0x80020100;
    // The routine is placed and called through KSEG0 even when the table start is given through a
    // mirror, so the code and the clear reach the same RAM word by different addresses.
    const std::uint32_t routine = 0x80000000 | psx::ramWord(start);
    // The return address is saved in s0 because each JAL overwrites ra. T0 holds 0x1F800000, so
    // offset 0x10E0 reaches channel 6's address register. The zero after each jump is a NOP in its
    // delay slot.
    const std::uint32_t program[] = {
        m::addu(kS0, kRa, kZero), m::jal(routine), 0,                             // the first call
        m::lui(kT0, 0x1F80), m::lui(kT1, start >> 16), m::ori(kT1, kT1, start),  // D6_MADR
        m::sw(kT1, 0x10E0, kT0), m::ori(kT1, kZero, count), m::sw(kT1, 0x10E4, kT0),  // D6_BCR
        m::lui(kT1, 0x1100), m::ori(kT1, kT1, 2), m::sw(kT1, 0x10E8, kT0),  // D6_CHCR: start
        m::jal(routine), 0, m::jr(kS0), 0};
    const std::uint32_t body[] = {m::addiu(kV0, kV0, 1), m::jr(kRa), 0};
    placeCode(kMain, program);
    placeCode(routine, body);
    // One image spans from address 0 past the return address, so it covers main at 0x20000 as well
    // as a routine placed as low as 0x00000004.
    core.imageCatalog().activate("ot clear", {0, (kReturn & 0x1FFFFFFF) + 4}, 1);
    core.gpr[kV0] = 0;
    core.gpr[kRa] = kReturn;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(core, kMain, {1'000'000, 100}, "ot clear");
    EXPECT_TRUE(result.returned()) << result.text;
    Outcome out{core.gpr[kV0], {}};
    // Slots are read from the top down, and an address that drops below RAM 0 is folded to the top
    // of RAM, as the clear does.
    for (std::uint32_t i = 0; i < count; ++i)
      out.slots.push_back(r32(psx::ramWord(routine - 4 * i)));
    return out;
  }
};

TEST(OrderingTableClear, OverTranslatedCodeInvalidatesItAndFoldsBelowRamAddressZero) {
  struct ClearCase {
    const char* name;
    std::uint32_t start, count;
    std::vector<std::uint32_t> slots;
  };
  // In the second case the slot at address 4 links to 0, and address 0 links to 0xFFFFFC, kept as
  // a raw 24-bit value. That slot folds onto 0x1FFFFC, which links to 0x1FFFF8, where the end mark
  // goes.
  const ClearCase cases[] = {
      {"above address 0", 0x80000104, 2, {0x000100, 0xFFFFFF}},
      {"across address 0", 0x80000004, 4, {0x000000, 0xFFFFFC, 0x1FFFF8, 0xFFFFFF}},
      {"across address 0 through a mirror", 0x00200004, 3, {0x000000, 0xFFFFFC, 0xFFFFFF}},
  };
  for (const ClearCase& c : cases) {
    for (const bool translated : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (translated ? ", translated" : ", interpreted"));
      // Declared before the machine so that the setting is in place when the machine is built and
      // outlives it.
      const TranslationSwitch translation(translated);
      GuestOtClear machine;
      const GuestOtClear::Outcome outcome = machine.run(c.start, c.count);
      // The first call makes v0 1. After the clear the routine starts with a link such as
      // 0x00000100, a shift into the zero register, so v0 stays 1; running the old ADDIU again
      // would give 2.
      EXPECT_EQ(outcome.v0, 1u) << "the second call ran the cleared word";
      EXPECT_EQ(outcome.slots, c.slots);
    }
  }
}

TEST_F(DmaTest, BlockControlGivesTheTransferLength) {
  struct Case {
    std::uint32_t bcr;
    std::uint32_t words;
  };
  // The low half is the block size and the high half the block count, with a count of zero taken
  // as one: 0x00040010 is 4 times 16, or 64 words, and 0x00000010 is 16. A size of zero moves
  // nothing.
  for (const Case c : {Case{0x00000010, 16}, Case{0x00040010, 64}, Case{0x00010010, 16}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcr);
    EXPECT_EQ(psx::dma::transferWords(c.bcr), c.words);
    // The SPU address goes back to zero before each case, so the address afterwards measures that
    // transfer alone: 64 words leave it at 128 halfwords.
    w32(0x1F801DA6, 0);
    start(4, 0x80000000, c.bcr, 0x01000201);  // RAM to SPU
    EXPECT_EQ(spu_current->RWAddr, 2 * c.words) << "two halfwords a word";
  }
}

TEST_F(DmaTest, GpuTransfersForwardRamWordsAndLinkedLists) {
  core.gpuDevice->captureWords = true;
  w32(0x80002000, 0xE1000001);
  w32(0x80002004, 0xE2000002);
  start(2, 0x80002000, 2, 0x01000001);  // sync mode 0: one block of BCR words
  ASSERT_EQ(core.gpuDevice->gp0Words.size(), 2u);
  EXPECT_EQ(core.gpuDevice->gp0Words[1], 0xE2000002u);

  core.gpuDevice->gp0Words.clear();
  // The list has two nodes with one and two payload words. Only those three words reach the GPU;
  // the headers are used for walking the list and are not forwarded.
  node(0x80003000, 1, 0x80003010);
  w32(0x80003004, 0xAAAA0001);
  node(0x80003010, 2, 0xFFFFFF);
  w32(0x80003014, 0xAAAA0002);
  w32(0x80003018, 0xAAAA0003);
  start(2, 0x80003000, 0, 0x01000401);
  EXPECT_EQ(core.lastDma2ListHead, 0x3000u);
  EXPECT_EQ(core.gpuDevice->gp0Words, (std::vector<std::uint32_t>{0xAAAA0001, 0xAAAA0002, 0xAAAA0003}));
}

TEST_F(DmaTest, DicrStoresAcknowledgeFlagsAndKeepBit31Computed) {
  // The field is set directly because a register store can clear flags but not raise them. Bits 16
  // to 22 enable channels, bit 23 is the master enable and bits 24 to 30 are the channel flags.
  core.dma.dicr = 0x00FF0000 | (1u << 26) | (1u << 27);
  EXPECT_EQ(r32(kDicr) >> 31, 1u);  // master enable, channel 2 enabled, its flag set
  // Flag 26 is written as 1 and so cleared; flag 27 is written as 0 and survives.
  w32(kDicr, 0x00FF0000 | (1u << 26));
  EXPECT_EQ(core.dma.dicr, 0x00FF0000u | (1u << 27));
  w32(kDicr, 0x80FF0000);  // writing 1 to bit 31 changes nothing
  EXPECT_EQ(core.dma.dicr, 0x00FF0000u | (1u << 27));
  w32(kDicr, 0x00008000);  // bit 15 forces bit 31
  EXPECT_EQ(r32(kDicr), 0x88008000u);  // flag 27 kept, enables cleared

  core.dma.dicr = 0x047F003F;
  // Only the enable byte is stored. Merging it with the old word and storing all 32 bits would
  // write flag 26 back as 1 and acknowledge it by accident.
  core.mem_w8(kDicr + 2, 0x80, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.dma.dicr, 0x0480003Fu);  // master enable on, channel enables off, other bytes kept
  EXPECT_EQ(core.mem_r8(kDicr + 2), 0x80);
  EXPECT_EQ(core.mem_r8(kDicr + 3), 0x04);
}

TEST_F(DmaTest, DpcrResetsAndTakesPartialWrites) {
  EXPECT_EQ(r32(kDpcr), 0x07654321u);
  core.mem_w8(kDpcr + 1, 0xAB, ExecutableWriteSource::cpu);
  EXPECT_EQ(r32(kDpcr), 0x0765AB21u);
  EXPECT_EQ(core.mem_r8(kDpcr + 2), 0x65);
  core.mem_w16(kDpcr + 2, 0x1234, ExecutableWriteSource::cpu);
  EXPECT_EQ(r32(kDpcr), 0x1234AB21u);
}

TEST_F(DmaTest, CompletionRaisesTheChannelInterruptOnlyWhenArmed) {
  w32(kDicr, 0x00800000);  // master enable only
  start(6, 0x80100000, 1, 0x11000002);
  EXPECT_EQ(core.dma.dicr, 0x00800000u);
  EXPECT_EQ(core.dma.owedCallbacks, 0u);
  EXPECT_EQ(core.pendingWork, 0u);

  // Bit 22 arms channel 6, so the same clear now raises flag 30, which is 24 plus 6. The stored
  // word is 0x40C00000; bit 31 is added only on a read, giving 0xC0C00000.
  w32(kDicr, 0x00C00000);  // and channel 6
  start(6, 0x80100000, 1, 0x11000002);
  EXPECT_EQ(core.dma.dicr, 0x40C00000u);
  EXPECT_EQ(core.dma.owedCallbacks, 1u << 6);
  EXPECT_EQ(core.pendingWork, kPendingInterrupt);
  EXPECT_EQ(r32(kDicr), 0xC0C00000u);
  EXPECT_EQ(game->hle.iStat, 0u);  // the owed callback is the interrupt; I_STAT stays
}

TEST_F(DmaTest, CdBlockTransferTakesTheSectorFifoThenZeros) {
  fillCdFifo({1, 0, 0, 0, 2, 0, 0, 0});
  // The FIFO holds 8 bytes but three words are asked for. The third word starts as all ones, so
  // reading zero shows that it was written and not skipped.
  w32(0x80004008, 0xFFFFFFFF);
  start(3, 0x80004000, 3, 0x11000000);
  EXPECT_EQ(r32(0x80004000), 1u);
  EXPECT_EQ(r32(0x80004004), 2u);
  EXPECT_EQ(r32(0x80004008), 0u);  // controller-zero
  EXPECT_EQ(r32(madr(3)), 0x80004000u);  // not advanced
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x4000u);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x400Cu);
}

TEST_F(DmaTest, CdChainFillsEachNodeAndAdvancesMadr) {
  fillCdFifo({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  node(0x80005000, 2, 0x80005100);
  node(0x80005100, 1, 0xFFFFFF);
  start(3, 0x80005000, 0, 0x11000400);
  EXPECT_EQ(r32(0x80005004), 0x04030201u);
  EXPECT_EQ(r32(0x80005008), 0x08070605u);
  EXPECT_EQ(r32(0x80005104), 0x0C0B0A09u);
  // The final address is just past the last node: 0x5100 plus a 4-byte header and one payload
  // word.
  EXPECT_EQ(r32(madr(3)), 0x5108u);
  EXPECT_EQ(invalidations(ExecutableWriteSource::dma), 2u);  // once per node
}

TEST_F(DmaTest, CdChainOverTheWordCeilingIsRefusedWhole) {
  LogCapture log;
  constexpr std::uint32_t kBase = 0x80100000;
  constexpr std::uint32_t kStride = 0x400;
  // A header and 255 words fill the 0x400-byte stride exactly. The first 257 nodes declare 257
  // times 255, or 65535 words, so the node at index 257, address 0x80140400, is the one that
  // crosses the ceiling.
  for (std::uint32_t i = 0; i < 258; ++i) node(kBase + kStride * i, 255, i == 257 ? 0xFFFFFF : kBase + kStride * (i + 1));
  fillCdFifo(std::vector<std::uint8_t>(16, 0x5A));
  start(3, kBase, 0, 0x11000400);
  // The first node alone would have fitted, so an untouched payload shows that the whole chain is
  // measured before a word is moved.
  EXPECT_EQ(r32(kBase + 4), 0u);  // nothing moved
  EXPECT_EQ(r32(madr(3)), kBase);
  EXPECT_EQ(r32(chcr(3)) & psx::dma::kChcrStart, 0u);  // still completes
  EXPECT_TRUE(log.contains("declares 255 words at node 0x80140400 with 65535 already walked"));
}

TEST_F(DmaTest, SpuTransfersRoundTripAndOweTheBiosEvent) {
  for (std::uint32_t i = 0; i < 8; ++i) w32(0x80006000 + 4 * i, 0x1000 + i);
  // The register counts in units of 8 bytes, so 0x0100 means 0x800.
  w32(0x1F801DA6, 0x0100);  // SPU RAM 0x800
  start(4, 0x80006000, 0x00020004, 0x01000201);
  EXPECT_EQ(core.dma.spuTransferAddress, 0x800u);
  ASSERT_EQ(game->hle.owedEvents.size(), 1u);
  EXPECT_EQ(game->hle.owedEvents[0].eventClass, 0xF0000009u);
  EXPECT_EQ(game->hle.owedEvents[0].spec, 0xFFFFFFFFu);
  EXPECT_EQ(core.pendingWork, kPendingInterrupt);

  // The first transfer moved the SPU address on, so it is set again before the same 8 words are
  // read back to another place in RAM.
  w32(0x1F801DA6, 0x0100);
  start(4, 0x80007000, 8, 0x01000000);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r32(0x80007000 + 4 * i), 0x1000 + i);
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x7000u);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x7020u);
}

TEST_F(DmaTest, MdecTransfersWaitForTheDecoderAndCanBeStopped) {
  DebugChannels channels("mdecdma");
  LogCapture log;
  start(0, 0x80008000, 0x00010020, 0x01000201);
  EXPECT_EQ(core.dma.mdecInWords, 32);
  EXPECT_NE(r32(chcr(0)) & psx::dma::kChcrStart, 0u);  // pending: the decoder took nothing
  EXPECT_TRUE(log.contains("DMA0(in)  start madr=80008000 bcr=00010020 words=32"));
  w32(chcr(0), 0);
  EXPECT_EQ(core.dma.mdecInWords, 0);
  EXPECT_TRUE(log.contains("DMA0(in)  forced stop: 32 word(s) abandoned"));
  EXPECT_EQ(core.dma.owedCallbacks, 0u);
}

TEST_F(DmaTest, AStalledMdecPumpReportsOncePerTransfer) {
  DebugChannels channels("mdecdma");
  LogCapture log;
  // A command that has ended leaves no parameter words (0xFFFF) and takes nothing more: the
  // input cannot complete.
  MDEC_Write(0, 0x1F801824, 0x80000000);
  MDEC_Write(0, 0x1F801820, 0x0000FFFF);
  MDEC_Run(1);
  start(0, 0x80008000, 0x10, 0x01000201);
  // This read is made for its side effect: the pump runs a second time on the same stuck transfer,
  // and the message must still appear only once.
  EXPECT_EQ(r32(0x1F801820), 0u);  // a register access runs the pump again
  EXPECT_EQ(r32(chcr(0)) & psx::dma::kChcrStart, psx::dma::kChcrStart);
  EXPECT_EQ(occurrences(log.all(), "the decode command has retired"), 1u);
  EXPECT_TRUE(log.contains("[mdec:error] DMA0 in: 16 word(s) pending @00008000"));

  // The input channel is stopped first, so the messages that follow come from the output channel
  // alone.
  w32(chcr(0), 0);
  start(1, 0x80009000, 0x10, 0x01000200);
  r32(chcr(1));
  EXPECT_EQ(occurrences(log.all(), "DMA1(out) deferred: 16 word(s) pending"), 1u);  // once per distinct state
}

}  // namespace
}  // namespace kestrun::test
