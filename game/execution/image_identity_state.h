#pragma once
// The title's save-state section: which logical images were bound, under which catalog name and
// digest, over which published range and with which parts of it still resident. A load stages
// the records; once the whole state is applied they replace the registry's bindings, so the
// overrides describe exactly the code the restored RAM holds.

#include <optional>
#include <string>
#include <vector>

#include "game/execution/guest_execution.h"
#include "cores/psx/state/blob.h"
#include "runtime/psx/state/native_state_port.h"

namespace jostleton::runtime {

void writeBoundImages(psx::platform::BlobWriter& out, const std::vector<BoundImageRecord>& records);
// The payload reader with every structural check; nothing on the first refusal, its sentence in
// `error`.
std::optional<std::vector<BoundImageRecord>> readBoundImages(psx::platform::BlobReader& in, std::string& error);

class ImageIdentityState final : public psx::state::NativeStatePort {
 public:
  explicit ImageIdentityState(GuestExecution& owner) : execution(&owner) {}

  const char* sectionName() const override { return "jostleton.image-identity"; }
  std::uint32_t version() const override { return 1; }
  bool save(psx::platform::BlobWriter& out, std::string& error) override;
  // Also refuses records whose name or published range is not the one their image gets, a module
  // record that names another digest than the one the title authenticates it by, records whose
  // residencies overlap, a resident record of another executable and records the registry could
  // not bind (canRestore).
  bool load(psx::platform::BlobReader& in, std::string& error) override;
  // Rebinds the staged records as they were saved. The restored bytes are not hashed again: the
  // title writes its own data words inside its modules' ranges after they are authenticated.
  void restored(Core& core) override;

  bool staged() const { return records.has_value(); }

 private:
  GuestExecution* execution;
  std::optional<std::vector<BoundImageRecord>> records;
};

}  // namespace jostleton::runtime
