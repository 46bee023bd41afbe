// The DMA controller: seven channels of MADR, BCR and CHCR, DPCR and DICR. Every transfer except
// the MDEC's happens at once inside the guest's write of the CHCR start bit (bit 24); DPCR's
// enable bits are not consulted. Block transfers stage through the Core's fixed transfer buffer,
// store RAM without notification and invalidate translated code once per transfer (or chain node,
// or pump block).
//
// A completed channel whose interrupt is armed (DICR master enable bit 23 and its enable 16+n)
// sets its flag 24+n and owes its guest callback; the BIOS interrupt poll turns owed callbacks
// into guest calls at the next boundary. I_STAT is not touched. No completion runs guest code
// from inside the store that started it: the SPU channel's BIOS event is owed as well.

#include <algorithm>

#include "cores/psx/mdec/mdec.h"
#include "runtime/cpu/executor.h"
#include "runtime/cpu/registers.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/core/code_module.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/dma_lists.h"

using psx::cpu::ExecutableWriteSource;
using psx::cpu::Gpr;
using psx::dma::kChcrStart;

namespace {

const brisel::Channel kDmaIrqChannel{"dmairq"};
const brisel::Channel kMdecDmaChannel{"mdecdma"};
const brisel::Channel kCdcChannel{"cdc"};

constexpr std::uint32_t kDmaBase = 0x1F801080;
constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kDicr = 0x1F8010F4;
constexpr std::uint32_t kSpuEventClass = 0xF0000009;
constexpr std::uint32_t kEventSpecAny = 0xFFFFFFFF;

// Channels 0-4 and 6 have registers; channel 5 does no transfers and is unmapped.
bool channelRegister(std::uint32_t physical, unsigned& channel, unsigned& reg) {
  // Each channel takes 16 bytes from kDmaBase, with MADR, BCR and CHCR in the first three words.
  // For 0x1F8010A8 the offset is 0x28, which gives channel 2 and register 2, its CHCR. The fourth
  // word of a channel is not a register. The outputs may be written even when the result is false,
  // so use them only on true.
  if (physical < kDmaBase || physical >= kDpcr || (physical & 3) != 0) return false;
  channel = (physical - kDmaBase) >> 4;
  reg = (physical & 0xF) >> 2;
  return channel != 5 && reg < 3;
}

// Moves the enable bits 16-22 down to bits 0-6, one per channel, or gives 0 while the master
// enable is off: 0x00840000 yields 0x04, channel 2.
std::uint32_t armedMask(std::uint32_t dicr) { return (dicr & (1u << 23)) != 0 ? (dicr >> 16) & 0x7F : 0; }

}  // namespace

namespace psx::dma {

// Merges a store of one, two or four bytes into DICR and returns the new value. The stored value
// is moved to its byte lane first, and mask limits every change to the bytes really written. Bits
// 6-14 and 31 keep their old state whatever is stored. Example: a byte store of 0x04 at 0x1F8010F7
// becomes 0x04000000, which clears flag 26 and leaves all the control bits alone.
std::uint32_t storeDicr(std::uint32_t old, GuestStore store) {
  const std::uint32_t shift = store.width >= 4 ? 0 : 8 * (store.address & 3);
  // A full word has its own case because shifting a 32-bit one by 32 is undefined.
  const std::uint32_t mask = store.width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * store.width)) - 1) << shift;
  const std::uint32_t v = store.value << shift;
  constexpr std::uint32_t kControl = 0x00FF803F;  // bits 0-5, 15, 16-23
  constexpr std::uint32_t kFlags = 0x7F000000;    // bits 24-30, written 1s acknowledge
  std::uint32_t result = (old & ~(kControl & mask)) | (v & kControl & mask);
  result &= ~(v & kFlags & mask);
  return result;
}

}  // namespace psx::dma

// Records the end of a transfer and returns whether it was armed. For channel 2, bits 23 and 18
// must both be set; then flag 26 and owed bit 2 are raised. An unarmed completion leaves no trace
// in the registers, so arming the channel afterwards does not bring it back.
bool dma_completed(psx::dma::DmaRegisters& dma, psx::dma::DmaChannel channel) {
  const bool armed = (dma.dicr & (1u << 23)) != 0 && (dma.dicr & (1u << (16 + channel))) != 0;
  if (armed) {
    dma.dicr |= 1u << (24 + channel);
    dma.owedCallbacks |= 1u << channel;
  }
  brisel::debug(kDmaIrqChannel, "DMA{} complete: armed={} (DICR {:08X})", channel, armed, psx::dma::dicrRead(dma.dicr));
  return armed;
}

// The owed bit alone does not mark any work as pending; this does, and it leaves other pending
// bits as they are.
void Core::completeChannel(psx::dma::DmaChannel channel) {
  if (dma_completed(dma, channel)) pendingWork |= psx::cpu::kPendingInterrupt;
}

// Returns false, with value untouched, for an address that is no DMA register, so the caller can
// tell it from a register that reads 0.
bool Core::dmaRegisterRead(std::uint32_t physical, std::uint32_t& value) {
  unsigned channel = 0;
  unsigned reg = 0;
  if (channelRegister(physical, channel, reg)) {
    // An MDEC transfer can outlast the store that started it. Reading either MDEC channel's CHCR
    // first moves the transfer on, so the value returned below reflects that progress. Words
    // outstanding on one channel are enough, even when the other one is read.
    if (reg == 2 && channel <= 1 && (dma.mdecInWords > 0 || dma.mdecOutWords > 0)) mdec_dma_pump();
    const psx::dma::Channel& c = dma.channels[channel];
    value = reg == 0 ? c.madr : reg == 1 ? c.bcr : c.chcr;
    return true;
  }
  if ((physical & ~3u) == kDpcr) {
    // The addressed byte is shifted down to bit 0; the bits above it stay in the value, since the
    // access width is not known here.
    value = dma.dpcr >> (8 * (physical & 3));
    return true;
  }
  if ((physical & ~3u) == kDicr) {
    value = psx::dma::dicrRead(dma.dicr) >> (8 * (physical & 3));
    return true;
  }
  return false;
}

bool Core::dmaRegisterWrite(std::uint32_t physical, std::uint32_t value, std::uint32_t width) {
  unsigned channel = 0;
  unsigned reg = 0;
  if (channelRegister(physical, channel, reg)) {
    psx::dma::Channel& c = dma.channels[channel];
    if (reg == 0) {
      c.madr = value;
    } else if (reg == 1) {
      c.bcr = value;
    } else {
      c.chcr = value;
      // CHCR must be stored before this call, which reads the start bit from the register. MADR
      // and BCR are only remembered when written, so a guest has to set them before CHCR.
      startChannel(channel);
    }
    return true;
  }
  if ((physical & ~3u) == kDpcr) {
    if (width >= 4) {
      dma.dpcr = value;
    } else {
      const std::uint32_t shift = 8 * (physical & 3);
      // A halfword store at 0x1F8010F2 gives shift 16 and mask 0xFFFF0000, so the low half
      // survives.
      const std::uint32_t mask = ((1u << (8 * width)) - 1) << shift;
      dma.dpcr = (dma.dpcr & ~mask) | ((value << shift) & mask);
    }
    return true;
  }
  if ((physical & ~3u) == kDicr) {
    // Clearing a flag this way does not withdraw a callback already owed, because owedCallbacks is
    // not touched.
    dma.dicr = psx::dma::storeDicr(dma.dicr, GuestStore{physical, value, width});
    brisel::debug(kDmaIrqChannel, "w DICR{}[{}] = {:08X} -> {:08X} (armed channel mask {:02X}) ra={:08X}", physical & 3,
                  width, value, psx::dma::dicrRead(dma.dicr), armedMask(dma.dicr), gpr[Gpr::kRa]);
    return true;
  }
  return false;
}

void Core::startChannel(psx::dma::DmaChannel channel) {
  // The MDEC channels branch off before the start bit is tested, because for them a write with the
  // bit clear stops a running transfer. For the other channels such a write has no further effect.
  if (channel <= 1) {
    startMdecChannel(channel);
    return;
  }
  if ((dma.channels[channel].chcr & kChcrStart) == 0) return;
  switch (channel) {
    case 2: dmaGpu(); break;
    case 3: dmaCdrom(); break;
    case 4: dmaSpu(); break;
    case 6: dmaOtClear(); break;
    default: break;
  }
}

void Core::startMdecChannel(psx::dma::DmaChannel channel) {
  const bool input = channel == 0;
  const psx::dma::Channel& c = dma.channels[channel];
  const char* name = input ? "DMA0(in) " : "DMA1(out)";
  // A reference, so that the same code stops or starts whichever direction was written.
  std::int32_t& pending = input ? dma.mdecInWords : dma.mdecOutWords;
  if ((c.chcr & kChcrStart) == 0) {
    // Stopping abandons the transfer without completion.
    if (pending > 0) brisel::debug(kMdecDmaChannel, "{} forced stop: {} word(s) abandoned", name, pending);
    pending = 0;
    return;
  }
  const std::uint32_t words = psx::dma::transferWords(c.bcr);
  if (input) {
    brisel::debug(kMdecDmaChannel, "{} start madr={:08X} bcr={:08X} words={}", name, c.madr, c.bcr, words);
    // Input addresses are cut to a whole word, while output keeps the two low bits: MADR
    // 0x80012346 becomes 0x012344 here and 0x012346 below.
    dma.mdecInAddress = c.madr & 0xFFFFFC;
  } else {
    brisel::debug(kMdecDmaChannel, "{} start madr={:08X} bcr={:08X} words={} canread={}", name, c.madr, c.bcr, words,
                  MDEC_DMACanRead());
    dma.mdecOutAddress = c.madr & 0xFFFFFF;
  }
  // The address and word count must be in place before the pump runs. CHCR keeps its start bit
  // here, as the transfer may not finish in this first pump.
  pending = static_cast<std::int32_t>(words);
  mdecPumpReported = false;
  mdecPumpDeferral = 0;
  mdec_dma_pump();
}

void Core::dmaGpu() {
  psx::dma::Channel& c = dma.channels[2];
  const std::uint32_t blockSize = c.bcr & 0xFFFF;
  const bool towardGpu = (c.chcr & 1) != 0;
  switch (psx::dma::syncMode(c.chcr)) {
    // Block mode multiplies both halves of BCR: 0x00040010 is 4 blocks of 16 words, so 256 bytes.
    // The default case moves the low half once, and the linked list ignores the direction bit.
    case 1: psx::gpu::dma2Block(*this, {c.madr, (c.bcr >> 16) * 4 * blockSize}, blockSize, towardGpu); break;
    case 2: psx::gpu::dma2LinkedList(*this, c.madr); break;
    default: psx::gpu::dma2Block(*this, {c.madr, blockSize * 4}, blockSize, towardGpu); break;
  }
  c.chcr &= ~kChcrStart;
  completeChannel(2);
}

namespace {

// Fills the buffer from the CD controller and returns how many words its FIFO supplied. With no
// game there is no controller, so the buffer is zeroed and the count is 0.
int cdDmaRead(Core& core, std::uint32_t* words, int n) {
  if (core.game != nullptr) return core.game->cdc.dmaRead(words, n);
  std::fill(words, words + n, 0u);
  return 0;
}

std::uint32_t cdHeadLba(const Core& core) { return core.game != nullptr ? core.game->cdc.headLba : 0; }

}  // namespace

void Core::dmaCdrom() {
  psx::dma::Channel& c = dma.channels[3];
  if (psx::dma::syncMode(c.chcr) == 2) {
    std::uint32_t end = 0;
    bool refused = false;
    // The chain is walked once beforehand for its word total and end address; the loop below then
    // moves the data and uses that total as its limit.
    const std::uint32_t total = psx::dma::chainWords(*this, c.madr, end, refused);
    std::uint32_t remaining = total;
    std::uint32_t node = c.madr & 0x1FFFFC;
    // The node limit ends a chain that loops through nodes with a word count of 0, where remaining
    // would never fall.
    for (std::uint32_t nodes = 0; remaining > 0 && nodes < 65'536; ++nodes) {
      const std::uint32_t header = mem_r32(node);
      // A node is a header followed by its data: the top byte counts the words and the low 24 bits
      // link to the next node. Header 0x04001000 at 0x2000 fills 0x2004 up to 0x2014 and goes on
      // to 0x1000. The minimum keeps a node from taking more than the total has left.
      const std::uint32_t count = std::min(header >> 24, remaining);
      const int fifo = cdDmaRead(*this, transferBuffer.data(), static_cast<int>(count));
      for (std::uint32_t i = 0; i < count; ++i) mem_w32_unnotified(node + 4 + 4 * i, transferBuffer[i]);
      const GuestAddressRange landed{node + 4, node + 4 + 4 * count};
      // The stores above bypass notification, so this range has to cover all they wrote, or
      // translated code made from the old bytes could stay in use.
      psx::cpu::notifyExecutableWrite(*this, landed, ExecutableWriteSource::dma);
      psx::code_module::publishLanding(*this, landed);
      brisel::debug(kCdcChannel, "DMA3 chain node 0x{:08X}: {} words, FIFO {} + controller-zero {} (head LBA {})",
                    node | 0x80000000, count, fifo, count - static_cast<std::uint32_t>(fifo), cdHeadLba(*this));
      remaining -= count;
      // The end marker is tested before masking, which would turn it into the ordinary address
      // 0x1FFFFC.
      if ((header & 0xFFFFFF) == 0xFFFFFF) break;
      node = header & 0x1FFFFC;
    }
    // After a refused chain MADR keeps its value, but the channel still completes below.
    if (!refused) {
      c.madr = end;
      brisel::debug(kCdcChannel, "DMA3 chain {} words, MADR advanced to 0x{:08X}", total, end | 0x80000000);
    }
  } else {
    const std::uint32_t words = psx::dma::transferWords(c.bcr);
    const std::uint32_t start = c.madr & 0x1FFFFC;
    int fifoWords = 0;
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, kTransferWords);
      // The controller is asked once, for the first chunk; later chunks are zeros. fifoWords
      // therefore holds for the whole transfer.
      if (done == 0) {
        fifoWords = cdDmaRead(*this, transferBuffer.data(), static_cast<int>(chunk));
      } else {
        std::fill_n(transferBuffer.begin(), chunk, 0u);
      }
      for (std::uint32_t i = 0; i < chunk; ++i) mem_w32_unnotified(start + 4 * (done + i), transferBuffer[i]);
      done += chunk;
    }
    const GuestAddressRange landed{start, start + 4 * words};
    psx::cpu::notifyExecutableWrite(*this, landed, ExecutableWriteSource::dma);
    psx::code_module::publishLanding(*this, landed);
    brisel::debug(kCdcChannel, "DMA3 {} words -> 0x{:08X}: FIFO {} + controller-zero {} (head LBA {})", words,
                  start | 0x80000000, fifoWords, words - static_cast<std::uint32_t>(fifoWords), cdHeadLba(*this));
  }
  c.chcr &= ~kChcrStart;
  irqStatLatch();  // the read may have raised the CD interrupt
  completeChannel(3);
}

void Core::dmaSpu() {
  psx::dma::Channel& c = dma.channels[4];
  const std::uint32_t words = psx::dma::transferWords(c.bcr);
  const std::uint32_t address = c.madr & 0x1FFFFC;
  if ((c.chcr & 1) != 0) {
    brisel::debug(spuDmaChannel, "RAM 0x{:08X} -> SPU 0x{:06X}  {} words ({} B)  pc={:08X}", address | 0x80000000,
                  dma.spuTransferAddress, words, 4 * words, pc);
    // The scan reads up to 512 stack words, so it runs only when its log channel is enabled.
    if (words >= 20'001 && spuDmaChannel.enabled()) {
      // Large uploads are sound banks; name the callers from the return addresses on the stack.
      brisel::Line line;
      line.append("  [vab-caller-chain]");
      const std::uint32_t sp = gpr[Gpr::kSp];
      for (std::uint32_t offset = 0; offset < 2048; offset += 4) {
        const std::uint32_t slot = sp + offset;
        if ((slot & 0x1FFFFFFF) >= 0x1FFFFD) break;  // past the last whole word of RAM
        const std::uint32_t word = mem_r32(slot);
        // Any aligned word in this address range is listed, so plain data on the stack that
        // happens to look like a return address appears too.
        if ((word & 3) == 0 && word >= 0x8001E000 && word <= 0x80081FFF) line.add(" {:08X}", word);
      }
      line.flush(brisel::Level::Info, "spudma");
    }
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, kTransferWords);
      for (std::uint32_t i = 0; i < chunk; ++i) transferBuffer[i] = mem_r32(address + 4 * (done + i));
      psx::audio::spu::dmaWrite(transferBuffer.data(), static_cast<int>(chunk));
      done += chunk;
    }
  } else {
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, kTransferWords);
      const int n = psx::audio::spu::dmaRead(transferBuffer.data(), static_cast<int>(chunk));
      // Only the words the SPU returned are stored; after a short read the rest of the chunk's RAM
      // keeps its contents.
      for (int i = 0; i < n; ++i) mem_w32_unnotified(address + 4 * done + 4 * static_cast<std::uint32_t>(i), transferBuffer[i]);
      done += chunk;
    }
    psx::cpu::notifyExecutableWrite(*this, {address, address + 4 * words}, ExecutableWriteSource::dma);
  }
  c.chcr &= ~kChcrStart;
  completeChannel(4);
  // The BIOS event is owed, not delivered here: delivering runs guest code, which must not happen
  // inside the guest's own store to CHCR.
  if (game != nullptr) {
    game->hle.oweEvent(kSpuEventClass, kEventSpecAny);
    // Needed even after completeChannel, which marks work as pending only when the DMA interrupt
    // is armed; the event is owed in either case.
    pendingWork |= psx::cpu::kPendingInterrupt;
  }
}

// Builds an empty linked list downward from MADR, each word pointing to the one below and the last
// holding the end marker. With MADR 0x1000 and a count of 4, 0x1000 gets 0x0FFC, 0x0FFC gets
// 0x0FF8, 0x0FF8 gets 0x0FF4, and 0x0FF4 gets 0xFFFFFF. The top byte stays 0, so every entry is a
// node without data.
void Core::dmaOtClear() {
  psx::dma::Channel& c = dma.channels[6];
  // A count field of 0 means 65,536 entries, the one size that 16 bits cannot hold.
  const std::uint32_t count = (c.bcr & 0xFFFF) == 0 ? 65'536 : c.bcr & 0xFFFF;
  const std::uint32_t address = c.madr & 0x1FFFFC;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t slot = address - 4 * i;
    mem_w32_unnotified(slot, i + 1 == count ? 0xFFFFFFu : (slot - 4) & 0xFFFFFF);
  }
  // MADR is the highest word written, so the range ends one word above it: in the example it runs
  // from 0x0FF4 up to, but not including, 0x1004.
  psx::cpu::notifyExecutableWrite(*this, {address + 4 - 4 * count, address + 4}, ExecutableWriteSource::dma);
  c.chcr &= ~kChcrStart;
  completeChannel(6);
}
