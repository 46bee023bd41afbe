// Memory and execution verbs: look at and change the machine while it stands between two field
// turns. Reads are bounded to main RAM and the scratchpad, so they never reach a device register;
// writes go through the machine's own store path as host-side stores.

#include <array>
#include <string>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/debug-surface/debug_verbs.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "runtime/psx/game/game.h"

namespace psx::debug::verbs {

namespace {

constexpr auto kHostStore = psx::cpu::ExecutableWriteSource::mapped_store;

bool mapped(Core& core, std::uint32_t address, std::uint32_t length) {
  return core.host_ptr(GuestSpan{address, length}) != nullptr;
}

// A store the guest itself could make: into RAM or the scratchpad, wholly, or to a device
// register of the I/O window. Anything else would only be reported, never written.
bool storable(Core& core, std::uint32_t address, std::uint32_t width) {
  if (mapped(core, address, width)) return true;
  const std::uint32_t physical = psx::physicalAddress(address);
  return psx::inIoWindow(physical) && psx::inIoWindow(physical + width - 1);
}

template <unsigned Bits>
void writeMemory(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  const std::optional<std::uint32_t> value = call.args.hex(2);
  if (!address || !value) {
    call.reply(fmt::format("usage: w{} <hex-address> <hex-value>", Bits));
    return;
  }
  if (!storable(call.core, *address, Bits / 8)) {
    call.reply(fmt::format("[w{}] refused: {:08X}+{} is not guest RAM, scratchpad or a device register", Bits,
                           *address, Bits / 8));
    return;
  }
  if constexpr (Bits == 8) {
    call.core.mem_w8(*address, static_cast<std::uint8_t>(*value), kHostStore);
    call.reply(fmt::format("[{:08X}] <- {:02X}", *address, *value & 0xFFu));
  } else if constexpr (Bits == 16) {
    call.core.mem_w16(*address, static_cast<std::uint16_t>(*value), kHostStore);
    call.reply(fmt::format("[{:08X}] <- {:04X}", *address, *value & 0xFFFFu));
  } else {
    call.core.mem_w32(*address, *value, kHostStore);
    call.reply(fmt::format("[{:08X}] <- {:08X}", *address, *value));
  }
}

}  // namespace

void readBytes(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  const std::optional<std::uint32_t> asked = numberOr(call, 2, 16);
  if (!address || !asked) {
    call.reply("usage: r <hex> [n]");
    return;
  }
  const std::uint32_t count = *asked > 256 ? 256 : *asked;
  if (!mapped(call.core, *address, count)) {
    call.reply(fmt::format("[r] refused: {:08X}+{} is not guest RAM or scratchpad", *address, count));
    return;
  }
  std::string line = fmt::format("{:08X}:", *address);
  for (std::uint32_t i = 0; i < count; ++i) line += fmt::format(" {:02X}", call.core.mem_r8(*address + i));
  call.reply(line);
}

void readWords(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  const std::optional<std::uint32_t> wanted = numberOr(call, 2, 8);
  if (!address || !wanted) {
    call.reply("usage: rw <hex> [n]");
    return;
  }
  const std::uint32_t asked = *wanted;
  const std::uint32_t served = asked > 64 ? 64 : asked;
  if (!mapped(call.core, *address, 4 * served)) {
    call.reply(fmt::format("[rw] refused: {:08X}+{} word(s) is not guest RAM or scratchpad", *address, served));
    return;
  }
  std::string line = fmt::format("{:08X}:", *address);
  for (std::uint32_t i = 0; i < served; ++i) line += fmt::format(" {:08X}", call.core.mem_r32(*address + 4 * i));
  call.reply(line);
  if (asked > served) {
    call.reply(fmt::format("[rw] SHORT ANSWER: served {} of {} word(s); 0x{:08X}..0x{:08X} were NOT read", served,
                           asked, *address + 4 * served, *address + 4 * asked - 4));
  }
}

void writeByte(const Call& call) { writeMemory<8>(call); }
void writeHalfword(const Call& call) { writeMemory<16>(call); }
void writeWord(const Call& call) { writeMemory<32>(call); }

void callGuest(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  std::array<std::uint32_t, 4> arguments{};
  bool wellFormed = address.has_value();
  for (std::size_t i = 0; wellFormed && i < arguments.size() && 2 + i < call.args.count(); ++i) {
    const std::optional<std::uint32_t> value = call.args.hex(2 + i);
    wellFormed = value.has_value();
    if (value) arguments[i] = *value;
  }
  if (!wellFormed) {
    call.reply("usage: call <hex> [a0..a3]");
    return;
  }
  Core& core = call.core;
  // Only code the machine has loaded is called: anywhere else there is nothing to run (a stale v0
  // would pass for a result) or the first fetch faults.
  if (!core.imageCatalog().resolve(*address)) {
    call.reply(fmt::format("call {:08X} refused: no loaded code image holds that address", *address));
    return;
  }
  // What a call that does not come back may have left half-done in the registers is put back, so
  // the run goes on from where it stood; its stores stay.
  const std::array<std::uint32_t, 32> gpr = core.gpr;
  const std::uint32_t hi = core.hi;
  const std::uint32_t lo = core.lo;
  const std::uint32_t pc = core.pc;
  const std::array<std::uint32_t, 16> cop0 = core.cop0;
  psx::cpu::ExecutionControl& control = core.executionControl();
  const bool exitHeld = control.requested.has_value();
  const psx::cpu::ExecutionResult result = psx::cpu::dispatchGuestWithArguments(
      core, *address, arguments, psx::cpu::ExecutionBudget::currentTurn(core));
  if (result.returned()) {
    call.reply(fmt::format("call {:08X}(a0={:08X},a1={:08X},a2={:08X},a3={:08X}) -> v0={:08X} v1={:08X}", *address,
                           arguments[0], arguments[1], arguments[2], arguments[3], core.gpr[2], core.gpr[3]));
    for (std::size_t i = 0; i < 4; ++i) core.gpr[4 + i] = gpr[4 + i];
    return;
  }
  call.reply(fmt::format("call {:08X} exited {} at {:08X} after {} cycles: {}; the registers are as they were "
                         "before the call and the run goes on",
                         *address, psx::cpu::executionExitName(result.reason), result.pc, result.cycles, result.text));
  core.gpr = gpr;
  core.hi = hi;
  core.lo = lo;
  core.pc = pc;
  core.cop0 = cop0;
  // An exit the call itself asked for belongs to the call, not to the run.
  if (!exitHeld) control.requested.reset();
}

void registers(const Call& call) {
  const Core& core = call.core;
  for (unsigned r = 0; r < 32; r += 4) {
    call.reply(fmt::format(" r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X}", r, core.gpr[r], r + 1,
                           core.gpr[r + 1], r + 2, core.gpr[r + 2], r + 3, core.gpr[r + 3]));
  }
  call.reply(fmt::format(" hi={:08X} lo={:08X}", core.hi, core.lo));
}

void watch(const Call& call) {
  const std::optional<std::uint32_t> lo = call.args.hex(1);
  const std::optional<std::uint32_t> hi = call.args.hex(2);
  if (!lo || !hi) {
    call.reply("usage: watch <lo-hex> <hi-hex>");
    return;
  }
  call.core.storeWatch.arm({*lo, *hi});
  call.reply(fmt::format("watch [{:08X},{:08X})", *lo, *hi));
}

void unwatch(const Call& call) {
  call.core.storeWatch.arm({0, 0});
  call.reply("unwatch");
}

void watchHits(const Call& call) { call.reply(fmt::format("watch hits={}", call.core.storeWatch.hits)); }

void guestLedger(const Call& call) {
  for (const std::string& line : psx::cpu::ledgerLines(call.core.dynarecExecutor().counters())) call.reply(line);
}

void dumpRam(const Call& call) {
  const std::optional<std::string> path = scratchPath(call, 1, "bin/dbg_ram.bin");
  if (!path) return;
  if (isLink(*path + ".spad")) {
    call.reply(fmt::format("dumpram: refused: {}.spad is a link", *path));
    return;
  }
  std::string why;
  if (Snapshotter::writeRam(call.core, *path, &why)) {
    call.reply(fmt::format("dumpram -> {} (+ .spad)", *path));
  } else {
    call.reply(fmt::format("dumpram failed: cannot write {}: {}", *path, why));
  }
}

}  // namespace psx::debug::verbs
