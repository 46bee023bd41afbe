#pragma once
// Shadow call stack of the guest, kept at block boundaries, naming the routine that writes.

#include <array>
#include <cstdint>

namespace psx::cpu {

struct GuestWriterLatch {
  struct Frame {
    std::uint32_t entry = 0;
    std::uint32_t ra = 0;
  };

  // The routine on top of the latch, 0 when none.
  std::uint32_t current() const { return depth > 0 ? frames[(depth - 1) & 63].entry : 0; }

  std::array<Frame, 64> frames{};
  std::uint64_t depth = 0;
  std::uint32_t blockPc = 0;
  std::uint32_t lastRa = 1;  // 1 is no return address, so the first check always looks
  std::uint32_t lastCallWord = 0;
};

}  // namespace psx::cpu
