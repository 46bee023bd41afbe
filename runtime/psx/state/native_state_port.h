#pragma once
// The interface through which a title adds its own versioned section to a save state, stored
// under the name "title": its name and version (for messages and the version check), save, load
// (which stages what it read and changes nothing) and restored, called once after a whole state
// was applied.

#include <cstdint>
#include <string>

#include "cores/psx/state/blob.h"

class Core;

namespace psx::state {

class NativeStatePort {
 public:
  virtual ~NativeStatePort() = default;
  virtual const char* sectionName() const = 0;
  virtual std::uint32_t version() const = 0;
  virtual bool save(psx::platform::BlobWriter& out, std::string& error) = 0;
  virtual bool load(psx::platform::BlobReader& in, std::string& error) = 0;
  virtual void restored(Core& core) = 0;
};

}  // namespace psx::state
