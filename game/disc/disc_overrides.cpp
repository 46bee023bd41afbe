/*
 * Answers the game's CD calls from host code, taking arguments from guest registers and returning
 * results in v0. cdFileRead copies sectors into guest RAM, retires the code images under each
 * sector before overwriting it, and offers the finished read to the module checks. loadPumpDrain
 * and loadingCardSkip wrap the game's own routines through callOriginal and decide by the return
 * address, so ra must still be the caller's on entry.
 */
#include "game/disc/disc_overrides.h"

#include <array>
#include <optional>

#include "brisel/log.h"
#include "game/boot/module_images.h"
#include "game/execution/guest_calls.h"
#include "game/execution/guest_words.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game.h"

namespace jostleton {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr const char* kChannel = "jostleton-cd";
constexpr std::uint32_t kSectorBytes = 2048;
constexpr std::uint32_t kBaseLba = 0x800637B8;
constexpr std::uint32_t kReadStatus = 0x800637B4;
constexpr std::uint32_t kQueueCooldown = 0x80050628;
constexpr std::uint32_t kQueueThird = 0x8005062C;
constexpr std::uint32_t kQueueHead = 0x80050634;
constexpr std::uint32_t kPumpCaller = 0x800103A4;
constexpr std::uint32_t kPumpRounds = 1024;
constexpr std::uint32_t kLoadingCardCallers[] = {0x80094188, 0x80094248};

// Each way out of cdFileRead passes here, so the read status is cleared on failure too; v0 tells
// success (0) from failure (0xFFFFFFFF).
void finishRead(Core& core, std::uint32_t v0) {
  w32(core, kReadStatus, 0);
  core.gpr[kV0] = v0;
}

std::array<std::uint32_t, 3> queueWords(Core& core) {
  return {core.mem_r32(kQueueCooldown), core.mem_r32(kQueueThird), core.mem_r32(kQueueHead)};
}

bool anyNonZero(const std::array<std::uint32_t, 3>& words) {
  return words[0] != 0 || words[1] != 0 || words[2] != 0;
}

}  // namespace

// A sector that maps to one stretch of main RAM is retired in one go. Otherwise its bytes are
// mapped singly and joined into runs: if byte 1024 does not follow on from byte 1023, two runs are
// retired.
void retireImagesForCdSectorWrite(Core& core, std::uint32_t address) {
  if (const auto range = core.mappedMainRamRange(address, kSectorBytes)) {
    runtime::retireAuthenticatedImagesForWrite(core, *range);
    return;
  }
  std::optional<GuestAddressRange> run;
  for (std::uint32_t i = 0; i < kSectorBytes; ++i) {
    const auto byte = core.mappedMainRamRange(address + i, 1);
    // An unmapped byte or a jump in the mapping closes the current run.
    if (run && (!byte || byte->begin != run->end)) {
      runtime::retireAuthenticatedImagesForWrite(core, *run);
      run.reset();
    }
    if (!byte) continue;
    if (run) {
      run->end = byte->end;
    } else {
      run = *byte;
    }
  }
  // The last run is still open when the sector ends.
  if (run) runtime::retireAuthenticatedImagesForWrite(core, *run);
}

void cdFileRead(Core* machine) {
  Core& core = *machine;
  const std::uint32_t file = core.gpr[kA0];
  const std::uint32_t first = core.gpr[kA1];
  const std::uint32_t destination = core.gpr[kA2];
  const std::uint32_t count = core.gpr[kA3];
  // The first word of the file record is a sector offset: 300 there, first sector 2 and a base of
  // 150 give LBA 452.
  const std::uint32_t lba = core.mem_r32(file) + first + core.mem_r32(kBaseLba);
  // The count is the guest's: a read larger than main RAM would only wrap over what it just wrote.
  if (count > core.ram.size() / kSectorBytes) {
    finishRead(core, 0xFFFFFFFF);
    brisel::error(kChannel, "native file read of {} sector(s) to 0x{:08X} refused: more than main RAM holds", count,
                  destination);
    return;
  }
  std::array<std::uint8_t, kSectorBytes> sector{};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Sectors copied before a failed one stay in guest RAM; only the result reports the failure.
    if (!core.game->disc.readSector(lba + i, sector.data())) {
      finishRead(core, 0xFFFFFFFF);
      brisel::error(kChannel, "native file read failed at LBA {} ({}/{})", lba + i, i, count);
      return;
    }
    const std::uint32_t at = destination + kSectorBytes * i;
    // Must precede the copy, so that no image stays bound to bytes that are being replaced.
    retireImagesForCdSectorWrite(core, at);
    for (std::uint32_t b = 0; b < kSectorBytes; ++b) {
      core.mem_w8(at + b, sector[b], psx::cpu::ExecutableWriteSource::mapped_store);
    }
  }
  // Runs after the last sector because a digest covers the whole module. A read that is not a
  // given module passes on to the next check; the first failure skips the rest and fails the read.
  if (completeBootImageRead(core, lba, destination, count) == failedModule ||
      completeMenuImageRead(core, lba, destination, count) == failedModule ||
      NestedModuleImage::offer(core, lba, destination, count) == failedModule) {
    finishRead(core, 0xFFFFFFFF);
    return;
  }
  finishRead(core, 0);
  brisel::debug(kChannel, "native file read completed: {} sector(s) from LBA {} to 0x{:08X}", count, lba, destination);
}

// For the one caller kPumpCaller, repeats the original pump until the queue words are all 0, stop
// changing, or 1024 rounds have run. Other callers get a single round.
void loadPumpDrain(Core* machine) {
  Core& core = *machine;
  const std::uint32_t caller = core.gpr[kRa];
  std::array<std::uint32_t, 3> before = queueWords(core);
  for (std::uint32_t round = 0; round < kPumpRounds; ++round) {
    // callOriginal takes ra as the address to return to, and the guest body may have changed it in
    // the round before.
    core.gpr[kRa] = caller;
    runtime::callOriginal(core, runtime::GuestImage::resident, kLoadPump);
    const std::array<std::uint32_t, 3> after = queueWords(core);
    if (caller != kPumpCaller || !anyNonZero(before) || !anyNonZero(after)) break;
    if (after == before) {
      brisel::debug(kChannel, "load pump stalled with queue head 0x{:08X} cooldown {}; deferring to retail pacing",
                    after[2], after[0]);
      break;
    }
    before = after;
  }
  core.gpr[kRa] = caller;
  core.gpr[kV0] = 0;
}

// Opens the disc on first use. v0 is 2 for an open disc with at least one track and 5 otherwise.
void cdDriveReady(Core* machine) {
  psx::cd::Disc& disc = machine->game->disc;
  if (!disc.isOpen()) disc.open();
  machine->gpr[kV0] = disc.isOpen() && disc.trackCount() >= 1 ? 2 : 5;
}

void cdInitHandshake(Core* machine) { machine->gpr[kV0] = 1; }

void loadingCardSkip(Core* machine) {
  const std::uint32_t caller = machine->gpr[kRa];
  // At these two call sites the original is skipped and the registers stay as they were.
  for (const std::uint32_t site : kLoadingCardCallers) {
    if (caller == site) return;
  }
  runtime::callOriginal(*machine, runtime::GuestImage::resident, kLoadingCardContext);
}

}  // namespace jostleton
