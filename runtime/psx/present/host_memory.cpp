/*
 * Keeps a sorted list of separate byte ranges keyed by canonical guest address, with an optional
 * GTE place for each word. place() makes or widens ranges, and provide() and zero() fill what it
 * returns; write() and writeVertex() accept just bytes that are already held and abort otherwise.
 * Plain byte writes drop the places of the words they touch, while writeVertex() sets one. clear()
 * empties the list but saves the buffers for the next round.
 */
#include "runtime/psx/present/host_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"

namespace psx::present {
namespace {

constexpr const char* kHostMemoryChannel = "emit-memory";

// Counts partly covered words too: 5 bytes from a base ending in 2 touch two words, (5 + 2 + 3) >>
// 2 = 2.
std::size_t wordsOver(std::uint32_t base, std::size_t size) { return (size + (base & 3) + 3) >> 2; }

std::size_t wordIndex(std::uint32_t base, std::uint32_t address) { return ((address & ~3u) - (base & ~3u)) >> 2; }

}  // namespace

void HostMemory::clear() {
  for (Held& range : held) {
    spareBytes.push_back(std::move(range.bytes));
    if (!range.places.empty()) sparePlaces.push_back(std::move(range.places));
  }
  held.clear();
  // The cached pointer refers to an element of held, so it must go whenever elements are removed
  // or moved.
  lastFound = nullptr;
}

const HostMemory::Held* HostMemory::search(std::uint32_t address) const {
  if (lastFound != nullptr && lastFound->base <= address && address < lastFound->end()) return lastFound;
  // Ranges are sorted and do not overlap, so the last one starting at or before the address is the
  // one candidate. The address must be canonical already.
  auto after = std::upper_bound(held.begin(), held.end(), address,
                                [](std::uint32_t a, const Held& range) { return a < range.base; });
  if (after == held.begin()) return nullptr;
  const Held& range = *std::prev(after);
  if (address >= range.end()) return nullptr;
  lastFound = &range;
  return &range;
}

const HostMemory::Held* HostMemory::find(std::uint32_t address) const { return search(canonical(address)); }

HostMemory::Held* HostMemory::find(std::uint32_t address) { return const_cast<Held*>(search(canonical(address))); }

std::vector<std::uint8_t> HostMemory::takeBuffer(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  if (!spareBytes.empty()) {
    auto chosen = spareBytes.end();
    for (auto it = spareBytes.begin(); it != spareBytes.end(); ++it) {
      // Picks the tightest fit: with spares of 64, 256 and 4096 bytes, a request for 200 takes the
      // 256. If none is large enough, the largest is taken and grown.
      if (it->capacity() >= size && (chosen == spareBytes.end() || it->capacity() < chosen->capacity())) chosen = it;
    }
    if (chosen == spareBytes.end()) {
      chosen = std::max_element(spareBytes.begin(), spareBytes.end(),
                                [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    }
    buffer = std::move(*chosen);
    spareBytes.erase(chosen);
  }
  // Recycled buffers hold old bytes; this clears them, so newly made parts of a range read as
  // zero.
  buffer.assign(size, 0);
  return buffer;
}

std::vector<std::optional<GtePlace>>& HostMemory::placesOf(Held& range) {
  if (range.places.empty() && !sparePlaces.empty()) {
    range.places = std::move(sparePlaces.back());
    sparePlaces.pop_back();
  }
  range.places.assign(wordsOver(range.base, range.bytes.size()), std::nullopt);
  return range.places;
}

void HostMemory::forgetPlaces(Held& range, std::uint32_t address, std::uint32_t length) {
  // A length of 0 must leave here, because address + length - 1 below would name the byte before
  // the address.
  if (length == 0 || range.places.empty()) return;
  const std::size_t first = wordIndex(range.base, address);
  const std::size_t last = std::min(wordIndex(range.base, address + length - 1), range.places.size() - 1);
  for (std::size_t i = first; i <= last; ++i) range.places[i].reset();
}

std::uint8_t* HostMemory::place(std::uint32_t address, std::uint32_t length) {
  lastFound = nullptr;
  auto start = std::upper_bound(held.begin(), held.end(), address,
                                [](std::uint32_t a, const Held& range) { return a < range.base; });
  // Ranges that merely touch are joined as well. With [0x100, 0x110) and [0x120, 0x130) held,
  // asking for 0x10 bytes at 0x110 starts at the first range, reaches the second because its base
  // equals the end 0x120, and leaves one range [0x100, 0x130).
  if (start != held.begin() && std::prev(start)->end() >= address) start = std::prev(start);
  std::uint32_t lo = address;
  std::uint32_t end = address + length;
  auto stop = start;
  while (stop != held.end() && stop->base <= end) {
    lo = std::min(lo, stop->base);
    end = std::max(end, stop->end());
    ++stop;
  }
  // One range already covers the request, so its bytes and places stay as they are and nothing is
  // copied.
  if (stop - start == 1 && start->base == lo && start->end() == end) return start->bytes.data() + (address - lo);

  Held merged;
  merged.base = lo;
  merged.bytes = takeBuffer(end - lo);
  for (auto it = start; it != stop; ++it) {
    std::memcpy(merged.bytes.data() + (it->base - lo), it->bytes.data(), it->bytes.size());
    if (!it->places.empty()) {
      if (merged.places.empty()) placesOf(merged);
      // Places shift by the word distance between the bases: 4 entries when the old range starts
      // 16 bytes after an aligned lo.
      std::copy(it->places.begin(), it->places.end(), merged.places.begin() + wordIndex(lo, it->base));
      sparePlaces.push_back(std::move(it->places));
    }
    spareBytes.push_back(std::move(it->bytes));
  }
  const auto at = held.erase(start, stop);
  const auto inserted = held.insert(at, std::move(merged));
  return inserted->bytes.data() + (address - lo);
}

void HostMemory::provide(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint32_t a = canonical(address);
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::uint8_t* target = place(a, length);
  if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
  // The range is looked up again because place() may have merged it into a new element.
  forgetPlaces(*find(a), a, length);
}

void HostMemory::zero(std::uint32_t address, std::uint32_t length) {
  const std::uint32_t a = canonical(address);
  std::memset(place(a, length), 0, length);
  forgetPlaces(*find(a), a, length);
}

HostMemory::Held& HostMemory::writableRange(std::uint32_t address, std::uint32_t length) {
  const std::uint32_t a = canonical(address);
  Held* range = find(a);
  if (range == nullptr) {
    brisel::error(kHostMemoryChannel, "a render wrote {} bytes to 0x{:08X}, outside its host ranges", length, address);
    std::abort();
  }
  // The sum is made in 64 bits so that a large length cannot wrap round and pass the test.
  if (static_cast<std::uint64_t>(a) + length > range->end()) {
    brisel::error(kHostMemoryChannel, "a {}-byte write at 0x{:08X} runs past its host range", length, address);
    std::abort();
  }
  return *range;
}

void HostMemory::write(std::uint32_t address, const void* bytes, std::uint32_t length) {
  Held& range = writableRange(address, length);
  const std::uint32_t a = canonical(address);
  std::memcpy(range.bytes.data() + (a - range.base), bytes, length);
  forgetPlaces(range, a, length);
}

void HostMemory::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
  Held& range = writableRange(address, 4);
  const std::uint32_t a = canonical(address);
  std::memcpy(range.bytes.data() + (a - range.base), &vertex.word, 4);
  if (range.places.empty()) placesOf(range);
  range.places[wordIndex(range.base, a)] = vertex.place;
}

bool HostMemory::read(std::uint32_t address, void* out, std::uint32_t length) const {
  const std::uint32_t a = canonical(address);
  const Held* range = search(a);
  if (range == nullptr) return false;
  // False is reserved for a start outside the ranges; a read that starts inside one and leaves it
  // aborts, so bytes from a range and from guest memory are not mixed.
  if (static_cast<std::uint64_t>(a) + length > range->end()) {
    brisel::error(kHostMemoryChannel, "a {}-byte read at 0x{:08X} runs past its host range", length, address);
    std::abort();
  }
  std::memcpy(out, range->bytes.data() + (a - range->base), length);
  return true;
}

void HostMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const {
  std::fill(out.begin(), out.end(), std::nullopt);
  const std::uint32_t a = canonical(address);
  const Held* range = search(a);
  if (range == nullptr || range->places.empty()) return;
  const std::size_t first = wordIndex(range->base, a);
  for (std::size_t i = 0; i < out.size() && first + i < range->places.size(); ++i) out[i] = range->places[first + i];
}

void HostMemory::fallThrough(Core& core, std::uint32_t address, void* out, std::uint32_t length) const {
  if (length == 1) {
    const std::uint8_t value = core.mem_r8(address);
    std::memcpy(out, &value, 1);
  } else if (length == 2) {
    const std::uint16_t value = core.mem_r16(address);
    std::memcpy(out, &value, 2);
  } else {
    const std::uint32_t value = core.mem_r32(address);
    // Copies at most the 4 bytes of the word read, so 3 gives its first three bytes.
    std::memcpy(out, &value, std::min<std::uint32_t>(length, 4));
  }
}

std::span<const std::uint8_t> HostMemory::view(std::uint32_t address, std::uint32_t length) const {
  const std::uint32_t a = canonical(address);
  const Held* range = search(a);
  if (range == nullptr || static_cast<std::uint64_t>(a) + length > range->end()) {
    brisel::error(kHostMemoryChannel, "no host range holds {} bytes at 0x{:08X}", length, address);
    std::abort();
  }
  // The span points into the range's own buffer and must not be used after a later place() or
  // clear().
  return {range->bytes.data() + (a - range->base), length};
}

}  // namespace psx::present
