#pragma once
// The SPU's registers and DMA channel 4 in the machine's I/O map.

#include "runtime/psx/machine/core/io_map.h"

namespace psx::audio {

void registerPorts(psx::io::IoMap& map);

}  // namespace psx::audio
