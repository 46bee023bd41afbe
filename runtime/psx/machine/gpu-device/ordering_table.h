#pragma once
// The ordering-table walk: following a guest draw list node by node with a cycle check, the words
// of each node as the GPU is to see them (after host replacements and moves), and the walk of a
// whole list into a GPU device.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Core;

namespace psx::gpu {

class GpuDevice;
class HostPackets;

// What a walk is for. A drawing walk refuses a damaged list: a cycle latches the draw-list fault
// and a host edit that no longer fits its node ends the process. A walk that only looks (the
// diagnostic views, which may meet a list the guest has since reused) stops at a cycle and leaves
// such an edit out.
enum class WalkUse : std::uint8_t { draw, look };

// One node: its RAM offset and its header (word count in bits 24-31, next node in bits 0-23).
struct OtNode {
  std::uint32_t address = 0;
  std::uint32_t header = 0;
};

// Follows a chain. A chain that loops is refused with a draw-list cycle once the checkpoint (moved
// to the current node after 2, 4, 8, ... steps) is met again: two counters per node, no visited set.
class OrderingTableCursor {
 public:
  OrderingTableCursor(Core& machine, std::uint32_t head);
  // Moves to the next node; false at the end of the list or when a cycle is refused.
  bool advance();

  Core& core;
  OtNode node;
  std::int32_t visited = 1;
  std::uint32_t checkpoint = 0;
  std::uint64_t span = 2;
  std::uint64_t steps = 0;
  // Cleared by a walker that refuses a loop in its own words; `looped` then tells it happened.
  bool refuses = true;
  bool looped = false;
};

class OrderingTableWalk {
 public:
  OrderingTableWalk(Core& machine, std::uint32_t head, WalkUse use = WalkUse::draw);
  bool advance();
  std::uint32_t count() const { return cursor.node.header >> 24; }
  // The host packets drawn before the current node, in draw order, as positions in the packet list.
  // While packets wait for the table's next walk these are the ones it is to draw; otherwise the
  // ones its last walk drew.
  std::span<const std::uint32_t> packetsBefore() const;
  // A host packet's words.
  std::span<const std::uint32_t> packetWords(std::uint32_t index) const;

  Core& core;
  HostPackets& packets;
  OrderingTableCursor cursor;
  WalkUse use;
  std::array<std::uint32_t, 255> words{};
  std::int32_t movedX = 0;
  bool upcoming = false;  // some selected packet is still to be drawn

 private:
  void readNode();
};

// Walks the list at head into the device, node by node, with host packets around each node.
void submitOrderingTable(Core& core, GpuDevice& device, std::uint32_t head);

// Latches the renderer's draw-list-cycle fault for a refused list position.
void refuseDrawListCycle(Core& core, std::uint32_t address, std::string_view where, std::string_view reason);

// Who last wrote a guest word, from the ownership ledger.
std::string guestWriterOf(const Core& core, std::uint32_t address);

// Adds dx to the x of every vertex of the commands in words; false (nothing changed) for a
// poly-line or a command cut by the end of the words.
bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx);

}  // namespace psx::gpu
