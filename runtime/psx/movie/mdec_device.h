#pragma once
// The MDEC device of the Game, through which DMA channel 0 feeds the decoder.

#include <cstdint>

class MdecDevice {
 public:
  // Feeds up to n words and returns the number accepted.
  int dmaIn(const std::uint32_t*, int) { return 0; }
};
