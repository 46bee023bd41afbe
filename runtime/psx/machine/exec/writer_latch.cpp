#include "runtime/psx/machine/exec/writer_latch.h"

#include <algorithm>

#include "recompiler/mips_fields.h"
#include "runtime/psx/machine/core/guest_address.h"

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
  const std::uint32_t opcode = op_major(callWord);
  bool call = false;
  if (opcode == OP_JAL) {
    // The jump keeps the top four bits of the call's own address.
    const std::uint32_t region = physicalAddress((ra - 8) & 0xF0000000);
    call = region + op_target(callWord) * 4 == physicalAddress(pc);
  } else if (opcode == OP_SPECIAL && op_funct(callWord) == OP_SPECIAL_JALR) {
    call = gpr[op_rs(callWord)] == pc;
  }
  if (!call) return;
  if (depth > 0 && frames[(depth - 1) & 63].entry == pc && frames[(depth - 1) & 63].ra == ra) return;
  push(pc, ra);
}

}  // namespace psx::cpu
