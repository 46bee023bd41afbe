// BIOS call dispatch, events, the kernel device table, the kernel work area and the pad work
// area. Results go to v0; every guest write is tagged mapped_store.

#include "runtime/psx/machine/hle/hle.h"

#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "runtime/psx/machine/hle/interrupts.h"
#include "runtime/psx/machine/hle/libc.h"

namespace {

using psx::cpu::ExecutableWriteSource;
namespace reg = psx::cpu;

const brisel::Channel kBios{"bios"};
const brisel::Channel kEv{"ev"};
const brisel::Channel kHleChannel{"hle"};

void setV0(Core& core, std::uint32_t value) { core.gpr[reg::kV0] = value; }

}  // namespace

// Dereferences parts, which is null by default and must be set before any call that comes through
// here.
Core& Hle::core() const { return parts->core; }

bool Hle::biosCallKeepsHostState(char letter, std::uint32_t function) const {
  // Uses the same lookup as dispatchA0, so both agree on which functions are leaves.
  return !(letter == 'A' && psx::hle::libcLeaf(function) != nullptr);
}

bool Hle::dispatchBios(Core& core, char letter, std::uint32_t function) {
  brisel::debug(kBios, "{}0:0x{:02X}(0x{:08X}, 0x{:08X}, 0x{:08X}, 0x{:08X}) from 0x{:08X}", letter, function,
                core.gpr[reg::kA0], core.gpr[reg::kA1], core.gpr[reg::kA2], core.gpr[reg::kA3], core.gpr[reg::kRa]);
  switch (letter) {
    case 'A': return dispatchA0(core, function);
    case 'B': return dispatchB0(core, function);
    case 'C': return dispatchC0(core, function);
    default: return false;
  }
}

bool Hle::dispatchA0(Core& core, std::uint32_t function) {
  const std::uint32_t a0 = core.gpr[reg::kA0];
  const std::uint32_t a1 = core.gpr[reg::kA1];
  // The leaf lookup comes before the switch, so a number it knows does not reach the cases below.
  // No v0 is written here for a leaf.
  if (const psx::hle::LibcLeaf leaf = psx::hle::libcLeaf(function)) {
    leaf(core, a0, a1, core.gpr[reg::kA2]);
    return true;
  }
  switch (function) {
    // Only the direct return of setjmp, with 0, is served; the second return would have to come
    // from 0x14, which aborts.
    case 0x13:
      psx::hle::saveJmpBuf(&core, a0);
      setV0(core, 0);
      return true;
    case 0x14:
      brisel::error(kHleChannel.name(),
                    "A0:0x14 longjmp(buf=0x{:08X}, val={}) — kestrun has no guest unwind mechanism. Faking a return "
                    "here would resume the wrong continuation with the failed operation's state live. Refusing.",
                    a0, a1);
      std::abort();
    case 0x33: setV0(core, heapAlloc(a0)); return true;
    case 0x34:
      heapFree(a0);
      setV0(core, 0);
      return true;
    case 0x37: {
      // The product is taken in 64 bits: 0x10000 * 0x10000 would wrap to 0 in 32 bits and yield a
      // tiny block, but here it is refused with v0 = 0.
      const std::uint64_t bytes = std::uint64_t{a0} * a1;
      const std::uint32_t block = bytes <= 0xFFFFFFFFu ? heapAlloc(static_cast<std::uint32_t>(bytes)) : 0;
      for (std::uint32_t i = 0; block != 0 && i < bytes; ++i) {
        core.mem_w8(block + i, 0, ExecutableWriteSource::mapped_store);
      }
      setV0(core, block);
      return true;
    }
    case 0x38: {
      // A null block makes this a plain allocation, tested first, so null with size 0 still goes
      // to heapAlloc. A real block with size 0 is freed.
      if (a0 == 0) {
        setV0(core, heapAlloc(a1));
      } else if (a1 == 0) {
        heapFree(a0);
        setV0(core, 0);
      } else {
        // The new block is taken before the old one is freed, so a failed allocation leaves the
        // old block intact and returns 0. The copy stops at the smaller size: going from 64 bytes
        // to 16 copies 16.
        const std::uint32_t block = heapAlloc(a1);
        if (block != 0) {
          psx::hle::guestCopy(core, block, a0, std::min(heapBlockSize(a0), a1), psx::hle::CopyOrder::Forward);
          heapFree(a0);
        }
        setV0(core, block);
      }
      return true;
    }
    case 0x39:
      brisel::info(kHleChannel.name(), "InitHeap(base=0x{:08X}, size=0x{:X} = {} bytes) from guest a0/a1", a0, a1, a1);
      heapInit({a0, a1});
      setV0(core, 0);
      return true;
    case 0x3F:
      // The stack pointer is passed along with a1-a3 because further printf arguments lie on the
      // guest stack. The guest gets 0 back, not a character count.
      psx::hle::logGuestLine(psx::hle::formatGuestPrintf(core, a0, a1, core.gpr[reg::kA2], core.gpr[reg::kA3],
                                                         core.gpr[reg::kSp]));
      setV0(core, 0);
      return true;
    case 0x44:
    case 0x49:
    case 0x70:
    case 0x71:
    case 0x72: setV0(core, 0); return true;
    case 0x51: return psx::hle::dispatchLoadExec(core, discReader);
    // Every other number is offered to the memory card, whose answer decides whether the call
    // counts as served.
    default: return parts->memcard.dispatchBiosA0(function, &core);
  }
}

Hle::EventSlot* Hle::eventSlot(std::uint32_t handle) {
  // Adding 0x0F000000 takes the handle base off by wrapping: 0xF1000003 becomes 3. A handle below
  // the base wraps to a huge index, so the single range test rejects both sides. The handle holds
  // only the index, so once a closed slot is reopened an old handle refers to the new event.
  const std::uint32_t index = handle + 0x0F000000u;
  if (index >= kEventSlots) return nullptr;
  EventSlot& slot = events[index];
  return slot.open != 0 ? &slot : nullptr;
}

void Hle::openEvent(Core& core) {
  for (std::uint32_t i = 0; i < kEventSlots; ++i) {
    EventSlot& slot = events[i];
    if (slot.open != 0) continue;
    // The slot starts open but neither enabled nor ready, so deliverEvent skips it until call 0x0C
    // enables it. Writing the whole slot also drops what the previous owner left.
    slot = {1, 0, 0, core.gpr[reg::kA0], core.gpr[reg::kA1], core.gpr[reg::kA2], core.gpr[reg::kA3]};
    setV0(core, kEventHandleBase + i);
    brisel::debug(kEv, "OpenEvent class=0x{:08X} spec=0x{:08X} mode=0x{:08X} handler=0x{:08X} -> handle=0x{:08X}",
                  slot.eventClass, slot.spec, slot.mode, slot.handler, kEventHandleBase + i);
    return;
  }
  // All 16 slots are open.
  setV0(core, 0xFFFFFFFF);
}

bool Hle::dispatchB0(Core& core, std::uint32_t function) {
  // The pad calls 0x12 to 0x14 are taken first; anything else falls through to the switch.
  if (dispatchPadBios(function)) return true;
  const std::uint32_t a0 = core.gpr[reg::kA0];
  EventSlot* slot = nullptr;
  switch (function) {
    case 0x07:
      deliverEvent(a0, core.gpr[reg::kA1]);
      setV0(core, 0);
      return true;
    case 0x08: openEvent(core); return true;
    case 0x09:
      // Closing only clears the open flag. The local slot pointer stays set, so v0 still reports
      // that the handle was valid.
      if ((slot = eventSlot(a0)) != nullptr) slot->open = 0;
      setV0(core, slot != nullptr ? 1 : 0);
      return true;
    case 0x0A:
      if ((slot = eventSlot(a0)) != nullptr) slot->ready = 0;
      setV0(core, slot != nullptr ? 1 : 0);
      return true;
    case 0x0B: {
      slot = eventSlot(a0);
      const bool wasReady = slot != nullptr && slot->ready != 0;
      // Testing consumes the ready flag, so one delivery is reported once and a second test
      // returns 0 until the event is delivered again.
      if (wasReady) slot->ready = 0;
      setV0(core, wasReady ? 1 : 0);
      return true;
    }
    case 0x0C:
      // Enabling leaves the ready flag as it is, so a delivery marked before a disable can still
      // be tested afterwards.
      if ((slot = eventSlot(a0)) != nullptr) slot->enabled = 1;
      setV0(core, slot != nullptr ? 1 : 0);
      return true;
    case 0x0D:
      if ((slot = eventSlot(a0)) != nullptr) slot->enabled = 0;
      setV0(core, slot != nullptr ? 1 : 0);
      return true;
    case 0x0E: setV0(core, 0xFF000000); return true;
    case 0x0F:
    case 0x4B: setV0(core, 1); return true;
    case 0x10: setV0(core, a0); return true;
    case 0x15:
    case 0x16:
    case 0x4A:
    case 0x5B: setV0(core, 0); return true;
    case 0x17: psx::hle::returnFromException(customExitActive != 0); return true;
    case 0x18:
      customExitBuffer = 0;
      setV0(core, 0);
      return true;
    case 0x19:
      // Only the address is stored here; call 0x18 resets it to 0.
      customExitBuffer = a0;
      psx::hle::traceInterruptCustomExit(&core, a0);
      setV0(core, 0);
      return true;
    case 0x20:
      unDeliverEvent(a0, core.gpr[reg::kA1]);
      setV0(core, 0);
      return true;
    case 0x3F:
      psx::hle::logGuestLine(psx::hle::readGuestText(core, a0, 511));
      setV0(core, 0);
      return true;
    case 0x56:
      // The area must be written before its address is handed out: 0x8000F800 then holds a jr ra
      // and nop, so a guest that jumps there returns at once. The marker lies 0x16C bytes past the
      // address call 0x57 returns.
      workAreaInit();
      setV0(core, 0x8000F800);
      return true;
    case 0x57:
      workAreaInit();
      setV0(core, 0x8000F000);
      return true;
    default: return parts->memcard.dispatchBiosB0(function, &core);
  }
}

bool Hle::dispatchC0(Core& core, std::uint32_t function) {
  const std::uint32_t a0 = core.gpr[reg::kA0];
  const std::uint32_t a1 = core.gpr[reg::kA1];
  switch (function) {
    case 0x00:
    case 0x01:
    case 0x07:
    case 0x08:
    case 0x0A:
    case 0x0C:
    case 0x12:
    case 0x1C: setV0(core, 0); return true;
    case 0x02:
    case 0x03: {
      // The four element words are read only for the log, so the guest reads are skipped when the
      // channel is off.
      if (kBios.enabled()) {
        brisel::debug(kBios, "{} prio={} elem=0x{:08X} -> [+0]=0x{:08X} [+4]=0x{:08X} [+8]=0x{:08X} [+C]=0x{:08X}",
                      function == 0x02 ? "SysEnqIntRP" : "SysDeqIntRP", a0, a1, core.mem_r32(a1), core.mem_r32(a1 + 4),
                      core.mem_r32(a1 + 8), core.mem_r32(a1 + 12));
      }
      if (function == 0x02) {
        irqEnq(a0, a1);
      } else {
        // Removal goes by the element alone; the priority in a0 is ignored. Either way v0 returns
        // the element.
        irqDeq(a1);
      }
      setV0(core, a1);
      return true;
    }
    default: return false;
  }
}

// --- events ---

void Hle::deliverEvent(std::uint32_t eventClass, std::uint32_t spec) {
  for (EventSlot& slot : events) {
    // The class must be equal, but the specs need to share only one bit: a slot with spec 0x6
    // matches a delivery of 0x4.
    if (slot.open == 0 || slot.enabled == 0 || slot.eventClass != eventClass || (slot.spec & spec) == 0) continue;
    // Set for callback slots too, and before the nesting test, so an event whose handler call is
    // dropped still reads as ready.
    slot.ready = 1;
    if (slot.mode != kEventModeCallback || slot.handler == 0) continue;
    if (deliveringEvent != 0) {
      brisel::warn(kEv.name(),
                   "nested delivery of class=0x{:08X} spec=0x{:08X} dropped (handler 0x{:08X}): the BIOS runs these "
                   "with interrupts masked, so re-entry is not faithful",
                   eventClass, spec, slot.handler);
      continue;
    }
    // Marks the handler as running so that a delivery made from inside it does not start another
    // handler. It is cleared on the exception path as well; left set, it would block all later
    // callbacks.
    deliveringEvent = 1;
    psx::cpu::ExecutionResult result;
    try {
      result = runAsInterrupt(core(), slot.handler);
    } catch (...) {
      deliveringEvent = 0;
      throw;
    }
    deliveringEvent = 0;
    // When the handler's run did not complete, the loop ends here and the remaining slots are
    // neither marked nor called.
    if (!psx::cpu::completeOrPropagate(core(), result)) return;
  }
}

void Hle::unDeliverEvent(std::uint32_t eventClass, std::uint32_t spec) {
  for (EventSlot& slot : events) {
    // The enabled flag is not consulted, so a disabled slot loses its ready flag too. Callback
    // slots keep theirs.
    if (slot.open != 0 && slot.eventClass == eventClass && (slot.spec & spec) != 0 && slot.mode == kEventModeReady) {
      slot.ready = 0;
    }
  }
}

void Hle::deliverOwedEvents() {
  // A handler that did not return stops the outer run; what is still owed waits for the next poll.
  while (!owedEvents.empty() && !core().executionControl().pending()) {
    // Copied and removed before delivery, because a handler may owe further events and grow the
    // vector under a reference. Removal first also keeps the event from being delivered twice.
    const OwedEvent owed = owedEvents.front();
    owedEvents.erase(owedEvents.begin());
    deliverEvent(owed.eventClass, owed.spec);
  }
}

// --- device table ---

std::uint32_t Hle::readDeviceName(std::uint32_t controlBlock, char (&name)[16]) {
  // The first word of a control block points to its name. Zero means no name, which the caller
  // sees from the returned address, since the buffer is then just empty.
  const std::uint32_t nameAddress = core().mem_r32(controlBlock);
  name[0] = '\0';
  if (nameAddress != 0) core().readCString(nameAddress, name, sizeof name);
  return nameAddress;
}

std::uint32_t Hle::deviceFind(std::string_view name) {
  for (std::int32_t i = 0; i < deviceCount && i < static_cast<std::int32_t>(kMaxDevices); ++i) {
    const std::uint32_t block = kDeviceTable + kDeviceBlockBytes * static_cast<std::uint32_t>(i);
    char installed[16];
    // Names are read back from guest memory, so changes the guest makes to the table count. Only
    // the first 15 characters are compared, matching what deviceAdd stores, so a longer name still
    // finds its shortened entry.
    if (readDeviceName(block, installed) != 0 && name.substr(0, 15) == installed) return block;
  }
  return 0;
}

void Hle::deviceAdd(std::string_view name) {
  if (deviceFind(name) != 0) return;
  if (deviceCount >= static_cast<std::int32_t>(kMaxDevices)) {
    brisel::warn(kHleChannel.name(),
                 "device table full ({} entries) — '{}' NOT installed. Guest code resolving that prefix will find no "
                 "device and its open/firstfile will fail.",
                 kMaxDevices, name);
    return;
  }
  Core& machine = core();
  const auto i = static_cast<std::uint32_t>(deviceCount);
  // Four blocks of 80 bytes fill 0x8000F900 to 0x8000FA3F, and the 16-byte names follow at
  // 0x8000FA40. For i = 2 the block is at 0x8000F9A0 and the name at 0x8000FA60. A larger
  // kMaxDevices would run the blocks into the names.
  const std::uint32_t block = kDeviceTable + kDeviceBlockBytes * i;
  for (std::uint32_t b = 0; b < kDeviceBlockBytes; ++b) machine.mem_w8(block + b, 0, ExecutableWriteSource::mapped_store);
  const std::uint32_t nameAddress = kDeviceNames + 16 * i;
  // Fifteen characters leave room for the terminator in the 16-byte name field.
  const std::string_view kept = name.substr(0, 15);
  for (std::size_t c = 0; c < kept.size(); ++c) {
    machine.mem_w8(nameAddress + static_cast<std::uint32_t>(c), static_cast<std::uint8_t>(kept[c]),
                   ExecutableWriteSource::mapped_store);
  }
  machine.mem_w8(nameAddress + static_cast<std::uint32_t>(kept.size()), 0, ExecutableWriteSource::mapped_store);
  machine.mem_w32(block, nameAddress, ExecutableWriteSource::mapped_store);
  // Counted only once the block and name are complete, and before the size is computed, so the
  // size at 0x154 includes the new entry: 240 bytes for the third device.
  deviceCount += 1;
  const std::uint32_t tableBytes = static_cast<std::uint32_t>(deviceCount) * kDeviceBlockBytes;
  machine.mem_w32(0x150, kDeviceTable, ExecutableWriteSource::mapped_store);
  machine.mem_w32(0x154, tableBytes, ExecutableWriteSource::mapped_store);
  brisel::info(kHleChannel.name(), "BIOS device '{}' installed: DCB 0x{:08X} (table 0x{:08X}, {} device(s), {} bytes at kernel 0x150/0x154)",
               name, block, kDeviceTable, deviceCount, tableBytes);
}

void Hle::deviceUnhook(std::uint32_t controlBlock) {
  if (controlBlock == 0) return;
  // Clears just these two words. The name and the count stay, so deviceFind still returns the
  // block.
  core().mem_w32(controlBlock + 0x34, 0, ExecutableWriteSource::mapped_store);
  core().mem_w32(controlBlock + 0x38, 0, ExecutableWriteSource::mapped_store);
}

void Hle::workAreaInit() {
  // Written once only: a repeated 0x56 or 0x57 call must not undo what the guest has since stored
  // here, because padWorkAreaAction detects a replaced area by its changed marker.
  if (workAreaReady != 0) return;
  workAreaReady = 1;
  Core& machine = core();
  machine.mem_w32(kWorkAreaMarkerAddress, kWorkAreaMarker, ExecutableWriteSource::mapped_store);
  machine.mem_w32(0x8000F800, 0x03E00008, ExecutableWriteSource::mapped_store);  // jr ra
  machine.mem_w32(0x8000F804, 0x00000000, ExecutableWriteSource::mapped_store);  // nop
  machine.mem_w32(0x8000F818, 0x00000C80, ExecutableWriteSource::mapped_store);
}

// --- pad work area ---

bool Hle::dispatchPadBios(std::uint32_t function) {
  switch (function) {
    case 0x12:
      // Initialising also stops the pad, so call 0x13 must follow before biosPadShouldService
      // answers true again.
      padInitialised = 1;
      padStarted = 0;
      core().mem_w32(kPadServiceWord, 1, ExecutableWriteSource::mapped_store);
      break;
    case 0x13: padStarted = 1; break;
    case 0x14: padStarted = 0; break;
    default: return false;
  }
  setV0(core(), 0);
  return true;
}

// The mask drops the three segment bits and bit 4, the only bit in which the two entries differ,
// so 0x8000E884 and 0x8000E894 both reduce to 0xE884.
bool Hle::isPadWorkAreaEntry(std::uint32_t address) const { return (address & 0x1FFFFFEF) == 0x0000E884; }

std::optional<Hle::PadWorkAreaAction> Hle::padWorkAreaAction(std::uint32_t address) const {
  if (!isPadWorkAreaEntry(address) || workAreaReady == 0 || parts == nullptr) return std::nullopt;
  // A plain RAM read: the marker tells whether the guest replaced the work area.
  std::uint32_t marker;
  // The mask turns the kernel-segment address into a RAM offset, which relies on the RAM size
  // being a power of two.
  std::memcpy(&marker, &parts->core.ram[kWorkAreaMarkerAddress & (Core::kRamSize - 1)], sizeof marker);
  if (marker != kWorkAreaMarker) return std::nullopt;
  // Bit 4 picks the entry: clear for 0xE884 gives 0, set for 0xE894 gives 1.
  return static_cast<PadWorkAreaAction>((address & 0xE894) == 0xE884 ? 0 : 1);
}

void Hle::applyPadWorkAreaAction(Core& machine, PadWorkAreaAction action) {
  // Action 0 turns servicing on and action 1 turns it off, through the guest word that
  // biosPadShouldService reads.
  machine.mem_w32(kPadServiceWord, action == 0 ? 1 : 0, ExecutableWriteSource::mapped_store);
}

bool Hle::biosPadShouldService() const {
  // A title that has not made call 0x12 is serviced regardless of the word. After 0x12 the answer
  // is false, after 0x13 true, then false once action 1 clears the word, and true again after
  // action 0.
  if (padInitialised == 0) return true;
  if (padStarted == 0) return false;
  std::uint32_t word;
  // The service word's address is already a plain RAM offset, so it needs no mask.
  std::memcpy(&word, &parts->core.ram[kPadServiceWord], sizeof word);
  return word != 0;
}
