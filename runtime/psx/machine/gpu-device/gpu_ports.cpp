// The GPU's registers and DMA channel 2 as the machine's I/O map sees them: GPUSTAT and GP1 at
// 0x1F801814, GPUREAD and GP0 at 0x1F801810.

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"

namespace psx::gpu {
namespace {

// A core without machine parts has no clock to read, so the time is 0.
std::uint64_t nowTicks(const Core& core) { return core.parts != nullptr ? core.parts->timing.emulatedCpuTicks() : 0; }

std::uint32_t readStatus(Core& core, std::uint32_t, std::uint32_t) { return core.gpuDevice->status(nowTicks(core)); }

void writeGp1(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) { gp1Write(core, value); }

std::uint32_t readData(Core& core, std::uint32_t, std::uint32_t) { return core.gpuDevice->read(); }

void writeGp0(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) {
  GpuDevice& device = *core.gpuDevice;
  // The display field is noted before the word is handed over, so the device already has it when
  // gp0 runs.
  device.noteDrawEntry(core.parts != nullptr
                           ? static_cast<std::uint32_t>(core.parts->timing.displayField().field)
                           : 0);
  // A port write comes from no RAM address and no table node, so both are 0; the writer is the
  // ledger's entry for the GP0 port.
  device.gp0(value, Gp0Origin{0, 0, core.ownerLedger.port(psx::present::WriterKind::mmio_gp0),
                              std::nullopt});
}

// Channel 2 by sync mode: 1 block, 2 linked list, 0 and 3 one block of BCR's low half.
void dmaControl(Core& core) {
  psx::dma::Channel& c = core.dma.channels[2];
  // A control write without the start bit changes nothing here and completes nothing.
  if ((c.chcr & psx::dma::kChcrStart) == 0) return;
  const std::uint32_t blockSize = c.bcr & 0xFFFF;
  const bool towardGpu = (c.chcr & 1) != 0;
  switch (psx::dma::syncMode(c.chcr)) {
    // BCR 0x00100010 gives 16 * 4 * 16 = 1024 bytes, sent as blocks of 16 words.
    case 1: dma2Block(core, {c.madr, (c.bcr >> 16) * 4 * blockSize}, blockSize, towardGpu); break;
    case 2: dma2LinkedList(core, c.madr); break;
    default: dma2Block(core, {c.madr, blockSize * 4}, blockSize, towardGpu); break;
  }
  // The transfer has run to its end inside this call, so the start bit is cleared before the
  // channel is reported complete.
  c.chcr &= ~psx::dma::kChcrStart;
  core.completeChannel(2);
}

constexpr psx::io::IoRow kRows[] = {
    {0x1FFFFFFF, 0x1F801814, "GPUSTAT/GP1", readStatus, writeGp1},
    {0x1FFFFFFF, 0x1F801810, "GPUREAD/GP0", readData, writeGp0},
};

}  // namespace

// Port writes come through here too, so a GP1 word reaches the device with the current time.
void gp1Write(Core& core, std::uint32_t word) { core.gpuDevice->gp1(word, nowTicks(core)); }

void registerPorts(psx::io::IoMap& map) {
  map.addRows(kRows);
  map.setDmaChannel(2, {"GPU", dmaControl, nullptr});
}

}  // namespace psx::gpu
