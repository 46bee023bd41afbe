// The DMA controller: seven channels of MADR, BCR and CHCR, DPCR and DICR. The device behind each
// channel comes from the I/O map (every device registers its own); channel 6, the ordering-table
// clear, is the controller's own. Every transfer except the MDEC's happens at once inside the
// guest's write of the CHCR start bit (bit 24); DPCR's enable bits are not consulted. Block
// transfers stage through the Core's fixed transfer buffer, store RAM without notification and
// invalidate translated code once per transfer (or chain node, or pump block).
//
// A completed channel whose interrupt is armed (DICR master enable bit 23 and its enable 16+n)
// sets its flag 24+n and owes its guest callback; the BIOS interrupt poll turns owed callbacks
// into guest calls at the next boundary. I_STAT is not touched. No completion runs guest code
// from inside the store that started it: the SPU channel's BIOS event is owed as well.

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/io_map.h"

using psx::cpu::ExecutableWriteSource;
using psx::cpu::Gpr;
using psx::dma::kChcrStart;

namespace {

const brisel::Channel kDmaIrqChannel{"dmairq"};

constexpr std::uint32_t kDmaBase = 0x1F801080;
constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kDicr = 0x1F8010F4;

std::uint32_t armedMask(std::uint32_t dicr) {
  return (dicr & (1u << 23)) != 0 ? (dicr >> 16) & 0x7F : 0;
}

}  // namespace

namespace psx::dma {

std::uint32_t storeDicr(std::uint32_t old, GuestStore store) {
  const std::uint32_t shift = store.width >= 4 ? 0 : 8 * (store.address & 3);
  const std::uint32_t mask =
      store.width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * store.width)) - 1) << shift;
  const std::uint32_t v = store.value << shift;
  constexpr std::uint32_t kControl = 0x00FF803F;  // bits 0-5, 15, 16-23
  constexpr std::uint32_t kFlags = 0x7F000000;    // bits 24-30, written 1s acknowledge
  std::uint32_t result = (old & ~(kControl & mask)) | (v & kControl & mask);
  result &= ~(v & kFlags & mask);
  return result;
}

}  // namespace psx::dma

bool dma_completed(psx::dma::DmaRegisters& dma, psx::dma::DmaChannel channel) {
  const bool armed = (dma.dicr & (1u << 23)) != 0 && (dma.dicr & (1u << (16 + channel))) != 0;
  if (armed) {
    dma.dicr |= 1u << (24 + channel);
    dma.owedCallbacks |= 1u << channel;
  }
  brisel::debug(kDmaIrqChannel, "DMA{} complete: armed={} (DICR {:08X})", channel, armed,
                psx::dma::dicrRead(dma.dicr));
  return armed;
}

void Core::completeChannel(psx::dma::DmaChannel channel) {
  if (dma_completed(dma, channel)) pendingWork |= psx::cpu::kPendingInterrupt;
}

namespace psx::dma {
namespace {

constexpr std::uint32_t kOtcTrigger = 1u << 28;
constexpr std::uint32_t kOtcKept = kChcrStart | kOtcTrigger | (1u << 30);
constexpr std::uint32_t kOtcDownward = 1u << 1;

const psx::io::DmaDevice& channelDevice(Core& core, std::uint32_t physical) {
  return core.ioMap.dmaChannel((physical - kDmaBase) >> 4);
}

std::uint32_t readChannelRegister(Core& core, std::uint32_t physical, std::uint32_t) {
  const unsigned reg = (physical & 0xF) >> 2;
  if (reg == 2) {
    if (const auto beforeRead = channelDevice(core, physical).beforeControlRead) beforeRead(core);
  }
  const unsigned channel = (physical - kDmaBase) >> 4;
  const Channel& c = core.dma.channels[channel];
  if (reg == 2 && channel == 6) return c.chcr | kOtcDownward;
  return reg == 0 ? c.madr : reg == 1 ? c.bcr : c.chcr;
}

void writeChannelRegister(Core& core, std::uint32_t physical, std::uint32_t value, std::uint32_t) {
  const unsigned reg = (physical & 0xF) >> 2;
  Channel& c = core.dma.channels[(physical - kDmaBase) >> 4];
  if (reg == 0) {
    c.madr = value;
  } else if (reg == 1) {
    c.bcr = value;
  } else {
    c.chcr = value;
    if (const auto control = channelDevice(core, physical).control) control(core);
  }
}

std::uint32_t readDpcr(Core& core, std::uint32_t physical, std::uint32_t) {
  return core.dma.dpcr >> (8 * (physical & 3));
}

void writeDpcr(Core& core, std::uint32_t physical, std::uint32_t value, std::uint32_t width) {
  if (width >= 4) {
    core.dma.dpcr = value;
    return;
  }
  const std::uint32_t shift = 8 * (physical & 3);
  const std::uint32_t mask = ((1u << (8 * width)) - 1) << shift;
  core.dma.dpcr = (core.dma.dpcr & ~mask) | ((value << shift) & mask);
}

std::uint32_t readDicr(Core& core, std::uint32_t physical, std::uint32_t) {
  return dicrRead(core.dma.dicr) >> (8 * (physical & 3));
}

void writeDicr(Core& core, std::uint32_t physical, std::uint32_t value, std::uint32_t width) {
  DmaRegisters& dma = core.dma;
  dma.dicr = storeDicr(dma.dicr, GuestStore{physical, value, width});
  brisel::debug(
      kDmaIrqChannel, "w DICR{}[{}] = {:08X} -> {:08X} (armed channel mask {:02X}) ra={:08X}",
      physical & 3, width, value, dicrRead(dma.dicr), armedMask(dma.dicr), core.gpr[Gpr::kRa]);
}

// Channel 6 stores n words downward from MADR, each linking to the word below, the lowest holding
// the end marker; BCR's low half 0 means 65,536. Its control register keeps only the start, trigger
// and bit 30, and always reads as counting downward (bit 1). A clear needs start and trigger
// together: the trigger drops as it begins, the start bit when it has ended. Its address stays in
// RAM: a table that runs below RAM address 0 goes on from the top of RAM.
void otClear(Core& core) {
  Channel& c = core.dma.channels[6];
  c.chcr = (c.chcr & kOtcKept) | kOtcDownward;
  if ((c.chcr & (kChcrStart | kOtcTrigger)) != (kChcrStart | kOtcTrigger)) return;
  c.chcr &= ~kOtcTrigger;
  const std::uint32_t count = (c.bcr & 0xFFFF) == 0 ? 65'536 : c.bcr & 0xFFFF;
  const std::uint32_t top = psx::ramWord(c.madr);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t slot = psx::ramWord(top - 4 * i);
    core.mem_w32_unnotified(slot, i + 1 == count ? 0xFFFFFFu : (slot - 4) & 0xFFFFFF);
  }
  // The words written (at most 256 KiB); a table that wrapped is seen from the top of RAM on into
  // its first mirror.
  const std::uint32_t end = top + 4, bytes = 4 * count;
  const std::uint32_t lowest = bytes <= end ? end - bytes : end + Core::kRamSize - bytes;
  psx::cpu::notifyExecutableWrite(core, {lowest, lowest + bytes}, ExecutableWriteSource::dma);
  c.chcr &= ~kChcrStart;
  core.completeChannel(6);
}

// MADR, BCR and CHCR of channels 0-4 and 6, each at its exact word; channel 5 does no transfers
// and is unmapped, as is every byte inside a channel register.
constexpr psx::io::IoRow channelRow(unsigned channel, unsigned reg, const char* name) {
  return {0x1FFFFFFF, kDmaBase + 16 * channel + 4 * reg, name, readChannelRegister,
          writeChannelRegister};
}

constexpr psx::io::IoRow kRows[] = {
    channelRow(0, 0, "D0_MADR"),
    channelRow(0, 1, "D0_BCR"),
    channelRow(0, 2, "D0_CHCR"),
    channelRow(1, 0, "D1_MADR"),
    channelRow(1, 1, "D1_BCR"),
    channelRow(1, 2, "D1_CHCR"),
    channelRow(2, 0, "D2_MADR"),
    channelRow(2, 1, "D2_BCR"),
    channelRow(2, 2, "D2_CHCR"),
    channelRow(3, 0, "D3_MADR"),
    channelRow(3, 1, "D3_BCR"),
    channelRow(3, 2, "D3_CHCR"),
    channelRow(4, 0, "D4_MADR"),
    channelRow(4, 1, "D4_BCR"),
    channelRow(4, 2, "D4_CHCR"),
    channelRow(6, 0, "D6_MADR"),
    channelRow(6, 1, "D6_BCR"),
    channelRow(6, 2, "D6_CHCR"),
    // DPCR and DICR answer at any of their bytes, shifted by the byte offset.
    {0x1FFFFFFC, kDpcr, "DPCR", readDpcr, writeDpcr},
    {0x1FFFFFFC, kDicr, "DICR", readDicr, writeDicr},
};

}  // namespace

void registerPorts(psx::io::IoMap& map) {
  map.addRows(kRows);
  map.setDmaChannel(6, {"OTC", otClear, nullptr});
}

}  // namespace psx::dma
