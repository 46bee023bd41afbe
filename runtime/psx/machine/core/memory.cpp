// Guest memory map and access. RAM and scratchpad are reached directly; everything else goes to
// the I/O dispatch through the active side-effect journal. Every store first keeps the guest's
// shadows in step (store watch, vertex places, rollback log, attribution, owner ledger) and then
// invalidates translated code it may have overwritten.

#include <cstdlib>
#include <cstring>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/platform/guest_clock.h"

namespace {
// More than a log channel: while it is enabled, bookStore tracks stores even with no region
// watched, and shadowsWatchAccesses answers true.
const brisel::Channel kOtAttrChannel{"otattr"};
const brisel::Channel kRedrawChannel{"redraw"};
}

// Null sends the callers to the device path. Segments and RAM mirrors fold onto the same bytes:
// 0x80200010 and 0x00000010 both give ram[0x10].
std::uint8_t* Core::host_ptr(GuestSpan span) {
  const std::uint32_t physical = psx::physicalAddress(span.address);
  if (psx::inMainRam(physical)) {
    // The sum is taken in 64 bits so that a huge length cannot wrap past the check. Four bytes at
    // offset 0x1FFFFE would end at 0x200002, beyond the 2 MiB, and give null.
    const std::uint32_t offset = span.address & (kRamSize - 1);
    // A span crossing the end of a RAM mirror is not wrapped: it is not host-mapped.
    if (std::uint64_t{offset} + span.length <= kRamSize) return &ram[offset];
    return nullptr;
  }
  // Unsigned subtraction: an address below the scratchpad wraps to a huge offset and fails the
  // size test.
  const std::uint32_t offset = physical - kScratchpadBase;
  if (offset < kScratchpadSize && std::uint64_t{offset} + span.length <= kScratchpadSize) return &scratchpad[offset];
  return nullptr;
}

// Main RAM only; the scratchpad and an empty span give no range. The result is in RAM offsets,
// without segment or mirror: 0xA0200100 with length 0x20 gives [0x100, 0x120).
std::optional<GuestAddressRange> Core::mappedMainRamRange(std::uint32_t address, std::uint32_t length) const {
  if (length == 0 || (address & 0x1F800000) != 0) return std::nullopt;
  const std::uint32_t offset = address & (kRamSize - 1);
  if (std::uint64_t{offset} + length > kRamSize) return std::nullopt;
  return GuestAddressRange{offset, offset + length};
}

std::uint32_t Core::deviceRead(std::uint32_t address, std::uint32_t width) {
  psx::cpu::SideEffectJournal* journal = activeJournal;
  // With no journal the device is read directly. In Discard mode a guest clock read also goes
  // straight to the device, neither replayed nor recorded.
  if (journal == nullptr ||
      (journal->mode() == psx::cpu::SideEffectJournal::Mode::Discard && psx::platform::readsGuestClock(address))) {
    return io_read(address, width);
  }
  // Replay is tried before the device is touched, because a device read can have effects of its
  // own, such as the hook that runs before a DMA control register is read.
  if (const auto replayed = journal->replayDeviceRead(address, width)) return *replayed;
  const std::uint32_t value = io_read(address, width);
  journal->recordDeviceRead(address, width, value);
  return value;
}

namespace {

// The copy through memcpy allows any alignment. A device may answer with its whole register, and
// the cast keeps the low bits: 0x12345678 read as a byte gives 0x78.
template <typename T>
T loadGuest(Core& core, std::uint32_t address) {
  constexpr auto width = static_cast<std::uint32_t>(sizeof(T));
  if (const std::uint8_t* host = core.host_ptr({address, width})) {
    T value;
    std::memcpy(&value, host, width);  // the host is little-endian, as the guest
    return value;
  }
  return static_cast<T>(core.deviceRead(address, width));
}

}  // namespace

std::uint8_t Core::mem_r8(std::uint32_t address) { return loadGuest<std::uint8_t>(*this, address); }
std::uint16_t Core::mem_r16(std::uint32_t address) { return loadGuest<std::uint16_t>(*this, address); }
std::uint32_t Core::mem_r32(std::uint32_t address) { return loadGuest<std::uint32_t>(*this, address); }

// Returns the length without the terminator, and terminates the buffer whenever capacity is not
// zero. With capacity 4, "ABCDE" yields "ABC" and 3, the same as a string of exactly three
// characters. Bytes come through mem_r8, so a pointer outside RAM and scratchpad causes device
// reads.
std::size_t Core::readCString(std::uint32_t address, char* buffer, std::size_t capacity) {
  if (capacity == 0) return 0;  // no room even for the terminator
  std::size_t length = 0;
  while (length + 1 < capacity) {
    const char byte = static_cast<char>(mem_r8(address + static_cast<std::uint32_t>(length)));
    buffer[length] = byte;
    if (byte == '\0') return length;
    ++length;
  }
  buffer[length] = '\0';
  return length;
}

// The watch and the shadows run before the bytes change, so the old contents are still in place
// when the rollback log notes them. Keep that order.
void Core::store(std::uint32_t address, std::uint32_t value, std::uint32_t width, bool notified,
                 psx::cpu::ExecutableWriteSource source) {
  std::uint8_t* host = host_ptr({address, width});
  if (storeWatch.armed != 0) storeWatch.observe(*this, GuestStore{address, value, width});
  // A false result does not stop the store: the bytes are still written, only the notification is
  // left out.
  const bool booked = bookStore(host, {address, width});
  if (host != nullptr) {
    std::memcpy(host, &value, width);  // the host is little-endian, as the guest
    if (notified && booked) psx::cpu::notifyExecutableWrite(*this, {address, address + width}, source);
    return;
  }
  // The journal can refuse a device store, which then never reaches the dispatch, though the watch
  // and the shadows have already seen it.
  if (activeJournal != nullptr && !activeJournal->admitDeviceWrite(address, width, value)) return;
  io_write(address, value, width);
}

void Core::mem_w8(std::uint32_t address, std::uint8_t value, psx::cpu::ExecutableWriteSource source) {
  store(address, value, 1, true, source);
}

void Core::mem_w16(std::uint32_t address, std::uint16_t value, psx::cpu::ExecutableWriteSource source) {
  store(address, value, 2, true, source);
}

void Core::mem_w32(std::uint32_t address, std::uint32_t value, psx::cpu::ExecutableWriteSource source) {
  store(address, value, 4, true, source);
}

// The caller must report the written range itself, as the ordering-table clear does once for its
// whole table. The source given here has no effect, since store uses it only when notifying.
void Core::mem_w32_unnotified(std::uint32_t address, std::uint32_t value) {
  store(address, value, 4, false, psx::cpu::ExecutableWriteSource::mapped_store);
}

void Core::mem_write(std::uint32_t address, const std::uint8_t* bytes, std::size_t length,
                     psx::cpu::ExecutableWriteSource source) {
  if (length == 0) return;
  const GuestSpan span{address, static_cast<std::uint32_t>(length)};
  const GuestAddressRange range{address, static_cast<std::uint32_t>(address + length)};
  if (std::uint8_t* host = host_ptr(span)) {
    // The watch sees a bulk write as single-byte stores, while the shadows below take the span as
    // one.
    if (storeWatch.armed != 0) {
      for (std::size_t i = 0; i < length; ++i) {
        storeWatch.observe(*this, GuestStore{static_cast<std::uint32_t>(address + i), bytes[i], 1});
      }
    }
    const bool booked = bookStore(host, span);
    std::memcpy(host, bytes, length);
    if (booked) psx::cpu::notifyExecutableWrite(*this, range, source);
    return;
  }
  // Partly or wholly device memory: byte by byte, so device bytes pass the journal and the
  // dispatch; the span is notified as a whole.
  for (std::size_t i = 0; i < length; ++i) {
    // Also the path of a span that crosses from one RAM mirror into the next: host_ptr refuses it
    // whole, but each byte resolves on its own.
    store(static_cast<std::uint32_t>(address + i), bytes[i], 1, false, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  psx::cpu::notifyExecutableWrite(*this, range, source);
}

// Returns false only when an open rollback does not take the note; the attribution and the ledger
// are then skipped, but the vertex places have already been dropped. A device store has no host
// pointer and is never noted in the rollback.
bool Core::bookStore(std::uint8_t* host, GuestSpan span) {
  if (!vertexPlaces.wordBits.empty()) {
    // True when the span reaches past its first word. A word at byte 0 gives 4 and stays inside; a
    // halfword at byte 3 gives 5 and touches two words.
    if ((span.address & 3) + span.length >= 5) {
      vertexPlaces.forgetSpan(span.address, span.length);
    } else if (const auto index = psx::cpu::VertexPlaces::wordIndex(span.address); index && vertexPlaces.placed(*index)) {
      vertexPlaces.unplace(*index);
    }
  }
  if (host != nullptr && writeRollback.open() && !writeRollback.note(host, span.length)) return false;
  if (otAttr.watchedRegions != 0 || kOtAttrChannel.enabled()) otAttr.trackStoreSlow(this, span);
  ownerLedger.noteStore(span);
  return true;
}

// Repeats the conditions under which store and bookStore feed their shadows, and adds
// vertexPlaces.tracking; a change to those conditions belongs here too. The owner ledger has no
// condition there and does not count here.
bool Core::shadowsWatchAccesses() const {
  return storeWatch.armed != 0 || vertexPlaces.tracking || !vertexPlaces.wordBits.empty() || writeRollback.open() ||
         otAttr.watchedRegions != 0 || kOtAttrChannel.enabled();
}

// The span must lie wholly in RAM or scratchpad and a rollback must be open; otherwise the process
// aborts.
void Core::keepStores(GuestSpan span) {
  const std::uint8_t* host = host_ptr(span);
  if (host == nullptr) {
    brisel::error(kRedrawChannel.name(), "kept span 0x{:08X}+0x{:X} is not guest storage",
                  span.address, span.length);
    std::abort();
  }
  if (!writeRollback.open()) {
    brisel::error(kRedrawChannel.name(), "kept span 0x{:08X}+0x{:X} outside any rollback run",
                  span.address, span.length);
    std::abort();
  }
  // The rollback range is kept by host address, so it is the same for whichever segment or mirror
  // the guest address uses; the vertex places go by guest address.
  const auto begin = reinterpret_cast<std::uint64_t>(host);
  writeRollback.keepRange(begin, begin + span.length);
  vertexPlaces.keepPlaces(span.address, span.length);
}
