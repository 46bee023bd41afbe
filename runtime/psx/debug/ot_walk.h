#pragma once
// A plain walk of a guest ordering table for the diagnostic views: from the head, every node's
// header and packet words read from guest RAM, until the end marker, a node met twice or the
// largest possible table.

#include <cstdint>
#include <functional>
#include <vector>

class Core;

namespace psx::debug {

struct OtNode {
  std::uint32_t address = 0;  // RAM offset of the node (word-aligned, below 2 MiB)
  std::uint32_t header = 0;   // word count in the top byte, next node below
  std::vector<std::uint32_t> words;  // the packet words, header excluded
  std::uint32_t position = 0;        // 1 for the first node
};

// Calls `visit` for every node; returns how many were visited.
std::uint32_t walkOrderingTable(Core& core, std::uint32_t head, const std::function<void(const OtNode&)>& visit);

}  // namespace psx::debug
