/*
 * Keeps native overrides installed only while the guest bytes they replace are in memory.
 * Registrations stay for the life of the object, while a binding ties a logical image to one
 * catalog generation and comes and goes. Binding an image installs its waiting registrations, a
 * write over RAM takes out the overrides whose addresses it hits, and an image with no bytes left
 * loses its binding. For saved states the bindings become records; restoring checks them, clears
 * the catalog and binds each one again.
 */
#include "game/execution/guest_execution.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "brisel/log.h"
#include "game/execution/image_identity_state.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::runtime {
namespace {

// Drops the segment bits of a MIPS address, so the cached and uncached views of the same RAM
// compare equal: 0x80012000 and 0xA0012000 both become 0x00012000.
constexpr std::uint32_t kPhysical = 0x1FFFFFFF;
constexpr std::uint32_t kRamEnd = 0x200000;

// Ranges are half-open, so an empty one covers nothing. This looks at the published range only;
// callers also ask the catalog whether the byte still belongs to the image.
bool covers(const GuestExecution::Binding& binding, std::uint32_t address) {
  const std::uint32_t physical = address & kPhysical;
  return binding.range.begin < binding.range.end && binding.range.begin <= physical && physical < binding.range.end;
}

bool valid(psx::cpu::ImageIdentity identity) { return identity.id != 0 && identity.generation != 0; }

}  // namespace

std::string_view imageName(GuestImage image) {
  static constexpr std::string_view kNames[] = {"resident", "boot",     "menu",     "dat28136",
                                                "dat22510", "dat28272", "dat28241", "dat28382"};
  const auto index = static_cast<std::size_t>(image);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

GuestExecution::GuestExecution(Core& machine) : core(&machine), state(std::make_unique<ImageIdentityState>(*this)) {}

GuestExecution::~GuestExecution() {
  for (const Binding& binding : bound) removeRegistrations(binding);
}

// The pointer goes into the bound vector, so it is stale after a push or an erase. An image has at
// most one binding, since binding it again replaces the old entry.
const GuestExecution::Binding* GuestExecution::bindingOf(GuestImage image) const {
  const auto found = std::find_if(bound.begin(), bound.end(), [&](const Binding& b) { return b.image == image; });
  return found == bound.end() ? nullptr : &*found;
}

bool GuestExecution::install(const Registration& registration) {
  return psx::cpu::tryInstallNativeOverride(*core, registration.address, registration.name, registration.routine,
                                            psx::cpu::NativeReturn::Void)
      .has_value();
}

const GuestExecution::Registration& GuestExecution::registerOverride(GuestImage image, std::uint32_t address,
                                                                      std::string name,
                                                                      psx::cpu::NativeFunction routine) {
  if (routine == nullptr || address % 4 != 0 || name.empty()) {
    throw std::invalid_argument("Jostleton native override is incomplete or unaligned");
  }
  if (registers(image, address)) throw std::invalid_argument("Jostleton native override is already registered");
  Registration registration{image, address, std::move(name), routine};
  if (const Binding* binding = bindingOf(image)) {
    const std::optional<psx::cpu::ImageIdentity> owner = core->imageCatalog().resolve(address);
    if (!covers(*binding, address & 0x1FFFFFFC) || !owner || *owner != binding->identity) {
      throw std::invalid_argument("Jostleton override does not belong to the active authenticated image");
    }
    // Installed before it is stored, so a conflict throws with the registry unchanged.
    if (!install(registration)) throw std::logic_error("Jostleton native override conflicts with an existing runtime owner");
  }
  registered.push_back(std::move(registration));
  return registered.back();
}

void GuestExecution::bindAuthenticatedImage(GuestImage image, psx::cpu::ImageIdentity identity, GuestAddressRange range) {
  // The whole range has to resolve to this one identity, which is why a restore binds an image
  // before it cuts holes into it.
  const std::optional<psx::cpu::ImageIdentity> resident = core->imageCatalog().resolve(range);
  if (!valid(identity) || !resident || *resident != identity) {
    throw std::invalid_argument("Jostleton image binding requires one complete active authenticated residency");
  }
  if (std::any_of(bound.begin(), bound.end(), [&](const Binding& b) { return b.identity == identity; })) {
    throw std::invalid_argument("Jostleton image generation is already bound");
  }
  // Each registration of the image is checked before anything is changed, so a throw leaves the
  // old binding and its overrides in place.
  for (const Registration& registration : registered) {
    if (registration.image != image) continue;
    const std::uint32_t physical = registration.address & kPhysical;
    if (physical < range.begin || physical >= range.end ||
        core->nativeDispatcher->isInstalled({identity, registration.address})) {
      throw std::invalid_argument("Jostleton image cannot bind its registered native owners");
    }
  }
  if (const Binding* old = bindingOf(image)) {
    // The dispatcher keys carry the old identity, so they have to go while that binding still
    // exists; old points into the vector and is dead after the erase.
    removeRegistrations(*old);
    bound.erase(bound.begin() + (old - bound.data()));
  }
  bound.push_back({image, identity, range});
  // The old binding is already gone here, so a failed install cannot be rolled back to it and ends
  // the process.
  for (const Registration& registration : registered) {
    if (registration.image != image || install(registration)) continue;
    brisel::error("jostleton-runtime", "validated image binding failed to install a native owner");
    std::abort();
  }
}

void GuestExecution::unbindImage(GuestImage image) {
  if (const Binding* binding = bindingOf(image)) {
    removeRegistrations(*binding);
    bound.erase(bound.begin() + (binding - bound.data()));
  }
}

void GuestExecution::retireImagesOverlapping(GuestAddressRange range) {
  if (range.end > kRamEnd || range.begin >= range.end) {
    throw std::invalid_argument("Jostleton loaded-image retirement requires one physical range");
  }
  // An erase moves the next binding into slot i, so i advances only when the binding stays. With a
  // binding over 0x10000..0x20000, a write over 0x1F000..0x21000 overlaps, and one that starts at
  // 0x20000 does not.
  for (std::size_t i = 0; i < bound.size();) {
    const Binding binding = bound[i];
    if (range.begin < binding.range.end && binding.range.begin < range.end && !retireBindingRange(binding, range)) {
      bound.erase(bound.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

// Leaves the bound vector alone: on false the caller must drop the binding itself. While something
// survives, just the overrides whose address lies in the range are removed, and the binding keeps
// its full published range.
bool GuestExecution::retireBindingRange(const Binding& binding, GuestAddressRange range) {
  const std::size_t left = core->imageCatalog().subtractRange(binding.identity, range);
  if (left == 0) {
    removeRegistrations(binding);
    return false;
  }
  for (const Registration& registration : registered) {
    const std::uint32_t physical = registration.address & kPhysical;
    if (registration.image == binding.image && range.begin <= physical && physical < range.end) {
      core->nativeDispatcher->remove({binding.identity, registration.address});
    }
  }
  return true;
}

void GuestExecution::removeRegistrations(const Binding& binding) {
  for (const Registration& registration : registered) {
    if (registration.image == binding.image) core->nativeDispatcher->remove({binding.identity, registration.address});
  }
}

bool GuestExecution::registers(GuestImage image, std::uint32_t address) const {
  return std::any_of(registered.begin(), registered.end(),
                     [&](const Registration& r) { return r.image == image && r.address == address; });
}

// A binding over 0x10000..0x20000 that lost 0x12000..0x13000 still covers 0x80012000, but the
// catalog no longer resolves that address to it, so no key comes back. The key keeps the address
// as passed, segment bits included.
std::optional<psx::cpu::NativeKey> GuestExecution::activeKey(GuestImage image, std::uint32_t address) const {
  const Binding* binding = bindingOf(image);
  if (binding == nullptr || !covers(*binding, address)) return std::nullopt;
  const std::optional<psx::cpu::ImageIdentity> owner = core->imageCatalog().resolve(address);
  if (!owner || *owner != binding->identity) return std::nullopt;
  return psx::cpu::NativeKey{binding->identity, address};
}

psx::cpu::ExecutionResult GuestExecution::original(GuestImage image, std::uint32_t address,
                                                   psx::cpu::ExecutionBudget budget) {
  const std::optional<psx::cpu::NativeKey> key = activeKey(image, address);
  if (!key || !core->nativeDispatcher->isInstalled(*key)) {
    return {psx::cpu::ExecutionExitReason::fault, address, 0,
            "Jostleton original call has no native owner in the current authenticated image generation"};
  }
  return psx::cpu::callOriginal(*core, *key, budget);
}

// Compares counts alone. Bound identities are distinct, so while each is still active in the
// catalog, equal counts mean that no other image is.
bool GuestExecution::ownsEveryActiveResidency() const { return core->imageCatalog().activeCount() == bound.size(); }

std::vector<BoundImageRecord> GuestExecution::boundImages() const {
  // A copy is sorted by generation, so that a restore, which activates the records in sequence,
  // publishes the images in the same relative order.
  std::vector<Binding> ordered = bound;
  std::sort(ordered.begin(), ordered.end(),
            [](const Binding& a, const Binding& b) { return a.identity.generation < b.identity.generation; });
  std::vector<BoundImageRecord> records;
  for (const Binding& binding : ordered) {
    std::optional<psx::cpu::ImageDescription> entry = core->imageCatalog().describe(binding.identity);
    if (!entry) throw std::logic_error("Jostleton binding names an image generation its catalog never published");
    records.push_back({binding.image, std::move(entry->name), entry->digestPrefix, binding.range, std::move(entry->ranges)});
  }
  return records;
}

std::optional<std::string> recordFault(const BoundImageRecord& record) {
  const std::string quoted = "image '" + record.name + "'";
  if (record.name.empty() || record.published.end > kRamEnd || record.published.begin >= record.published.end) {
    return quoted + " has no name or a published range outside main RAM";
  }
  if (record.residency.empty()) return quoted + " carries no surviving range";
  // The cursor is the end of the last range accepted, so touching ranges pass and overlapping ones
  // fail: after 0x10000..0x12000 a range may start at 0x12000 but not at 0x11000.
  std::uint32_t cursor = record.published.begin;
  for (const GuestAddressRange range : record.residency) {
    if (range.begin < cursor || range.begin >= range.end || range.end > record.published.end) {
      return quoted + " carries a surviving range that is empty, out of order, overlapping, or outside its "
                      "published range";
    }
    cursor = range.end;
  }
  return std::nullopt;
}

bool GuestExecution::canRestore(const std::vector<BoundImageRecord>& records, std::string& error) const {
  for (const BoundImageRecord& record : records) {
    if (std::optional<std::string> fault = recordFault(record)) {
      error = std::move(*fault);
      return false;
    }
    // bindAuthenticatedImage would throw on such an override in the middle of a restore, after the
    // old bindings were dropped, so it is found here first.
    for (const Registration& registration : registered) {
      const std::uint32_t physical = registration.address & kPhysical;
      if (registration.image == record.image && (physical < record.published.begin || physical >= record.published.end)) {
        error = fmt::format("image '{}' over 0x{:06X}..0x{:06X} cannot hold its override {} at 0x{:08X}", record.name,
                            record.published.begin, record.published.end, registration.name, registration.address);
        return false;
      }
    }
  }
  return true;
}

void GuestExecution::restoreBoundImages(const std::vector<BoundImageRecord>& records) {
  std::string refusal;
  if (!canRestore(records, refusal)) throw std::invalid_argument(refusal);
  psx::cpu::ImageCatalog& catalog = core->imageCatalog();
  for (const Binding& binding : bound) {
    removeRegistrations(binding);
    catalog.deactivate(binding.identity);
  }
  bound.clear();
  // Walks a copy of the entries, so that deactivating one cannot disturb the loop. It reaches the
  // active images left over after the title's own were deactivated above.
  for (const psx::cpu::ImageCatalog::Entry& entry : std::vector(catalog.entries)) {
    if (entry.active) catalog.deactivate({entry.id, entry.generation});
  }
  for (const BoundImageRecord& record : records) {
    const psx::cpu::ImageIdentity identity = catalog.activate(record.name, record.published, record.digestPrefix);
    bindAuthenticatedImage(record.image, identity, record.published);
    // The gaps of the published range the residency does not cover, in order.
    std::vector<GuestAddressRange> gaps;
    // With 0x10000..0x20000 published and 0x12000..0x14000 surviving, the loop adds
    // 0x10000..0x12000 and leaves the cursor at 0x14000, and the line after it adds
    // 0x14000..0x20000. A full residency gives no gaps.
    std::uint32_t cursor = record.published.begin;
    for (const GuestAddressRange range : record.residency) {
      if (cursor < range.begin) gaps.push_back({cursor, range.begin});
      cursor = std::max(cursor, range.end);
    }
    if (cursor < record.published.end) gaps.push_back({cursor, record.published.end});
    for (const GuestAddressRange gap : gaps) {
      const Binding binding = *bindingOf(record.image);
      if (!retireBindingRange(binding, gap)) {
        unbindImage(record.image);
        throw std::logic_error("Jostleton restored image record had no surviving residency");
      }
    }
  }
}

}  // namespace jostleton::runtime
