#pragma once
// The native replacement of the game's own copy of the console SDK's CD library. The title names
// where the library's entry points, command work area and ready-callback slot are; `bind` has the
// BIOS emulation serve those guest addresses with native routines (arguments in a0..a3, result
// in v0). Whole reads are copied into guest memory at once; commands are still applied to the
// CD-ROM controller so its status, position, mode and responses stay true for guest code that
// reads them. All methods are const: the mutable state lives in the Game's `Cd` member.
//
// `GuestInterruptLibcd` delivers the game's data-ready callback from the CD interrupt instead of
// calling it from the read itself.

#include <array>
#include <cstdint>
#include <span>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/cd_machine.h"
#include "runtime/psx/machine/hle/interrupt_delivery.h"

class Core;
class Game;

namespace psx::cpu {
struct ExecutionResult;
}

namespace psx::cd {

// Guest addresses (0 = not kept) that mirror what the game's library remembers of its commands.
struct StockCommandWorkArea {
  std::uint32_t setlocCopy = 0;   // the four position bytes of every command 0x02
  std::uint32_t modeCopy = 0;     // the mode byte of every command 0x0E
  std::uint32_t commandCopy = 0;  // every command byte
};

struct StockCdCommand {
  std::uint8_t command = 0;
  std::uint32_t parameters = 0;  // 0: none
  std::uint32_t result = 0;      // 0: no result wanted
};

// The nine entry points, 0 = not bound.
struct StockLibcdEntries {
  std::uint32_t read = 0;
  std::uint32_t readSync = 0;
  std::uint32_t command = 0;
  std::uint32_t control = 0;
  std::uint32_t controlAlias = 0;  // a second address of the same control routine
  std::uint32_t controlFire = 0;
  std::uint32_t sync = 0;
  std::uint32_t searchFile = 0;
  std::uint32_t getSector = 0;
};

class StockLibcd : public psx::hle::InterruptDelivery {
 public:
  StockLibcd(const StockLibcdEntries& entryPoints, const StockCommandWorkArea& workArea, std::uint32_t readyCallbackSlot)
      : entries(entryPoints), area(workArea), readySlot(readyCallbackSlot) {}
  virtual ~StockLibcd() = default;
  StockLibcd(const StockLibcd&) = delete;
  StockLibcd& operator=(const StockLibcd&) = delete;

  // Installs this library in the Game and binds its non-zero entry points. The Game hands over its
  // CD side (game.cpp); `install` does the work.
  void bind(Game& game) const;
  void install(const CdMachine& machine) const;

  // Paces a stream started by 0x06/0x1B: runs the ready callback for the sectors the drive would
  // have delivered by now (at most `budget`). Called once per field by a title that streams.
  virtual void pumpStream(Core& core, int budget) const;
  virtual psx::cpu::ExecutionResult callReady(Core& core, std::uint32_t callback) const;
  virtual void readStarted(Core& core) const;
  virtual void readLanded(Core&, const StockReadLanding&, std::uint8_t) const {}

  // Runs the ready callback until the guest pauses or stops the read (at most 65,536 calls).
  void driveFiniteRead(Core& core) const;

  const StockLibcdEntries entries;
  const StockCommandWorkArea area;
  const std::uint32_t readySlot;
};

class GuestInterruptLibcd : public StockLibcd {
 public:
  GuestInterruptLibcd(const StockLibcdEntries& entryPoints, const StockCommandWorkArea& workArea,
                      std::uint32_t readyCallbackSlot, std::uint8_t argument, bool announce, ReadTiming readTiming)
      : StockLibcd(entryPoints, workArea, readyCallbackSlot),
        readyArgument(argument),
        announceReads(announce),
        timing(readTiming) {}

  void pumpStream(Core& core, int budget) const override;
  bool deliversOnInterrupt() const override { return readySlot != 0; }
  std::uint8_t deliverOnInterrupt(Core& core) const override;
  void readStarted(Core&) const override {}
  void readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) const override;

  const std::uint8_t readyArgument;
  const bool announceReads;
  const ReadTiming timing;
};

struct StreamProgress {
  std::uint64_t elapsedFields = 0;
  std::int64_t passedSectors = 0;
};

struct FieldRateFraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

bool beginStockCommand(Core& core, const StockCdCommand& command);
void zeroStockResult(Core& core, std::uint32_t address);
void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, const StockCdCommand& command);
bool commandCarriesPosition(std::uint8_t command);
void announceStockReadLanding(Core& core, const StockReadLanding& landing);
bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode, ReadTiming timing);
bool armCdInterrupt(Core& core);
int streamSectorsDue(StreamProgress progress, int sectorsPerSecond, FieldRateFraction rate);
bool readyCompletionOwed(Core& core);
std::uint8_t deliverReadyCompletion(Core& core, std::uint32_t slot, std::uint8_t argument);
std::uint8_t acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> out);

}  // namespace psx::cd

// The native CD library's state for the installed library, one per Game.
class Cd {
 public:
  struct StockResponse {
    std::array<std::uint8_t, 8> bytes{};
    // Writes the eight bytes to guest memory; nothing for address 0.
    void publish(Core& core, std::uint32_t address) const;
  };

  Game* game = nullptr;
  const psx::cd::StockLibcd* installed = nullptr;
  StockResponse response;
  bool responseValid = false;
  std::int32_t position = -1;
  std::uint32_t finiteReadRunning = 0;
  std::uint32_t finiteReadInProgress = 0;
  std::uint32_t streaming = 0;
  std::uint64_t paceAnchorField = 0;
  std::uint32_t paceAnchorLba = 0;
  std::uint8_t paceAnchored = 0;
  std::array<std::uint8_t, 2352> sectorBuffer{};
  std::int32_t sectorCursor = 0;
  std::int32_t sectorLimit = 0;
  std::int32_t sectorLba = -1;
  // Ready completions delivered from the interrupt, and owed when they could not be.
  std::uint32_t readyDelivered = 0;
  std::uint32_t readyOwed = 0;
};
