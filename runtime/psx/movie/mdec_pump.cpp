// The MDEC DMA pump. Channels 0 (into the decoder) and 1 (out of it) cannot complete at once:
// the decoder takes input only while it has room and gives output only once a block is decoded.
// The pump moves whatever can move now, runs the decoder when nothing can, and otherwise leaves
// the transfer pending; a later MDEC register access or channel start runs it again.
//
// Channel 1 moves a block once the output FIFO holds all of it, so a monochrome block of 8 or 16
// words leaves as soon as it is decoded; a block larger than the FIFO starts on a full FIFO and
// goes on as the decoder refills it, the input fed in between. A transfer is whole blocks, so
// words left that are not a multiple of the block size mean a block has begun.

#include <algorithm>
#include <array>
#include <limits>

#include "cores/psx/mdec/mdec.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/movie/mdec_device.h"

namespace {

const brisel::Channel kMdecDmaChannel{"mdecdma"};

std::int32_t outputBlockWords(const psx::dma::DmaRegisters& dma) {
  const std::uint32_t bcr = dma.channels[1].bcr & 0xFFFF;
  return bcr == 0 ? 65'536 : static_cast<std::int32_t>(bcr);
}

// Words of the output block under way: the rest of a begun block, else a whole one.
std::int32_t outputBlockLeft(const psx::dma::DmaRegisters& dma) {
  const std::int32_t block = outputBlockWords(dma);
  const std::int32_t rest = dma.mdecOutWords % block;
  return rest != 0 ? rest : std::min(block, dma.mdecOutWords);
}

bool outputReady(const psx::dma::DmaRegisters& dma) {
  if (dma.mdecOutWords <= 0) return false;
  const bool begun = dma.mdecOutWords % outputBlockWords(dma) != 0;
  return MDEC_DMACanReadWords(begun ? 1 : static_cast<std::uint32_t>(outputBlockWords(dma)));
}

}  // namespace

void Core::mdec_dma_pump() {
  bool idlePassTried = false;
  for (;;) {
    bool progress = false;

    while (dma.mdecInWords > 0 && MDEC_DMACanWrite()) {
      const int n = std::min(dma.mdecInWords, 16);
      std::array<std::uint32_t, 16> words{};
      for (int i = 0; i < n; ++i)
        words[i] = mem_r32((dma.mdecInAddress + 4 * static_cast<std::uint32_t>(i)) & 0x1FFFFC);
      const int accepted = MdecDevice{}.dmaIn(words.data(), n);
      dma.mdecInAddress = (dma.mdecInAddress + 4 * static_cast<std::uint32_t>(accepted)) & 0xFFFFFF;
      dma.mdecInWords -= accepted;
      if (accepted > 0) progress = true;
      if (accepted < n) break;
    }

    while (outputReady(dma)) {
      const std::int32_t left = outputBlockLeft(dma);
      std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
      std::uint32_t highest = 0;
      std::int32_t moved = 0;
      for (; moved < left && MDEC_DMACanReadWords(1); ++moved) {
        std::uint32_t offset = 0;
        const std::uint32_t value = MDEC_DMARead(&offset);
        const std::uint32_t address = psx::ramWord(dma.mdecOutAddress + 4 * offset);
        mem_w32_unnotified(address, value);
        lowest = std::min(lowest, address);
        highest = std::max(highest, address);
        dma.mdecOutAddress = (dma.mdecOutAddress + 4) & 0xFFFFFF;
      }
      psx::cpu::notifyExecutableWrite(*this, {lowest, highest + 4},
                                      psx::cpu::ExecutableWriteSource::dma);
      dma.mdecOutWords -= moved;
      progress = true;
    }

    if (dma.mdecInWords == 0 && (dma.channels[0].chcr & psx::dma::kChcrStart) != 0) {
      dma.channels[0].chcr &= ~psx::dma::kChcrStart;
      brisel::debug(kMdecDmaChannel, "DMA0(in)  complete");
      completeChannel(0);
    }
    if (dma.mdecOutWords == 0 && (dma.channels[1].chcr & psx::dma::kChcrStart) != 0) {
      dma.channels[1].chcr &= ~psx::dma::kChcrStart;
      brisel::debug(kMdecDmaChannel, "DMA1(out) complete");
      completeChannel(1);
    }

    if (dma.mdecInWords <= 0 && dma.mdecOutWords <= 0) return;
    if (progress) {
      idlePassTried = false;
      continue;
    }
    // One decoder run per stall: when it frees nothing the pump cannot go on now.
    if (!idlePassTried) {
      idlePassTried = true;
      MDEC_Run(0x40000000);
      if ((dma.mdecInWords > 0 && MDEC_DMACanWrite()) || outputReady(dma)) continue;
    }
    break;
  }

  const std::uint32_t status = MDEC_Read(0, 0x1F801824);
  const bool commandBusy = (status & (1u << 29)) != 0;
  const bool outputWaiting = (status & (1u << 31)) == 0;
  const bool inPending = dma.mdecInWords > 0;
  const bool outPending = dma.mdecOutWords > 0;
  auto deferOnce = [this](std::uint32_t code) {
    if (code == mdecPumpDeferral) return false;
    mdecPumpDeferral = code;
    return true;
  };
  if (inPending && commandBusy && outputWaiting && !outPending) {
    if (deferOnce(static_cast<std::uint32_t>(dma.mdecInWords) | 0x2000000)) {
      brisel::debug(kMdecDmaChannel,
                    "DMA0(in)  deferred: {} word(s) pending, decoder blocked on output",
                    dma.mdecInWords);
    }
  } else if (inPending && !commandBusy && (status & 0xFFFF) == 0xFFFF) {
    if (!mdecPumpReported) {
      mdecPumpReported = true;
      brisel::error("mdec",
                    "DMA0 in: {} word(s) pending @{:08X} but the decode command has retired "
                    "(InCommand clear, "
                    "InCounter=0xFFFF) — input remainder outlives the command; transfer cannot "
                    "complete. MDEC1 "
                    "status={:08X}",
                    dma.mdecInWords, dma.mdecInAddress, status);
    }
  } else if (inPending && !commandBusy) {
    if (deferOnce(static_cast<std::uint32_t>(dma.mdecInWords) | 0x1000000)) {
      brisel::debug(kMdecDmaChannel,
                    "DMA0(in)  deferred: {} word(s) pending, no decode command in flight",
                    dma.mdecInWords);
    }
  } else if (!inPending && outPending) {
    if (deferOnce(static_cast<std::uint32_t>(dma.mdecOutWords) | 0x3000000)) {
      brisel::debug(kMdecDmaChannel,
                    "DMA1(out) deferred: {} word(s) pending, awaiting decoder output",
                    dma.mdecOutWords);
    }
  } else if (!mdecPumpReported) {
    mdecPumpReported = true;
    brisel::error("mdec",
                  "DMA pump wedged: no progress possible. DMA0 {} word(s) pending @{:08X}, DMA1 {} "
                  "word(s) pending "
                  "@{:08X}, MDEC1 status={:08X} (InCommand={} outfifo_has_data={})",
                  dma.mdecInWords, dma.mdecInAddress, dma.mdecOutWords, dma.mdecOutAddress, status,
                  commandBusy, outputWaiting);
  }
}
