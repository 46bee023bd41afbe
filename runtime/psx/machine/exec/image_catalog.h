#pragma once
// The guest code images resident in guest memory. Each activation of an image gets its own
// identity, so a native override bound to one activation is not served to code that later lands
// at the same address. Entries are never removed: a retired image stays described.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/core/guest_span.h"

namespace psx::cpu {

// Both numbers come from counters that start at 1, so {0, 0} names no image.
struct ImageIdentity {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

// What a save state stores of an image and what describe() returns.
struct ImageDescription {
  std::string name;
  std::uint64_t digestPrefix = 0;
  std::vector<GuestAddressRange> ranges;
};

class ImageCatalog {
 public:
  struct Entry {
    std::string name;
    std::vector<GuestAddressRange> ranges;
    std::uint64_t digestPrefix = 0;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    bool active = false;
  };

  // `dispatchGeneration` is the Core's counter of dispatch-relevant changes; every catalog change
  // bumps it, which invalidates the native dispatcher's cached classifications.
  explicit ImageCatalog(std::uint64_t& dispatchGeneration) : dispatchGeneration(dispatchGeneration) {}
  ImageCatalog(const ImageCatalog&) = delete;
  ImageCatalog& operator=(const ImageCatalog&) = delete;

  ImageIdentity activate(std::string_view name, GuestAddressRange range, std::uint64_t digestPrefix);
  bool deactivate(ImageIdentity identity);
  // Removes a physical range from an active image; the count of ranges left. Throws
  // std::invalid_argument for an empty, inverted or beyond-physical range.
  std::size_t subtractRange(ImageIdentity identity, GuestAddressRange range);
  // The newest active image owning the address (any segment view of it).
  std::optional<ImageIdentity> resolve(std::uint32_t address) const;
  // The newest active image whose first overlapping range wholly contains the physical query.
  std::optional<ImageIdentity> resolve(GuestAddressRange range) const;
  std::size_t activeCount() const;
  std::vector<ImageDescription> activeResidencies() const;
  // Reconciles the catalog with a save state's images, keeping identical residents' identities.
  void adopt(std::span<const ImageDescription> saved);
  std::optional<ImageDescription> describe(ImageIdentity identity) const;
  std::uint64_t revision() const { return revisionCounter; }

  // In activation order; retired images stay, inactive. Read-only outside the catalog.
  std::vector<Entry> entries;

 private:
  void changed();
  Entry* findActive(ImageIdentity identity);

  std::uint64_t& dispatchGeneration;
  std::uint64_t nextId = 1;
  std::uint64_t nextGeneration = 1;
  std::uint64_t revisionCounter = 0;
};

}  // namespace psx::cpu
