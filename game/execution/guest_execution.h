#pragma once
// The title's override registry. The game's code changes under a guest address during a run (the
// overlays share one load address), so an override is registered per logical image and address
// and is installed in the machine's native dispatcher only while its image is bound to the catalog
// generation that authenticated the exact bytes it was written for. Rebinding, unbinding and
// writes over an image take its overrides out again; registrations stay and wait.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/execution/guest_image.h"
#include "runtime/cpu/execution.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/native_dispatcher.h"
#include "runtime/psx/core/guest_span.h"

class Core;

namespace jostleton::runtime {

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

  explicit GuestExecution(Core& machine) : core(&machine) {}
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
};

}  // namespace jostleton::runtime
