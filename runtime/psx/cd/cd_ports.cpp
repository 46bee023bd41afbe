// The CD-ROM controller's four registers (0x1F801800-0x1F801803, mirrored up to 0x1F80180F) and
// DMA channel 3, which moves sector data from the controller's FIFO into RAM.

#include "runtime/psx/cd/cd_ports.h"

#include <algorithm>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/cd_machine.h"
#include "runtime/psx/machine/core/code_module.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/machine/debug/host_backtrace.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/platform/dma_lists.h"

namespace psx::cd {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::Gpr;

const brisel::Channel kCdReadChannel{"cdcr"};
const brisel::Channel kCdWriteChannel{"cdcw"};
const brisel::Channel kCdBacktraceChannel{"cdcbt"};
const brisel::Channel kCdcChannel{"cdc"};

constexpr const char* kCdRegisterLabels[4] = {"status", "resp", "DATA-FIFO", "irq"};

// Needs core.cdMachine and its controller to be bound. The low two address bits alone pick the
// register, so a read at 0x1F801806 reaches register 2.
std::uint32_t readRegister(Core& core, std::uint32_t address, std::uint32_t) {
  CdController& cdc = *core.cdMachine->cdc;
  const unsigned index = address & 3;
  const std::uint8_t byte = cdc.read(index);
  // The read comes before the latch, so an interrupt change it causes is picked up at once. The
  // bank logged below is the one in force after the read.
  core.irqStatLatch();
  brisel::debug(kCdReadChannel, "r[{:04X}]={:02X} bank={} {} pc={:08X} ra={:08X}", address & 0x180F,
                byte, cdc.index, kCdRegisterLabels[index], core.pc, core.gpr[Gpr::kRa]);
  return byte;
}

void writeRegister(Core& core, std::uint32_t address, std::uint32_t value, std::uint32_t) {
  CdController& cdc = *core.cdMachine->cdc;
  const unsigned index = address & 3;
  // Logged before the write, because the write may change the bank: the line shows the bank the
  // value went to.
  brisel::debug(kCdWriteChannel, "w[{:04X}]={:02X} bank={} a0={:08X} s1={:08X} pc={:08X} ra={:08X}",
                address & 0x180F, value & 0xFF, cdc.index, core.gpr[Gpr::kA0], core.gpr[Gpr::kS1],
                core.pc, core.gpr[Gpr::kRa]);
  // Register 1 in bank 0 is the command port, so a backtrace shows which code issued a command.
  // Both channels must be on.
  if (index == 1 && cdc.index == 0 && kCdBacktraceChannel.enabled() && kCdWriteChannel.enabled()) {
    kestrun::host::logBacktrace(24);
  }
  cdc.write(index, static_cast<std::uint8_t>(value & 0xFF));
  core.irqStatLatch();
}

// Returns how many words came from the FIFO. Callers store all n words in RAM whatever the result,
// so with no CD machine the whole buffer is zeroed rather than left with old transfer data.
int cdDmaRead(Core& core, std::uint32_t* words, int n) {
  if (core.cdMachine != nullptr) return core.cdMachine->cdc->dmaRead(words, n);
  std::fill(words, words + n, 0u);
  return 0;
}

std::uint32_t cdHeadLba(const Core& core) {
  return core.cdMachine != nullptr ? core.cdMachine->cdc->position : 0;
}

// Channel 3: a chain (sync mode 2) walks the nodes and fills each from the FIFO; any other mode is
// one block, the first 65,536 words from the FIFO and the rest zeros.
void dmaControl(Core& core) {
  psx::dma::Channel& c = core.dma.channels[3];
  if ((c.chcr & psx::dma::kChcrStart) == 0) return;
  if (psx::dma::syncMode(c.chcr) == 2) {
    std::uint32_t end = 0;
    bool refused = false;
    const std::uint32_t total = psx::dma::chainWords(core, c.madr, end, refused);
    std::uint32_t remaining = total;
    std::uint32_t node = psx::ramWord(c.madr);
    // An empty node takes nothing off remaining, so a loop of empty nodes would never end without
    // the node limit.
    for (std::uint32_t nodes = 0; remaining > 0 && nodes < 65'536; ++nodes) {
      const std::uint32_t header = core.mem_r32(node);
      // The header's top byte is the node's word count and its low 24 bits the next address:
      // 0x20001000 means 32 words, then the node at 0x1000. The minimum keeps the chain within the
      // total measured above.
      const std::uint32_t count = std::min(header >> 24, remaining);
      const int fifo = cdDmaRead(core, core.transferBuffer.data(), static_cast<int>(count));
      for (std::uint32_t i = 0; i < count; ++i)
        core.mem_w32_unnotified(node + 4 + 4 * i, core.transferBuffer[i]);
      // The range starts past the header and its end is exclusive: 3 words at node 0x1000 cover
      // 0x1004 up to 0x1010. The stores above notify nobody, so this range must match them exactly
      // for the two calls below.
      const GuestAddressRange landed{node + 4, node + 4 + 4 * count};
      psx::cpu::notifyExecutableWrite(core, landed, ExecutableWriteSource::dma);
      psx::code_module::publishLanding(core, landed);
      brisel::debug(
          kCdcChannel,
          "DMA3 chain node 0x{:08X}: {} words, FIFO {} + controller-zero {} (head LBA {})",
          node | 0x80000000, count, fifo, count - static_cast<std::uint32_t>(fifo),
          cdHeadLba(core));
      remaining -= count;
      // Tested after the copy, so the node carrying the end marker still receives its data.
      if ((header & 0xFFFFFF) == 0xFFFFFF) break;
      node = psx::ramWord(header);
    }
    // A refused chain leaves MADR where the guest set it.
    if (!refused) {
      c.madr = end;
      brisel::debug(kCdcChannel, "DMA3 chain {} words, MADR advanced to 0x{:08X}", total,
                    end | 0x80000000);
    }
  } else {
    const std::uint32_t words = psx::dma::transferWords(c.bcr);
    const std::uint32_t start = psx::ramWord(c.madr);
    int fifoWords = 0;
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, Core::kTransferWords);
      // The FIFO is drained once, by the first chunk. Later chunks must clear the buffer again,
      // since it still holds the words just stored.
      if (done == 0) {
        fifoWords = cdDmaRead(core, core.transferBuffer.data(), static_cast<int>(chunk));
      } else {
        std::fill_n(core.transferBuffer.begin(), chunk, 0u);
      }
      for (std::uint32_t i = 0; i < chunk; ++i)
        core.mem_w32_unnotified(start + 4 * (done + i), core.transferBuffer[i]);
      done += chunk;
    }
    const GuestAddressRange landed{start, start + 4 * words};
    psx::cpu::notifyExecutableWrite(core, landed, ExecutableWriteSource::dma);
    psx::code_module::publishLanding(core, landed);
    brisel::debug(kCdcChannel,
                  "DMA3 {} words -> 0x{:08X}: FIFO {} + controller-zero {} (head LBA {})", words,
                  start | 0x80000000, fifoWords, words - static_cast<std::uint32_t>(fifoWords),
                  cdHeadLba(core));
  }
  // Both modes end here, a refused chain included, so the channel does not stay busy.
  c.chcr &= ~psx::dma::kChcrStart;
  core.irqStatLatch();  // the read may have raised the CD interrupt
  core.completeChannel(3);
}

// The mask drops the low four bits, which folds the mirrors together, and the top three, which
// folds the segments: 0xBF801807 becomes 0x1F801800.
constexpr psx::io::IoRow kRows[] = {
    {0x1FFFFFF0, 0x1F801800, "CDROM", readRegister, writeRegister},
};

}  // namespace

}  // namespace psx::cd

// Ties clock and controller both ways: the clock gets hooks to service the controller, ask its
// next deadline and take its interrupt, and the controller gets the clock's tick reader. Without a
// tick source the drive arms no sector events.
void psx::frame::Timing::bindCdcClock(psx::cd::CdController* controller) {
  cdc = controller;
  cdcService = [](psx::cd::CdController& c) { return c.service(); };
  cdcDeadline = [](const psx::cd::CdController& c, std::uint64_t& tick) { return c.nextDeadlineTicks(tick); };
  // Testing also clears the flag, so one raised interrupt is reported once.
  cdcTakeIrq = [](psx::cd::CdController& c) {
    if (!c.irqPending) return false;
    c.irqPending = false;
    return true;
  };
  // While held, serviceReadCompletions announces nothing and owed reads stay queued. Holds do not
  // nest: a second request gets false, and a single release ends the hold, so a caller that got
  // false must not release it.
  cdcHold = [](psx::cd::CdController& c, bool hold) {
    if (!hold) {
      c.owedHeld = 0;
      return true;
    }
    if (c.owedHeld != 0) return false;
    c.owedHeld = 1;
    return true;
  };
  if (cdc != nullptr) cdc->bindTickSource(this, &Timing::readEmulatedCpuTicks);
}

namespace psx::cd {

void registerPorts(psx::io::IoMap& map) {
  map.addRows(kRows);
  map.setDmaChannel(3, {"CDROM", dmaControl, nullptr});
}

}  // namespace psx::cd
