#pragma once
// The MDEC device of the Game, through which DMA channel 0 feeds the decoder. Binding makes its
// state the process-wide current MDEC state and powers it on the first time only.

#include <cstdint>

class MdecDevice {
 public:
  MdecDevice() = default;
  MdecDevice(const MdecDevice&) = delete;
  MdecDevice& operator=(const MdecDevice&) = delete;
  ~MdecDevice() {
    if (bound == this) bound = nullptr;
  }

  // Feeds up to n words and returns the number accepted.
  int dmaIn(const std::uint32_t*, int) { return 0; }

  void bind() {
    bound = this;
    if (!powered) {
      powered = true;
      powerOns += 1;
    }
  }

  static inline MdecDevice* bound = nullptr;
  bool powered = false;
  unsigned powerOns = 0;
};
