/*
 * Flattens a linked chain of draw packets into three caller-owned arrays, where each packet entry
 * gives its start and length in the parallel word and place arrays. capture selects the host
 * packets for the head, then steps a cursor from node to node, appending the host packets before
 * the node, the node's own words and the host packets after it. EmitMemory supplies words and
 * places from host-held ranges or guest memory. The walker's packet count and scratch buffers
 * persist between captures, so the limit applies to the sum of its chains.
 */
#include "runtime/psx/present/packet_chains.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"
#include "runtime/psx/present/host_memory.h"

namespace psx::present {
namespace {

constexpr const char* kChannel = "packet-chain";
constexpr std::string_view kRefuser = "present/packet_chains:PacketChainWalker::follow";

// Only the low 24 bits are the link; the top byte is a word count, so 0x04FFFFFF ends a chain just
// as 0xFFFFFF does.
bool chainEnds(std::uint32_t link) {
  const std::uint32_t next = link & 0xFFFFFF;
  return next == 0 || next == 0xFFFFFF;
}

psx::cpu::GtePlace gtePlace(std::uint32_t word, const psx::cpu::NotedPlace& noted) {
  return {word, noted.x, noted.y, noted.depth, noted.w, noted.tag};
}

}  // namespace

void EmitMemory::readWords(std::uint32_t address, std::span<std::uint32_t> out) const {
  if (held != nullptr) {
    const HostMemory::Held* range = held->find(address);
    const std::uint64_t end = std::uint64_t{HostMemory::canonical(address)} + 4 * out.size();
    // One bulk read suffices only if a single held range covers the whole span; the end is
    // computed in 64 bits so it cannot wrap.
    if (out.empty() || (range != nullptr && end <= range->end())) {
      if (!out.empty()) held->read(address, out.data(), static_cast<std::uint32_t>(4 * out.size()));
      return;
    }
    // A span partly outside the held range is settled word by word, so host and guest words can
    // mix in one packet.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t at = address + static_cast<std::uint32_t>(4 * i);
      if (!held->read(at, &out[i], 4)) out[i] = core.mem_r32(at);
    }
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = core.mem_r32(address + static_cast<std::uint32_t>(4 * i));
}

void EmitMemory::readPlaces(std::uint32_t address, std::span<std::optional<psx::cpu::GtePlace>> out) const {
  if (held != nullptr) {
    held->readPlaces(address, out);
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(4 * i);
    const std::uint32_t word = core.mem_r32(at);
    // The lookup takes the word now in memory as well as its address; a word with no noted place
    // yields an empty entry, keeping places aligned with words.
    const std::optional<psx::cpu::NotedPlace> noted = core.vertexPlaces.at(at, word);
    out[i] = noted ? std::optional(gtePlace(word, *noted)) : std::nullopt;
  }
}

std::uint32_t EmitMemory::placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const {
  if (held != nullptr || words.empty()) return 0;
  std::optional<std::uint32_t> site;
  // Words without a place are skipped, while two different functions make the answer 0 at once.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::optional<psx::cpu::NotedPlace> noted =
        core.vertexPlaces.at(address + static_cast<std::uint32_t>(4 * i), words[i]);
    if (!noted) continue;
    if (site && *site != noted->function) return 0;
    site = noted->function;
  }
  return site.value_or(0);
}

void PacketChainWalker::hostPackets(std::uint32_t node, bool after, std::vector<psx::gpu::CapturedPacket>& packets,
                                    std::vector<std::uint32_t>& words,
                                    std::vector<std::optional<psx::cpu::GtePlace>>& places) {
  const psx::gpu::HostPackets& store = memory.core.hostPackets;
  for (std::size_t s = store.first(node, after); s < store.selectedPackets.size(); ++s) {
    const psx::gpu::HostPackets::Packet& p = store.packets[store.selectedPackets[s]];
    // Stopping at the first mismatch relies on selectedPackets keeping the entries of one node and
    // side next to each other.
    if (p.node != node || (p.after != 0) != after) break;
    // The start index must be taken before the words are inserted.
    packets.push_back({0x80000000 | node, static_cast<std::uint32_t>(words.size()), p.count, p.value});
    words.insert(words.end(), store.words.begin() + p.first, store.words.begin() + p.first + p.count);
    places.insert(places.end(), store.places.begin() + p.first, store.places.begin() + p.first + p.count);
  }
}

bool PacketChainWalker::capture(std::uint32_t head, std::vector<psx::gpu::CapturedPacket>& packets,
                                std::vector<std::uint32_t>& out, std::vector<std::optional<psx::cpu::GtePlace>>& outPlaces) {
  Core& core = memory.core;
  // Selection has to precede the walk, since hostPackets reads the selected list.
  core.hostPackets.select(head);
  if (chainEnds(head)) return true;
  psx::gpu::OrderingTableCursor cursor(core, head);
  cursor.refuses = false;
  for (;;) {
    const std::uint32_t node = cursor.node.address;
    const std::uint32_t address = 0x80000000 | node;
    std::uint32_t header = cursor.node.header;
    if (memory.held != nullptr && !memory.held->read(address, &header, 4))
      memory.held->fallThrough(core, address, &header, 4);
    // The cursor gets the header just read, so that it does not keep a different one from guest
    // memory when it advances.
    cursor.node.header = header;

    hostPackets(node, false, packets, out, outPlaces);
    const std::uint32_t count = header >> 24;
    bool outside = false;
    if (rangeBytes != 0) {
      // An address below the base wraps to a huge unsigned offset and so counts as outside. With
      // rangeBytes 0x20 and offset 0x10, three words plus the header end exactly at 0x20 and pass;
      // four do not.
      const std::uint32_t offset = address - HostMemory::canonical(rangeBase);
      outside = offset >= rangeBytes || std::uint64_t{offset} + 4 * count + 4 > rangeBytes;
    }
    walked += 1;
    if (walked > limit || outside) {
      brisel::error(kChannel, "a {}-word packet at 0x{:08X} past {} packets or outside [0x{:08X},+0x{:X})",
                    count, address, limit, rangeBase, rangeBytes);
      std::abort();
    }
    if (count > 0) {
      // The count comes from one byte, so it is at most 255 and fits the scratch arrays.
      const std::span<std::uint32_t> w{words.data(), count};
      memory.readWords(address + 4, w);
      memory.readPlaces(address + 4, {places.data(), count});
      packets.push_back({address, static_cast<std::uint32_t>(out.size()), count, memory.placingSite(address + 4, w)});
      out.insert(out.end(), w.begin(), w.end());
      outPlaces.insert(outPlaces.end(), places.begin(), places.begin() + count);
    }
    hostPackets(node, true, packets, out, outPlaces);
    if (!cursor.advance()) {
      if (!cursor.looped) return true;
      // A speculative redraw's chain is guest data: its loop costs the in-between, not the run.
      brisel::warn(kChannel, "{}: the chain from link 0x{:08X} into slot {}:{} returns to it after {} packets", kRefuser,
                   head, 0, cursor.node.address, walked);
      return false;
    }
  }
}

}  // namespace psx::present
