/*
 * Keeps the list of code images in activation order and answers which one owns a guest address.
 * Lookups walk from the newest entry back, so a later image shadows an older one wherever they
 * overlap, without the older one being edited. Retiring an image only clears its active flag, and
 * adopt() rebuilds the active list from a saved one. Changes go through changed(), whose counters
 * tell caches elsewhere to start over.
 */
#include "runtime/psx/machine/exec/image_catalog.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/psx/machine/core/guest_address.h"

namespace psx::cpu {
namespace {

constexpr std::uint32_t kPhysicalEnd = 0x20000000;

// Ranges are half-open, so an end equal to kPhysicalEnd is still valid while an empty range is
// not.
bool validPhysical(GuestAddressRange range) { return range.begin < range.end && range.end <= kPhysicalEnd; }

bool sameRanges(const std::vector<GuestAddressRange>& a, const std::vector<GuestAddressRange>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](GuestAddressRange x, GuestAddressRange y) {
    return x.begin == y.begin && x.end == y.end;
  });
}

}  // namespace

// The first counter is the catalog's own, which FunctionReach polls through revision(); the second
// lives outside and is shared by reference.
void ImageCatalog::changed() {
  ++revisionCounter;
  ++dispatchGeneration;
}

// The pointer aims into the entries vector, so it must not be kept across an activate() or
// adopt(), which may reallocate it.
ImageCatalog::Entry* ImageCatalog::findActive(ImageIdentity identity) {
  for (Entry& entry : entries) {
    if (entry.active && entry.id == identity.id && entry.generation == identity.generation) return &entry;
  }
  return nullptr;
}

// Neither validates the range nor looks for overlap; an image loaded over another simply wins the
// lookup.
ImageIdentity ImageCatalog::activate(std::string_view name, GuestAddressRange range, std::uint64_t digestPrefix) {
  const ImageIdentity identity{nextId++, nextGeneration++};
  changed();
  entries.push_back(Entry{std::string(name), {range}, digestPrefix, identity.id, identity.generation, true});
  return identity;
}

bool ImageCatalog::deactivate(ImageIdentity identity) {
  Entry* entry = findActive(identity);
  if (entry == nullptr) return false;
  entry->active = false;
  changed();
  return true;
}

std::size_t ImageCatalog::subtractRange(ImageIdentity identity, GuestAddressRange range) {
  if (!validPhysical(range)) throw std::invalid_argument("image range subtraction requires a valid physical range");
  Entry* entry = findActive(identity);
  if (entry == nullptr) return 0;
  std::vector<GuestAddressRange> left;
  for (const GuestAddressRange r : entry->ranges) {
    // A cut inside a range leaves two pieces: [0x10000, 0x20000) minus [0x14000, 0x18000) becomes
    // [0x10000, 0x14000) and [0x18000, 0x20000). A range wholly covered by the cut leaves none.
    if (r.begin < range.end && range.begin < r.end) {
      if (r.begin < range.begin) left.push_back({r.begin, range.begin});
      if (range.end < r.end) left.push_back({range.end, r.end});
    } else {
      left.push_back(r);
    }
  }
  entry->ranges = std::move(left);
  // An image with no ranges left is retired, and its identity cannot become active again. The
  // result 0 therefore means either that or an identity that was not active.
  entry->active = !entry->ranges.empty();
  changed();
  return entry->ranges.size();
}

std::optional<ImageIdentity> ImageCatalog::resolve(std::uint32_t address) const {
  const std::uint32_t physical = address & kPhysicalMask;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->active) continue;
    for (const GuestAddressRange r : it->ranges) {
      if (r.begin < r.end && r.begin <= physical && physical < r.end) return ImageIdentity{it->id, it->generation};
    }
  }
  return std::nullopt;
}

std::optional<ImageIdentity> ImageCatalog::resolve(GuestAddressRange query) const {
  if (!validPhysical(query)) return std::nullopt;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->active) continue;
    for (const GuestAddressRange r : it->ranges) {
      if (!(r.begin < query.end && query.begin < r.end)) continue;
      // A query straddling an image boundary belongs to no image.
      if (r.begin <= query.begin && query.end <= r.end) return ImageIdentity{it->id, it->generation};
      // The search stops here even if an older image contains the whole query, because the newer
      // one has taken over part of it. With the newest image at [0x10000, 0x12000), a query for
      // [0x11000, 0x13000) finds no owner.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::size_t ImageCatalog::activeCount() const {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.active; }));
}

// Oldest first, the order adopt() needs to rebuild the same shadowing.
std::vector<ImageDescription> ImageCatalog::activeResidencies() const {
  std::vector<ImageDescription> out;
  for (const Entry& entry : entries) {
    if (entry.active) out.push_back({entry.name, entry.digestPrefix, entry.ranges});
  }
  return out;
}

// Keeps the longest matching run of active images from the start, retires the rest and appends
// what remains of the saved list. With A, B, C active and A, D, C saved, A keeps its identity, B
// and C retire, and D and a new C are added. C is not reused because its place behind D decides
// which of them wins an overlap.
void ImageCatalog::adopt(std::span<const ImageDescription> saved) {
  std::size_t k = 0;
  bool matching = true;
  for (Entry& entry : entries) {
    if (!entry.active) continue;
    if (matching && k < saved.size() && entry.name == saved[k].name && entry.digestPrefix == saved[k].digestPrefix &&
        sameRanges(entry.ranges, saved[k].ranges)) {
      ++k;
      continue;
    }
    matching = false;
    entry.active = false;
  }
  for (; k < saved.size(); ++k) {
    entries.push_back(Entry{saved[k].name, saved[k].ranges, saved[k].digestPrefix, nextId++, nextGeneration++, true});
  }
  changed();
}

// Searches inactive entries too, so an identity held after its image was retired can still be
// named.
std::optional<ImageDescription> ImageCatalog::describe(ImageIdentity identity) const {
  for (const Entry& entry : entries) {
    if (entry.id == identity.id && entry.generation == identity.generation) {
      return ImageDescription{entry.name, entry.digestPrefix, entry.ranges};
    }
  }
  return std::nullopt;
}

}  // namespace psx::cpu
