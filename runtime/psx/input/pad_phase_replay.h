#pragma once
// Replays a pad recording by following the game's input phases rather than absolute frame
// numbers: a segment's words are given while the game reports the segment's phase key, neutral
// input is held while the game has not reached the next recorded phase yet, and segments without
// any button are skipped when the game passes them by. A replay that waits too long stalls.

#include <cstdint>
#include <optional>

#include "runtime/psx/input/pad_recording.h"

namespace psx::input {

class PhaseReplay {
 public:
  enum class State : std::uint8_t { driving = 0, complete = 1, stalled = 2 };
  static constexpr std::uint32_t kDefaultWaitLimit = 3600;

  PhaseReplay(PadRecording replayed, std::uint32_t limit);

  // The word for this pad frame, or nothing once the replay no longer drives the pad.
  std::optional<std::uint16_t> next(std::uint64_t phase);
  bool driving() const { return state == State::driving; }

  PadRecording recording;
  std::uint32_t waitLimit = kDefaultWaitLimit;
  State state = State::driving;
  std::uint64_t segments = 0;
  std::uint64_t recordedFrames = 0;
  std::uint32_t delivered = 0;
  std::uint64_t current = 0;
  std::uint32_t framesIntoSegment = 0;
  bool inSegment = false;
  std::uint32_t waited = 0;

 private:
  bool matches(std::uint64_t index, std::uint64_t phase) const;
  std::uint16_t emit();
  std::optional<std::uint16_t> wait(std::uint64_t phase);
  void closeCurrent();
  void enter(std::uint64_t index);
};

}  // namespace psx::input
