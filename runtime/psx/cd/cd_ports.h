#pragma once
// The CD-ROM controller's registers and DMA channel 3 in the machine's I/O map.

#include "runtime/psx/machine/core/io_map.h"

namespace psx::cd {

void registerPorts(psx::io::IoMap& map);

}  // namespace psx::cd
