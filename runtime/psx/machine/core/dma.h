#pragma once
// The DMA controller's registers. Every transfer except the MDEC's completes inside the guest's
// write of the CHCR start bit; the MDEC channels move words through a pump whenever the decoder
// can take or give them.

#include <array>
#include <cstdint>

#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/core/io_map.h"

namespace psx::dma {

struct Channel {
  std::uint32_t madr = 0;
  std::uint32_t bcr = 0;
  std::uint32_t chcr = 0;
};

struct DmaRegisters {
  std::array<Channel, 7> channels{};
  std::uint32_t mdecInAddress = 0;  // modulo 2^24
  std::int32_t mdecInWords = 0;
  std::uint32_t mdecOutAddress = 0;  // modulo 2^24
  std::int32_t mdecOutWords = 0;
  std::uint32_t spuTransferAddress = 0;  // bytes, as last written by the guest
  std::uint32_t dpcr = kDpcrReset;
  std::uint32_t dicr = 0;            // as stored; bit 31 is computed on read
  std::uint32_t owedCallbacks = 0;   // bit n: channel n's guest callback is owed

  static constexpr std::uint32_t kDpcrReset = 0x07654321;
};

// Channel number: 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 (no transfers), 6 OT clear.
using DmaChannel = unsigned;

inline constexpr std::uint32_t kChcrStart = 1u << 24;

constexpr std::uint32_t syncMode(std::uint32_t chcr) { return (chcr >> 9) & 3; }

// Words a channel's BCR asks for; a BCR below 0x10001 counts as one block.
constexpr std::uint32_t transferWords(std::uint32_t bcr) {
  const std::uint32_t blocks = bcr >> 16;
  return (bcr & 0xFFFF) * (blocks > 1 ? blocks : 1);
}

// DICR as the guest reads it: bit 31 set when bit 15 forces it, or when the master enable is on
// and some channel has both its enable and its flag.
constexpr std::uint32_t dicrRead(std::uint32_t dicr) {
  const bool channelIrq = (dicr & (1u << 23)) != 0 && (((dicr >> 16) & (dicr >> 24) & 0x7F) != 0);
  return (dicr & 0x7FFFFFFF) | ((((dicr >> 15) & 1) != 0 || channelIrq) ? 0x80000000u : 0u);
}

// New DICR after a guest store of any width at any of its bytes: the control bits take the
// written value, written 1s acknowledge flags, bit 31 never changes.
std::uint32_t storeDicr(std::uint32_t old, GuestStore store);

// Adds the DMA controller's registers and channel 6 (ordering-table clear) to the I/O map.
void registerPorts(psx::io::IoMap& map);

}  // namespace psx::dma

// Marks channel n complete: when its interrupt is armed, sets its DICR flag and owes its guest
// callback. Returns whether it was armed; the caller then asks for an interrupt check.
bool dma_completed(psx::dma::DmaRegisters& dma, psx::dma::DmaChannel channel);
