/*
 * Infers guest calls and returns from block entries alone: a block at the top frame's return
 * address pops it, and one that the jal or jalr before ra leads to is pushed.
 */
#include "runtime/cpu/writer_latch.h"

#include <algorithm>

namespace psx::cpu {

void GuestWriterLatch::enterBlock(std::uint32_t pc, std::uint32_t ra, const std::uint32_t* gpr, std::uint32_t callWord) {
  blockPc = pc;
  if (depth > 0 && pc == frames[(depth - 1) & 63].ra) {
    --depth;
    return;
  }
  if (pc == ra) {
    // The caller's return point without the top frame's return: a return that skipped frames.
    if (depth == 0) return;
    // Depth can pass 64 while the ring holds 64 frames: at depth 70 the search runs from index 68
    // down to 6.
    const std::uint64_t below = std::min<std::uint64_t>(depth, 64) - 1;
    for (std::uint64_t k = 1; k <= below; ++k) {
      const std::uint64_t index = depth - 1 - k;
      if (frames[index & 63].ra == pc) {
        depth = index;
        return;
      }
    }
    return;
  }
  if (ra == lastRa) {
    callWord = lastCallWord;
  } else {
    lastRa = ra;
    lastCallWord = callWord;
  }
  const std::uint32_t opcode = callWord >> 26;
  bool call = false;
  if (opcode == 0x03) {
    // The jal sits at ra - 8, ahead of its delay slot; targets are compared as physical addresses.
    const std::uint32_t segment = (ra - 8 + 0x20000000) & 0x10000000;
    call = segment + (callWord & 0x03FFFFFF) * 4 == (pc & 0x1FFFFFFF);
  } else if (opcode == 0 && (callWord & 0x3F) == 9) {
    call = gpr[(callWord >> 21) & 31] == pc;
  }
  if (!call) return;
  // A loop back to the routine's entry with ra unchanged is not a second call.
  if (depth > 0 && frames[(depth - 1) & 63].entry == pc && frames[(depth - 1) & 63].ra == ra) return;
  push(pc, ra);
}

}  // namespace psx::cpu
