/*
 * Finds where the guest clock stands within the display fields and moves it from one presentation
 * to the next. planDisplayWait works out the end of the next part without changing state;
 * displayWaitEndTicks reports that end and advanceDisplayFields commits it, so the two agree while
 * the state stays the same between them.
 */
#include "runtime/psx/machine/clock/emulated_time.h"

#include <limits>

namespace psx::frame {

std::uint32_t EmulatedTime::fieldsSinceBoundary(std::uint32_t r) const {
  if (r == 0 || now <= boundary) return 0;
  const u128 fields = (now - boundary) / fieldPeriod(r);
  return fields > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(fields);
}

std::uint64_t EmulatedTime::ticksToNextField(std::uint32_t r) const {
  if (r == 0) return 0;
  const u128 period = fieldPeriod(r);
  const u128 elapsed = now > boundary ? now - boundary : 0;
  // Strictly the next boundary: when now lies exactly on one, the result is a full period, not 0.
  const u128 remaining = period * (elapsed / period + 1) - elapsed;
  // Rounds up, so advancing by the result reaches the boundary: 10.25 ticks remaining give 11.
  return wholeTicks(remaining + ((u128{1} << 32) - 1));
}

std::uint64_t EmulatedTime::hSyncCountAt(u128 time, std::uint32_t r, std::uint32_t lines) {
  if (r == 0 || lines == 0) return 0;
  return static_cast<std::uint64_t>(time * r * lines / kFixedMilliHzClock);
}

EmulatedTime::DisplayWait EmulatedTime::planDisplayWait(std::uint32_t fields, std::uint32_t parts,
                                                        std::uint32_t r) const {
  DisplayWait wait;
  // A part continues its frame only under the same cadence; a changed one starts a new frame at
  // the boundary.
  if (partsDone != 0 && fields == cadenceFields && parts == cadenceParts) {
    wait.anchor = anchor;
    wait.part = partsDone + 1;
  } else {
    // A fresh frame. When the guest ran past the frame's whole span, the boundary catches up by
    // whole field periods only, so the frame ends within one period before now.
    const u128 span = fieldSpan(fields, r);
    wait.anchor = boundary;
    if (now > boundary + span) {
      const u128 period = fieldPeriod(r);
      // For a one-field frame with now 3.5 periods past the boundary, the anchor moves 2 periods
      // and the frame ends at 3.
      wait.anchor = boundary + period * ((now - boundary - span) / period);
    }
    wait.part = 1;
  }
  wait.end = wait.anchor + partEnd(fields, parts, wait.part, r);
  return wait;
}

std::optional<std::uint64_t> EmulatedTime::displayWaitEndTicks(std::uint32_t fields, std::uint32_t parts,
                                                               std::uint32_t r) const {
  if (fields == 0 || parts == 0 || r == 0) return std::nullopt;
  return wholeTicks(planDisplayWait(fields, parts, r).end);
}

bool EmulatedTime::advanceDisplayFields(std::uint32_t fields, std::uint32_t parts, std::uint32_t r) {
  if (fields == 0 || parts == 0 || r == 0) return false;
  const DisplayWait wait = planDisplayWait(fields, parts, r);
  anchor = wait.anchor;
  cadenceFields = fields;
  cadenceParts = parts;
  partsDone = wait.part == parts ? 0 : wait.part;
  boundary = wait.end;
  // A late frame moves only the boundary; now never goes back.
  if (wait.end > now) now = wait.end;
  return true;
}

}  // namespace psx::frame
