#pragma once
// The clock of one Game: the guest's emulated CPU time, the last display-field boundary and the
// bookkeeping that turns presentations of title frames into whole display fields. Devices read
// time here; the devices whose events fall due are serviced here; one VBlank is raised per
// completed field; root counter 2 and the hsync counter are computed from it on read.
//
// Only executed guest instructions and paced display fields move the clock (and CD events
// serviced inside a field wait, which jump it to each event's own tick, and state restores).

#include <cstdint>
#include <optional>

#include "runtime/psx/machine/clock/emulated_time.h"

namespace psx {
struct MachineParts;
}

namespace psx::cd {
class CdController;
}

namespace psx::frame {

class Timing {
 public:
  // The clock as the timing save-state section carries it: the 32.32 time and field boundary
  // and the field phase, all whole.
  struct ClockSnapshot {
    u128 time = 0;
    u128 boundary = 0;
    u128 phaseNumerator = 0;
    u128 phaseDenominator = 1;
    std::uint32_t stepFields = 0;
    std::uint32_t countedFields = 0;
  };

  struct FieldPosition {
    std::uint64_t field = 0;
    std::uint64_t line = 0;
  };

  std::uint64_t emulatedCpuTicks() const { return time.nowTicks(); }
  static std::uint64_t readEmulatedCpuTicks(void* context);
  // Binds the CD-ROM controller to this clock (defined beside the controller's ports, so the
  // machine reaches the controller only through the calls bound here).
  void bindCdcClock(psx::cd::CdController* controller);

  void advanceGuestInstructionTicks(std::uint32_t ticks);
  void serviceCdc();
  // Takes the controller's raised interrupt, if any.
  bool takeCdcIrq() { return cdc != nullptr && cdcTakeIrq(*cdc); }
  // Holds back the controller's owed data-ready completions; false when they were held already
  // (or there is no controller), so only the outermost hold releases them.
  bool holdCdcCompletions() { return cdc != nullptr && cdcHold(*cdc, true); }
  // Lets them go and services the controller, so the held work is delivered.
  void releaseCdcCompletions() {
    cdcHold(*cdc, false);
    serviceCdc();
  }
  void serviceDeviceEventsBefore(std::uint64_t endTick);
  bool advanceDisplayFields(FieldCadence cadence, std::uint32_t rateMilliHz);
  std::uint32_t consumeCompletedDisplayFields(FieldCadence cadence);
  std::optional<std::uint64_t> ticksUntilDeviceEvent() const;

  std::uint64_t displayBoundaryTicks() const { return time.boundaryTicks(); }
  DisplayFieldRate displayFieldRate() const;
  std::uint32_t linesPerField() const;
  std::uint64_t ticksToNextField() const { return time.ticksToNextField(displayFieldRate().milliHz()); }

  std::uint32_t vsyncFields(std::uint32_t requestedFields) const;
  std::uint32_t noteVSyncWait(std::uint32_t requestedFields);
  std::uint32_t takeStepFields();

  std::uint64_t rootCounter2() const;
  void rootCounter2WriteValue(std::uint16_t value);
  void rootCounter2WriteMode(std::uint32_t value);
  void rootCounter2WriteTarget(std::uint32_t value);

  std::uint64_t hSyncTotal() const;
  std::uint64_t hSyncsSinceDisplayBoundary() const;
  std::uint32_t hSyncCounter() const { return static_cast<std::uint32_t>(hSyncTotal() - hSyncLatch); }
  void hSyncCounterWrite(std::uint16_t value) { hSyncLatch = hSyncTotal() - value; }

  void frameTick() { titleFrames += 1; }
  FieldPosition displayField() const;

  ClockSnapshot clockSnapshot() const;
  void restoreClockSnapshot(const ClockSnapshot& snapshot);

  // --- fields, in order ---
  psx::MachineParts* parts = nullptr;
  std::uint32_t titleFrames = 0;
  std::uint32_t logicFrame = 0;
  std::uint64_t instructionTicks = 0;
  std::uint32_t rootCounter2Mode = 0;    // low 10 bits of the last mode write
  std::uint32_t rootCounter2Target = 0;  // 16 significant bits
  std::uint16_t rootCounter2Value = 0;   // at its last write
  std::uint64_t rootCounter2WriteTime = 0;
  std::uint64_t hSyncLatch = 0;
  EmulatedTime time;
  std::uint32_t stepFields = 0;
  std::uint32_t countedFields = 0;
  u128 phaseNumerator = 0;
  u128 phaseDenominator = 1;

 private:
  std::uint32_t fieldsSinceBoundary() const { return time.fieldsSinceBoundary(displayFieldRate().milliHz()); }
  std::optional<std::uint64_t> nextCdDeadline() const;
  void deliverPendingInterrupts();

  psx::cd::CdController* cdc = nullptr;
  bool (*cdcService)(psx::cd::CdController&) = nullptr;
  bool (*cdcDeadline)(const psx::cd::CdController&, std::uint64_t&) = nullptr;
  bool (*cdcTakeIrq)(psx::cd::CdController&) = nullptr;
  bool (*cdcHold)(psx::cd::CdController&, bool hold) = nullptr;
};

}  // namespace psx::frame
