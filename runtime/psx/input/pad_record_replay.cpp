/*
 * Decides once where the guest's pad words come from and where they are kept, then supplies one
 * word for each pad frame. configure binds a new in-memory recording to the current card, reads
 * the replay or resume file, opens the streaming sink and installs the replay, in that order.
 * After that, service takes the word from the replay while it drives and the live word otherwise,
 * and appends it to the recording and the sink. A refusal leaves replay or sink null, which
 * service takes as live input or no streaming.
 */
#include "runtime/psx/input/pad_record_replay.h"

#include <filesystem>
#include <system_error>

#include "brisel/log.h"
#include "runtime/psx/input/pad_recording_format.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::input {

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  // equivalent gives false when a file is missing, so the paths are then compared as text, made
  // absolute and normalised: "a/../b.pad" and "b.pad" match even before the file exists.
  return std::filesystem::absolute(a, error).lexically_normal() ==
         std::filesystem::absolute(b, error).lexically_normal();
}

}  // namespace

std::string PadRecordReplay::rotatedSinkPath(int n) { return fmt::format("scratch/bin/pad_session.{}.pad", n); }

void PadRecordReplay::configure(const PadSessionConfig& config) {
  configured = true;
  CardSnapshot snapshot;
  if (config.cardSnapshot) snapshot = config.cardSnapshot();
  recording = PadRecording(snapshot.identity());
  cardBytes = std::move(snapshot.bytes);
  if (config.hostOnlyScreen) {
    brisel::info("padrec", "live input only: no recording sink, no replay, no resume (host-only screen)");
    return;
  }

  std::string replayPath = config.replayPath;
  if (!config.resumePath.empty()) {
    if (!replayPath.empty()) {
      brisel::warn("padrec",
                   "both KESTRUN_PAD_RESUME and KESTRUN_PAD_REPLAY are set — using RESUME ({}) and IGNORING REPLAY "
                   "({}); they are two different intentions",
                   config.resumePath, replayPath);
    }
    replayPath = config.resumePath;
    // Set before readReplay runs, because it chooses that method's wording and keeps a resume's
    // failure out of replayRefusal.
    resume = true;
  }
  // The replayed file is read before the sink opens: the default sink rotates its own file away,
  // and resuming from the session's own recording must still find it.
  LoadedReplay loaded;
  if (!replayPath.empty()) loaded = readReplay(replayPath);
  openSink(config, loaded);
  if (loaded.decoded) installReplay(loaded);
  // installReplay turns away only a plain replay, so a resume without a replay here means that its
  // file could not be read or decoded.
  if (resume && replay == nullptr) {
    brisel::error("padrec",
                  "KESTRUN_PAD_RESUME={} produced no replay — this run starts from BOOT with no replayed input. Not "
                  "fast-forwarding",
                  config.resumePath);
    resume = false;
  }
}

// The path is returned even when the file is refused: openSink takes a path without a decoded
// recording as the sign of a file it must not overwrite.
PadRecordReplay::LoadedReplay PadRecordReplay::readReplay(const std::string& path) {
  const char* what = resume ? "resume" : "replay";
  LoadedReplay loaded{path, std::nullopt};
  std::string error;
  const std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(path, error);
  if (!bytes) {
    brisel::error("padrec", "{} REFUSED: {}", what, error);
    if (!resume) replayRefusal = error;
    return loaded;
  }
  DecodedPadRecording decoded = PadRecording::decode(*bytes);
  if (!decoded.ok()) {
    brisel::error("padrec", "{} REFUSED: {}: {}", what, path, decoded.refusal());
    if (!resume) replayRefusal = path + ": " + decoded.refusal();
    return loaded;
  }
  loaded.decoded = std::move(decoded.recording());
  return loaded;
}

void PadRecordReplay::openSink(const PadSessionConfig& config, const LoadedReplay& loaded) {
  std::string path = config.recordPath;
  // A resume path alone does not rule out the default sink, so a resumed session with a window is
  // streamed again.
  const bool useDefault = path.empty() && config.replayPath.empty() && config.windowShown;
  if (useDefault) path = kDefaultSink;
  // A record path of "0" turns the sink off: being non-empty, it also keeps the default from being
  // chosen above.
  if (path.empty() || path == "0") return;
  // A refused recording is kept as it is: neither truncated by the sink nor rotated away.
  if (!loaded.path.empty() && !loaded.decoded && sameFile(path, loaded.path)) {
    brisel::error("padrec", "recording sink NOT opened: {} holds the refused {} file; it is kept as it is", path,
                  resume ? "resume" : "replay");
    return;
  }
  const char* suffix = "";
  if (useDefault) {
    // The earlier sessions are renamed in the sink's folder: not where a link there leads.
    if (const std::optional<Fs::Link> link =
            Fs::scratchLink(std::filesystem::path(path).parent_path().string())) {
      brisel::error("padrec", "recording sink NOT opened: {}", Fs::refusal(*link));
      return;
    }
    std::error_code ignored;
    // The renames start at the oldest slot, 4 to 5, then 3 to 4, 2 to 3 and 1 to 2, so only the
    // file in slot 5 is replaced. Going upwards would carry slot 1 over the later ones. Errors are
    // ignored because a slot may not exist yet.
    for (int n = kRotations - 1; n >= 1; --n) std::filesystem::rename(rotatedSinkPath(n), rotatedSinkPath(n + 1), ignored);
    std::filesystem::rename(kDefaultSink, rotatedSinkPath(1), ignored);
    suffix = " (prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)";
  }
  std::string error;
  // The file is bound to this run's card, not to the card named in a resumed file, since configure
  // built the recording from the current snapshot.
  std::unique_ptr<PadRecordingWriter> writer = PadRecordingWriter::open(path, recording.identity, error);
  if (writer == nullptr) {
    brisel::error("padrec", "recording sink NOT opened: {}", error);
    return;
  }
  sink = std::move(writer);
  brisel::info("padrec", "recording -> {} (phase-keyed v{}, card {}){}", path, pad_file::kEndedVersion,
               recording.identity.describe(), suffix);
}

void PadRecordReplay::installReplay(LoadedReplay& loaded) {
  const char* what = resume ? "resume" : "replay";
  PadRecording& decoded = *loaded.decoded;
  if (decoded.identity.kind == 0) {
    brisel::warn("padrec",
                 "{} {} does not record which memory card it started from (a migrated raw recording); a route that "
                 "branches on the card's contents may not follow it",
                 what, loaded.path);
  } else if (decoded.identity != recording.identity) {
    if (!resume) {
      brisel::error("padrec",
                    "replay REFUSED: {} was recorded against card {}, this run's card is {}. The title's front end "
                    "branches on what the card holds, so the same presses would answer a different screen. Point "
                    "KESTRUN_CARD at a copy of the recorded card, or re-record",
                    loaded.path, decoded.identity.describe(), recording.identity.describe());
      replayRefusal = loaded.path + " was recorded against another memory card";
      return;
    }
    brisel::warn("padrec",
                 "resume: {} was recorded against card {}, this run's card is {} (the session saved since). Resuming "
                 "anyway; the phase report says where the route departs if it does",
                 loaded.path, decoded.identity.describe(), recording.identity.describe());
  }
  // Asked before the next line moves the recording away; the log line after it still needs the
  // answer.
  const bool keyed = decoded.keyed();
  replay = std::make_unique<PhaseReplay>(std::move(decoded), PhaseReplay::kDefaultWaitLimit);
  brisel::info("padrec", "{} {} frame(s) in {} {} segment(s) <- {}{}", resume ? "RESUMING from" : "replaying",
               replay->recordedFrames, replay->segments, keyed ? "phase-keyed" : "UNKEYED (absolute from boot)",
               loaded.path,
               resume ? " (fast-forward: unpaced, muted, FMVs uncapped — control is handed over when the recording "
                        "runs out)"
                      : "");
}

std::uint16_t PadRecordReplay::service(std::uint64_t phase, std::uint16_t live) {
  servicedFrames += 1;
  std::uint16_t word = live;
  // The test waits for the first frame because configure is not told the phase. An unkeyed
  // recording passes it, and later frames may report kUnkeyedPhase without ending the replay here.
  if (replay != nullptr && !firstFrameTestDone) {
    firstFrameTestDone = true;
    if (phase == kUnkeyedPhase && replay->recording.keyed()) {
      brisel::error("padrec",
                    "replay REFUSED: the recording is phase-keyed but this title declares no input phase "
                    "(GameRuntime::inputPhase), so no segment could ever be matched");
      if (!resume) replayRefusal = "the recording is phase-keyed but this title declares no input phase";
      replay.reset();
      resume = false;
    }
  }
  if (replay != nullptr) {
    if (const std::optional<std::uint16_t> replayed = replay->next(phase)) {
      word = *replayed;
    } else if (resume && !handOverAnnounced) {
      // servicedFrames already includes this frame, so its 0-based number is one less: after 100
      // replayed frames the count is 101 and frame 100 is logged. The zero case covers a wrapped
      // 32-bit counter.
      brisel::info("padrec",
                   "RESUME handed over at pad frame {} — real-time pacing, sound and control are yours. This "
                   "session keeps recording, so you can resume from here too",
                   servicedFrames == 0 ? 0 : servicedFrames - 1);
      handOverAnnounced = true;
    }
  }
  const PadFrame frame{phase, word};
  // The recording must take the frame first: how it landed tells the sink which bytes to write,
  // and the two stay in step only if each frame goes to both.
  const PadAppend how = recording.append(frame);
  if (sink != nullptr) sink->append(frame, how);
  return word;
}

bool PadRecordReplay::saveRecording(const char* path, std::uint64_t limit, std::string* why) const {
  const auto refused = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (path == nullptr) return refused("no path was given");
  // An empty recording would encode to a file that decode refuses.
  if (recording.frames == 0) return refused("no pad frame has been recorded yet");
  const std::vector<std::uint8_t> bytes = recording.encode(limit);
  std::string error;
  if (!Fs::writeFile(path, bytes.data(), bytes.size(), error)) {
    brisel::error("padrec", "{}", error);
    return refused(std::move(error));
  }
  return true;
}

}  // namespace psx::input
