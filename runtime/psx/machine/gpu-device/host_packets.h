#pragma once
// GP0 packets the host holds on the guest's behalf: packets drawn before or after a node of an
// ordering table, whole replacements of a node's words and horizontal moves of a node's vertices,
// each consumed by one walk of its table. Scopes let a replayed walk add edits and take them back.
// The stores are reserved at their capacities once, so they never reallocate below them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/gpu/gp0_decode.h"

class Core;

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::gpu {

class GpuDevice;

class HostPackets {
 public:
  static constexpr std::uint32_t kPacketCapacity = 32'768;
  static constexpr std::uint32_t kWordCapacity = 294'912;
  static constexpr std::uint32_t kMoveCapacity = 8'192;

  // A packet, or the record of a replacement (value and after 0).
  struct Packet {
    std::uint32_t table = 0;  // RAM offset of the table head
    std::uint32_t node = 0;   // RAM offset of the node
    std::uint32_t first = 0;  // first word in the word store
    std::uint32_t count = 0;
    std::uint32_t value = 0;  // guest function credited with the places of its words
    std::uint8_t after = 0;
    std::uint8_t used = 0;
    friend bool operator==(const Packet&, const Packet&) = default;
  };
  struct Move {
    std::uint32_t table = 0;
    std::uint32_t node = 0;
    std::int32_t dx = 0;
    std::uint8_t used = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Scope {
    std::uint64_t packets = 0;
    std::uint64_t replacements = 0;
    std::uint64_t moves = 0;
    std::uint64_t words = 0;
    std::uint64_t packetBase = 0;
    std::uint64_t replacementBase = 0;
    std::uint64_t moveBase = 0;
  };

  HostPackets();
  HostPackets(const HostPackets&) = delete;
  HostPackets& operator=(const HostPackets&) = delete;

  // One walk of a table: beginWalk, draw at each node before and after it, endWalk.
  void beginWalk(std::uint32_t head);
  void draw(GpuDevice& device, std::uint32_t node, bool after);
  // The newest selected replacement of a node; empty when none.
  std::span<const std::uint32_t> replaced(std::uint32_t node) const;
  // The sum of the selected moves of a node.
  std::int32_t movedX(std::uint32_t node) const;
  // Refuses (fatally) packets the walk never drew, then marks the table's moves and replacements used.
  void endWalk(Core& core);

  void select(std::uint32_t head);
  // Position in selectedPackets of the first packet at the node on that side or later in walk order.
  std::size_t first(std::uint32_t node, bool after) const;
  static std::uint32_t ramOffset(std::uint32_t address) { return address & 0x1FFFFC; }

  Scope open();
  void close(const Scope& scope);

  // Editing, between walks only; a full store or an edit inside a walk is refused fatally.
  void insert(Core& core, std::uint32_t table, std::uint32_t node, PacketView view, std::uint32_t value, bool after);
  void insertBefore(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
  void insertAfter(Core& core, std::uint32_t table, std::uint32_t node, PacketView view, std::uint32_t value);
  void replace(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
  void moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx);
  void discard(std::uint32_t table);

  void save(psx::platform::BlobWriter& out) const;
  // Refuses a damaged stream with one "host packets: " sentence and changes nothing.
  bool load(psx::platform::BlobReader& in, std::string& error);

  std::vector<Packet> packets;
  std::vector<Packet> replacements;
  std::vector<std::uint32_t> words;
  std::vector<std::optional<psx::cpu::GtePlace>> places;
  std::vector<Move> moves;
  std::vector<std::uint32_t> selectedPackets;
  std::vector<Move> selectedMoves;
  std::vector<std::uint32_t> selectedReplacements;
  std::uint32_t selectedHead = 0;
  std::uint64_t packetBase = 0;
  std::uint64_t replacementBase = 0;
  std::uint64_t moveBase = 0;
  bool selectionValid = false;
  std::uint64_t pending = 0;
  bool inWalk = false;

 private:
  void compactWords();
  [[noreturn]] void refuse(Core& core, const std::string& what, std::uint32_t table, std::uint32_t node) const;
  void checkEdit(Core& core, bool full, const std::string& what, std::uint32_t table, std::uint32_t node) const {
    if (inWalk || full) refuse(core, what, table, node);
  }
};

}  // namespace psx::gpu
