/*
 * Maps guest addresses to host routines in a small linear table and supplies the native VSync
 * behind one of its entries. Bindings go through insert, which also advances the dispatch
 * generation shared with the table's creator, and lookup answers from the same arrays. A table
 * entry is a plain function pointer, so the VSync entry finds its StockVSync again through the
 * machine's parts before serving the call. A wait ends in a request to leave guest execution at a
 * frame boundary. Bindings that conflict or do not fit abort the process.
 */
#include "runtime/psx/machine/hle/platform_hle.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace {
const brisel::Channel kPlatHleChannel{"plat-hle"};
}  // namespace

namespace {

void serveBoundVSync(Core& machine) {
  const psx::hle::StockVSync* stock = machine.parts != nullptr ? machine.parts->platformHle.boundVSync() : nullptr;
  if (stock != nullptr) stock->serve(machine);
}

[[noreturn]] void refuse() { std::abort(); }

}  // namespace

bool PlatformHle::insert(std::uint32_t address, Routine routine) {
  for (int i = 0; i < count; ++i) {
    if (addresses[i] != address) continue;
    // Binding the same routine again passes. A different one is turned away, because the guest's
    // waits would then stop producing frame boundaries.
    if (vsync != nullptr && vsync->address == address && routines[i] != routine) {
      brisel::error(kPlatHleChannel.name(), "refused replacement of the VSync frame boundary at 0x{:08X}", address);
      return false;
    }
    routines[i] = routine;
    ++generation;
    return true;
  }
  if (count == kCapacity) {
    brisel::error(kPlatHleChannel.name(), "hardware-service table is full while registering 0x{:08X}", address);
    return false;
  }
  addresses[count] = address;
  routines[count] = routine;
  ++count;
  if (address < lowest) lowest = address;
  if (address > highest) highest = address;
  ++generation;
  return true;
}

void PlatformHle::bindStock(std::uint32_t address, Routine routine) {
  if (address == 0) return;
  if (!insert(address, routine)) refuse();
}

PlatformHle::Routine PlatformHle::lookup(std::uint32_t address) const {
  // The bounds start inverted, so an empty table rejects every address here: 0xFFFFFFFF is above
  // highest (0), and any other value is below lowest.
  if (address < lowest || address > highest) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (addresses[i] == address) return routines[i];
  }
  return nullptr;
}

void PlatformHle::bindVSync(const psx::hle::StockVSync& stock) {
  if (stock.address == 0) return;
  if (vsync != nullptr) {
    // The XOR leaves the bits that differ, so two addresses that name one physical place through
    // different segments agree: 0x80012340 ^ 0x00012340 is 0x80000000, a segment bit alone.
    if (psx::physicalAddress(vsync->address ^ stock.address) != 0) {
      brisel::error(kPlatHleChannel.name(), "conflicting VSync addresses 0x{:08X} and 0x{:08X}", vsync->address, stock.address);
      refuse();
    }
    if (vsync->queryCounter != stock.queryCounter) {
      brisel::error(kPlatHleChannel.name(), "conflicting VSync query counters 0x{:08X} and 0x{:08X}", vsync->queryCounter,
                    stock.queryCounter);
      refuse();
    }
  }
  const psx::hle::StockVSync* previous = vsync;
  // Set before insert so that its guard already covers this address: a different routine
  // registered there earlier makes insert fail instead of being overwritten.
  vsync = &stock;
  if (!insert(stock.address, serveBoundVSync)) {
    vsync = previous;
    refuse();
  }
}

void PlatformHle::requireNativeFrameLoopContract() const {
  if (vsync != nullptr && vsync->address != 0) return;
  brisel::error(kPlatHleChannel.name(), "no measured VSync address; refusing guest execution");
  refuse();
}

namespace psx::hle {

void StockVSync::bind(PlatformHle& platform) const { platform.bindVSync(*this); }

void StockVSync::serve(Core& machine) const {
  // The mode is read as signed, so 0xFFFFFFFF in a0 is -1 and takes the query path, which returns
  // without a frame boundary.
  const auto mode = static_cast<std::int32_t>(machine.gpr[psx::cpu::kA0]);
  if (mode < 0) {
    if (queryCounter == 0) {
      brisel::error(kPlatHleChannel.name(), "VSync negative query at 0x{:08X} has no measured libetc field counter", address);
      refuse();
    }
    machine.gpr[psx::cpu::kV0] = machine.mem_r32(queryCounter);
    return;
  }
  if (mode == 1) {
    machine.gpr[psx::cpu::kV0] =
        machine.parts != nullptr ? static_cast<std::uint16_t>(machine.parts->timing.hSyncsSinceDisplayBoundary()) : 0;
    return;
  }
  // Mode 0 and modes from 2 up are real waits. The mode is passed on to the timing, and the wait
  // itself happens outside this call, after execution has left the guest.
  const bool pal = machine.gpuDevice != nullptr && machine.gpuDevice->displayArea().isPal;
  machine.gpr[psx::cpu::kV0] = pal ? 314 : 263;
  if (machine.parts != nullptr) machine.parts->timing.noteVSyncWait(static_cast<std::uint32_t>(mode));
  psx::cpu::requestExecutionExit(machine, psx::cpu::ExecutionExitReason::frame_boundary);
}

}  // namespace psx::hle
