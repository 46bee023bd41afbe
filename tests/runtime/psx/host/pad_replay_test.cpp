// Recording, replay and resume end to end: kestrun-synth's guest polls its pad through SIO0 every
// frame, logs the words it got and moves to a new input phase on each newly pressed Start.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "runtime/psx/input/pad_recording.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

// The guest's pad log from the run-end line.
std::string padLog(const ProcessResult& r) {
  const std::size_t at = r.output.find("synth pad log: ");
  if (at == std::string::npos) return {};
  return r.output.substr(at, r.output.find('\n', at) - at);
}

// Milliseconds of the log line holding `text` since the start of the day.
double stampOf(const ProcessResult& r, const std::string& text) {
  const std::size_t at = r.output.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t line = r.output.rfind("\n[", at) == std::string::npos ? 0 : r.output.rfind("\n[", at) + 1;
  std::smatch m;
  const std::string head = r.output.substr(line, 32);
  if (!std::regex_search(head, m, std::regex(R"(T(\d\d):(\d\d):(\d\d)\.(\d\d\d)Z)"))) return -1;
  return ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
}

TEST(PadReplay, ReplayingARecordingFeedsTheGuestTheSameWordsAndRecordsTheSameFile) {
  kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  ASSERT_TRUE(title.loaded());
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;

  const ProcessResult recorded =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=300", "KESTRUN_FORCE_BUTTONS=BFF7",
             "KESTRUN_FORCE_HOLD=FFBF", "KESTRUN_FORCE_HOLD_AT=200", "KESTRUN_PAD_RECORD=a.pad",
             "KESTRUN_PRESENT_SINK=64x48"});
  ASSERT_EQ(recorded.status, 0) << recorded.output;
  EXPECT_TRUE(holds(recorded, "[padrec] recording -> a.pad (phase-keyed v2, card sha256 ")) << recorded.output;

  const ProcessResult replayed = runIn(dir.path(), KESTRUN_SYNTH, {},
                                       {"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=300", "KESTRUN_PAD_REPLAY=a.pad",
                                        "KESTRUN_PAD_RECORD=b.pad", "KESTRUN_PRESENT_SINK=64x48"});
  ASSERT_EQ(replayed.status, 0) << replayed.output;
  EXPECT_TRUE(holds(replayed, "[padrec] replaying 300 frame(s) in ")) << replayed.output;
  EXPECT_TRUE(holds(replayed, "[padphase] replay COMPLETE: all ")) << replayed.output;

  const std::vector<std::uint8_t> a = kestrun::test::readFile(dir / "a.pad");
  EXPECT_EQ(a, kestrun::test::readFile(dir / "b.pad"));
  psx::input::DecodedPadRecording decoded = psx::input::PadRecording::decode(a);
  ASSERT_TRUE(decoded.ok()) << decoded.refusal();
  EXPECT_EQ(decoded.recording().frames, 300u);
  EXPECT_GE(decoded.recording().segments.size(), 6u) << "Start pressed every 32 frames moves the guest's phase";

  // The guest saw the same words: Cross and Start for 8 frames of every 32, Down from frame 200.
  const std::string log = padLog(recorded);
  EXPECT_NE(log.find("synth pad log: 300 poll(s): bff7 bff7"), std::string::npos) << log;
  EXPECT_NE(log.find(" ffbf"), std::string::npos) << log;
  EXPECT_EQ(log, padLog(replayed));

  // Without a budget a hidden replay ends where the recording does.
  const ProcessResult unbudgeted = runIn(dir.path(), KESTRUN_SYNTH, {},
                                         {"KESTRUN_NOPACE=1", "KESTRUN_PAD_REPLAY=a.pad", "KESTRUN_PRESENT_SINK=64x48"});
  ASSERT_EQ(unbudgeted.status, 0) << unbudgeted.output;
  EXPECT_TRUE(holds(unbudgeted, "[run] run budget: until the pad replay ends")) << unbudgeted.output;
  EXPECT_TRUE(std::regex_search(unbudgeted.output, std::regex(R"(ran to the end of its pad replay after \d+ step)")))
      << unbudgeted.output;

  // A resume fast-forwards through the recording unpaced, then hands over and paces in real time.
  // The pacer logs one line per paced present, so its lines tell which part of the run was paced
  // whatever the machine's speed. (A tiny present sink keeps these runs short.)
  const ProcessResult resumed =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_NATIVE_FRAMES=330", "KESTRUN_PAD_RESUME=a.pad", "KESTRUN_PRESENT_SINK=64x48", "KESTRUN_DEBUG=pacer"});
  ASSERT_EQ(resumed.status, 0) << resumed.output;
  EXPECT_TRUE(holds(resumed, "[padrec] RESUME handed over at pad frame 300 — real-time pacing, sound and control "
                             "are yours."))
      << resumed.output;
  const std::size_t recordingRanOut = resumed.output.find("[padphase] replay COMPLETE");
  const std::size_t firstPaced = resumed.output.find("[pacer] interval=");
  ASSERT_NE(recordingRanOut, std::string::npos) << resumed.output;
  ASSERT_NE(firstPaced, std::string::npos) << "the fields after the hand-over are paced\n" << resumed.output;
  EXPECT_GT(firstPaced, recordingRanOut) << "no field the recording drives is paced\n" << resumed.output;
  // The paced 30 fields after the hand-over take about 0.5 s of real time.
  const double ended = stampOf(resumed, "run complete");
  EXPECT_GT(ended - stampOf(resumed, "RESUME handed over"), 300) << resumed.output;
}

// A key pressed and let go between two fields (both lines run before the same step) reaches the
// guest for exactly one field; the REPL answers `frame` as the endpoint does.
TEST(PadTap, APressAndReleaseInOneBatchIsSeenForOneField) {
  kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  ASSERT_TRUE(title.loaded());
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  const std::string script = "run 10\nkey K down\nkey K up\nrun 10\nframe\nend\n";
  kestrun::test::writeFile(dir / "script.txt", std::vector<std::uint8_t>(script.begin(), script.end()));
  const ProcessResult r = runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SYNTH) + " < script.txt"},
                                {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_REPL=1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\[repl\] frame=\d+ interp=0 total=\d+ paused=0)"))) << r.output;
  const std::string log = padLog(r);
  ASSERT_FALSE(log.empty()) << r.output;
  std::size_t crosses = 0;
  for (std::size_t at = log.find(" bfff"); at != std::string::npos; at = log.find(" bfff", at + 1)) ++crosses;
  EXPECT_EQ(crosses, 1u) << log;
}

}  // namespace
