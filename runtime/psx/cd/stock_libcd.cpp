// The native CD library's routines. Each runs as a host service over a guest entry point of the
// game's CD library: arguments in a0..a3, result in v0, back to the guest's caller. They reach
// the installed library and its state through the Game the Core points at.
//
// Reads land whole and at once; the guest's data-ready callback is then run the way the game's
// library would have run it: from the read itself (`driveFiniteRead`), paced per field for a
// stream (`pumpStream`), or from the CD interrupt once the drive time has passed
// (`GuestInterruptLibcd`). A callback that must stop the emulated run stops it at once, with the
// guest registers the native routine was entered with put back.

#include "runtime/psx/cd/stock_libcd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/xa_stream.h"
#include "runtime/psx/machine/core/code_module.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/hle/platform_hle.h"

namespace psx::cd {
namespace {

namespace reg = psx::cpu;

const brisel::Channel kCd{"cd"};
const brisel::Channel kCdCommand{"cdcmd"};
const brisel::Channel kCdIrq{"cdirq"};
const brisel::Channel kCdPace{"cdpace"};

// Bounds the loop in driveFiniteRead: a guest callback that keeps returning without a Pause or
// Stop would otherwise hold the host there forever.
constexpr std::uint32_t kReadyCallCap = 65'536;
// Characters taken from a guest path before serveSearchFile gives up on finding its NUL; a longer
// path is cut here and looked up in its cut form.
constexpr std::size_t kMaxGuestName = 79;
constexpr std::uint32_t kIMaskAddress = 0x1F801074;

// Holds for 0..99, one decimal digit per nibble: 59 gives (5 << 4) | 9 = 0x59. From 100 up the
// high nibble is no longer a decimal digit.
std::uint8_t toBcd(unsigned v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }
// Digits are not checked: 0x59 gives 59, while 0x1A gives 1 * 10 + 10 = 20.
int fromBcd(std::uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

// The guest register file a native routine was entered with, put back on every way out.
class SavedRegisters {
 public:
  explicit SavedRegisters(Core& machine) : core(machine), gpr(machine.gpr), hi(machine.hi), lo(machine.lo), pc(machine.pc) {}
  // There is no restoring destructor, so a routine that holds one of these must call restore()
  // itself on each return path after the guest has run.
  void restore() const {
    core.gpr = gpr;
    core.hi = hi;
    core.lo = lo;
    core.pc = pc;
  }

 private:
  Core& core;
  decltype(Core::gpr) gpr;
  std::uint32_t hi, lo, pc;
};

const CdMachine& machineOf(Core& core) { return *core.cdMachine; }
// Depends on install() having set `installed`; it does so before it binds the routines that come
// through here.
const StockLibcd& installedOf(Core& core) { return *core.cdMachine->cd->installed; }

// Copies bytes into guest memory as a CD transfer would.
void writeGuest(Core& core, std::uint32_t address, const std::uint8_t* bytes, std::size_t n) {
  const std::uint32_t physical = psx::physicalAddress(address);
  // A range wholly inside main RAM is copied in one go and reported once as a DMA write, so that
  // code held there is known to have changed. A range that reaches past the end of RAM takes the
  // byte-by-byte store path for its whole length.
  if (physical + n <= core.ram.size()) {
    std::memcpy(core.ram.data() + physical, bytes, n);
    psx::cpu::notifyExecutableWrite(core, {physical, static_cast<std::uint32_t>(physical + n)},
                                    psx::cpu::ExecutableWriteSource::dma);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    core.mem_w8(address + static_cast<std::uint32_t>(i), bytes[i], psx::cpu::ExecutableWriteSource::mapped_store);
  }
}

std::array<std::uint8_t, 4> parameterBytes(Core& core, std::uint32_t at) {
  std::array<std::uint8_t, 4> p{};
  // A null pointer reads as four zero bytes, so a filter or mode command without parameters sets
  // zeros instead of reading guest address 0.
  if (at == 0) return p;
  for (std::uint32_t i = 0; i < 4; ++i) p[i] = core.mem_r8(at + i);
  return p;
}

void setPosition(Core& core, const char* label, std::uint32_t parameters) {
  // Without parameters the earlier position and any half-read sector stay as they are.
  if (parameters == 0) return;
  Cd& cd = *machineOf(core).cd;
  const auto p = parameterBytes(core, parameters);
  // Minutes, seconds and frames at 75 frames a second, so 4500 a minute. Disc time runs 150 frames
  // ahead of the LBA: BCD 00:02:16 is 150 + 16 = 166, which becomes LBA 16.
  const int frame = fromBcd(p[0]) * 4500 + fromBcd(p[1]) * 75 + fromBcd(p[2]);
  // Drops what is left of the buffered sector; otherwise CdGetSector would go on serving bytes
  // from the old position.
  cd.sectorCursor = cd.sectorLimit = 0;
  cd.sectorLba = -1;
  if (frame < 150) {
    // A negative position is the "not positioned" mark that CdRead and CdGetSector test before
    // they touch the disc.
    cd.position = -1;
    brisel::error("cd", "{} {:02X}:{:02X}:{:02X} is inside the lead-in; no position set", label, p[0], p[1], p[2]);
    return;
  }
  cd.position = frame - 150;
  machineOf(core).xa->setLoc(static_cast<std::uint32_t>(cd.position));
  brisel::debug(kCd, "{} {:02X}:{:02X}:{:02X} -> LBA {}", label, p[0], p[1], p[2], cd.position);
}

// Shared by command, control and controlFire.
void applyCommand(Core& core) {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  const StockLibcd& lib = installedOf(core);
  const auto command = static_cast<std::uint8_t>(core.gpr[reg::kA0] & 0xFF);
  const std::uint32_t parameters = core.gpr[reg::kA1];
  if (kCdCommand.enabled()) {
    const auto p = parameterBytes(core, parameters);
    brisel::debug(kCdCommand, "cmd=0x{:02X} param=[{:02X} {:02X} {:02X} {:02X}] mode={} ra=0x{:08X}", command, p[0],
                  p[1], p[2], p[3], core.gpr[reg::kA3], core.gpr[reg::kRa]);
  }
  // The guest's own copies are refreshed before the command acts, because a read started below can
  // run guest callbacks before this function returns.
  publishStockCommandWorkArea(core, lib.area, {command, parameters, core.gpr[reg::kA2]});
  if (command == 0x02) {
    setPosition(core, "setloc", parameters);
  } else if (commandCarriesPosition(command)) {
    // These commands move the head by their own parameters, so the position has to be settled
    // before the switch starts a read from it.
    setPosition(core, "implicit setloc", parameters);
  }
  switch (command) {
    case 0x06:
    case 0x1B:
      machine.xa->start();
      if (cd.position >= 0) machine.cdc->beginRead(static_cast<std::uint32_t>(cd.position));
      cd.streaming = 1;
      // Makes the next pumpStream measure its pace from this start, not from an earlier stream.
      cd.paceAnchored = 0;
      // Kept last: this may run the guest's ready callback many times, and that callback can issue
      // commands that come back through applyCommand, so the stream state must already be set.
      lib.readStarted(core);
      break;
    case 0x08:
    case 0x09:
      machine.xa->stop();
      // This is how a guest callback ends driveFiniteRead: its pause or stop command arrives here
      // and the loop sees the flag lowered.
      cd.finiteReadRunning = 0;
      cd.streaming = 0;
      machine.cdc->issueCommand(command);
      break;
    case 0x0D: {
      const auto p = parameterBytes(core, parameters);
      machine.cdc->setFilter(p[0], p[1]);
      break;
    }
    case 0x0E: machine.cdc->setMode(parameterBytes(core, parameters)[0]); break;
    default: break;
  }
  core.irqStatLatch();
}

// --- the native routines ---

void serveRead(Core& core) {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  const std::uint32_t count = core.gpr[reg::kA0];
  const std::uint32_t destination = core.gpr[reg::kA1];
  const auto mode = static_cast<std::uint8_t>(core.gpr[reg::kA2]);
  if (cd.position < 0) {
    brisel::error("cd", "CdRead({} sectors) with no Setloc; the drive was never positioned", count);
    core.gpr[reg::kV0] = 0;
    return;
  }
  // What is copied out of each raw 2352-byte sector. By default it is the 2048 user bytes after 12
  // of sync, 4 of header and 8 of subheader. Bit 0x10 takes everything from byte 24 (24 + 2328 =
  // 2352) and wins when both bits are set; bit 0x20 takes everything after the sync (12 + 2340 =
  // 2352).
  std::uint32_t payload = 2048;
  std::uint32_t offset = 24;
  if ((mode & 0x10) != 0) {
    payload = 2328;
  } else if ((mode & 0x20) != 0) {
    payload = 2340;
    offset = 12;
  }
  const auto first = static_cast<std::uint32_t>(cd.position);
  std::uint8_t sector[2352];
  // On an unreadable sector the ones before it stay in guest memory, the position does not move
  // and no landing is announced. A count of zero skips the loop and succeeds.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!machine.cdc->readSector(first + i, sector, sizeof sector)) {
      brisel::error("cd", "CdRead: LBA {} unreadable at sector {}/{}; {} sector(s) delivered, the rest not written",
                    first + i, i, count, i);
      core.gpr[reg::kV0] = 0;
      return;
    }
    writeGuest(core, destination + i * payload, sector + offset, payload);
  }
  // Leaves the head after the last sector, so a second CdRead without a Setloc carries on from
  // there; the buffered sector belongs to the old position and is dropped.
  cd.position += static_cast<std::int32_t>(count);
  cd.sectorCursor = cd.sectorLimit = 0;
  cd.sectorLba = -1;
  // A CdRead issued from inside a ready callback also ends the loop in driveFiniteRead.
  cd.finiteReadRunning = 0;
  brisel::debug(kCd, "CdRead {} sector(s) x {} bytes from LBA {} -> 0x{:08X} (mode 0x{:02X})", count, payload, first,
                destination, mode);
  const StockReadLanding landing{first, count, destination, count * payload};
  // The landing is made known before readLanded, which may queue the guest's completion for this
  // same data.
  announceStockReadLanding(core, landing);
  installedOf(core).readLanded(core, landing, mode);
  core.gpr[reg::kV0] = 1;
}

void serveReadSync(Core& core) {
  zeroStockResult(core, core.gpr[reg::kA1]);
  // serveRead has finished its transfer before it returns to the guest, so there are never sectors
  // left to report.
  core.gpr[reg::kV0] = 0;
}

bool commandFromRegisters(Core& core, std::uint32_t result) {
  applyCommand(core);
  // a0 and a1 are read a second time here, after applyCommand may have run guest callbacks; that
  // works because driveFiniteRead puts the entry registers back.
  return beginStockCommand(core, {static_cast<std::uint8_t>(core.gpr[reg::kA0] & 0xFF), core.gpr[reg::kA1], result});
}

// Success is 0 for this routine but 1 for the two below, so the three cannot share one return
// rule.
void serveCommand(Core& core) { core.gpr[reg::kV0] = commandFromRegisters(core, core.gpr[reg::kA2]) ? 0 : 1; }
void serveControl(Core& core) { core.gpr[reg::kV0] = commandFromRegisters(core, core.gpr[reg::kA2]) ? 1 : 0; }
// Passing 0 as the result address makes publish() write nothing.
void serveControlFire(Core& core) { core.gpr[reg::kV0] = commandFromRegisters(core, 0) ? 1 : 0; }

void serveSync(Core& core) {
  machineOf(core).cd->response.publish(core, core.gpr[reg::kA1]);
  // Commands finish inside the call that issues them, so the answer is 2 without any waiting; what
  // the last one returned is in the response bytes published above.
  core.gpr[reg::kV0] = 2;
}

void serveSearchFile(Core& core) {
  const CdMachine& machine = machineOf(core);
  const std::uint32_t record = core.gpr[reg::kA0];
  const std::uint32_t nameAt = core.gpr[reg::kA1];
  std::string name;
  for (std::size_t i = 0; i < kMaxGuestName; ++i) {
    const char c = static_cast<char>(core.mem_r8(nameAt + static_cast<std::uint32_t>(i)));
    if (c == 0) break;
    name.push_back(c == '\\' ? '/' : c);
  }
  const auto file = machine.disc->findFile(name);
  if (!file) {
    brisel::error("cd", "CdSearchFile: '{}' not found on the disc image", name);
    core.gpr[reg::kV0] = 0;
    return;
  }
  // The reverse of setPosition: LBA 1000 becomes frame 1150, which is 0 minutes, 15 seconds and 25
  // frames, stored as 00 15 25 in BCD.
  const std::uint32_t at = file->lba + 150;
  const std::uint8_t position[4] = {toBcd(at / 4500), toBcd((at / 75) % 60), toBcd(at % 75), 0};
  writeGuest(core, record, position, 4);
  core.mem_w32(record + 4, file->size, psx::cpu::ExecutableWriteSource::mapped_store);
  // The guest record is 24 bytes: position at 0, size at 4, name at 8. The name is the path as
  // searched, zero-padded to 16 bytes; one of 16 characters or more leaves no terminating NUL.
  std::uint8_t shown[16] = {};
  std::memcpy(shown, name.data(), std::min<std::size_t>(name.size(), 16));
  writeGuest(core, record + 8, shown, 16);
  // The head moves to the file as well, so a CdRead straight after the search starts at its first
  // sector.
  machine.cd->position = static_cast<std::int32_t>(file->lba);
  brisel::debug(kCd, "CdSearchFile '{}' -> LBA {}, {} bytes", name, file->lba, file->size);
  core.gpr[reg::kV0] = record;
}

void serveGetSector(Core& core) {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  const std::uint32_t destination = core.gpr[reg::kA0];
  const std::uint32_t words = core.gpr[reg::kA1];
  if (cd.position < 0) {
    brisel::error("cd", "CdGetSector(dest=0x{:08X}, {} words) with no Setloc; no sector to serve", destination, words);
    core.gpr[reg::kV0] = 1;
    return;
  }
  // Held in 64 bits because a large word count times 4 would wrap in 32.
  const std::uint64_t total = std::uint64_t{words} * 4;
  std::uint64_t done = 0;
  while (done < total) {
    // The cursor outlives the call, so a sector can be taken in pieces. Asking for 3 words gives
    // bytes 12..23, the header and subheader; 512 more words then start at byte 24, the user data.
    // A request longer than what is left flows on into the next sector.
    if (cd.sectorCursor >= cd.sectorLimit) {
      const auto lba = static_cast<std::uint32_t>(cd.position);
      if (!machine.disc->readRaw(lba, cd.sectorBuffer.data(), cd.sectorBuffer.size())) {
        brisel::error("cd", "CdGetSector: LBA {} unreadable; {} of {} bytes delivered, rest not written", lba, done,
                      total);
        core.gpr[reg::kV0] = 1;
        return;
      }
      cd.sectorLba = cd.position;
      const auto& s = cd.sectorBuffer;
      brisel::debug(kCd, "sector LBA {} header {:02X}:{:02X}:{:02X} mode {:02X}", lba, s[12], s[13], s[14], s[15]);
      // The 12 sync bytes are skipped, leaving 2340 to serve.
      cd.sectorCursor = 12;
      cd.sectorLimit = 2352;
      cd.position += 1;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, static_cast<std::uint64_t>(cd.sectorLimit - cd.sectorCursor)));
    writeGuest(core, destination + static_cast<std::uint32_t>(done), cd.sectorBuffer.data() + cd.sectorCursor, n);
    cd.sectorCursor += static_cast<std::int32_t>(n);
    done += n;
  }
  brisel::debug(kCd, "CdGetSector {} words -> 0x{:08X} (sector LBA {}, cursor {}/{})", words, destination,
                cd.sectorLba, cd.sectorCursor, cd.sectorLimit);
  // Here 0 is success and 1 failure, the opposite of CdRead.
  core.gpr[reg::kV0] = 0;
}

}  // namespace

// --- the library ---

void StockLibcd::install(const CdMachine& machine) const {
  machine.hle->nativeDelivery = this;
  // Plain pointers to this object are kept here and in nativeDelivery, so it has to outlive the
  // machine's use of it.
  machine.cd->installed = this;
  // Set when the title has a ready callback slot and does not take its completions from the CD
  // interrupt.
  machine.cdc->hostDeliversReady = readySlot != 0 && !deliversOnInterrupt() ? 1 : 0;
  const std::pair<std::uint32_t, PlatformHle::Routine> routines[] = {
      {entries.read, serveRead},
      {entries.readSync, serveReadSync},
      {entries.command, serveCommand},
      {entries.control, serveControl},
      {entries.controlAlias, serveControl},
      {entries.controlFire, serveControlFire},
      {entries.sync, serveSync},
      {entries.searchFile, serveSearchFile},
      {entries.getSector, serveGetSector},
  };
  for (const auto& [address, routine] : routines) {
    // An entry address of 0 means that the title has no such routine, and nothing is bound for it.
    if (address != 0) machine.platformHle->bindStock(address, routine);
  }
}

psx::cpu::ExecutionResult StockLibcd::callReady(Core& core, std::uint32_t callback) const {
  const std::uint32_t arguments[2] = {1, 0};
  return psx::cpu::dispatchGuestWithArguments(core, callback, arguments, psx::cpu::ExecutionBudget::currentTurn(core));
}

void StockLibcd::readStarted(Core& core) const {
  // With no read routine to bind, a title's finite reads consist of a read command plus its ready
  // callback, so they have to be driven from here.
  if (entries.read == 0) driveFiniteRead(core);
}

void StockLibcd::driveFiniteRead(Core& core) const {
  Cd& cd = *machineOf(core).cd;
  // A read command issued by the callback itself comes back to this function; it returns at once
  // and leaves the loop already on the stack in charge.
  if (readySlot == 0 || cd.finiteReadInProgress != 0) return;
  // Two flags with different owners: finiteReadRunning can be lowered by guest commands to end the
  // loop, while finiteReadInProgress belongs to this call and guards against nesting.
  cd.finiteReadRunning = cd.finiteReadInProgress = 1;
  const SavedRegisters saved(core);
  std::uint32_t calls = 0;
  while (cd.finiteReadRunning != 0 && calls < kReadyCallCap) {
    // Read again on each turn, since a callback may install another one or clear the slot; an
    // empty slot ends the read.
    const std::uint32_t callback = core.mem_r32(readySlot);
    if (callback == 0) break;
    const psx::cpu::ExecutionResult result = callReady(core, callback);
    calls += 1;
    if (!psx::cpu::completeOrPropagate(core, result)) {
      saved.restore();
      cd.finiteReadInProgress = 0;
      return;
    }
  }
  saved.restore();
  cd.finiteReadInProgress = 0;
  // Both tests are needed: a callback that stops the read on the last permitted call has finished
  // normally.
  if (cd.finiteReadRunning != 0 && calls >= kReadyCallCap) {
    brisel::error("cd",
                  "stock read did not terminate after {} sectors; the guest never issued Pause/Stop. Read abandoned; "
                  "treat its data as incomplete.",
                  calls);
    return;
  }
  brisel::debug(kCd, "stock read complete: {} ready-callback invocation(s)", calls);
}

void StockLibcd::pumpStream(Core& core, int budget) const {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  if (budget <= 0 || cd.streaming == 0 || readySlot == 0) return;
  const std::uint32_t callback = core.mem_r32(readySlot);
  if (callback == 0) return;
  const std::uint64_t field = machine.timing->displayField().field;
  // The first pump after a read command fixes the reference field and head position; later pumps
  // compare against these, so rounding does not build up from one pump to the next.
  if (cd.paceAnchored == 0) {
    cd.paceAnchorField = field;
    cd.paceAnchorLba = machine.cdc->position;
    cd.paceAnchored = 1;
  }
  const StreamProgress progress{field - cd.paceAnchorField,
                                static_cast<std::int64_t>(machine.cdc->position) - cd.paceAnchorLba};
  // Sectors per second: mode bit 0x80 selects double speed.
  const int speed = (machine.cdc->mode & 0x80) != 0 ? 150 : 75;
  const auto rate = machine.timing->displayFieldRate();
  const int allowed = streamSectorsDue(progress, speed, {rate.numerator, rate.denominator});
  if (allowed == 0) {
    brisel::debug(kCdPace, "holding: the head passed {} sector(s) in {} field(s) at {}/s; the drive is ahead",
                  progress.passedSectors, progress.elapsedFields, speed);
    return;
  }
  // At least 1, since both values are positive by now; the `--n == 0` test below relies on that.
  int n = std::min(allowed, budget);
  const SavedRegisters saved(core);
  while (cd.streaming != 0) {
    machine.timing->serviceCdc();
    // If no data-ready response is waiting, the head is moved to its next sector and the
    // controller serviced again. A turn that still yields none costs nothing from n, which counts
    // callbacks run.
    if (machine.cdc->currentIrqType() != 1) {
      if (!machine.cdc->reachNextSector()) break;
      machine.timing->serviceCdc();
    }
    if (machine.cdc->currentIrqType() == 1) {
      if (!psx::cpu::completeOrPropagate(core, callReady(core, callback))) {
        saved.restore();
        return;
      }
      if (--n == 0) break;
    }
  }
  saved.restore();
}

void GuestInterruptLibcd::pumpStream(Core& core, int budget) const {
  // No callback is run from here: servicing the controller lets the completion come due, and
  // deliverOnInterrupt hands it over. The budget serves merely as an on/off switch.
  if (budget > 0 && machineOf(core).cd->streaming != 0) machineOf(core).timing->serviceCdc();
}

std::uint8_t GuestInterruptLibcd::deliverOnInterrupt(Core& core) const {
  // 0 tells the caller that this title does not use interrupt delivery; the other results are
  // those of deliverReadyCompletion.
  if (!deliversOnInterrupt()) return 0;
  return deliverReadyCompletion(core, readySlot, readyArgument);
}

void GuestInterruptLibcd::readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) const {
  if (announceReads && deliversOnInterrupt()) {
    raiseStockReadCompletion(core, landing.firstLba, landing.sectorCount, mode, timing);
  }
}

// --- free functions ---

bool commandCarriesPosition(std::uint8_t command) {
  return command == 0x03 || command == 0x06 || command == 0x15 || command == 0x16 || command == 0x1B;
}

void zeroStockResult(Core& core, std::uint32_t address) { Cd::StockResponse{}.publish(core, address); }

void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, const StockCdCommand& command) {
  constexpr auto source = psx::cpu::ExecutableWriteSource::mapped_store;
  // An address of 0 in the work area means there is no such copy to keep up to date.
  if (area.commandCopy != 0) core.mem_w8(area.commandCopy, command.command, source);
  if (command.parameters == 0) return;
  if (command.command == 0x02 && area.setlocCopy != 0) {
    for (std::uint32_t i = 0; i < 4; ++i) core.mem_w8(area.setlocCopy + i, core.mem_r8(command.parameters + i), source);
  }
  if (command.command == 0x0E && area.modeCopy != 0) core.mem_w8(area.modeCopy, core.mem_r8(command.parameters), source);
}

bool beginStockCommand(Core& core, const StockCdCommand& command) {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  cd.response = {};
  cd.responseValid = false;
  const std::uint8_t c = command.command;
  // These four commands are queries answered from the disc or the controller. The rest succeed at
  // once with an empty response, and responseValid stays false for them.
  if (c != 0x10 && c != 0x11 && c != 0x13 && c != 0x14) {
    cd.response.publish(core, command.result);
    return true;
  }
  bool ok = false;
  auto& bytes = cd.response.bytes;
  if (c == 0x13) {
    psx::disc_toc::BcdPair range;
    ok = psx::disc_toc::track_range(*machine.disc, range);
    if (ok) bytes = {machine.cdc->status, range.first, range.second, 0, 0, 0, 0, 0};
  } else if (c == 0x14) {
    psx::disc_toc::BcdPair start;
    // The parameter byte is a track number in BCD; a null pointer refuses the command.
    ok = command.parameters != 0 && psx::disc_toc::track_start(*machine.disc, core.mem_r8(command.parameters), start);
    if (ok) bytes = {machine.cdc->status, start.first, start.second, 0, 0, 0, 0, 0};
  } else if (c == 0x10) {
    ok = machine.cdc->getlocL(bytes.data());
  } else {
    ok = machine.cdc->getlocP(bytes.data());
  }
  if (ok) {
    cd.responseValid = true;
    cd.response.publish(core, command.result);
    return true;
  }
  // A refused query may have left bytes half filled, so the guest is given a cleared response.
  cd.response = {};
  cd.response.publish(core, command.result);
  brisel::error("cd", "stock command 0x{:02X} refused: {}", c,
                c == 0x10 ? "no sector header is latched" : "the disc TOC, track or layout is unavailable");
  return false;
}

void announceStockReadLanding(Core& core, const StockReadLanding& landing) {
  if (landing.byteCount == 0) return;
  machineOf(core).listener->stockCdReadLanded(core, landing);
  const std::uint32_t begin = psx::physicalAddress(landing.destination);
  // writeGuest has already reported its writes sector by sector; this gives the code modules the
  // whole landing as one physical range, end exclusive.
  psx::code_module::publishLanding(core, {begin, begin + landing.byteCount});
}

bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode, ReadTiming timing) {
  if (count == 0) return false;
  const CdMachine& machine = machineOf(core);
  // Nothing runs here: the controller merely queues the completion, and delivery comes later
  // through deliverReadyCompletion.
  if (!machine.cdc->postDataReadyAfterRead(lba, count, mode, timing)) {
    brisel::error("cd",
                  "stock CdRead of {} sector(s) completed but its completion could NOT be queued: four completions are "
                  "already owed or the response queue is full, so the guest's ready callback will not run for this read",
                  count);
    return false;
  }
  brisel::debug(kCdIrq, "stock CdRead of {} sector(s) owes its data-ready completion{} (I_STAT=0x{:03X} I_MASK=0x{:03X}, interrupts {})",
                count, timing == ReadTiming::atOnce ? " at once" : " after the drive time", machine.hle->iStat,
                machine.hle->iMask, machine.hle->irqEnabled != 0 ? "enabled" : "disabled");
  return true;
}

bool armCdInterrupt(Core& core) {
  const std::uint32_t before = machineOf(core).hle->iMask;
  // Bit 2 is the CD line in I_STAT and I_MASK. The result says whether this call changed the mask,
  // so an already armed interrupt gives false.
  if ((before & (1u << 2)) != 0) return false;
  core.mem_w32(kIMaskAddress, before | (1u << 2), psx::cpu::ExecutableWriteSource::mapped_store);
  brisel::debug(kCdIrq, "CD interrupt armed: I_MASK 0x{:03X} -> 0x{:03X}", before, machineOf(core).hle->iMask);
  return true;
}

int streamSectorsDue(StreamProgress progress, int sectorsPerSecond, FieldRateFraction rate) {
  if (sectorsPerSecond <= 0 || rate.numerator == 0) return 0;
  // Sectors due since the anchor, multiplied before dividing so that fractions of a field are not
  // lost. At 60 fields a second and 150 sectors a second, 2 fields give 2 * 150 / 60 = 5.
  const std::int64_t due = static_cast<std::int64_t>(progress.elapsedFields * rate.denominator *
                                                     static_cast<std::uint64_t>(sectorsPerSecond) / rate.numerator);
  // With 5 due and 3 passed, 2 are allowed; with 5 due and none passed, the limit of 3 applies, so
  // a late stream catches up over several pumps.
  std::int64_t allowed = due > progress.passedSectors ? std::min<std::int64_t>(due - progress.passedSectors, 3) : 0;
  // At the anchor no field has elapsed and nothing is due yet; without this the first sector would
  // have to wait.
  if (allowed == 0 && progress.passedSectors == 0) allowed = 1;
  return static_cast<int>(allowed);
}

bool readyCompletionOwed(Core& core) {
  const Hle& hle = *machineOf(core).hle;
  // The CD bit must be both raised and unmasked, and the response at the head must be a data-ready
  // one (type 1); other response types are left alone.
  return (hle.iStat & hle.iMask & (1u << 2)) != 0 && machineOf(core).cdc->currentIrqType() == 1;
}

std::uint8_t acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> out) {
  // Cleared first, so the caller gets zeros when there is no response or a short one.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const CdMachine& machine = machineOf(core);
  CdController& cdc = *machine.cdc;
  const std::uint8_t code = cdc.currentIrqType();
  if (code == 0) return 0;
  cdc.takeCurrentResponse(out.data(), static_cast<int>(out.size()));
  cdc.irqPending = 0;
  machine.hle->iStat &= ~(1u << 2);
  // The controller's ports are banked by an index the guest may have set just before being
  // interrupted. Bank 1 is selected to acknowledge the code on port 3, then the guest's index is
  // put back.
  const std::uint32_t index = cdc.index;
  cdc.write(0, 1);
  cdc.write(3, code);
  cdc.write(0, static_cast<std::uint8_t>(index));
  core.irqStatLatch();
  // Has the core look at interrupts again, as another may be waiting behind this one.
  core.pendingWork |= psx::cpu::kPendingInterrupt;
  return code;
}

std::uint8_t deliverReadyCompletion(Core& core, std::uint32_t slot, std::uint8_t argument) {
  const CdMachine& machine = machineOf(core);
  Cd& cd = *machine.cd;
  // Results: 1, nothing was delivered; 2, the callback ran to completion; 3, the callback ran but
  // the emulated run has to stop or unwind.
  if (!readyCompletionOwed(core)) return 1;
  if (!machine.hle->canDispatchInterrupt(core)) {
    // The response is not acknowledged, so it is still there for a later poll. The count goes up
    // on each deferred attempt, so one completion can add to it more than once.
    cd.readyOwed += 1;
    brisel::debug(kCdIrq, "CD data-ready owed, deferred (a guest interrupt handler is running); {} of {} delivered",
                  cd.readyDelivered, cd.readyDelivered + cd.readyOwed);
    return 1;
  }
  const std::uint32_t callback = slot != 0 ? core.mem_r32(slot) : 0;
  if (callback == 0) {
    cd.readyOwed += 1;
    brisel::debug(kCdIrq, "CD data-ready owed, nothing installed: slot 0x{:08X} holds 0x{:08X} ({} of {} delivered)",
                  slot, callback, cd.readyDelivered, cd.readyDelivered + cd.readyOwed);
    return 1;
  }
  std::uint8_t status = 0;
  // Acknowledged before the callback runs, so that the callback does not find its own completion
  // still pending.
  acknowledgeCurrentCdResponse(core, {&status, 1});
  const std::uint32_t index = machine.cdc->index;
  machine.cdc->write(0, 0);
  machine.cdc->write(3, 0);
  machine.cdc->write(0, static_cast<std::uint8_t>(index));
  cd.readyDelivered += 1;
  brisel::debug(kCdIrq,
                "CD data-ready -> callback 0x{:08X} (slot 0x{:08X}, controller status 0x{:02X}, a0={} a1={}); {} of {} "
                "delivered",
                callback, slot, status, argument, 0, cd.readyDelivered, cd.readyDelivered + cd.readyOwed);
  Hle::InterruptScope scope(*machine.hle, core);
  const std::uint32_t arguments[2] = {argument, 0};
  const psx::cpu::ExecutionResult result =
      psx::cpu::dispatchGuestWithArguments(core, callback, arguments, psx::cpu::ExecutionBudget::currentTurn(core));
  return psx::cpu::completeOrPropagate(core, result) ? 2 : 3;
}

}  // namespace psx::cd

void Cd::StockResponse::publish(Core& core, std::uint32_t address) const {
  // A null address means the guest asked for no result.
  if (address == 0) return;
  for (std::uint32_t i = 0; i < bytes.size(); ++i) {
    core.mem_w8(address + i, bytes[i], psx::cpu::ExecutableWriteSource::mapped_store);
  }
}
