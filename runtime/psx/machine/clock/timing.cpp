/*
 * Drives the guest clock and delivers what falls due as it moves. Executed instructions advance it
 * in small steps, while advanceDisplayFields jumps to the end of a presentation, stopping on the
 * way at each CD event it services. Presentations then become whole fields through a fractional
 * phase, and each whole field raises a VBlank. The counters hold no running state: they are
 * derived from the current time and the values latched at their last write.
 */
#include "runtime/psx/machine/clock/timing.h"

#include <algorithm>
#include <limits>

#include "runtime/psx/machine/debug/field_digest.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/sio/sio_pad.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace psx::frame {
namespace {

u128 gcd128(u128 a, u128 b) {
  while (b != 0) {
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Without machine parts or a GPU device the answer is false, so rate and line count fall back to
// NTSC.
bool isPal(const MachineParts* parts) {
  return parts != nullptr && parts->core.gpuDevice != nullptr && parts->core.gpuDevice->displayArea().isPal;
}

}  // namespace

// The context must point to a Timing, since the cast is unchecked.
std::uint64_t Timing::readEmulatedCpuTicks(void* context) {
  return static_cast<const Timing*>(context)->emulatedCpuTicks();
}

void Timing::advanceGuestInstructionTicks(std::uint32_t ticks) {
  // Counts executed instructions only, whereas the emulated time also moves with display waits.
  instructionTicks += ticks;
  time.advanceInstructions(ticks);
  if (parts != nullptr) parts->sio0.service();
  serviceCdc();
}

void Timing::serviceCdc() {
  if (cdc == nullptr || !cdcService(*cdc)) return;
  if (parts != nullptr) parts->core.irqStatLatch();
}

std::optional<std::uint64_t> Timing::nextCdDeadline() const {
  std::uint64_t tick = 0;
  if (cdc == nullptr || !cdcDeadline(*cdc, tick)) return std::nullopt;
  return tick;
}

std::optional<std::uint64_t> Timing::ticksUntilDeviceEvent() const {
  const std::optional<std::uint64_t> deadline = nextCdDeadline();
  if (!deadline) return std::nullopt;
  const std::uint64_t now = emulatedCpuTicks();
  // An overdue event gives 0 instead of wrapping around below zero.
  return *deadline > now ? *deadline - now : 0;
}

void Timing::deliverPendingInterrupts() {
  // irqPendingEnabled latches the CD controller's raised interrupt into I_STAT first, so one
  // raised by the service just before is seen by this poll.
  if (parts != nullptr && parts->core.irqPendingEnabled() != 0) parts->hle.irqPoll(parts->core);
}

// Runs the CD events due before endTick, each with the clock at its own tick, so guest handlers
// read the time of the event and not the end of the wait. The limit is exclusive.
void Timing::serviceDeviceEventsBefore(std::uint64_t endTick) {
  deliverPendingInterrupts();
  std::optional<std::uint64_t> deadline = nextCdDeadline();
  if (!deadline || *deadline >= endTick) return;
  time.advanceTo(*deadline);
  for (;;) {
    const std::uint64_t t0 = emulatedCpuTicks();
    serviceCdc();
    deliverPendingInterrupts();
    deadline = nextCdDeadline();
    // An event that did not move past t0 would repeat forever; it waits for the next service.
    if (!deadline || *deadline >= endTick || *deadline <= t0) return;
    time.advanceTo(*deadline);
  }
}

bool Timing::advanceDisplayFields(FieldCadence cadence, std::uint32_t rateMilliHz) {
  // The signed casts refuse 0 and also counts from 0x80000000 up.
  if (rateMilliHz == 0 || static_cast<std::int32_t>(cadence.fields) <= 0 ||
      static_cast<std::int32_t>(cadence.parts) <= 0) {
    return false;
  }
  if (const std::optional<std::uint64_t> end = time.displayWaitEndTicks(cadence.fields, cadence.parts, rateMilliHz)) {
    // This must come before the clock advances: afterwards the events inside the wait could no
    // longer be seen at their own ticks.
    serviceDeviceEventsBefore(*end);
  }
  if (!time.advanceDisplayFields(cadence.fields, cadence.parts, rateMilliHz)) return false;
  if (parts != nullptr) {
    parts->core.hostTurnClock.onDisplayField(parts->core);
    parts->sio0.service();
  }
  const std::uint32_t whole = consumeCompletedDisplayFields(cadence);
  if (parts != nullptr) {
    // Every completed field reaches the guest as its own VBlank: one still pending is delivered
    // before the next is raised.
    for (std::uint32_t i = 0; i < whole; ++i) {
      if (parts->core.irqPendingEnabled(IrqBit::vblank)) parts->hle.irqPoll(parts->core);
      parts->core.raiseInterrupt(IrqBit::vblank);
    }
  }
  // Services the controller at the new time, which covers an event due exactly at the end that the
  // exclusive limit above left waiting.
  serviceCdc();
  if (parts != nullptr) parts->fieldDigest.recordField(*parts);
  return true;
}

// Adds fields / parts to the phase as an exact fraction, returns the whole fields and keeps the
// rest. With cadence {3, 2} from phase 0/1, the first part makes 3/2: one field, phase 1/2. The
// second makes 4/2: two fields, phase 0/1. Two parts thus yield exactly three fields.
std::uint32_t Timing::consumeCompletedDisplayFields(FieldCadence cadence) {
  if (cadence.parts == 0) return 0;
  const u128 g = gcd128(phaseDenominator, cadence.parts);
  const u128 numerator = phaseNumerator * (cadence.parts / g) + u128{cadence.fields} * (phaseDenominator / g);
  const u128 denominator = phaseDenominator * (cadence.parts / g);
  const u128 whole = numerator / denominator;
  const u128 remainder = numerator % denominator;
  if (remainder == 0) {
    phaseNumerator = 0;
    phaseDenominator = 1;
  } else {
    // Reducing the remainder keeps the denominator from growing as cadences change.
    const u128 common = gcd128(remainder, denominator);
    phaseNumerator = remainder / common;
    phaseDenominator = denominator / common;
  }
  return whole > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(whole);
}

DisplayFieldRate Timing::displayFieldRate() const { return isPal(parts) ? kPalFieldRate : kNtscFieldRate; }

std::uint32_t Timing::linesPerField() const { return isPal(parts) ? kPalLinesPerField : kNtscLinesPerField; }

std::uint32_t Timing::vsyncFields(std::uint32_t requestedFields) const {
  // At least one more than the fields already elapsed, so the wait ends at a boundary still ahead.
  return std::max(requestedFields, fieldsSinceBoundary() + 1);
}

std::uint32_t Timing::noteVSyncWait(std::uint32_t requestedFields) {
  // Fields already taken by steps without a wait count towards the request: with 4 requested and 1
  // counted, 3 are left.
  const std::uint32_t still = countedFields >= requestedFields ? 0 : requestedFields - countedFields;
  stepFields = std::max(fieldsSinceBoundary() + 1, still);
  return stepFields;
}

std::uint32_t Timing::takeStepFields() {
  // A noted wait is used once and restarts the count for the next one.
  if (stepFields != 0) {
    const std::uint32_t fields = stepFields;
    stepFields = 0;
    countedFields = 0;
    return fields;
  }
  // With no wait noted, the step covers the fields that elapsed, but at least one, and the sum
  // saturates.
  const std::uint32_t fields = std::max<std::uint32_t>(1, fieldsSinceBoundary());
  countedFields = countedFields > std::numeric_limits<std::uint32_t>::max() - fields
                      ? std::numeric_limits<std::uint32_t>::max()
                      : countedFields + fields;
  return fields;
}

std::uint64_t Timing::rootCounter2() const {
  const std::uint32_t syncMode = (rootCounter2Mode >> 1) & 3;
  // With synchronisation enabled, modes 0 and 3 stop this counter, so it stays at its last written
  // value.
  if ((rootCounter2Mode & 1) != 0 && (syncMode == 0 || syncMode == 3)) return rootCounter2Value;
  const std::uint64_t now = emulatedCpuTicks();
  const std::uint64_t elapsed = now > rootCounter2WriteTime ? now - rootCounter2WriteTime : 0;
  std::uint64_t count = rootCounter2Value + ((rootCounter2Mode & 0x200) != 0 ? elapsed >> 3 : elapsed);
  // Wraps at the target: 1000 ticks at one eighth speed count 125, which reads as 25 with target
  // 100. A target of 0 reads as 0 and avoids a division by zero.
  if ((rootCounter2Mode & 8) != 0) count %= rootCounter2Target == 0 ? 1 : rootCounter2Target;
  return count;
}

void Timing::rootCounter2WriteValue(std::uint16_t value) {
  rootCounter2Value = value;
  rootCounter2WriteTime = emulatedCpuTicks();
}

void Timing::rootCounter2WriteMode(std::uint32_t value) {
  rootCounter2Mode = value & 0x3FF;
  // A mode write restarts the count from zero, while a value write leaves the mode alone.
  rootCounter2Value = 0;
  rootCounter2WriteTime = emulatedCpuTicks();
}

void Timing::rootCounter2WriteTarget(std::uint32_t value) { rootCounter2Target = value & 0xFFFF; }

std::uint64_t Timing::hSyncTotal() const { return time.hSyncCount(displayFieldRate().milliHz(), linesPerField()); }

std::uint64_t Timing::hSyncsSinceDisplayBoundary() const {
  return time.hSyncsSinceBoundary(displayFieldRate().milliHz(), linesPerField());
}

Timing::FieldPosition Timing::displayField() const {
  // Fields are numbered from tick 0 of the clock, not from the last display boundary.
  const std::uint64_t total = hSyncTotal();
  const std::uint32_t lines = linesPerField();
  return {total / lines, total % lines};
}

Timing::ClockSnapshot Timing::clockSnapshot() const {
  return {time.now, time.boundary, phaseNumerator, phaseDenominator, stepFields, countedFields};
}

void Timing::restoreClockSnapshot(const ClockSnapshot& snapshot) {
  time.now = snapshot.time;
  time.boundary = snapshot.boundary;
  phaseNumerator = snapshot.phaseNumerator;
  // The phase arithmetic divides by this, so a zero from a snapshot becomes 1.
  phaseDenominator = snapshot.phaseDenominator == 0 ? 1 : snapshot.phaseDenominator;
  stepFields = snapshot.stepFields;
  countedFields = snapshot.countedFields;
  // The snapshot carries no anchor, so an unfinished frame cannot be continued; the next advance
  // starts a fresh one at the restored boundary.
  time.restartCadence();
}

}  // namespace psx::frame
