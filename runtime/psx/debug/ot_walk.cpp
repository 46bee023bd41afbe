/*
 * Follows the linked nodes through guest RAM by masked addresses, handing the caller one node
 * object that is refilled at each step.
 */
#include "runtime/psx/debug/ot_walk.h"

#include "runtime/psx/core/core.h"

namespace psx::debug {

std::uint32_t walkOrderingTable(Core& core, std::uint32_t head, const std::function<void(const OtNode&)>& visit) {
  constexpr std::uint32_t kRamWords = Core::kRamSize / 4;
  std::vector<bool> seen(kRamWords, false);
  OtNode node;
  std::uint32_t address = head & 0x1FFFFC;
  while (!seen[address / 4]) {
    seen[address / 4] = true;
    node.address = address;
    node.header = core.mem_r32(address);
    node.position += 1;
    // The visitor gets the same object each time, so it must copy the words it wants to keep.
    node.words.clear();
    for (std::uint32_t i = 1; i <= (node.header >> 24); ++i) node.words.push_back(core.mem_r32((address + 4 * i) & 0x1FFFFC));
    visit(node);
    if ((node.header & 0x800000) != 0) break;  // the end marker 0xFFFFFF
    address = node.header & 0x1FFFFC;
  }
  return node.position;
}

}  // namespace psx::debug
