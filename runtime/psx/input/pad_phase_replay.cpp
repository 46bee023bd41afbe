/*
 * Plays a recording back by game phase rather than by absolute frame, so loads of a different
 * length do not shift the input. Each call to next either delivers one recorded word, holds
 * neutral while the game's phase and the recording disagree, or returns nothing once the replay
 * has completed or stalled. Neither of those states goes back to driving.
 */
#include "runtime/psx/input/pad_phase_replay.h"

#include "brisel/log.h"

namespace psx::input {

namespace {
const brisel::Channel kPadphase{"padphase"};
}  // namespace

// The counts are read from the member because the argument has been moved from. An empty recording
// completes at once, so next never indexes a missing segment.
PhaseReplay::PhaseReplay(PadRecording replayed, std::uint32_t limit)
    : recording(std::move(replayed)),
      waitLimit(limit),
      segments(recording.segments.size()),
      recordedFrames(recording.frames) {
  if (segments == 0) state = State::complete;
}

bool PhaseReplay::matches(std::uint64_t index, std::uint64_t phase) const {
  const std::uint64_t key = recording.segments[index].key;
  return key == kUnkeyedPhase || key == phase;
}

std::optional<std::uint16_t> PhaseReplay::next(std::uint64_t phase) {
  if (state != State::driving) return std::nullopt;
  if (inSegment) {
    if (matches(current, phase)) {
      if (framesIntoSegment < recording.segments[current].frames()) return emit();
      // The game has stayed in this phase longer than the recording did, so neutral is held until
      // the phase changes.
      return wait(phase);
    }
    closeCurrent();
    if (state != State::driving) return std::nullopt;
  }
  // Looks ahead past segments without input, but not beyond the first that holds some. With
  // segments 2 and 3 neutral and 4 holding input, phase 4's key enters 4, while segment 5's key
  // waits.
  for (std::uint64_t index = current; index < segments; ++index) {
    if (matches(index, phase)) {
      enter(index);
      return emit();
    }
    if (recording.segments[index].inputFramesFrom(0) != 0) break;
  }
  return wait(phase);
}

std::uint16_t PhaseReplay::emit() {
  const PadSegment& segment = recording.segments[current];
  const std::uint16_t word = segment.maskAt(framesIntoSegment);
  framesIntoSegment += 1;
  delivered += 1;
  // The last word is still returned; the following call returns nothing.
  if (current + 1 == segments && framesIntoSegment == segment.frames()) {
    state = State::complete;
    brisel::info("padphase", "replay COMPLETE: all {} segment(s) consumed, {} of {} recorded frame(s) delivered",
                 segments, delivered, recordedFrames);
  }
  return word;
}

// With a limit of 3, three calls give neutral and the fourth stalls. Only entering a segment
// resets the count, so overrun after one segment and the gap before the next add up.
std::optional<std::uint16_t> PhaseReplay::wait(std::uint64_t phase) {
  if (waited < waitLimit) {
    waited += 1;
    return std::uint16_t{0xFFFF};
  }
  state = State::stalled;
  const PadSegment& segment = recording.segments[current];
  brisel::error("padphase",
                "replay STALLED at segment {} of {}: the recording {} phase {} ({} recorded frame(s), {} delivered) "
                "but the game has been in phase {} for {} frame(s). The replay stops driving the pad here, so "
                "nothing after this point follows the recording",
                current + 1, segments, inSegment ? "had finished" : "expects", describePhase(segment.key),
                segment.frames(), framesIntoSegment, describePhase(phase), waited);
  return std::nullopt;
}

void PhaseReplay::closeCurrent() {
  const PadSegment& segment = recording.segments[current];
  // Undelivered neutral frames are dropped silently; only lost button input earns a warning.
  if (const std::uint64_t lost = segment.inputFramesFrom(framesIntoSegment); lost != 0) {
    brisel::warn("padphase",
                 "phase {} (segment {} of {}) ended after {} of {} recorded frame(s); {} recorded frame(s) holding "
                 "a button were never delivered",
                 describePhase(segment.key), current + 1, segments, framesIntoSegment, segment.frames(), lost);
  }
  if (current + 1 < segments) {
    current += 1;
    framesIntoSegment = 0;
    inSegment = false;
    return;
  }
  state = State::complete;
  brisel::info("padphase", "replay COMPLETE: the last phase ended; {} of {} recorded frame(s) delivered", delivered,
               recordedFrames);
}

void PhaseReplay::enter(std::uint64_t index) {
  // Must be taken before current moves to the new segment.
  const std::uint64_t skipped = index - current;
  current = index;
  framesIntoSegment = 0;
  inSegment = true;
  const PadSegment& segment = recording.segments[index];
  if (skipped != 0) {
    brisel::info("padphase",
                 "{} neutral-only segment(s) before segment {} were never observed; they held no input, so nothing "
                 "recorded was lost",
                 skipped, index + 1);
  }
  if (waited != 0) {
    brisel::info("padphase", "entered phase {} (segment {} of {}) after holding neutral input for {} frame(s)",
                 describePhase(segment.key), index + 1, segments, waited);
  }
  brisel::debug(kPadphase, "segment {} of {}: phase {}, {} recorded frame(s)", index + 1, segments,
                describePhase(segment.key), segment.frames());
  waited = 0;
}

}  // namespace psx::input
