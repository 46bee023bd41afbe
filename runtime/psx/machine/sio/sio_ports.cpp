// SIO0's registers, 0x1F801040..0x1F80104F, any width; address bits 1-3 choose the register:
// JOY_DATA (0x40), JOY_STAT (0x44), JOY_MODE (0x48), JOY_CTRL (0x4A), JOY_BAUD (0x4E). The
// halfwords between read 0 and ignore writes.

#include "runtime/psx/machine/sio/sio_ports.h"

#include "brisel/log.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/sio/sio_pad.h"

namespace psx::input {
namespace {

// Connects register accesses to the machine's Sio0: registerPorts gives the I/O map a table of
// rows whose handlers find the port through the Core. Data accesses, status reads and control
// writes go through Sio0's methods because they have effects: a data read takes the ready reply,
// and a status read can deliver a due /ACK and raise the interrupt. Mode and baud are stored
// directly; a byte under way keeps its timing, which dataWrite fixed when it was sent.
const brisel::Channel kSio{"sio"};

constexpr std::uint32_t kBase = 0x1F801040;
// Clears bit 0 and the top three address bits, so odd bytes and the segment mirrors reduce to one
// value: 0xBF80104B gives 0x1F80104A.
constexpr std::uint32_t kHalfword = 0x1FFFFFFE;

Sio0& port(Core& core) { return core.parts->sio0; }

std::uint32_t readData(Core& core, std::uint32_t, std::uint32_t) { return port(core).dataRead(); }
void writeData(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) { port(core).dataWrite(value & 0xFF); }
std::uint32_t readStatus(Core& core, std::uint32_t, std::uint32_t) { return port(core).status(); }
std::uint32_t readMode(Core& core, std::uint32_t, std::uint32_t) { return port(core).mode; }
void writeMode(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) {
  port(core).mode = static_cast<std::uint16_t>(value & 0x013F);
}
std::uint32_t readControl(Core& core, std::uint32_t, std::uint32_t) { return port(core).ctrl; }
void writeControl(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) {
  port(core).ctrlWrite(static_cast<std::uint16_t>(value & 0xFFFF));
  // Logged after the write, so CTRL lacks the acknowledge and reset bits, which act once and are
  // not kept: raw 1013 shows as 1003.
  brisel::debug(kSio, "w CTRL {:04X} (raw {:04X}) ra={:08X}", port(core).ctrl, value, core.gpr[psx::cpu::kRa]);
}
std::uint32_t readBaud(Core& core, std::uint32_t, std::uint32_t) { return port(core).baud; }
void writeBaud(Core& core, std::uint32_t, std::uint32_t value, std::uint32_t) {
  port(core).baud = static_cast<std::uint16_t>(value & 0xFFFF);
}
std::uint32_t readNothing(Core&, std::uint32_t, std::uint32_t) { return 0; }
void writeNothing(Core&, std::uint32_t, std::uint32_t, std::uint32_t) {}

// The last row's mask covers all sixteen bytes, the named registers included, so it overlaps the
// five rows above it.
constexpr psx::io::IoRow kRows[] = {
    {kHalfword, kBase + 0x0, "JOY_DATA", readData, writeData},
    {kHalfword, kBase + 0x4, "JOY_STAT", readStatus, writeNothing},
    {kHalfword, kBase + 0x8, "JOY_MODE", readMode, writeMode},
    {kHalfword, kBase + 0xA, "JOY_CTRL", readControl, writeControl},
    {kHalfword, kBase + 0xE, "JOY_BAUD", readBaud, writeBaud},
    {0x1FFFFFF0, kBase, "SIO0", readNothing, writeNothing},
};

}  // namespace

void registerPorts(psx::io::IoMap& map) { map.addRows(kRows); }

}  // namespace psx::input
