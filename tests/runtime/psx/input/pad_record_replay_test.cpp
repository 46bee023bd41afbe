/*
 * Tests pad replay at two levels: PhaseReplay alone, stepped with next(phase) over recordings
 * built in memory, and PadRecordReplay, set up by configure and called through service(phase, live
 * word) once per pad frame, against real files. A recording is a series of pad words cut into
 * segments by game phase, and a keyed replay follows the phase the game reports instead of the
 * frame number. configure must come first, as it loads the replay and opens the sink; service then
 * returns the replay's word while one drives and the live word otherwise. Many outcomes are
 * checked through their exact log lines.
 */
#include "runtime/psx/input/pad_record_replay.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace psx::input {
namespace {

using kestrun::test::LogCapture;
using kestrun::test::readFile;

// A stretch is `frames` pad frames of one word in one phase. Neighbouring stretches of the same
// phase end up in one segment.
struct Stretch {
  std::uint64_t phase;
  std::uint16_t word;
  std::uint32_t frames;
};

// The default card equals the one PadSession::config reports, so a replay is refused over its card
// only when a case asks for another.
PadRecording recordingOf(std::initializer_list<Stretch> stretches, CardIdentity card = {1, {}}) {
  PadRecording recording(card);
  for (const Stretch& s : stretches) {
    for (std::uint32_t i = 0; i < s.frames; ++i) recording.append({s.phase, s.word});
  }
  return recording;
}

// Feeds the replay `frames` pad frames in `phase`, collecting what it gives (nullopt as -1).
std::vector<int> feed(PhaseReplay& replay, std::uint64_t phase, int frames) {
  std::vector<int> out;
  for (int i = 0; i < frames; ++i) {
    const std::optional<std::uint16_t> word = replay.next(phase);
    // -1 lies outside the 16-bit words, so a replay that gives nothing can't be mistaken for
    // neutral 0xFFFF.
    out.push_back(word ? int{*word} : -1);
  }
  return out;
}

TEST(PhaseReplay, SkipsNeutralSegmentsTheGamePassesBy) {
  LogCapture log;
  PhaseReplay replay(recordingOf({{5, 0xBFFF, 10}, {6, 0xFFFF, 4}, {7, 0xFFF7, 2}}), 3600);
  EXPECT_EQ(feed(replay, 5, 10), std::vector<int>(10, 0xBFFF));
  // The game goes from phase 5 straight to 7. Phase 6 held only 0xFFFF, so it is skipped, 10 + 2 =
  // 12 of the 16 frames are delivered, and the third call finds the replay complete.
  EXPECT_EQ(feed(replay, 7, 3), (std::vector<int>{0xFFF7, 0xFFF7, -1}));
  EXPECT_EQ(replay.state, PhaseReplay::State::complete);
  EXPECT_TRUE(log.has("padphase", "1 neutral-only segment(s) before segment 3 were never observed; they held no "
                                  "input, so nothing recorded was lost"));
  EXPECT_TRUE(log.has("padphase", "replay COMPLETE: all 3 segment(s) consumed, 12 of 16 recorded frame(s) delivered"));
}

TEST(PhaseReplay, HoldsNeutralInputThenStallsWhenTheGameStaysInAFinishedPhase) {
  LogCapture log;
  PhaseReplay replay(recordingOf({{5, 0xBFFF, 10}, {6, 0xFFFE, 1}}), 3600);
  feed(replay, 5, 10);
  // 3600 is the limit given to the constructor: that many neutral frames are allowed in the
  // finished phase, and the call after them stalls the replay.
  const std::vector<int> waiting = feed(replay, 5, 3600);
  EXPECT_EQ(waiting, std::vector<int>(3600, 0xFFFF));
  EXPECT_TRUE(replay.driving());
  EXPECT_EQ(feed(replay, 5, 2), (std::vector<int>{-1, -1}));
  EXPECT_EQ(replay.state, PhaseReplay::State::stalled);
  EXPECT_TRUE(log.has("padphase:error",
                      "replay STALLED at segment 1 of 2: the recording had finished phase 0x5 (10 recorded frame(s), "
                      "10 delivered) but the game has been in phase 0x5 for 3600 frame(s). The replay stops driving "
                      "the pad here, so nothing after this point follows the recording"));
}

TEST(PhaseReplay, WaitsForAPhaseThatHoldsInputAndCountsUndeliveredFrames) {
  LogCapture log;
  // Both phase 5 stretches form one segment of 6 + 4 = 10 frames. After 6 are fed, the four left
  // all hold a button, so leaving the phase is a warning and not a harmless skip.
  PhaseReplay replay(recordingOf({{5, 0xFFFF, 6}, {5, 0xBFFF, 4}, {8, 0xFFEF, 2}}), 3600);
  feed(replay, 5, 6);
  // The game leaves phase 5 early and sits in phase 3 (unrecorded): neutral input while waiting.
  EXPECT_EQ(feed(replay, 3, 2), (std::vector<int>{0xFFFF, 0xFFFF}));
  EXPECT_TRUE(log.has("padphase:warn", "phase 0x5 (segment 1 of 2) ended after 6 of 10 recorded frame(s); 4 "
                                       "recorded frame(s) holding a button were never delivered"));
  EXPECT_EQ(feed(replay, 8, 2), (std::vector<int>{0xFFEF, 0xFFEF}));
  EXPECT_TRUE(log.has("padphase", "entered phase 0x8 (segment 2 of 2) after holding neutral input for 2 frame(s)"));
}

TEST(PhaseReplay, UnkeyedRecordingReplaysFromBootAndCompletesOnItsLastFrame) {
  PhaseReplay replay(recordingOf({{kUnkeyedPhase, 0xFFFF, 2}, {kUnkeyedPhase, 0xBFFF, 1}}), 3600);
  // The reported phase 42 matches nothing recorded; an unkeyed recording ignores it and plays
  // frame by frame.
  EXPECT_EQ(feed(replay, 42, 3), (std::vector<int>{0xFFFF, 0xFFFF, 0xBFFF}));
  // Complete right with the third frame, without a fourth call to notice the end.
  EXPECT_EQ(replay.state, PhaseReplay::State::complete);
  EXPECT_EQ(PhaseReplay(PadRecording{}, 10).state, PhaseReplay::State::complete);
}

// Each case runs in a fresh working directory, as the default sink is relative to it.
class PadSession : public ::testing::Test {
 protected:
  // `dir` is declared before `previous`, so the folder exists when the body enters it; the
  // destructor body leaves it again before `dir` is destroyed.
  PadSession() : previous(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
  ~PadSession() override { std::filesystem::current_path(previous); }

  static PadSessionConfig config(bool window) {
    PadSessionConfig c;
    c.windowShown = window;
    c.cardSnapshot = [] { return CardSnapshot{1, {}, {}}; };
    return c;
  }
  static void save(const std::string& path, const PadRecording& recording) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(path).parent_path());
    kestrun::test::writeFile(path, recording.encode(0));
  }

  kestrun::test::TempDir dir;
  std::filesystem::path previous;
  LogCapture log;
};

TEST_F(PadSession, WindowedRunsRotateFiveDefaultSinks) {
  for (int session = 0; session < 7; ++session) {
    PadRecordReplay recorder;
    recorder.configure(config(true));
    recorder.service(1, static_cast<std::uint16_t>(0xFF00 | session));
  }
  for (int n = 0; n <= 5; ++n) {
    const std::string path = n == 0 ? PadRecordReplay::kDefaultSink : PadRecordReplay::rotatedSinkPath(n);
    DecodedPadRecording decoded = PadRecording::decode(readFile(path));
    ASSERT_TRUE(decoded.ok()) << path;
    // The newest session, 6, is in the default sink and n = 5 holds session 1 (0xFF01); session 0
    // has been pushed out.
    EXPECT_EQ(decoded.recording().segments[0].runs[0].mask, 0xFF00 | (6 - n)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("scratch/bin/pad_session.6.pad"));
  EXPECT_TRUE(log.has("padrec", "recording -> scratch/bin/pad_session.pad (phase-keyed v2, card no card image) "
                                "(prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)"));
}

// The default sink's folder in the run's scratch folder that is a link: the sessions there are
// neither rotated nor replaced, and the line says why.
TEST_F(PadSession, ADefaultSinkFolderThroughALinkIsLeftAsItIs) {
  const kestrun::test::TempDir elsewhere;
  save((elsewhere / "pad_session.pad").string(), recordingOf({{kUnkeyedPhase, 0xFFFF, 1}}));
  std::filesystem::create_directory("scratch");
  std::filesystem::create_directory_symlink(elsewhere.path(), "scratch/bin");
  PadRecordReplay recorder;
  recorder.configure(config(true));
  EXPECT_EQ(recorder.sink, nullptr);
  EXPECT_TRUE(log.has("padrec:error",
                      "recording sink NOT opened: scratch/bin is a link (to " +
                          elsewhere.path().string() +
                          "): the run writes nothing through a link out of its own folder; make "
                          "scratch/bin a folder"))
      << log.all();
  // The listing would show a rotated copy, and the byte comparison below a recording written over
  // in place.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pad_session.pad"});
  EXPECT_EQ(readFile(elsewhere / "pad_session.pad"),
            recordingOf({{kUnkeyedPhase, 0xFFFF, 1}}).encode(0));
}

TEST_F(PadSession, OnlyAWindowedRunWithoutReplayGetsTheDefaultSink) {
  PadSessionConfig hidden = config(false);
  PadSessionConfig replaying = config(true);
  save("r.pad", recordingOf({{kUnkeyedPhase, 0xFFFF, 1}}, {1, {}}));
  replaying.replayPath = "r.pad";
  PadSessionConfig off = config(true);
  // A record path of "0" turns recording off instead of naming a file.
  off.recordPath = "0";
  PadSessionConfig hostOnly = config(true);
  hostOnly.hostOnlyScreen = true;
  for (const PadSessionConfig& c : {hidden, replaying, off, hostOnly}) {
    PadRecordReplay recorder;
    recorder.configure(c);
    EXPECT_EQ(recorder.sink, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(PadRecordReplay::kDefaultSink));
  EXPECT_TRUE(log.has("padrec", "live input only: no recording sink, no replay, no resume (host-only screen)"));
}

TEST_F(PadSession, ResumesFromTheSessionsOwnDefaultRecording) {
  {
    // The scope ends the first session before the second reads its file.
    PadRecordReplay first;
    first.configure(config(true));
    for (int i = 0; i < 5; ++i) first.service(kUnkeyedPhase, i < 3 ? 0xBFFF : 0xFFFF);
  }
  PadSessionConfig c = config(true);
  // This is also the path the new session records to, so the old file has to be read for the
  // resume and moved to the first rotated name before the new sink replaces it.
  c.resumePath = "scratch/bin/pad_session.pad";
  PadRecordReplay resumed;
  resumed.configure(c);
  ASSERT_NE(resumed.replay, nullptr);
  EXPECT_TRUE(resumed.fastForwarding());
  std::vector<std::uint16_t> seen;
  // The live word 0xFFFE is offered on every frame, but shows only from frame 5, once the five
  // recorded frames are used up.
  for (int i = 0; i < 8; ++i) seen.push_back(resumed.service(kUnkeyedPhase, 0xFFFE));
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0xBFFF, 0xBFFF, 0xBFFF, 0xFFFF, 0xFFFF, 0xFFFE, 0xFFFE, 0xFFFE}));
  EXPECT_FALSE(resumed.fastForwarding());
  EXPECT_TRUE(log.has("padrec", "RESUMING from 5 frame(s) in 1 UNKEYED (absolute from boot) segment(s) <- "
                                "scratch/bin/pad_session.pad (fast-forward: unpaced, muted, FMVs uncapped — control "
                                "is handed over when the recording runs out)"));
  EXPECT_TRUE(log.has("padrec", "RESUME handed over at pad frame 5 — real-time pacing, sound and control are yours. "
                                "This session keeps recording, so you can resume from here too"));
  const std::string all = log.all();
  // First and last match are the same, so the handover is logged once, not on each live frame.
  EXPECT_EQ(all.find("RESUME handed over"), all.rfind("RESUME handed over"));
  // The resumed session's own recording starts with the replayed frames.
  DecodedPadRecording kept = PadRecording::decode(readFile(PadRecordReplay::kDefaultSink));
  ASSERT_TRUE(kept.ok());
  // `resumed` is still open here, so each serviced frame has already reached the file.
  EXPECT_EQ(kept.recording().encode(0), resumed.recording.encode(0));
  EXPECT_TRUE(PadRecording::decode(readFile(PadRecordReplay::rotatedSinkPath(1))).ok());
}

TEST_F(PadSession, RefusedFilesLeaveTheSessionLiveAndAreKept) {
  kestrun::test::writeFile("raw.pad", {0xFF, 0xFF, 0xBF, 0xFF});
  PadSessionConfig c = config(false);
  c.replayPath = "raw.pad";
  // Replay and sink name the same file: after it is refused as a replay, opening it as a sink
  // would destroy it, so the sink stays closed.
  c.recordPath = "raw.pad";
  PadRecordReplay recorder;
  recorder.configure(c);
  EXPECT_EQ(recorder.replay, nullptr);
  EXPECT_EQ(recorder.sink, nullptr);
  EXPECT_EQ(recorder.service(1, 0xFFF7), 0xFFF7);
  EXPECT_EQ(readFile("raw.pad"), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xBF, 0xFF}));
  EXPECT_TRUE(log.contains("[padrec:error] replay REFUSED: raw.pad: not a phase-keyed pad recording"));

  PadSessionConfig missing = config(false);
  missing.resumePath = "nothing.pad";
  PadRecordReplay resumed;
  resumed.configure(missing);
  // The flag is dropped, or the run would fast-forward with no recording whose end could stop it.
  EXPECT_FALSE(resumed.resume);
  EXPECT_TRUE(log.has("padrec:error", "KESTRUN_PAD_RESUME=nothing.pad produced no replay — this run starts from BOOT "
                                      "with no replayed input. Not fast-forwarding"));
}

TEST_F(PadSession, CardMismatchRefusesAReplayAndOnlyWarnsOnAResume) {
  CardIdentity other{2, {}};
  other.sha256.fill(0x11);
  save("other.pad", recordingOf({{kUnkeyedPhase, 0xBFFF, 2}}, other));
  PadSessionConfig replaying = config(false);
  replaying.replayPath = "other.pad";
  PadRecordReplay refused;
  refused.configure(replaying);
  EXPECT_EQ(refused.replay, nullptr);
  EXPECT_TRUE(log.contains("replay REFUSED: other.pad was recorded against card sha256 1111"));

  PadSessionConfig resuming = config(false);
  resuming.resumePath = "other.pad";
  resuming.replayPath = "ignored.pad";
  PadRecordReplay resumed;
  resumed.configure(resuming);
  EXPECT_NE(resumed.replay, nullptr);
  EXPECT_TRUE(log.contains("resume: other.pad was recorded against card sha256 1111"));
  EXPECT_TRUE(log.has("padrec:warn", "both KESTRUN_PAD_RESUME and KESTRUN_PAD_REPLAY are set — using RESUME "
                                     "(other.pad) and IGNORING REPLAY (ignored.pad); they are two different intentions"));

  // An empty CardIdentity differs from the run's card as well, but it stands for an unrecorded
  // card, and that is allowed with a notice.
  save("unknown.pad", recordingOf({{kUnkeyedPhase, 0xBFFF, 2}}, CardIdentity{}));
  replaying.replayPath = "unknown.pad";
  PadRecordReplay unknown;
  unknown.configure(replaying);
  EXPECT_NE(unknown.replay, nullptr);
  EXPECT_TRUE(log.contains("replay unknown.pad does not record which memory card it started from"));
}

TEST_F(PadSession, KeyedReplayIsDroppedWhenTheTitleDeclaresNoPhase) {
  save("keyed.pad", recordingOf({{3, 0xBFFF, 2}}));
  PadSessionConfig c = config(false);
  c.resumePath = "keyed.pad";
  PadRecordReplay recorder;
  recorder.configure(c);
  // configure accepts the file, since the phase is first known at service; the refusal comes on
  // the first frame, which already returns the live word.
  ASSERT_TRUE(recorder.fastForwarding());
  EXPECT_EQ(recorder.service(kUnkeyedPhase, 0xFFFE), 0xFFFE);
  EXPECT_EQ(recorder.replay, nullptr);
  EXPECT_FALSE(recorder.resume);
  EXPECT_TRUE(log.has("padrec:error", "replay REFUSED: the recording is phase-keyed but this title declares no input "
                                      "phase (GameRuntime::inputPhase), so no segment could ever be matched"));
}

TEST_F(PadSession, SaveRecordingWritesWhatWasSeen) {
  PadRecordReplay recorder;
  EXPECT_FALSE(recorder.saveRecording("early.pad", 0));
  recorder.configure(config(false));
  for (int i = 0; i < 4; ++i) recorder.service(2, 0xFFFF);
  EXPECT_FALSE(recorder.saveRecording(nullptr, 0));
  // The second argument caps the frames, 3 of the 4 seen, and the missing `out` folder is made on
  // the way.
  ASSERT_TRUE(recorder.saveRecording("out/a.pad", 3));
  DecodedPadRecording saved = PadRecording::decode(readFile("out/a.pad"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.recording().frames, 3u);
  // A plain file sits where the folder would go, so it can't be made and the save reports false.
  kestrun::test::writeFile("blocker", {1});
  EXPECT_FALSE(recorder.saveRecording("blocker/a.pad", 0));
}

}  // namespace
}  // namespace psx::input
