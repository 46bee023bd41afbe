#pragma once
// Linked lists the DMA controller walks in guest RAM.

#include <cstdint>

class Core;

namespace psx::dma {

// Payload words one chained transfer may move; a longer chain is refused whole.
inline constexpr std::uint32_t kChainWordCap = 65'536;

// Sums the payload words of the chain starting at `start`. `end` receives the address after the
// last node's payload (or `start` when the walk never ended or was refused); `refused` is set when
// the chain declares more than kChainWordCap words.
std::uint32_t chainWords(Core& core, std::uint32_t start, std::uint32_t& end, bool& refused);

}  // namespace psx::dma
