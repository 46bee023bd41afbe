#pragma once
// Records the pad word the guest sees, frame by frame and keyed by the title's input phase, into
// an in-memory recording and an optional streaming sink; can instead feed the guest a recorded
// session (replay), or fast-forward through one and hand control to the player (resume). A resumed
// session keeps recording, so it can itself be resumed later.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/input/pad_phase_replay.h"
#include "runtime/psx/input/pad_recording.h"

namespace psx::input {

struct PadSessionConfig {
  std::string recordPath;
  std::string replayPath;
  std::string resumePath;
  bool windowShown = false;
  bool hostOnlyScreen = false;
  std::function<CardSnapshot()> cardSnapshot;
};

class PadRecordReplay {
 public:
  // The default sink and its rotated predecessors, relative to the working directory.
  static constexpr const char* kDefaultSink = "scratch/bin/pad_session.pad";
  static constexpr int kRotations = 5;
  static std::string rotatedSinkPath(int n);

  // Once per Game, at its first pad frame.
  void configure(const PadSessionConfig& config);
  // One pad frame: the word the guest sees.
  std::uint16_t service(std::uint64_t phase, std::uint16_t live);
  // Writes the recording (limit 0: all of it). False for no path, no frames or a failed write,
  // with the reason in `why` when it is given (a failed write is logged too).
  bool saveRecording(const char* path, std::uint64_t limit, std::string* why = nullptr) const;

  // A replay exists and still drives the pad.
  bool replayDriving() const { return replay != nullptr && replay->driving(); }
  // Resuming and the replay still drives: the rest of the run goes unpaced and muted.
  bool fastForwarding() const { return resume && replayDriving(); }

  bool configured = false;
  // Why the replay this run was asked for was refused (not a resume's); empty when none was.
  std::string replayRefusal;
  std::uint32_t servicedFrames = 0;
  PadRecording recording;
  std::vector<std::uint8_t> cardBytes;
  std::unique_ptr<PadRecordingWriter> sink;
  std::unique_ptr<PhaseReplay> replay;
  bool resume = false;
  bool handOverAnnounced = false;
  bool firstFrameTestDone = false;

 private:
  struct LoadedReplay {
    std::string path;
    std::optional<PadRecording> decoded;  // none: the file was refused
  };
  LoadedReplay readReplay(const std::string& path);
  void openSink(const PadSessionConfig& config, const LoadedReplay& loaded);
  void installReplay(LoadedReplay& loaded);
};

}  // namespace psx::input
