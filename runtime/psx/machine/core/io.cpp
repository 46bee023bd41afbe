// I/O register dispatch. Every access that is neither RAM nor scratchpad ends here and goes to the
// first row of the I/O map that takes its physical address: the devices' registers, in the order
// the Game registers them (the interrupt controller, SIO0 and the root counters first, then the
// GPU ports, the CD-ROM controller, the MDEC, the SPU and the DMA controller). Device registers
// answer with their whole value whatever the width; the caller keeps the low bits. A register is
// matched at its exact address unless its row gives a wider mask, so a byte access to an inner
// byte of a register is unmapped.
//
// Unmapped accesses at physical 0x1F000000 and above (expansion regions, the BIOS ROM window,
// the cache-control word) read 0 and drop stores with a debug line. Below that they hit a place
// where RAM would be but is not, which the memory model cannot honour (fatal_report.cpp).

#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"

using psx::cpu::Gpr;

namespace {
const brisel::Channel kIoChannel{"io"};
}

std::uint32_t Core::io_read(std::uint32_t address, std::uint32_t width) {
  const std::uint32_t physical = psx::physicalAddress(address);
  if (const psx::io::IoRow* row = ioMap.reader(physical)) return row->read(*this, physical, width);
  warn_unmapped_ram(address, width, "read");
  brisel::debug(kIoChannel, "read{} @ 0x{:08X} -> 0 (ra={:08X} pc={:08X})", width * 8, address,
                gpr[Gpr::kRa], pc);
  return 0;
}

void Core::io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  const std::uint32_t physical = psx::physicalAddress(address);
  if (const psx::io::IoRow* row = ioMap.writer(physical)) {
    row->write(*this, physical, value, width);
    return;
  }
  warn_unmapped_ram(address, width, "write");
  brisel::debug(kIoChannel, "write{} @ 0x{:08X} = 0x{:08X}", width * 8, address, value);
}
