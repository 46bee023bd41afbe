#pragma once
// The catalog of active guest code images. It holds a pointer to the Core's catalog generation,
// which it bumps whenever the set of images changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/core/guest_span.h"

namespace psx::cpu {

struct ImageIdentity {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};

class ImageCatalog {
 public:
  explicit ImageCatalog(std::uint64_t* generation) : catalogGeneration(generation) {}
  ImageCatalog(const ImageCatalog&) = delete;
  ImageCatalog& operator=(const ImageCatalog&) = delete;

  struct Entry {
    std::string name;
    std::vector<GuestAddressRange> ranges;
    std::uint64_t digestPrefix = 0;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    bool active = false;
  };

  // Registers a new active image over one range with a fresh identity. Older images overlapping it
  // are left alone; lookups prefer the newest.
  ImageIdentity activate(std::string_view name, GuestAddressRange range, std::uint64_t digestPrefix) {
    Entry entry{std::string(name), {range}, digestPrefix, nextId++, nextGeneration++, true};
    entries.push_back(entry);
    ++revision;
    if (catalogGeneration) ++*catalogGeneration;
    return {entry.id, entry.generation};
  }

  // The newest active image owning the address (any segment view of it).
  std::optional<ImageIdentity> resolve(std::uint32_t address) const {
    const std::uint32_t physical = address & 0x1FFFFFFF;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (!e->active) continue;
      for (const GuestAddressRange& r : e->ranges)
        if (physical >= r.begin && physical < r.end) return ImageIdentity{e->id, e->generation};
    }
    return std::nullopt;
  }

  // The newest active image whose first overlapping range wholly contains the physical query.
  std::optional<ImageIdentity> resolve(GuestAddressRange range) const {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (!e->active) continue;
      for (const GuestAddressRange& r : e->ranges) {
        if (r.begin >= range.end || range.begin >= r.end) continue;
        if (r.begin <= range.begin && range.end <= r.end) return ImageIdentity{e->id, e->generation};
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::size_t activeCount() const {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.active ? 1 : 0;
    return n;
  }

  std::uint64_t* catalogGeneration;
  std::vector<Entry> entries;  // in activation order; retired images stay, inactive
  std::uint64_t nextId = 1;
  std::uint64_t nextGeneration = 1;
  std::uint64_t revision = 0;
};

}  // namespace psx::cpu
