// The MDEC's two registers (MDEC0 at 0x1F801820, MDEC1 at 0x1F801824) and DMA channels 0 (into
// the decoder) and 1 (out of it), which move words through the pump (mdec_pump.cpp).

#include "runtime/psx/movie/mdec_ports.h"

#include "cores/psx/mdec/mdec.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/io_map.h"

namespace psx::movie {
namespace {

const brisel::Channel kMdecDmaChannel{"mdecdma"};
constexpr std::int32_t kPortsRunClocks = 0x40000000;

bool pending(const psx::dma::DmaRegisters& dma) {
  return dma.mdecInWords > 0 || dma.mdecOutWords > 0;
}

void pumpWhenPending(Core& core) {
  if (pending(core.dma)) core.mdec_dma_pump();
}

// With a transfer pending the pump runs the decoder; without one, a guest feeding and draining the
// data port by hand is served the same way: the decoder runs until it waits for a word or for room.
void runDecoder(Core& core) {
  if (pending(core.dma)) {
    core.mdec_dma_pump();
  } else {
    MDEC_Run(kPortsRunClocks);
  }
}

std::uint32_t readRegister(Core& core, std::uint32_t address, std::uint32_t) {
  runDecoder(core);
  return MDEC_Read(0, address);
}

void writeRegister(Core& core, std::uint32_t address, std::uint32_t value, std::uint32_t) {
  MDEC_Write(0, address, value);
  runDecoder(core);
}

// A start arms the pump with the channel's words; a stop abandons the transfer without
// completion.
void control(Core& core, psx::dma::DmaChannel channel) {
  psx::dma::DmaRegisters& dma = core.dma;
  const bool input = channel == 0;
  const psx::dma::Channel& c = dma.channels[channel];
  const char* name = input ? "DMA0(in) " : "DMA1(out)";
  std::int32_t& words = input ? dma.mdecInWords : dma.mdecOutWords;
  if ((c.chcr & psx::dma::kChcrStart) == 0) {
    if (words > 0)
      brisel::debug(kMdecDmaChannel, "{} forced stop: {} word(s) abandoned", name, words);
    words = 0;
    return;
  }
  const std::uint32_t count = psx::dma::transferWords(c.bcr);
  if (input) {
    brisel::debug(kMdecDmaChannel, "{} start madr={:08X} bcr={:08X} words={}", name, c.madr, c.bcr,
                  count);
    dma.mdecInAddress = c.madr & 0xFFFFFC;
  } else {
    brisel::debug(kMdecDmaChannel, "{} start madr={:08X} bcr={:08X} words={} canread={}", name,
                  c.madr, c.bcr, count, MDEC_DMACanRead());
    dma.mdecOutAddress = c.madr & 0xFFFFFF;
  }
  words = static_cast<std::int32_t>(count);
  core.mdecPumpReported = false;
  core.mdecPumpDeferral = 0;
  core.mdec_dma_pump();
}

void controlIn(Core& core) { control(core, 0); }
void controlOut(Core& core) { control(core, 1); }

constexpr psx::io::IoRow kRows[] = {
    {0x1FFFFFFB, 0x1F801820, "MDEC0/MDEC1", readRegister, writeRegister},
};

}  // namespace

void registerPorts(psx::io::IoMap& map) {
  map.addRows(kRows);
  map.setDmaChannel(0, {"MDEC in", controlIn, pumpWhenPending});
  map.setDmaChannel(1, {"MDEC out", controlOut, pumpWhenPending});
}

}  // namespace psx::movie
