// The ordering-table walk. A node's words go into a fixed array of 255 words (the most a header
// can announce); the cycle check keeps two counters per node (a checkpoint that moves after 2, 4,
// 8, ... steps) instead of a visited set, so a list that ends is never refused, however long.

#include "runtime/psx/machine/gpu-device/ordering_table.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/machine/debug/owner_ledger.h"

namespace psx::gpu {
namespace {

const brisel::Channel kOrderingChannel{"host-packets"};
constexpr std::string_view kCursorPlace = "gpu/ordering_table:OrderingTableCursor::advance";

std::uint32_t tableDisplayField(const Core& core) {
  return core.parts != nullptr ? static_cast<std::uint32_t>(core.parts->timing.displayField().field) : 0;
}

void pollPresenter(Core& core) {
  // Called between nodes, so a long table does not hold back a display that is due.
  if (core.parts != nullptr) core.parts->host.showDisplayIfDue();
}

// The words of the command that starts with w.
std::uint32_t commandLength(std::uint32_t w) {
  const std::uint32_t op = w >> 24;
  if ((w & 0xE0000000) == 0x20000000) {
    // Bit 27 makes four vertices, bit 26 adds a texture word to each, bit 28 gives each its own
    // colour. 0x3C has all three: (4 << 1) + 4 = 12 words; 0x20 has none: 3 + 1 = 4.
    const std::uint32_t v = (w & (1u << 27)) != 0 ? 4 : 3;
    return (v << ((w >> 26) & 1)) + ((w & (1u << 28)) != 0 ? v : 1);
  }
  // The size word is present only when bits 27 and 28 are both clear: 0x64 takes 2 + 1 + 1 = 4
  // words, 0x74 takes 3 and 0x68 takes 2.
  if (op >= 0x60 && op <= 0x7F) return 2 + ((w >> 26) & 1) + ((w & 0x18000000) == 0 ? 1 : 0);
  // These lengths fit a single line; moveVerticesX turns poly-lines away before it asks for a
  // length.
  if ((w & 0xE0000000) == 0x40000000) return (w & (1u << 28)) != 0 ? 4 : 3;
  if (op >= 0x80 && op <= 0x9F) return 4;
  if (op >= 0xA0 && op <= 0xDF) return 3;
  if (op == 0x02) return 3;
  return 1;
}

}  // namespace

// The head's header is read at once, so the cursor stands on a valid node before the first
// advance.
OrderingTableCursor::OrderingTableCursor(Core& machine, std::uint32_t head)
    : core(machine), node{head & 0x1FFFFC, machine.mem_r32(head & 0x1FFFFC)}, checkpoint(head & 0x1FFFFC) {}

bool OrderingTableCursor::advance() {
  // The low 24 bits link to the next node and the high 8 count its words: 0x04012340 holds 4 words
  // and links to 0x012340.
  const std::uint32_t next = node.header & 0xFFFFFF;
  // At the end of the list the cursor stays on the last node and looped is not set.
  if (next == 0 || next == 0xFFFFFF) return false;
  const std::uint32_t previous = node.address;
  node.address = next & 0x1FFFFC;
  node.header = core.mem_r32(node.address);
  visited += 1;
  // A loop need not contain the head. The checkpoint moves on until it lies inside the loop with a
  // span at least as long: a loop of 5 nodes is caught once the span is 8, within 5 steps of the
  // checkpoint.
  if (node.address == checkpoint) {
    looped = true;
    if (!refuses) return false;
    const std::string reason = fmt::format("node 0x{:08X} links back to it after {} nodes; {}", previous | 0x80000000,
                                           visited, guestWriterOf(core, previous | 0x80000000));
    refuseDrawListCycle(core, node.address | 0x80000000, kCursorPlace, reason);
    // With no machine parts the refusal does nothing, so the walk must still be ended here.
    return false;
  }
  if (++steps == span) {
    checkpoint = node.address;
    span *= 2;
    steps = 0;
  }
  return true;
}

OrderingTableWalk::OrderingTableWalk(Core& machine, std::uint32_t head, WalkUse walkUse)
    : core(machine), packets(machine.hostPackets), cursor(machine, head), use(walkUse) {
  // Only a drawing walk reports a cycle; a looking one just stops with looped set.
  cursor.refuses = use == WalkUse::draw;
  packets.select(head);
  if (use == WalkUse::look) {
    // While a packet is still undrawn, the look shows the coming walk, and packetsBefore leaves
    // out the used packets. With none undrawn it shows the table as it was last drawn.
    for (const std::uint32_t index : packets.selectedPackets) upcoming = upcoming || packets.packets[index].used == 0;
  }
  // Must follow select, since the head's replacement and moves are looked up in the selection.
  readNode();
}

bool OrderingTableWalk::advance() {
  if (!cursor.advance()) return false;
  readNode();
  return true;
}

std::span<const std::uint32_t> OrderingTableWalk::packetsBefore() const {
  const std::uint32_t node = cursor.node.address;
  std::size_t from = packets.first(node, false);
  std::size_t to = from;
  while (to < packets.selectedPackets.size()) {
    const HostPackets::Packet& p = packets.packets[packets.selectedPackets[to]];
    if (p.node != node || p.after != 0) break;
    ++to;
  }
  // A node's packets are in the order they were added, so the drawn ones come first.
  while (upcoming && from < to && packets.packets[packets.selectedPackets[from]].used != 0) ++from;
  // The span views selectedPackets and holds only until the next selection.
  return std::span<const std::uint32_t>(packets.selectedPackets).subspan(from, to - from);
}

std::span<const std::uint32_t> OrderingTableWalk::packetWords(std::uint32_t index) const {
  const HostPackets::Packet& p = packets.packets[index];
  return std::span<const std::uint32_t>(packets.words).subspan(p.first, p.count);
}

void OrderingTableWalk::readNode() {
  const OtNode& n = cursor.node;
  const std::uint32_t c = n.header >> 24;
  movedX = 0;
  // A node without words gets no replacement or move, and words keeps its earlier contents, so
  // callers must go by the count.
  if (c == 0) return;
  const std::uint32_t cached = n.address | 0x80000000;
  const bool looking = use == WalkUse::look;
  std::span<const std::uint32_t> r = packets.replaced(cached);
  // A look must not end the program, so a replacement of the wrong length is ignored and the RAM
  // words are shown; a drawing walk aborts below.
  if (looking && r.size() != c) r = {};
  if (!r.empty() && r.size() != c) {
    brisel::error(kOrderingChannel.name(), "node 0x{:08X} at field {} holds {} word(s) and was replaced by {}",
                  cached, tableDisplayField(core), c, r.size());
    std::abort();
  }
  for (std::uint32_t i = 0; i < c; ++i) words[i] = r.empty() ? core.mem_r32(n.address + 4 + 4 * i) : r[i];
  movedX = packets.movedX(cached);
  if (movedX != 0 && !moveVerticesX({words.data(), c}, movedX)) {
    if (looking) {
      // moveVerticesX changed nothing when it refused, so the words are shown unmoved and movedX
      // must say so.
      movedX = 0;
      return;
    }
    brisel::error(kOrderingChannel.name(),
                  "node 0x{:08X} at field {} was given a move, but its {} word(s) hold a poly-line or a cut command",
                  cached, tableDisplayField(core), c);
    std::abort();
  }
}

bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx) {
  // Check the whole span first, so a refusal changes nothing.
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    // A line with bit 27 set is a poly-line, whose length does not follow from its first word.
    if ((w & 0xE8000000) == 0x48000000) return false;
    const std::uint32_t length = commandLength(w);
    if (i + length > words.size()) return false;
    i += length;
  }
  auto move = [dx](std::uint32_t& word) {
    // Only the low half changes, and the mask keeps a borrow out of y: x 5 moved by -10 becomes
    // 0xFFFB, which is -5 in 16 bits.
    const std::uint32_t x = (word + static_cast<std::uint32_t>(dx)) & 0xFFFF;
    word = (word & 0xFFFF0000) | x;
  };
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    const std::uint32_t op = w >> 24;
    const std::uint32_t length = commandLength(w);
    const bool polygon = (w & 0xE0000000) == 0x20000000;
    const bool line = (w & 0xE0000000) == 0x40000000;
    if (op >= 0x60 && op <= 0x7F) {
      move(words[i + 1]);
    } else if (polygon || line) {
      const std::uint32_t v = line ? 2 : ((w & (1u << 27)) != 0 ? 4 : 3);
      // The stride counts the vertex word plus its texture and colour words. For 0x3C it is 3, so
      // the vertices are words 1, 4, 7 and 10; for a plain line it is 1, giving words 1 and 2.
      const std::uint32_t stride = 1 + (polygon ? ((w >> 26) & 1) : 0) + ((w >> 28) & 1);
      for (std::uint32_t k = 0; k < v; ++k) move(words[i + 1 + k * stride]);
    }
    i += length;
  }
  return true;
}

void refuseDrawListCycle(Core& core, std::uint32_t address, std::string_view where, std::string_view reason) {
  if (core.parts != nullptr) core.parts->host.refuseDrawList(fmt::format("0x{:08X}, refused by {}", address, where), reason);
}

std::string guestWriterOf(const Core& core, std::uint32_t address) {
  const psx::present::OwnerLedger& ledger = core.ownerLedger;
  // The answer depends on what the ledger holds: no writer at all, a writer with its function, or
  // one known only by its block.
  const psx::present::GuestWriter* w = ledger.writer(ledger.ownerOf(address));
  if (w == nullptr) return fmt::format("no recorded writer of 0x{:08X}", address);
  const std::string_view kind = psx::present::writerKindName(w->kind);
  if (w->function != 0) {
    return fmt::format("{} writer fn 0x{:08X} block 0x{:08X} wrote 0x{:08X}", kind, w->function, w->block, address);
  }
  return fmt::format("{} writer block 0x{:08X} (its function is not on the shadow call stack) wrote 0x{:08X}", kind,
                     w->block, address);
}

void submitOrderingTable(Core& core, GpuDevice& device, std::uint32_t head) {
  HostPackets& packets = core.hostPackets;
  OtTables& tables = core.otTables;
  // Must come before the walk is built: it drops used records and selects the table, and the
  // walk's constructor already reads the head through that selection.
  packets.beginWalk(head);
  OrderingTableWalk walk(core, head);
  device.noteDrawEntry(tableDisplayField(core));
  tables.beginWalk();
  device.enterSlot(std::nullopt, true);
  device.beginChain(head);
  for (;;) {
    const OtNode& n = walk.cursor.node;
    const std::uint32_t cached = n.address | 0x80000000;
    const std::uint32_t c = walk.count();
    pollPresenter(core);
    // Host packets are drawn at nodes without words too, since the test on c covers only the
    // node's own words.
    packets.draw(device, cached, false);
    std::optional<psx::present::OtSlot> slot = tables.slotOf(n.address);
    if (!slot && c != 0) slot = tables.assigned(n.address);
    if (slot) device.enterSlot(slot, tables.descending(slot->table));
    if (c != 0) {
      // The owner of the first word stands for all words of the node.
      const std::uint32_t writer = core.ownerLedger.ownerOf(cached + 4);
      // Vertex places exist only while the GTE's places are followed; without them no word has one.
      const bool placesKept = !core.vertexPlaces.wordBits.empty();
      for (std::uint32_t i = 0; i < c; ++i) {
        const std::uint32_t address = ((n.address + 4 + 4 * i) & 0x1FFFFC) | 0x80000000;
        Gp0Origin origin{address, cached, writer, std::nullopt};
        if (placesKept) origin.place = core.vertexPlaces.at(address, walk.words[i]);
        device.gp0(walk.words[i], origin);
      }
    }
    packets.draw(device, cached, true);
    if (const auto empty = tables.emptyAfter(n.address)) device.enterSlot(empty, tables.descending(empty->table));
    // The test comes after both draws, so the last node's packets are fed before the loop ends.
    if (!walk.advance()) break;
  }
  device.endChain();
  device.enterSlot(std::nullopt, true);
  tables.endWalk();
  // Comes last because it aborts if a packet of this table was not drawn.
  packets.endWalk(core);
}

}  // namespace psx::gpu
