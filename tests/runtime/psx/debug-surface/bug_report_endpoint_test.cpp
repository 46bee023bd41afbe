// The bug report as a player makes it, in kestrun-synth with a shown window (Xvfb and lavapipe),
// driven over the debug endpoint: the report key, typed text and Ctrl+Return reach the form in the
// overlay, and the saved folder holds what a developer needs: pictures Pillow reads, a pad
// recording that replays the session in a fresh run, the card it started from and a machine state
// the next run loads. A run killed while the form is up leaves only its draft, which the next run
// deletes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "endpoint_client.h"
#include "runtime/psx/input/pad_recording.h"
#include "support/test_support.h"
#include "synth_run.h"

namespace {

namespace fs = std::filesystem;
using kestrun::endpoint::frameOf;
using kestrun::endpoint::placeDisc;
using kestrun::endpoint::post;
using kestrun::endpoint::sendOnce;
using kestrun::endpoint::waitForFrame;
using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using Clock = std::chrono::steady_clock;

// The knobs of a windowed run with the endpoint on port, reporting under "reports".
std::vector<std::string> windowedRun(std::uint16_t port, const char* frames) {
  return {"KESTRUN_DISC=synth.chd",
          "KESTRUN_SHOW_WINDOW=1",
          "KESTRUN_PRESENT_SINK=640x480",
          std::string("KESTRUN_ASSET_DIR=") + KESTRUN_ASSET_ROOT,
          std::string("KESTRUN_NATIVE_FRAMES=") + frames,
          "KESTRUN_DEBUG_SERVER=" + std::to_string(port),
          "KESTRUN_BUG_REPORT_DIR=reports",
          "KESTRUN_CARD=card.mcr",
          // Cross and Start for 8 frames of every 32: the recording has something to replay.
          "KESTRUN_FORCE_BUTTONS=BFF7"};
}

// Lets the form's loop turn at least n times: the endpoint answers one line per idle frame.
void idleFrames(std::uint16_t port, int n) {
  for (int i = 0; i < n; ++i) post(port, "frame");
}

// The first directory under root whose name satisfies wanted, polled for up to 20 s.
std::optional<fs::path> waitForEntry(const fs::path& root, const std::function<bool(const fs::path&)>& wanted) {
  for (int tries = 0; tries < 400; ++tries) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (wanted(entry.path())) return entry.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The form is up once the draft holds the machine state: the last capture before it is shown.
bool formShown(const fs::path& entry) {
  return entry.extension() == ".draft" && fs::exists(entry / "state.bin");
}

std::vector<fs::path> reportEntries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The guest's pad words from the run-end line, one string each.
std::vector<std::string> padWords(const ProcessResult& r) {
  const std::size_t at = r.output.find("synth pad log: ");
  std::vector<std::string> words;
  if (at == std::string::npos) return words;
  const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
  const std::string list = line.substr(line.find(':', line.find("poll(s)")) + 1);
  std::istringstream in(list);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(BugReportEndpoint, KeyTextAndCtrlReturnSaveAReportThatReplaysAndLoads) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  auto run = std::async(std::launch::async,
                        [&] { return runIn(dir.path(), "timeout", {"120", KESTRUN_SYNTH}, windowedRun(port, "240")); });
  ASSERT_TRUE(waitForFrame(port, 60)) << run.get().output;

  const Clock::time_point pressed = Clock::now();
  EXPECT_TRUE(sendOnce(port, "key b tap").starts_with("key B tap"));
  const std::optional<fs::path> draft = waitForEntry(dir / "reports", formShown);
  ASSERT_TRUE(draft) << run.get().output;
  const auto toForm = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
  std::cout << "report key to form: " << toForm.count() << " ms\n";

  // The game is held while the form is up; the endpoint still answers.
  const long held = frameOf(post(port, "frame").body);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  idleFrames(port, 2);
  EXPECT_EQ(frameOf(post(port, "frame").body), held);

  // The summary has the keyboard; Return moves on to the description.
  EXPECT_EQ(sendOnce(port, "text Freeze on title"), "text \"Freeze on title\"\n");
  sendOnce(port, "key Return tap");
  // The field takes the keyboard a frame or two later, before a person's next key would come.
  idleFrames(port, 3);
  sendOnce(port, "text It stopped.");
  sendOnce(port, "key 224 down");  // left Ctrl
  sendOnce(port, "key Return tap");
  sendOnce(port, "key 224 up");
  const std::optional<fs::path> report = waitForEntry(
      dir / "reports", [](const fs::path& entry) { return entry.filename().string().ends_with("-freeze-on-title"); });
  const ProcessResult original = run.get();
  ASSERT_EQ(original.status, 0) << original.output;
  ASSERT_TRUE(report) << original.output;
  EXPECT_TRUE(holds(original, "[bugreport] report saved: reports/" + report->filename().string())) << original.output;
  EXPECT_EQ(reportEntries(dir / "reports"), std::vector<fs::path>{*report}) << "the draft became the report";
  EXPECT_FALSE(fs::exists(*report / ".bug-report-draft"));

  // report.json through jq; README.md beside it.
  const ProcessResult jq = kestrun::test::runProgram(
      {"jq", "-e", ".format == \"bug-report/1\" and .summary == \"Freeze on title\" and .description == \"It stopped.\"",
       (*report / "report.json").string()});
  EXPECT_EQ(jq.status, 0) << jq.output << kestrun::test::runProgram({"cat", (*report / "report.json").string()}).output;
  EXPECT_TRUE(fs::is_regular_file(*report / "README.md"));

  // The pictures open in Pillow: the window's picture at the sink's size, the software GPU's at
  // the display area's (the synthetic title keeps the GPU's default mode).
  const ProcessResult sizes = kestrun::test::runProgram(
      {KESTRUN_PYTHON, "-c",
       "import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n  i = Image.open(p); i.load(); print(i.size[0], "
       "i.size[1])",
       (*report / "screen.png").string(), (*report / "psx.png").string()});
  EXPECT_EQ(sizes.output, "640 480\n256 240\n") << sizes.output;

  // The card the recording started from, and a recording our decoder takes.
  EXPECT_EQ(fs::file_size(*report / "memcard.mcr"), 128u * 1024u);
  psx::input::DecodedPadRecording decoded =
      psx::input::PadRecording::decode(kestrun::test::readFile(*report / "repro.pad"));
  ASSERT_TRUE(decoded.ok()) << decoded.refusal();
  const std::uint64_t frames = decoded.recording().frames;
  ASSERT_GE(frames, 60u);

  // The recording replays in a fresh run on a copy of the card: the guest sees the same words.
  fs::copy_file(*report / "memcard.mcr", dir / "replay.mcr");
  const ProcessResult replayed = runIn(
      dir.path(), KESTRUN_SYNTH, {},
      {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=" + std::to_string(frames),
       "KESTRUN_CARD=replay.mcr", "KESTRUN_PAD_REPLAY=" + (*report / "repro.pad").string()});
  ASSERT_EQ(replayed.status, 0) << replayed.output;
  EXPECT_TRUE(holds(replayed, "[padrec] replaying " + std::to_string(frames) + " frame(s) in ")) << replayed.output;
  const std::vector<std::string> live = padWords(original);
  const std::vector<std::string> again = padWords(replayed);
  ASSERT_GE(live.size(), frames);
  ASSERT_EQ(again.size(), frames);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), live.begin())) << replayed.output;

  // The machine state loads in a fresh run.
  fs::copy_file(*report / "memcard.mcr", dir / "state.mcr");
  const std::string script = "state load " + (*report / "state.bin").string() + "\nrun 5\nend\n";
  kestrun::test::writeFile(dir / "script.txt", std::vector<std::uint8_t>(script.begin(), script.end()));
  const ProcessResult loaded =
      runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SYNTH) + " < script.txt"},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_REPL=1", "KESTRUN_CARD=state.mcr"});
  EXPECT_EQ(loaded.status, 0) << loaded.output;
  EXPECT_TRUE(holds(loaded, "state loaded " + (*report / "state.bin").string())) << loaded.output;
}

TEST(BugReportEndpoint, AKilledRunLeavesOnlyItsDraftWhichTheNextRunDeletes) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const fs::path kept = dir / "reports" / "20240101-000000-kept";
  fs::create_directories(kept);
  std::ofstream(kept / "report.json") << "{}\n";
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  // The shell hands its process id to the program it becomes, so the test can kill that.
  auto run = std::async(std::launch::async, [&] {
    return runIn(dir.path(), "bash", {"-c", std::string("echo $$ > pid; exec ") + KESTRUN_SYNTH},
                 windowedRun(port, "100000"));
  });
  ASSERT_TRUE(waitForFrame(port, 30)) << run.get().output;
  sendOnce(port, "key b tap");
  const std::optional<fs::path> draft = waitForEntry(dir / "reports", formShown);
  ASSERT_TRUE(draft) << run.get().output;
  sendOnce(port, "text Half typed");
  std::ifstream pidFile(dir / "pid");
  pid_t pid = 0;
  pidFile >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const ProcessResult killed = run.get();
  EXPECT_NE(killed.status, 0);

  // Nothing but the draft, still marked as one, beside the report that was there.
  EXPECT_EQ(reportEntries(dir / "reports"), (std::vector<fs::path>{kept, *draft})) << killed.output;
  EXPECT_TRUE(fs::is_regular_file(*draft / ".bug-report-draft"));
  EXPECT_FALSE(fs::exists(*draft / "report.json"));

  const ProcessResult next = runIn(dir.path(), KESTRUN_SYNTH, {},
                                   {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=5",
                                    "KESTRUN_BUG_REPORT_DIR=reports", "KESTRUN_CARD=card.mcr"});
  ASSERT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(reportEntries(dir / "reports"), std::vector<fs::path>{kept});
  EXPECT_TRUE(fs::is_regular_file(kept / "report.json"));
}

}  // namespace
