#pragma once
// What the presentation services ask of the session they run in. The session implements it beside
// psx::MachineHost; the services find it through the machine (psx::sessionOf).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Core;

namespace psx::host {
struct TitleIdentity;
}

namespace psx::present {

class OwnerJournal;

// Where a title's sources can be found: its slug and the admitted executable.
struct SourceImage {
  std::string slug;
  std::string executable;
};

class PresentSession {
 public:
  // The ownership journal.
  virtual OwnerJournal& owners() = 0;
  // The presentation fence: pictures presented so far.
  virtual std::uint64_t presentationFence() const = 0;
  // The running title's identity, or null (the title selector).
  virtual const psx::host::TitleIdentity* titleIdentity() const = 0;
  // The title's screen now (0: none it names) and a screen's name (empty: none).
  virtual std::uint64_t screenKey(Core& core) const = 0;
  virtual std::string screenName(Core& core, std::uint64_t key) const = 0;
  // The sources of the code image of that name, when the title names them (boot: the image is the
  // boot executable).
  virtual std::optional<SourceImage> sourceImage(Core& core, std::string_view name, bool boot) const = 0;

 protected:
  ~PresentSession() = default;
};

}  // namespace psx::present
