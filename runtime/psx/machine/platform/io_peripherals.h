#pragma once
// The interrupt controller and root counters 1 and 2: the first stop of the
// I/O dispatch.

#include <cstdint>

#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/machine/platform/guest_clock.h"

class Core;

namespace psx::platform {

bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value);
// Adds the rows of the interrupt controller and the root counters to the I/O map.
void registerPorts(psx::io::IoMap& map);
bool writeIoPeripheral(Core& core, GuestStore store);

}  // namespace psx::platform
