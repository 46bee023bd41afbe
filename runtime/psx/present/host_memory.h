#pragma once
// Host-side byte ranges that stand in for guest memory while a redraw builds GPU packets: the
// packet-chain walker reads them in preference to guest memory, word by word, with a GTE place per
// word. Ranges are made on demand, merged when they meet or touch, and their buffers recycled, so
// a redraw that provides the same ranges every field stops allocating.
//
// Every address is first folded to one canonical form: the physical address outside main RAM,
// the cached mirror (0x80000000 | offset) for the 2 MiB of RAM in any segment or mirror.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/machine/cpu/gte.h"

class Core;

namespace psx::present {

using psx::cpu::GtePlace;

class HostMemory {
 public:
  struct Held {
    std::uint32_t base = 0;  // canonical address of the first byte
    std::vector<std::uint8_t> bytes;
    // Empty, or one per word overlapping the range: entry i is the word at (base & ~3) + 4i.
    std::vector<std::optional<GtePlace>> places;
    std::uint32_t end() const { return base + static_cast<std::uint32_t>(bytes.size()); }
  };

  static std::uint32_t canonical(std::uint32_t address) {
    return (address & 0x1F800000) != 0 ? address & 0x1FFFFFFF : (address & 0x1FFFFF) | 0x80000000;
  }

  void clear();
  Held* find(std::uint32_t address);
  const Held* find(std::uint32_t address) const;
  // The byte at address inside one range covering [address, address + length), made or merged.
  std::uint8_t* place(std::uint32_t address, std::uint32_t length);
  void provide(std::uint32_t address, std::span<const std::uint8_t> bytes);
  void zero(std::uint32_t address, std::uint32_t length);
  // The bytes must already lie inside one range.
  void write(std::uint32_t address, const void* bytes, std::uint32_t length);
  void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);
  Held& writableRange(std::uint32_t address, std::uint32_t length);
  // False when no range holds address (the caller reads guest memory instead).
  bool read(std::uint32_t address, void* out, std::uint32_t length) const;
  void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const;
  // Guest memory in place of a range: a byte, a halfword, else one word of which length bytes.
  void fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t length) const;
  std::span<const std::uint8_t> view(std::uint32_t address, std::uint32_t length) const;

  std::vector<Held> held;
  std::vector<std::vector<std::uint8_t>> spareBytes;
  std::vector<std::vector<std::optional<GtePlace>>> sparePlaces;
  mutable const Held* lastFound = nullptr;

 private:
  std::vector<std::uint8_t> takeBuffer(std::size_t size);
  std::vector<std::optional<GtePlace>>& placesOf(Held& range);
  static void forgetPlaces(Held& range, std::uint32_t address, std::uint32_t length);
  const Held* search(std::uint32_t address) const;
};

}  // namespace psx::present
