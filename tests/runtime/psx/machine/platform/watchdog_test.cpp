// The watchdog's and the spin detector's endings, each in a child process.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

ProcessResult runChild(const std::string& mode) { return runProgram({WATCHDOG_CHILD, mode}); }

TEST(WatchdogTest, NoFramePresentedInTimeEndsWith134AndTheColdStartHint) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "1");
  const ProcessResult result = runChild("expire");
  EXPECT_EQ(result.status, 134) << result.output;
  EXPECT_NE(result.output.find("[watchdog] STUCK: no frame presented within the timeout"), std::string::npos);
  EXPECT_NE(result.output.find("tripped before the main presenter became ready"), std::string::npos);
  EXPECT_EQ(result.output.find("guest pc="), std::string::npos) << "no guest position was registered";
}

TEST(WatchdogTest, AfterTheFirstMainPictureTheTimeoutAppliesWithoutTheHint) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "30");
  const ProcessResult result = runChild("expire-after-present");
  EXPECT_EQ(result.status, 134) << result.output;
  EXPECT_EQ(result.output.find("tripped before the main presenter"), std::string::npos);
  EXPECT_NE(result.output.find("[watchdog] guest pc=80012345 ra=80010008 sp=801FFF00\n"), std::string::npos)
      << result.output;
}

TEST(WatchdogTest, TimeInsideAPresentIsNotCountedButTheTimeoutRunsOnAfterIt) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "30");
  const ProcessResult result = runChild("present-held");
  EXPECT_EQ(result.status, 134) << result.output;
  EXPECT_NE(result.output.find("present returned\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("[watchdog] STUCK"), std::string::npos) << result.output;
}

TEST(WatchdogTest, AnEndingRunStandsTheWatchdogDownUntilTheNextRunStandsItUp) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "30");
  const ProcessResult result = runChild("stand-down");
  EXPECT_EQ(result.status, 134) << result.output;
  const std::size_t done = result.output.find("teardown done\n");
  ASSERT_NE(done, std::string::npos) << "stood down for 4 s with a 1 s timeout: " << result.output;
  EXPECT_NE(result.output.find("[watchdog] STUCK", done), std::string::npos) << result.output;
}

TEST(WatchdogTest, SegmentationFaultsEndWith139AndNameTheSignal) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "0");
  const ProcessResult result = runChild("segv");
  EXPECT_EQ(result.status, 139) << result.output;
  EXPECT_NE(result.output.find("[watchdog] FAULT: backtrace:\n[watchdog] signal = 11\n"), std::string::npos)
      << result.output;
}

TEST(WatchdogTest, AnInterruptAsksForAnOrderlyEndAndASecondEndsAtOnceWith130) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "0");
  const ProcessResult orderly = runChild("interrupt-orderly");
  EXPECT_EQ(orderly.status, 0) << orderly.output;
  EXPECT_NE(orderly.output.find("orderly end"), std::string::npos);
  const ProcessResult twice = runChild("interrupt-twice");
  EXPECT_EQ(twice.status, 130) << twice.output;
  EXPECT_NE(twice.output.find("[watchdog] INTERRUPT (SIGINT/SIGTERM) — where it was stuck:"), std::string::npos);
}

TEST(WatchdogTest, AnInterruptedRunThatDoesNotEndIsEndedByTheAlarmWith130) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "3");
  const ProcessResult result = runChild("interrupt-stuck");
  EXPECT_EQ(result.status, 130) << result.output;
  EXPECT_NE(result.output.find("[watchdog] guest pc=80012345"), std::string::npos) << result.output;
}

TEST(SpinDetectorProcessTest, AGuestThatNeverYieldsWhileAHostTurnIsDueEndsWith137) {
  ScopedEnv ticks("KESTRUN_SPIN_TICKS", "100");
  ScopedEnv runs("KESTRUN_SPIN_RUNS", "3");
  ScopedEnv timeout("KESTRUN_WATCHDOG", "0");
  const ProcessResult result = runChild("spin");
  EXPECT_EQ(result.status, 137) << result.output;
  EXPECT_NE(result.output.find("anchor pc=0x80012000, last pc=0x80012000, ~300 instructions"), std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace kestrun::test
