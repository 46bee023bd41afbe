// Host-held packets. A walk selects its table's packets, replacements and moves once (sorted for
// binary search by node), feeds each packet at its node and side, and at its end marks the table's
// records used; the next walk drops what was used and closes the gaps in the word store.

#include "runtime/psx/machine/gpu-device/host_packets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "cores/psx/state/blob.h"

namespace psx::gpu {
namespace {

const brisel::Channel kHostPacketsChannel{"host-packets"};

// The field number for error messages; 0 when the core has no machine parts.
std::uint32_t displayField(const Core& core) {
  return core.parts != nullptr ? static_cast<std::uint32_t>(core.parts->timing.displayField().field) : 0;
}

// Drops the used records from `base` on, keeping the order of the rest.
template <typename T>
void dropUsed(std::vector<T>& records, std::uint64_t base) {
  // Records below base belong to an enclosing scope and stay even when used. With nothing at or
  // past base there is no range to scan.
  if (base >= records.size()) return;
  const auto from = records.begin() + static_cast<std::ptrdiff_t>(base);
  records.erase(std::remove_if(from, records.end(), [](const T& r) { return r.used != 0; }), records.end());
}

// Packets and replacements share this layout. loadPackets reads the fields back in exactly this
// order, so a change here must be made in both.
void savePackets(psx::platform::BlobWriter& out, const std::vector<HostPackets::Packet>& list) {
  out.u32(static_cast<std::uint32_t>(list.size()));
  for (const HostPackets::Packet& p : list) {
    out.u32(p.table);
    out.u32(p.node);
    out.u32(p.first);
    out.u32(p.count);
    out.u32(p.value);
    out.u8(p.after);
    out.u8(p.used);
  }
}

bool loadPackets(psx::platform::BlobReader& in, std::vector<HostPackets::Packet>& list) {
  const std::uint32_t n = in.u32();
  // The count is checked before it drives the loop, so a damaged one cannot grow the list past the
  // capacity.
  if (n > HostPackets::kPacketCapacity) return false;
  list.clear();
  for (std::uint32_t i = 0; i < n && in.ok; ++i) {
    HostPackets::Packet p;
    p.table = in.u32();
    p.node = in.u32();
    p.first = in.u32();
    p.count = in.u32();
    p.value = in.u32();
    p.after = in.u8();
    p.used = in.u8();
    list.push_back(p);
  }
  // A stream that runs out also ends here with true and a short list; load tests in.ok once all
  // its reads are done.
  return true;
}

// Floats are stored by bit pattern, so a place comes back from real with exactly the bits it had.
std::uint32_t bits(float f) {
  std::uint32_t u;
  static_assert(sizeof u == sizeof f);
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float real(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

HostPackets::HostPackets() {
  packets.reserve(kPacketCapacity);
  replacements.reserve(kPacketCapacity);
  words.reserve(kWordCapacity);
  places.reserve(kWordCapacity);
  moves.reserve(kMoveCapacity);
  selectedPackets.reserve(kPacketCapacity);
  selectedMoves.reserve(kMoveCapacity);
  selectedReplacements.reserve(kPacketCapacity);
}

void HostPackets::select(std::uint32_t head) {
  const std::uint32_t h = ramOffset(head);
  // The selection is reused only for the same table and while no edit has cleared selectionValid.
  // Anything that adds, drops or shifts records must clear it, because the selection holds indexes
  // into packets and replacements and copies of moves.
  if (selectionValid && selectedHead == h) return;
  selectedHead = h;
  selectionValid = true;
  selectedPackets.clear();
  // Starting at packetBase hides the packets of enclosing scopes; the moves and replacements below
  // do the same with their own bases.
  for (std::size_t i = packetBase; i < packets.size(); ++i) {
    if (packets[i].table == h) selectedPackets.push_back(static_cast<std::uint32_t>(i));
  }
  // Sorted by node, then before ahead of after. The sort is stable, so packets on one side keep
  // their insertion order: before A, after B, before C at one node become A, C, B.
  std::stable_sort(selectedPackets.begin(), selectedPackets.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Packet& x = packets[a];
    const Packet& y = packets[b];
    return x.node != y.node ? x.node < y.node : x.after < y.after;
  });
  selectedMoves.clear();
  for (std::size_t i = moveBase; i < moves.size(); ++i) {
    if (moves[i].table == h) selectedMoves.push_back(moves[i]);
  }
  std::stable_sort(selectedMoves.begin(), selectedMoves.end(),
                   [](const Move& a, const Move& b) { return a.node < b.node; });
  selectedReplacements.clear();
  for (std::size_t j = replacementBase; j < replacements.size(); ++j) {
    if (replacements[j].table == h) selectedReplacements.push_back(static_cast<std::uint32_t>(j));
  }
  // For one node the higher index goes first, so the search in replaced lands on the newest
  // record: indexes 3 and 8 are ordered 8, 3.
  std::sort(selectedReplacements.begin(), selectedReplacements.end(), [this](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t x = replacements[a].node;
    const std::uint32_t y = replacements[b].node;
    return x != y ? x < y : a > b;
  });
}

std::size_t HostPackets::first(std::uint32_t node, bool after) const {
  // The key compares as select sorted, node first and side second. A node without packets on that
  // side yields the position of the next later packet, or the end, so callers must check node and
  // side themselves.
  const auto at = std::lower_bound(selectedPackets.begin(), selectedPackets.end(), std::pair{node, after},
                                   [this](std::uint32_t i, const std::pair<std::uint32_t, bool>& key) {
                                     const Packet& p = packets[i];
                                     return p.node != key.first ? p.node < key.first : p.after < key.second;
                                   });
  return static_cast<std::size_t>(at - selectedPackets.begin());
}

// Keeps words and places parallel while closing gaps. With words 0 to 3 dropped, a record at 4 of
// 3 words moves to 0 and one at 7 of 2 words moves to 3, leaving a store of 5 words. Records must
// not share words, or moving one would overwrite another.
void HostPackets::compactWords() {
  // Visit packets and replacements in ascending order of their first word (a replacement first on
  // a tie) and move each one's words down behind the previous one's.
  std::size_t pi = 0;
  std::size_t ri = 0;
  std::uint32_t next = 0;
  // Sorts indexes instead of the records themselves, because the order of packets and replacements
  // carries meaning: it decides drawing order and which replacement is newest.
  auto byFirst = [](const std::vector<Packet>& list) {
    std::vector<std::uint32_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&list](std::uint32_t a, std::uint32_t b) { return list[a].first < list[b].first; });
    return order;
  };
  const std::vector<std::uint32_t> po = byFirst(packets);
  const std::vector<std::uint32_t> ro = byFirst(replacements);
  while (pi < po.size() || ri < ro.size()) {
    const bool takeReplacement =
        ri < ro.size() && (pi >= po.size() || replacements[ro[ri]].first <= packets[po[pi]].first);
    Packet& p = takeReplacement ? replacements[ro[ri++]] : packets[po[pi++]];
    if (p.first != next) {
      // The target lies below the source, so a forward copy is right even where the two ranges
      // overlap.
      std::copy(words.begin() + p.first, words.begin() + p.first + p.count, words.begin() + next);
      std::copy(places.begin() + p.first, places.begin() + p.first + p.count, places.begin() + next);
      p.first = next;
    }
    next += p.count;
  }
  words.resize(next);
  places.resize(next);
}

void HostPackets::beginWalk(std::uint32_t head) {
  // Used records go at the start of the next walk instead of the end of their own, so a table can
  // still be looked at with its packets after it was drawn.
  dropUsed(packets, packetBase);
  dropUsed(replacements, replacementBase);
  dropUsed(moves, moveBase);
  compactWords();
  // Dropping records shifts indexes, so the old selection must go even when the head is the same;
  // select would otherwise return early with stale positions.
  selectionValid = false;
  select(head);
  // The used records from the base on are gone by now, so this is the number of packets draw still
  // has to feed before endWalk.
  pending = selectedPackets.size();
  inWalk = true;
}

void HostPackets::draw(GpuDevice& device, std::uint32_t node, bool after) {
  const std::uint32_t k = ramOffset(node);
  // Starts at the node's first packet on this side and stops at the first that differs in node or
  // side, which the order made by select makes sufficient.
  for (std::size_t s = first(k, after); s < selectedPackets.size(); ++s) {
    Packet& p = packets[selectedPackets[s]];
    if (p.node != k || (p.after != 0) != after) break;
    // Each packet is fed once: a second visit to the node within the same walk skips it and leaves
    // pending correct.
    if (p.used != 0) continue;
    for (std::uint32_t i = 0; i < p.count; ++i) {
      // The words come from the host's store and not from RAM, so the word address and the writer
      // are 0 and only the node is given.
      Gp0Origin origin{0, node, 0, std::nullopt};
      if (const auto& place = places[p.first + i]) {
        psx::cpu::NotedPlace noted;
        noted.x = place->x;
        noted.y = place->y;
        noted.depth = place->depth;
        noted.w = place->w;
        noted.tag = place->tag;
        // The place is credited to the function given at insertion, since these words have no
        // guest writer to look up.
        noted.function = p.value;
        origin.place = noted;
      }
      device.gp0(words[p.first + i], origin);
    }
    p.used = 1;
    --pending;
  }
}

std::span<const std::uint32_t> HostPackets::replaced(std::uint32_t node) const {
  const std::uint32_t k = ramOffset(node);
  const auto at = std::lower_bound(selectedReplacements.begin(), selectedReplacements.end(), k,
                                   [this](std::uint32_t j, std::uint32_t key) { return replacements[j].node < key; });
  // An empty span means no replacement, and one stored with zero words looks the same; readNode
  // then takes the node's words from RAM.
  if (at == selectedReplacements.end() || replacements[*at].node != k) return {};
  const Packet& r = replacements[*at];
  return {words.data() + r.first, r.count};
}

std::int32_t HostPackets::movedX(std::uint32_t node) const {
  const std::uint32_t k = ramOffset(node);
  auto at = std::lower_bound(selectedMoves.begin(), selectedMoves.end(), k,
                             [](const Move& m, std::uint32_t key) { return m.node < key; });
  std::int32_t dx = 0;
  // Moves of one node add up: +5 and -2 give 3. The result is 0 when there are none.
  for (; at != selectedMoves.end() && at->node == k; ++at) dx += at->dx;
  return dx;
}

void HostPackets::endWalk(Core& core) {
  inWalk = false;
  // A count left here means a packet names a node the walk did not reach, for instance one
  // unlinked from the chain after the insertion. The first undrawn packet of the table is named,
  // with the total, and the program aborts.
  if (pending != 0) {
    for (const Packet& p : packets) {
      if (p.table != selectedHead || p.used != 0) continue;
      brisel::error(kHostPacketsChannel.name(),
                    "the walk from 0x{:08X} at field {} never entered node 0x{:08X}: {} packet(s) inserted "
                    "before nodes off its chain",
                    selectedHead | 0x80000000, displayField(core), p.node | 0x80000000, pending);
      std::abort();
    }
  }
  // Draw marks packets one by one, but moves and replacements are only looked up during the walk,
  // so they are marked together here.
  for (Move& m : moves) {
    if (m.table == selectedHead) m.used = 1;
  }
  for (Packet& r : replacements) {
    if (r.table == selectedHead) r.used = 1;
  }
}

HostPackets::Scope HostPackets::open() {
  // The scope records the sizes and the old bases before the bases move up to the present sizes.
  // With 10 packets held, packetBase becomes 10, and later selections and drops see only packets
  // from index 10 on.
  const Scope scope{packets.size(), replacements.size(), moves.size(), words.size(),
                    packetBase,     replacementBase,     moveBase};
  packetBase = packets.size();
  replacementBase = replacements.size();
  moveBase = moves.size();
  selectionValid = false;
  return scope;
}

void HostPackets::close(const Scope& scope) {
  // Cutting back to the saved sizes removes what was added since open, because drops inside the
  // scope start at its base and leave the older records in front. Nested scopes must therefore be
  // closed in the reverse order of opening.
  packets.resize(scope.packets);
  replacements.resize(scope.replacements);
  moves.resize(scope.moves);
  words.resize(scope.words);
  places.resize(scope.words);
  packetBase = scope.packetBase;
  replacementBase = scope.replacementBase;
  moveBase = scope.moveBase;
  // The selection may hold indexes past the shortened lists.
  selectionValid = false;
}

// Reports how full each store is and whether a walk is running, which tells the two causes of a
// refusal apart, then aborts.
void HostPackets::refuse(Core& core, const std::string& what, std::uint32_t table, std::uint32_t node) const {
  brisel::error(kHostPacketsChannel.name(),
                "{} node 0x{:08X} of table 0x{:08X} refused at field {}: {} of {} packets, {} of {} replacements, "
                "{} of {} words and {} of {} moves held{}",
                what, node, table, displayField(core), packets.size(), kPacketCapacity, replacements.size(),
                kPacketCapacity, words.size(), kWordCapacity, moves.size(), kMoveCapacity,
                inWalk ? ", inside a walk" : "");
  std::abort();
}

void HostPackets::insert(Core& core, std::uint32_t table, std::uint32_t node, PacketView view, std::uint32_t value,
                         bool after) {
  // Filling the store exactly is allowed: with 294,908 words held a packet of 4 fits, with 294,909
  // it is refused. The check comes before any change.
  checkEdit(core, packets.size() >= kPacketCapacity || words.size() + view.words.size() > kWordCapacity,
            fmt::format("insert of {} word(s) {}", view.words.size(), after ? "after" : "before"), table, node);
  // The record takes words.size() as its first word, so it must be pushed before the words are
  // appended.
  packets.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words.size()),
                     static_cast<std::uint32_t>(view.words.size()), value, static_cast<std::uint8_t>(after), 0});
  words.insert(words.end(), view.words.begin(), view.words.end());
  places.insert(places.end(), view.places.begin(), view.places.end());
  // A view may carry fewer places than words, or none as from insertBefore; the resize fills up
  // with empty places so index i means the same word in both stores.
  places.resize(words.size());
  selectionValid = false;
}

void HostPackets::insertBefore(Core& core, std::uint32_t table, std::uint32_t node,
                               std::span<const std::uint32_t> packetWords) {
  insert(core, table, node, {packetWords, {}}, 0, false);
}

void HostPackets::insertAfter(Core& core, std::uint32_t table, std::uint32_t node, PacketView view,
                              std::uint32_t value) {
  insert(core, table, node, view, value, true);
}

void HostPackets::replace(Core& core, std::uint32_t table, std::uint32_t node,
                          std::span<const std::uint32_t> replacement) {
  // Only room is checked here. The length must also equal the count in the node's header when the
  // table is drawn, or readNode aborts.
  checkEdit(core, replacements.size() >= kPacketCapacity || words.size() + replacement.size() > kWordCapacity,
            fmt::format("replacement by {} word(s) of", replacement.size()), table, node);
  replacements.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words.size()),
                          static_cast<std::uint32_t>(replacement.size()), 0, 0, 0});
  words.insert(words.end(), replacement.begin(), replacement.end());
  // Replacement words have no places of their own, but the places store must stay as long as the
  // word store.
  places.resize(words.size());
  selectionValid = false;
}

void HostPackets::moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx) {
  checkEdit(core, moves.size() >= kMoveCapacity, fmt::format("move by {} of", dx), table, node);
  // Whether the node's commands can be moved at all is found out only when a walk reads the node.
  moves.push_back({ramOffset(table), ramOffset(node), dx, 0});
  selectionValid = false;
}

void HostPackets::discard(std::uint32_t table) {
  const std::uint32_t t = ramOffset(table);
  // Removes the table's records whether used or not, but only from the base on, so a scope cannot
  // discard what an enclosing one holds.
  auto dropTable = [t](auto& records, std::uint64_t base) {
    if (base >= records.size()) return;
    const auto from = records.begin() + static_cast<std::ptrdiff_t>(base);
    records.erase(std::remove_if(from, records.end(), [t](const auto& r) { return r.table == t; }), records.end());
  };
  dropTable(packets, packetBase);
  dropTable(replacements, replacementBase);
  dropTable(moves, moveBase);
  // The dropped records leave gaps in the word store, which are closed at once so that the next
  // append lies directly behind the last record.
  compactWords();
  selectionValid = false;
}

void HostPackets::save(psx::platform::BlobWriter& out) const {
  savePackets(out, packets);
  savePackets(out, replacements);
  out.u32(static_cast<std::uint32_t>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.u32(words[i]);
    const auto& place = places[i];
    // A flag byte comes before each optional place, so a word without one takes 5 bytes and load
    // knows whether six more values follow.
    out.u8(place ? 1 : 0);
    if (!place) continue;
    out.u32(place->sxy);
    out.u32(bits(place->x));
    out.u32(bits(place->y));
    out.u32(bits(place->depth));
    out.u32(bits(place->w));
    out.u32(place->tag);
  }
  out.u32(static_cast<std::uint32_t>(moves.size()));
  for (const Move& m : moves) {
    out.u32(m.table);
    out.u32(m.node);
    out.u32(static_cast<std::uint32_t>(m.dx));
    out.u8(m.used);
  }
}

bool HostPackets::load(psx::platform::BlobReader& in, std::string& error) {
  // Everything is read into local lists and checked there; the members are assigned only after the
  // last check, so each refusal leaves them untouched.
  std::vector<Packet> newPackets;
  std::vector<Packet> newReplacements;
  if (!loadPackets(in, newPackets) || !loadPackets(in, newReplacements)) {
    error = fmt::format("host packets: more than the {} packets or replacements held", kPacketCapacity);
    return false;
  }
  const std::uint32_t w = in.u32();
  if (w > kWordCapacity) {
    error = fmt::format("host packets: more than the {} words held", kWordCapacity);
    return false;
  }
  std::vector<std::uint32_t> newWords;
  std::vector<std::optional<psx::cpu::GtePlace>> newPlaces;
  for (std::uint32_t i = 0; i < w && in.ok; ++i) {
    newWords.push_back(in.u32());
    if (in.u8() == 0) {
      newPlaces.emplace_back();
      continue;
    }
    psx::cpu::GtePlace place{};
    place.sxy = in.u32();
    place.x = real(in.u32());
    place.y = real(in.u32());
    place.depth = real(in.u32());
    place.w = real(in.u32());
    place.tag = in.u32();
    newPlaces.emplace_back(place);
  }
  const std::uint32_t m = in.u32();
  if (m > kMoveCapacity) {
    error = fmt::format("host packets: more than the {} moves held", kMoveCapacity);
    return false;
  }
  std::vector<Move> newMoves;
  for (std::uint32_t i = 0; i < m && in.ok; ++i) {
    Move move;
    move.table = in.u32();
    move.node = in.u32();
    move.dx = static_cast<std::int32_t>(in.u32());
    move.used = in.u8();
    newMoves.push_back(move);
  }
  // Tested before the records are examined, so values read past the end of the stream are not
  // judged as if they were real.
  if (!in.ok) {
    error = "host packets: the stream ends early";
    return false;
  }
  for (const auto* list : {&newPackets, &newReplacements}) {
    for (const Packet& p : *list) {
      // The sum is taken in 64 bits: first 5 with count 0xFFFFFFFF would wrap to 4 in 32 bits and
      // pass.
      if (p.first > w || std::uint64_t{p.first} + p.count > w) {
        error = fmt::format("host packets: a packet at node 0x{:08X} reaches past the {} words", p.node | 0x80000000, w);
        return false;
      }
    }
  }
  // The word store is compacted by moving records down in order of their first word, which needs
  // records that do not share words.
  std::vector<const Packet*> byFirst;
  for (const auto* list : {&newPackets, &newReplacements}) {
    for (const Packet& p : *list) byFirst.push_back(&p);
  }
  std::stable_sort(byFirst.begin(), byFirst.end(), [](const Packet* a, const Packet* b) { return a->first < b->first; });
  // Comparing neighbours is enough: if each record starts at or after the end of the one before,
  // no two can overlap. The 32-bit sum cannot wrap, as each end was checked against w above.
  for (std::size_t i = 1; i < byFirst.size(); ++i) {
    if (byFirst[i]->first < byFirst[i - 1]->first + byFirst[i - 1]->count) {
      error = fmt::format("host packets: a packet at node 0x{:08X} shares words with another", byFirst[i]->node | 0x80000000);
      return false;
    }
  }
  // Assigning copies into the members' reserved storage; moving the local vectors in would swap
  // that storage for smaller buffers.
  packets.assign(newPackets.begin(), newPackets.end());
  replacements.assign(newReplacements.begin(), newReplacements.end());
  words.assign(newWords.begin(), newWords.end());
  places.assign(newPlaces.begin(), newPlaces.end());
  moves.assign(newMoves.begin(), newMoves.end());
  // The selection still describes the records that were just replaced.
  selectionValid = false;
  return true;
}

}  // namespace psx::gpu
