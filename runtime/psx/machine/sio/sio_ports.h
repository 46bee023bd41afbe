#pragma once
// The SIO0 pad port's registers in the machine's I/O map.

#include "runtime/psx/machine/core/io_map.h"

namespace psx::input {

void registerPorts(psx::io::IoMap& map);

}  // namespace psx::input
