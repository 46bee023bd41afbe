#pragma once
// The host-side block-transfer facade over the bound MDEC core: feeds words the way DMA channel 0
// does and drains them the way DMA channel 1 does, running the core whenever a transfer is
// blocked. It keeps no data; every call works on the core state currently bound.

#include <cstddef>
#include <cstdint>

#include "cores/psx/mdec/mdec.h"
#include "runtime/psx/machine/platform/core_device_instance.h"

class MdecDevice {
 public:
  // Feeds up to n words; stops at the first word the core cannot take while its output waits to
  // be drained. Returns the words accepted.
  int dmaIn(const std::uint32_t* words, int n) const;
  // Drains up to n words, each stored at its index plus the core's placement offset when that
  // position lies in 0..n-1. Returns the words taken.
  int dmaOut(std::uint32_t* words, int n) const { return dmaOut(words, 0, static_cast<std::size_t>(n > 0 ? n : 0)); }
  // Takes what the output FIFO still holds (at most n words) without running the core.
  int dmaOutRest(std::uint32_t* words, int n) const {
    return dmaOutRest(words, 0, static_cast<std::size_t>(n > 0 ? n : 0));
  }

  // The same for a transfer that continues at word `start` of a buffer of `total` words: word i of
  // this call lands at start + i + offset when that lies in 0..total-1, so a macroblock's rows
  // placed before the point where an earlier call stopped still land in place.
  int dmaOut(std::uint32_t* base, std::size_t start, std::size_t total) const;
  int dmaOutRest(std::uint32_t* base, std::size_t start, std::size_t total) const;
};

namespace psx::movie {

// The Game's MDEC core state and its binding.
using MdecCoreInstance =
    psx::platform::CoreDeviceInstance<&MDEC_NewState, &MDEC_FreeState, &MDEC_BindState, &MDEC_Power>;

}  // namespace psx::movie
