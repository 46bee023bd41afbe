// The interrupt controller (I_STAT, I_MASK) and root counters 1 and 2. Root
// counter 0 and counter 1's mode and target are not emulated: they fall through to the unmapped
// path of the I/O dispatch.

#include "runtime/psx/machine/platform/io_peripherals.h"

#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/hle/hle.h"

namespace psx::platform {

namespace {

// Serves guest loads and stores of six device registers, holding no state of its own: the
// interrupt registers live in the core's hle part, the counters in its timing part. A read and a
// write function each reduce the address to its physical form and switch on it, returning false
// for an address they do not serve or a core without parts. The row table offers the same
// registers to the I/O map through two thin adapters that end in those same functions.
const brisel::Channel kIrqChannel{"irq"};
constexpr std::uint32_t kIStat = 0x1F801070;
constexpr std::uint32_t kIMask = 0x1F801074;
constexpr std::uint32_t kCounter1Value = 0x1F801110;
constexpr std::uint32_t kCounter2Value = 0x1F801120;

// Dereferences core.parts unchecked, so call it only after the null check, as readIoPeripheral
// does.
void logIrqRead(const Core& core, const char* name, std::uint32_t value) {
  const Hle& hle = core.parts->hle;
  brisel::debug(kIrqChannel, "r {} = 0x{:03X} (stat=0x{:03X} mask=0x{:03X}) ra={:08X}", name, value, hle.iStat,
                hle.iMask, core.gpr[psx::cpu::kRa]);
}

}  // namespace

// On false, value is left as the caller set it.
bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value) {
  if (core.parts == nullptr) return false;
  psx::MachineParts& parts = *core.parts;
  const std::uint32_t physical = psx::physicalAddress(address);
  switch (physical) {
    case kIStat:
      value = core.irqStatLatch();
      logIrqRead(core, "I_STAT", value);
      return true;
    case kIMask:
      value = parts.hle.iMask;
      logIrqRead(core, "I_MASK", value);
      return true;
    // Only the low 16 bits reach the guest: a count of 0x12345 reads as 0x2345.
    case kCounter1Value: value = parts.timing.hSyncCounter() & 0xFFFF; return true;
    case kCounter2Value: value = parts.timing.rootCounter2() & 0xFFFF; return true;
    case kCounter2Value + 4: value = parts.timing.rootCounter2Mode; return true;
    case kCounter2Value + 8: value = parts.timing.rootCounter2Target; return true;
    default: return false;
  }
}

bool writeIoPeripheral(Core& core, GuestStore store) {
  if (core.parts == nullptr) return false;
  psx::MachineParts& parts = *core.parts;
  const std::uint32_t physical = psx::physicalAddress(store.address);
  const std::uint32_t ra = core.gpr[psx::cpu::kRa];
  switch (physical) {
    case kIStat: {
      const std::uint32_t old = core.irqStatLatch();
      // A 1 bit keeps what was there, so a store can clear requests but never raise one: old 0x005
      // with 0x7FE written leaves 0x004. The mask limits the result to bits 0-10.
      parts.hle.iStat = old & (store.value & 0x7FF);  // writing 0 acknowledges
      brisel::debug(kIrqChannel, "w I_STAT 0x{:03X}: 0x{:03X} -> 0x{:03X} ra={:08X}", store.value & 0x7FF, old,
                    parts.hle.iStat, ra);
      return true;
    }
    case kIMask:
      parts.hle.iMask = store.value & 0x7FF;
      // A request already held in I_STAT can become deliverable through the new mask alone, so
      // this store has to raise the flag itself; the OR keeps other pending work.
      core.pendingWork |= psx::cpu::kPendingInterrupt;  // interrupts are looked at again
      brisel::debug(kIrqChannel, "w I_MASK 0x{:03X} ra={:08X}", parts.hle.iMask, ra);
      return true;
    case kCounter1Value: parts.timing.hSyncCounterWrite(static_cast<std::uint16_t>(store.value & 0xFFFF)); return true;
    case kCounter2Value: parts.timing.rootCounter2WriteValue(static_cast<std::uint16_t>(store.value & 0xFFFF)); return true;
    case kCounter2Value + 4: parts.timing.rootCounter2WriteMode(store.value); return true;
    case kCounter2Value + 8: parts.timing.rootCounter2WriteTarget(store.value); return true;
    default: return false;
  }
}

namespace {

// The result is ignored: without parts the guest reads the initial 0. The width is unused, so the
// value comes back unnarrowed.
std::uint32_t readRow(Core& core, std::uint32_t address, std::uint32_t) {
  std::uint32_t value = 0;
  readIoPeripheral(core, address, value);
  return value;
}

void writeRow(Core& core, std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  writeIoPeripheral(core, GuestStore{address, value, width});
}

// Each address needs its case in both switches too; without one, reads through the row give 0 and
// writes are dropped.
constexpr psx::io::IoRow kRows[] = {
    {0x1FFFFFFF, kIStat, "I_STAT", readRow, writeRow},
    {0x1FFFFFFF, kIMask, "I_MASK", readRow, writeRow},
    {0x1FFFFFFF, kCounter1Value, "T1_VALUE", readRow, writeRow},
    {0x1FFFFFFF, kCounter2Value, "T2_VALUE", readRow, writeRow},
    {0x1FFFFFFF, kCounter2Value + 4, "T2_MODE", readRow, writeRow},
    {0x1FFFFFFF, kCounter2Value + 8, "T2_TARGET", readRow, writeRow},
};

}  // namespace

void registerPorts(psx::io::IoMap& map) { map.addRows(kRows); }

}  // namespace psx::platform
