// A process stopped as Ctrl+Z stops it (SIGSTOP) for longer than its budgets, then continued as fg
// continues it, goes on: the time it did not run is no stall and no GPU fault. A run of
// kestrun-synth, shown and hidden, goes on at its pace and reaches its budget with status 0, with
// no STUCK, no GPU-fault line and no marker; a fence waited for across the stop is waited for.
// Heard through a sound server of the test's own, a stop in play, or while the sound device is
// being opened, is no starving of the device, no stand of the pictures and no sound server that
// does not answer or play: the run-end report leaves it out.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::Running;
using kestrun::test::ProcessResult;
using kestrun::test::SoundServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWatchdogSeconds = 30;  // the timeout runIn gives the sanitizers' builds
#else
constexpr int kWatchdogSeconds = 3;  // the default timeout
#endif

class StoppedRun : public ::testing::TestWithParam<bool> {};

TEST_P(StoppedRun, GoesOnToItsBudgetWithStatus0) {
  const bool shown = GetParam();
  const kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
  Running run(
      dir.path(), KESTRUN_SYNTH, {},
      {"KESTRUN_DISC=" + (dir / "synth.chd").string(),
       std::string("KESTRUN_SHOW_WINDOW=") + (shown ? "1" : "0"), "KESTRUN_NATIVE_FRAMES=300",
       "KESTRUN_WATCHDOG=" + std::to_string(kWatchdogSeconds), "KESTRUN_DEBUG=fielddigest"});
  // The game runs its fields.
  ASSERT_TRUE(run.waitForLine("[fielddigest] field=60 ")) << run.result().output;
  const pid_t pid = run.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds + 2));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const bool ended = run.endsWithin(std::chrono::minutes(2));
  if (!ended) ::kill(pid, SIGKILL);
  const ProcessResult r = run.result();
  ASSERT_TRUE(ended) << "still running two minutes after it was continued\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("reached its run budget of 300 step(s)"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("STUCK"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("GPU fault"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "kestrun" / "gpu_fault"));
}

INSTANTIATE_TEST_SUITE_P(, StoppedRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& shown) {
                           return shown.param ? "Shown" : "Hidden";
                         });

// A figure of the run-end report's line (`line`: "audio" or "presents"), -1 when it is missing.
double reportFigure(const std::string& output, const std::string& line, const std::string& name) {
  std::smatch m;
  const std::regex pattern(R"(\[playcheck\] )" + line + R"(: .*\b)" + name + R"(=([\d.]+))");
  EXPECT_TRUE(std::regex_search(output, m, pattern)) << name << " is missing from the report:\n"
                                                     << output;
  return m.empty() ? -1 : std::stod(m[1]);
}

// How long the heard runs below are stopped: longer than a sound server is given to answer an open
// (1.5 s) or to take what it was given (2.5 s), and than the watchdog's timeout. Under
// ThreadSanitizer a picture takes several times as long, and its stands with it: the stop is
// longer there, so that a stop counted is still told from the sanitizer's own stands.
#if defined(__SANITIZE_THREAD__)
constexpr auto kStop = std::chrono::seconds(8);
#else
constexpr auto kStop = std::chrono::seconds(4);
#endif

// A shown, heard run of kestrun-synth through `server`, in `dir`.
std::vector<std::string> heardRun(const kestrun::test::TempDir& dir, const SoundServer& server,
                                  const std::string& debug) {
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  std::string error;
  EXPECT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
  return {"KESTRUN_DISC=" + (dir / "synth.chd").string(),
          "KESTRUN_SHOW_WINDOW=1",
          "KESTRUN_NOAUDIO=0",
          "SDL_AUDIO_DRIVER=pulseaudio",
          "PULSE_SERVER=" + server.address(),
          "KESTRUN_NATIVE_FRAMES=480",
          "KESTRUN_DEBUG=" + debug};
}

// The run after its stop: it ends with status 0, and the report leaves the stop out.
void expectTheStopLeftOut(Running& run) {
  const bool ended = run.endsWithin(std::chrono::minutes(2));
  if (!ended) ::kill(run.pid(), SIGKILL);
  const ProcessResult r = run.result();
  ASSERT_TRUE(ended) << "still running two minutes after it was continued\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("sound server does not"), std::string::npos) << r.output;
  const double stopMs = std::chrono::duration<double, std::milli>(kStop).count();
  EXPECT_LT(reportFigure(r.output, "audio", "starved_ms"), stopMs / 4) << r.output;
  EXPECT_LT(reportFigure(r.output, "audio", "no_device_ms"), stopMs / 4) << r.output;
  EXPECT_LT(reportFigure(r.output, "presents", "longest_stand"), stopMs / 4) << r.output;
}

TEST(StoppedHeardRun, AStopInPlayIsNoStarvingNoStandAndNoServerThatDoesNotPlay) {
  SoundServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  const kestrun::test::TempDir dir;
  Running run(dir.path(), KESTRUN_SYNTH, {}, heardRun(dir, server, "fielddigest"));
  ASSERT_TRUE(run.waitForLine("[fielddigest] field=120 ")) << run.result().output;
  const pid_t pid = run.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(kStop);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  expectTheStopLeftOut(run);
}

// The sound server does not answer until the run is stopped, the open under way; it answers while
// the run is stopped. Once continued, the open completes: the server answered within the time it
// is given, of which the stop is no part.
TEST(StoppedHeardRun, AStopWhileTheSoundDeviceOpensIsNoServerThatDoesNotAnswer) {
  SoundServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  const kestrun::test::TempDir dir;
  server.stop();
  Running run(dir.path(), KESTRUN_SYNTH, {}, heardRun(dir, server, "audio"));
  const bool opening = run.waitForLine("the sound device is being opened");
  const pid_t pid = run.pid();
  if (opening && pid > 0) ::kill(pid, SIGSTOP);
  server.resume();
  ASSERT_TRUE(opening) << run.result().output;
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(kStop);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  expectTheStopLeftOut(run);
}

// The child waits for a fence while a process of its own stops it for twice the fence's budget;
// the GPU's work goes on only while the child runs, so it is done once the child is continued.
TEST(StoppedFence, AFenceWaitedForAcrossAStopIsNoGpuFault) {
  const kestrun::test::TempDir dir;
  const kestrun::test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const ProcessResult r = kestrun::test::runProgram({STOPPED_FENCE_CHILD});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("waited for the fence"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "kestrun" / "gpu_fault"));
}

}  // namespace
