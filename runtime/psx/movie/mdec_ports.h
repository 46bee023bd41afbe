#pragma once
// The MDEC's registers and DMA channels 0 and 1 in the machine's I/O map.

#include "runtime/psx/machine/core/io_map.h"

namespace psx::movie {

void registerPorts(psx::io::IoMap& map);

}  // namespace psx::movie
