// A process stopped as Ctrl+Z stops it (SIGSTOP) for longer than its budgets, then continued as fg
// continues it, goes on: the time it did not run is no stall and no GPU fault. A run of
// kestrun-synth, shown and hidden, goes on at its pace and reaches its budget with status 0, with
// no STUCK, no GPU-fault line and no marker; a fence waited for across the stop is waited for.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::Running;
using kestrun::test::ProcessResult;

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
