// The word counts of the software core's generated command table. The record tap and the packet
// decoder step through GP0 commands with exactly the lengths the core uses, so the two can never
// disagree about where a command ends. Only the table's word counts are read here; everything
// else of the core is reached through the GPU device.

#include "cores/psx/gpu/gpu.h"
#include "runtime/psx/gpu/gp0_decode.h"

namespace psx::gpu {

std::uint32_t gp0CommandWords(std::uint32_t firstWord) { return Commands[firstWord >> 24].word_count; }

}  // namespace psx::gpu
