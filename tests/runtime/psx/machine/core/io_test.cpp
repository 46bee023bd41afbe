/*
 * Exercises the I/O page as the CPU sees it, by loads and stores at register addresses. The
 * interrupt tests cover how I_STAT and I_MASK are latched, acknowledged and masked, and when
 * pendingWork asks for an interrupt check. The dispatch tests then check that an access reaches
 * the device that owns the address, that unowned addresses read zero and drop stores, and that a
 * core without a game still serves its GPU ports.
 */
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::kPendingInterrupt;

class InterruptTest : public MachineTest {};

TEST_F(InterruptTest, ReadingIStatLatchesAWaitingCdInterruptFirst) {
  game->cdc.irqPending = 1;
  // The read itself moves the waiting CD interrupt into bit 2 and clears the controller's flag, so
  // a guest that polls I_STAT sees it without taking an interrupt.
  EXPECT_EQ(core.mem_r32(0x1F801070), 1u << 2);
  EXPECT_EQ(game->cdc.irqPending, 0);
  EXPECT_EQ(core.pendingWork & kPendingInterrupt, kPendingInterrupt);
}

TEST_F(InterruptTest, IStatWritesOnlyAcknowledge) {
  game->hle.iStat = 0x7FF;
  // A store is ANDed into the register: a zero bit clears its line and a one leaves it alone, so
  // 0x7FF becomes 0x7FB.
  core.mem_w32(0x1F801070, 0xFFFFFFFB, ExecutableWriteSource::cpu);
  EXPECT_EQ(game->hle.iStat, 0x7FBu);
  game->hle.iStat = 0x001;
  core.mem_w32(0x1F801070, 0xFFFFFFFF, ExecutableWriteSource::cpu);
  EXPECT_EQ(game->hle.iStat, 0x001u);  // bits 11-31 never become set
}

TEST_F(InterruptTest, MaskWritesAlwaysAskForAnInterruptCheck) {
  core.mem_w32(0x1F801074, 0xFFFF, ExecutableWriteSource::cpu);
  EXPECT_EQ(game->hle.iMask, 0x7FFu);
  // Cleared so that the second store, which does not change the mask, must raise the request by
  // itself.
  core.pendingWork = 0;
  core.mem_w32(0x1F801074, 0xFFFF, ExecutableWriteSource::cpu);  // unchanged mask
  EXPECT_EQ(core.pendingWork, kPendingInterrupt);
  EXPECT_EQ(core.mem_r16(0x1F801074), 0x7FF);
}

TEST_F(InterruptTest, RaisingAMaskedLineStillLatchesIt) {
  DebugChannels channels("irq");
  LogCapture log;
  game->hle.iMask = 1u << 0;
  core.raiseInterrupt(IrqBit::spu);
  EXPECT_EQ(game->hle.iStat, 1u << 9);
  EXPECT_EQ(core.pendingWork, kPendingInterrupt);
  EXPECT_TRUE(log.contains("IRQ9 raised -> I_STAT=0x200 (mask=0x001, masked by the guest)"));
  EXPECT_FALSE(core.irqPendingEnabled(IrqBit::spu));
  core.raiseInterrupt(IrqBit::vblank);
  EXPECT_TRUE(log.contains("IRQ0 raised -> I_STAT=0x201 (mask=0x001, enabled)"));
  EXPECT_EQ(core.irqPendingEnabled(), 1u);
}

// Latching without a waiting CD interrupt returns I_STAT as it stands and must not request a
// check, or each poll would cause needless work.
TEST_F(InterruptTest, LatchWithoutAWaitingCdInterruptChangesNothing) {
  game->hle.iStat = 0x10;
  EXPECT_EQ(core.irqStatLatch(), 0x10u);
  EXPECT_EQ(core.pendingWork, 0u);
}

class IoDispatchTest : public MachineTest {};

TEST_F(IoDispatchTest, UnownedWindowsReadZeroAndDropStoresWithADebugLine) {
  DebugChannels channels("io");
  LogCapture log;
  const std::uint32_t unowned[] = {
      0x1F801071,  // an inner byte of I_STAT
      0x1FC00000,  // the BIOS ROM window
      0xFFFE0130,  // cache control
      0x1F000000,  // expansion region 1
      0x1F802000,  // expansion region 2
      0x1F801100,  // root counter 0
      0x1F8010D0,  // DMA channel 5
  };
  // Each address is read, stored to and read again; the second zero shows that the store left
  // nothing behind.
  for (std::uint32_t address : unowned) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    EXPECT_EQ(core.mem_r8(address), 0);
    core.mem_w32(address, 0x12345678, ExecutableWriteSource::cpu);
    EXPECT_EQ(core.mem_r32(address), 0u);
  }
  EXPECT_TRUE(log.contains("read8 @ 0x1F801071 -> 0"));
  EXPECT_TRUE(log.contains("read32 @ 0x1FC00000 -> 0"));
  EXPECT_TRUE(log.contains("write32 @ 0xFFFE0130 = 0x12345678"));
}

TEST_F(IoDispatchTest, RegistersReachTheirDevices) {
  // GPU ports.
  core.gpuDevice->captureWords = true;
  core.mem_w32(0x1F801810, 0xE1000000, ExecutableWriteSource::cpu);
  // This is the KSEG0 view of 0x1F801814, so the word must arrive at GP1 just as it would through
  // the physical address.
  core.mem_w32(0x9F801814, 0x03000000, ExecutableWriteSource::cpu);
  ASSERT_EQ(core.gpuDevice->gp0Words.size(), 1u);
  EXPECT_EQ(core.gpuDevice->gp0Words[0], 0xE1000000u);
  ASSERT_EQ(core.gpuDevice->gp1Words.size(), 1u);
  EXPECT_EQ(core.gpuDevice->gp1Words[0], 0x03000000u);
  EXPECT_EQ(core.gpuDevice->tap.record().drawEntryField, 0u);
  // GPUSTAT from the core: display on, ready for a command and for DMA.
  EXPECT_EQ(core.mem_r32(0x1F801814) & 0x14800000u, 0x14000000u);

  // CD-ROM: index 0 selects the bank, read back in the status byte at any repeat of the window.
  core.mem_w8(0x1F801800, 2, ExecutableWriteSource::cpu);
  EXPECT_EQ(game->cdc.index, 2u);
  EXPECT_EQ(core.mem_r8(0x1F801808) & 3, 2);

  // SIO0: the mode keeps its defined bits; control goes through the port.
  core.mem_w16(0x1F801048, 0xFFFF, ExecutableWriteSource::cpu);
  core.mem_w16(0x1F80104A, 0x1003, ExecutableWriteSource::cpu);
  core.mem_w16(0x1F80104E, 0x0088, ExecutableWriteSource::cpu);
  // Of the 16 bits written, only bits 0 to 5 and bit 8 are kept, which gives 0x13F.
  EXPECT_EQ(core.mem_r16(0x1F801048), 0x13F);
  EXPECT_EQ(core.mem_r16(0x1F80104A), 0x1003);
  EXPECT_EQ(core.mem_r16(0x1F80104E), 0x0088);
  EXPECT_EQ(core.mem_r8(0x1F801040), 0xFF);

  // Root counters 1 and 2.
  core.mem_w16(0x1F801110, 0x1234, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.mem_r16(0x1F801110), 0x1234);
  core.mem_w16(0x1F801120, 0x0055, ExecutableWriteSource::cpu);
  // The target register is 16 bits wide, so the upper half of the stored word is lost and 0x2000
  // remains.
  core.mem_w32(0x1F801128, 0x00012000, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.mem_r16(0x1F801120), 0x0055);
  core.mem_w32(0x1F801124, 0xFFFF, ExecutableWriteSource::cpu);  // a mode write resets the value
  EXPECT_EQ(core.mem_r16(0x1F801120), 0);
  // Only the low ten bits of the mode come back.
  EXPECT_EQ(core.mem_r32(0x1F801124), 0x3FFu);
  EXPECT_EQ(core.mem_r32(0x1F801128), 0x2000u);
}

TEST_F(IoDispatchTest, TheGpuDeviceKeepsNoWordsUnlessAskedTo) {
  for (std::uint32_t i = 0; i < 4096; ++i) {
    core.mem_w32(0x1F801810, 0xE1000000 | (i & 0x7FF), ExecutableWriteSource::cpu);
    core.mem_w32(0x1F801814, 0x04000000, ExecutableWriteSource::cpu);
  }
  // Capacity is checked instead of size because a vector that was filled and then cleared would
  // also have size zero; zero capacity means no word was ever stored.
  EXPECT_EQ(core.gpuDevice->gp0Words.capacity(), 0u);
  EXPECT_EQ(core.gpuDevice->gp1Words.capacity(), 0u);
}

TEST_F(IoDispatchTest, SpuRegistersAndTheTransferAddress) {
  core.mem_w16(0x1F801C00, 0x3FFF, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.mem_r16(0x1F801C00), 0x3FFF);
  core.mem_w16(0x1F801DA6, 0x0200, ExecutableWriteSource::cpu);
  // The register value is multiplied by 8: 0x0200 becomes 0x1000.
  EXPECT_EQ(core.dma.spuTransferAddress, 0x1000u);
  core.mem_w16(0x1F801DAA, 0x0025, ExecutableWriteSource::cpu);
  EXPECT_EQ(core.mem_r16(0x1F801DAA), 0x0025);
  core.mem_w16(0x1F801DA8, 0xBEEF, ExecutableWriteSource::cpu);  // through the data port at 0x1000
  // The store through the data port moved the transfer address on, so it is set back before the
  // same halfword is read.
  core.mem_w16(0x1F801DA6, 0x0200, ExecutableWriteSource::cpu);
  EXPECT_EQ(psx::audio::spu::read(0x1F801DA8), 0xBEEF);
}

TEST_F(IoDispatchTest, PeripheralsNeedAGameWhileGpuPortsDoNot) {
  // The core is built without a Game, which is what holds the interrupt registers and the CD
  // controller. The GPU device belongs to the core itself, so its port works all the same.
  NullRuntime bare;
  auto lone = std::make_unique<Core>(bare);
  EXPECT_EQ(lone->mem_r32(0x1F801070), 0u);  // no interrupt controller: unowned
  // With no I_STAT to latch into, the request for an interrupt check is still made.
  lone->raiseInterrupt(IrqBit::vblank);
  EXPECT_EQ(lone->pendingWork, kPendingInterrupt);
  lone->gpuDevice->captureWords = true;
  lone->mem_w32(0x1F801810, 0x01000000, ExecutableWriteSource::cpu);
  EXPECT_EQ(lone->gpuDevice->gp0Words.size(), 1u);
}

}  // namespace
}  // namespace kestrun::test
