/*
 * Measures a linked DMA chain in guest RAM without moving any data, giving its payload size and
 * the address after its last node. The walk is bounded by words and by nodes, so a malformed chain
 * cannot hold the host.
 */
#include "runtime/psx/machine/platform/dma_lists.h"

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"

namespace psx::dma {

namespace {
constexpr std::uint32_t kEndMarker = 0xFFFFFF;
constexpr std::uint32_t kMaxNodes = 65'536;
}  // namespace

std::uint32_t chainWords(Core& core, std::uint32_t start, std::uint32_t& end, bool& refused) {
  refused = false;
  std::uint32_t node = psx::ramWord(start);
  end = node;
  std::uint32_t walked = 0;
  // The node limit stops loops of empty nodes, which add no words and so would not reach the word
  // ceiling.
  for (std::uint32_t nodes = 0; nodes < kMaxNodes; ++nodes) {
    const std::uint32_t header = core.mem_r32(node);
    const std::uint32_t count = header >> 24;
    if (walked + count > kChainWordCap) {
      brisel::warn("dma",
                   "chain at 0x{:08X} declares {} words at node 0x{:08X} with {} already walked, over the {}-word "
                   "ceiling; REFUSING the whole transfer rather than completing a partial one",
                   start | 0x80000000, count, node | 0x80000000, walked, kChainWordCap);
      refused = true;
      end = start;
      return 0;
    }
    const std::uint32_t next = psx::ramWord(header);
    // Tested on the raw header. For example, 0x04FFFFFF at node 0x2000 is a last node with 4
    // words, so end becomes 0x2000 + 4 + 16 = 0x2014.
    const bool last = (header & kEndMarker) == kEndMarker;
    if (!last && next == node) {
      brisel::warn("dma", "chain at 0x{:08X} links to itself at node 0x{:08X}; treating it as the end",
                   start | 0x80000000, node | 0x80000000);
    }
    if (last || next == node) {
      end = psx::ramWord(node + 4 + 4 * count);
      return walked + count;
    }
    walked += count;
    node = next;
  }
  end = start;
  return walked;
}

}  // namespace psx::dma
