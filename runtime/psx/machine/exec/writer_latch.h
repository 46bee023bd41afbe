#pragma once
// Shadow call stack of the guest, kept at block boundaries, so that whoever records a guest write
// can name the guest routine that is running: the entry at the top of the latch.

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
  // Pushes a call frame (the guest-call layer does this for the calls it starts).
  void push(std::uint32_t entry, std::uint32_t ra) {
    frames[depth & 63] = {entry, ra};
    ++depth;
  }

  // Called for every block entry with the guest's ra and the instruction word two words before
  // ra (0 when it was not read): pops returned frames and pushes calls.
  void enterBlock(std::uint32_t pc, std::uint32_t ra, const std::uint32_t* gpr, std::uint32_t callWord);

  // The ring keeps the newest 64 frames; depth counts all of them.
  std::array<Frame, 64> frames{};
  std::uint64_t depth = 0;
  std::uint32_t blockPc = 0;
  std::uint32_t lastRa = 1;  // 1 is no return address, so the first check always looks
  std::uint32_t lastCallWord = 0;
};

}  // namespace psx::cpu
