// The SPU's registers (0x1F801C00-0x1F801FFF) and DMA channel 4 in the machine's I/O map. A write
// of the transfer address register also keeps the DMA's copy.

#include "runtime/psx/audio/spu_ports.h"

#include <algorithm>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"

namespace psx::audio {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::Gpr;

constexpr std::uint32_t kSpuEventClass = 0xF0000009;
constexpr std::uint32_t kEventSpecAny = 0xFFFFFFFF;

void writeTransferAddress(Core& core, std::uint32_t address, std::uint32_t value, std::uint32_t) {
  core.dma.spuTransferAddress = (value & 0xFFFF) * 8;
  spu::write(address, value);
}

std::uint32_t readRegister(Core&, std::uint32_t address, std::uint32_t) {
  return spu::read(address);
}

void writeRegister(Core&, std::uint32_t address, std::uint32_t value, std::uint32_t) {
  spu::write(address, value);
}

// Channel 4: RAM to SPU (CHCR bit 0) or SPU to RAM, in chunks of the transfer buffer; the BIOS
// event of a finished transfer is owed, not delivered here.
void dmaControl(Core& core) {
  psx::dma::Channel& c = core.dma.channels[4];
  if ((c.chcr & psx::dma::kChcrStart) == 0) return;
  const std::uint32_t words = psx::dma::transferWords(c.bcr);
  const std::uint32_t address = psx::ramWord(c.madr);
  if ((c.chcr & 1) != 0) {
    brisel::debug(core.spuDmaChannel, "RAM 0x{:08X} -> SPU 0x{:06X}  {} words ({} B)  pc={:08X}",
                  address | 0x80000000, core.dma.spuTransferAddress, words, 4 * words, core.pc);
    if (words >= 20'001 && core.spuDmaChannel.enabled()) {
      // Large uploads are sound banks; name the callers from the return addresses on the stack.
      brisel::Line line;
      line.append("  [vab-caller-chain]");
      const std::uint32_t sp = core.gpr[Gpr::kSp];
      for (std::uint32_t offset = 0; offset < 2048; offset += 4) {
        const std::uint32_t slot = sp + offset;
        if (psx::physicalAddress(slot) >= 0x1FFFFD) break;  // past the last whole word of RAM
        const std::uint32_t word = core.mem_r32(slot);
        if ((word & 3) == 0 && word >= 0x8001E000 && word <= 0x80081FFF) line.add(" {:08X}", word);
      }
      line.flush(brisel::Level::Info, core.spuDmaChannel.name());
    }
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, Core::kTransferWords);
      for (std::uint32_t i = 0; i < chunk; ++i)
        core.transferBuffer[i] = core.mem_r32(address + 4 * (done + i));
      psx::audio::spu::dmaWrite(core.transferBuffer.data(), static_cast<int>(chunk));
      done += chunk;
    }
  } else {
    for (std::uint32_t done = 0; done < words;) {
      const std::uint32_t chunk = std::min(words - done, Core::kTransferWords);
      const int n = psx::audio::spu::dmaRead(core.transferBuffer.data(), static_cast<int>(chunk));
      for (int i = 0; i < n; ++i)
        core.mem_w32_unnotified(address + 4 * done + 4 * static_cast<std::uint32_t>(i),
                                core.transferBuffer[i]);
      done += chunk;
    }
    psx::cpu::notifyExecutableWrite(core, {address, address + 4 * words},
                                    ExecutableWriteSource::dma);
  }
  c.chcr &= ~psx::dma::kChcrStart;
  core.completeChannel(4);
  // The BIOS event is owed, not delivered here: delivering runs guest code, which must not happen
  // inside the guest's own store to CHCR.
  if (core.parts != nullptr) {
    core.parts->hle.oweEvent(kSpuEventClass, kEventSpecAny);
    core.pendingWork |= psx::cpu::kPendingInterrupt;
  }
}

constexpr psx::io::IoRow kRows[] = {
    {0x1FFFFFFF, 0x1F801DA6, "SPU transfer address", nullptr, writeTransferAddress},
    {0x1FFFFC00, 0x1F801C00, "SPU", readRegister, writeRegister},
};

}  // namespace

void registerPorts(psx::io::IoMap& map) {
  map.addRows(kRows);
  map.setDmaChannel(4, {"SPU", dmaControl, nullptr});
}

}  // namespace psx::audio
