#pragma once
// The title's override registry. The game's code changes under a guest address during a run (the
// overlays share one load address), so an override is registered per logical image and address
// and is installed in the machine's native dispatcher only while its image is bound to the catalog
// generation that authenticated the exact bytes it was written for. Rebinding, unbinding and
// writes over an image take its overrides out again; registrations stay and wait.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/execution/guest_image.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace jostleton::runtime {

class ImageIdentityState;

// The saved form of one binding: the image, its catalog name and digest prefix, the range it was
// published over and the parts of that range the catalog still holds for it.
struct BoundImageRecord {
  GuestImage image = GuestImage::resident;
  std::string name;
  std::uint64_t digestPrefix = 0;
  GuestAddressRange published;
  std::vector<GuestAddressRange> residency;

  friend bool operator==(const BoundImageRecord& a, const BoundImageRecord& b) {
    return a.image == b.image && a.name == b.name && a.digestPrefix == b.digestPrefix &&
           sameRange(a.published, b.published) &&
           std::equal(a.residency.begin(), a.residency.end(), b.residency.begin(), b.residency.end(), sameRange);
  }

 private:
  static bool sameRange(GuestAddressRange x, GuestAddressRange y) { return x.begin == y.begin && x.end == y.end; }
};

// Why the record cannot describe a binding (no name, a published range outside main RAM, no
// surviving range, or ranges empty, out of order, overlapping or outside the published range);
// nothing when it can.
std::optional<std::string> recordFault(const BoundImageRecord& record);

class GuestExecution {
 public:
  struct Registration {
    GuestImage image = GuestImage::resident;
    std::uint32_t address = 0;
    std::string name;
    psx::cpu::NativeFunction routine = nullptr;
  };
  struct Binding {
    GuestImage image = GuestImage::resident;
    psx::cpu::ImageIdentity identity;
    GuestAddressRange range;  // physical, as published
  };

  explicit GuestExecution(Core& machine);
  ~GuestExecution();
  GuestExecution(const GuestExecution&) = delete;
  GuestExecution& operator=(const GuestExecution&) = delete;

  // Records an override and installs it at once when its image is bound. Throws
  // std::invalid_argument for a bad or duplicate registration, std::logic_error on a conflict.
  const Registration& registerOverride(GuestImage image, std::uint32_t address, std::string name,
                                       psx::cpu::NativeFunction routine);
  // Binds a logical image to the catalog generation that just authenticated it and installs the
  // image's overrides, replacing an older generation's binding. Throws std::invalid_argument,
  // with nothing changed, when the generation is not one complete active residency, is already
  // bound, or cannot hold the image's registrations.
  void bindAuthenticatedImage(GuestImage image, psx::cpu::ImageIdentity identity, GuestAddressRange range);
  void unbindImage(GuestImage image);
  // A write over the physical range: takes out the overrides of every bound image it overlaps
  // and unbinds images left with no range. Throws std::invalid_argument for a range that is
  // empty or ends beyond main RAM.
  void retireImagesOverlapping(GuestAddressRange range);
  bool registers(GuestImage image, std::uint32_t address) const;
  std::optional<psx::cpu::NativeKey> activeKey(GuestImage image, std::uint32_t address) const;
  // Runs the game's routine behind an installed override under the budget.
  psx::cpu::ExecutionResult original(GuestImage image, std::uint32_t address, psx::cpu::ExecutionBudget budget);
  bool ownsEveryActiveResidency() const;
  // The bindings as saved records, in the order the catalog published them. Throws
  // std::logic_error when a binding names a generation the catalog never published.
  std::vector<BoundImageRecord> boundImages() const;
  // Whether the records can be bound as restoreBoundImages binds them: no record has a
  // recordFault, and every override registered for a record's image lies inside its published
  // range. False with the reason in `error`.
  bool canRestore(const std::vector<BoundImageRecord>& records, std::string& error) const;
  // After a state replaced RAM: drops every binding and deactivates every active catalog image
  // (a state loads only while the title owns every residency, so the others are the state's own
  // copies of these records), then binds each record to a new catalog generation over its
  // published range and retires what its residency does not cover. Throws std::invalid_argument,
  // with nothing changed, for records canRestore refuses.
  void restoreBoundImages(const std::vector<BoundImageRecord>& records);
  ImageIdentityState* statePort() { return state.get(); }
  Core& machine() const { return *core; }

  const std::vector<Registration>& registrations() const { return registered; }
  const std::vector<Binding>& bindings() const { return bound; }

 private:
  // Subtracts the range from the binding's image; true while ranges remain.
  bool retireBindingRange(const Binding& binding, GuestAddressRange range);
  void removeRegistrations(const Binding& binding);
  const Binding* bindingOf(GuestImage image) const;
  bool install(const Registration& registration);

  Core* core;
  std::vector<Registration> registered;
  std::vector<Binding> bound;
  std::unique_ptr<ImageIdentityState> state;
};

}  // namespace jostleton::runtime
