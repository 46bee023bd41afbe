#pragma once
// The state stream of one C-linkage device core (the SPU, the MDEC) as the save state uses it:
// binding this machine's instance of the core, then saving the core's section into the stream or
// loading it from a payload. Made for one save or load and destroyed after it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cores/psx/state/state_stream.h"

class Core;

namespace psx::state {

enum class CoreDevice : std::uint8_t { spu = 0, mdec = 1 };

class CoreDeviceState {
 public:
  CoreDeviceState() = default;
  ~CoreDeviceState() { clear(); }
  CoreDeviceState(const CoreDeviceState&) = delete;
  CoreDeviceState& operator=(const CoreDeviceState&) = delete;

  // Binds the device core of the Core's Game and has it save into an emptied stream.
  bool save(Core& core, CoreDevice device, std::string& error);
  // Binds the device core and has it load its section from the payload.
  bool load(Core& core, CoreDevice device, std::span<const std::uint8_t> payload, std::string& error);
  std::vector<std::uint8_t> bytesOut() const;
  void clear() { PSXSS_FreeBuffer(&stream); }

 private:
  StateBuffer stream{};
};

}  // namespace psx::state
