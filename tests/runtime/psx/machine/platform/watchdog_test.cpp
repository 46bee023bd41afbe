// The watchdog's and the spin detector's endings, each in a child process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

ProcessResult runChild(const std::string& mode) { return runProgram({WATCHDOG_CHILD, mode}); }

// The last line of the output: a hard end's reason comes after its backtrace.
std::string lastLine(const std::string& output) {
  const std::size_t end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = output.rfind('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Before the first main picture the alarm says what the start was doing: past the GPU's start a
// cold GPU start is likely; a start held before any GPU device was made (an X server that does not
// answer) names what it was waiting for. The last line says so, after the backtrace.
TEST(WatchdogTest, NoFramePresentedInTimeEndsWith134AndSaysWhatTheStartWasDoing) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "1");
  struct Case {
    const char* mode;
    const char* hint;
    const char* last;
  };
  const Case cases[] = {
      {"expire", "[watchdog] (tripped before the main presenter became ready — likely cold GPU initialization",
       "[watchdog] ended with status 134: no first picture within the start's grace, after the GPU's start (likely a "
       "cold GPU initialization; re-run, or raise KESTRUN_WATCHDOG_BOOT)"},
      {"expire-waiting",
       "[watchdog] (tripped before the main presenter became ready, before any GPU work: the start was waiting for "
       "the display server)\n",
       "[watchdog] ended with status 134: the start did not reach the GPU within its grace, waiting for the display "
       "server"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = runChild(c.mode);
    EXPECT_EQ(result.status, 134) << c.mode << ": " << result.output;
    EXPECT_NE(result.output.find("[watchdog] STUCK: no frame presented within the timeout"), std::string::npos);
    EXPECT_NE(result.output.find(c.hint), std::string::npos) << c.mode << ": " << result.output;
    EXPECT_EQ(result.output.find("guest pc="), std::string::npos) << "no guest position was registered";
    EXPECT_EQ(lastLine(result.output), c.last) << c.mode << ": " << result.output;
  }
}

// A peer that went away (a display server's socket written by the X library) is an error the
// writer sees, not the end of the process.
TEST(WatchdogTest, AWriteToAReaderThatWentAwayFailsAndTheProcessGoesOn) {
  const ProcessResult result = runChild("write-to-gone-reader");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("written -1: " + std::string(std::strerror(EPIPE))),
            std::string::npos)
      << result.output;
}

TEST(WatchdogTest, AfterTheFirstMainPictureTheTimeoutAppliesWithoutTheHint) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "30");
  const ProcessResult result = runChild("expire-after-present");
  EXPECT_EQ(result.status, 134) << result.output;
  EXPECT_EQ(result.output.find("tripped before the main presenter"), std::string::npos);
  EXPECT_NE(result.output.find("[watchdog] guest pc=80012345 ra=80010008 sp=801FFF00\n"), std::string::npos)
      << result.output;
  // How the span was counted: the process ran the whole of it, on the clock the watchdog keeps.
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(
      result.output, counted,
      std::regex(
          R"(\[watchdog\] since the alarm was last set the process ran (\d+) ms of (\d+) ms )"
          R"(\(the running clock is kept\)\n)")))
      << result.output;
  EXPECT_GE(std::stoi(counted[1]), 800) << result.output;
  EXPECT_GE(std::stoi(counted[2]), 800) << result.output;
  EXPECT_EQ(lastLine(result.output), "[watchdog] ended with status 134: no picture was presented within the timeout")
      << result.output;
}

// Time that is not the game's does not count against the timeout: a present held by a loaded
// host, a run that ends and stands the watchdog down (a fence wait with a budget of its own nested
// inside) until the next run stands it up, and the time the process was stopped (SIGSTOP, as
// Ctrl+Z and fg do) while it presents, each three times the timeout or more. Once that is over the
// timeout holds again: each child then stops presenting after its line and is ended with 134.
TEST(WatchdogTest, TimeThatIsNotTheGamesIsNotCountedButTheTimeoutHoldsAfterIt) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "1");
  ScopedEnv boot("KESTRUN_WATCHDOG_BOOT", "30");
  struct Case {
    const char* mode;
    const char* after;
  };
  const Case cases[] = {{"present-held", "present returned\n"},
                        {"stand-down", "teardown done\n"},
                        {"stopped", "presented on\n"}};
  for (const Case& c : cases) {
    const ProcessResult result = runChild(c.mode);
    EXPECT_EQ(result.status, 134) << c.mode << ": " << result.output;
    const std::size_t after = result.output.find(c.after);
    ASSERT_NE(after, std::string::npos) << c.mode << ": " << result.output;
    EXPECT_NE(result.output.find("[watchdog] STUCK", after), std::string::npos)
        << c.mode << ": " << result.output;
  }
}

TEST(WatchdogTest, SegmentationFaultsEndWith139AndNameTheSignal) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "0");
  const ProcessResult result = runChild("segv");
  EXPECT_EQ(result.status, 139) << result.output;
  EXPECT_NE(result.output.find("[watchdog] FAULT: backtrace:\n[watchdog] signal = 11\n"), std::string::npos)
      << result.output;
  EXPECT_EQ(lastLine(result.output),
            "[watchdog] ended with status 139: the process crashed (SIGSEGV: an invalid memory access)")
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
  EXPECT_EQ(lastLine(twice.output), "[watchdog] ended with status 130: a second SIGINT or SIGTERM ended the run at once")
      << twice.output;
}

// Once a run has ended in order, the interrupt it heeded or one that comes during its exit leaves
// the exit alone however long it takes: no fallback alarm, no report of where it was stuck. So
// does one that comes in the teardown of a run that reached its end by itself: its status stays.
TEST(WatchdogTest, ARunThatHasEndedInOrderExitsQuietly) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "3");
  for (const char* mode : {"interrupt-heeded", "signal-after-the-end", "signal-in-the-teardown"}) {
    const ProcessResult result = runChild(mode);
    EXPECT_EQ(result.status, 0) << mode << ": " << result.output;
    EXPECT_EQ(lastLine(result.output), "ended in order") << mode << ": " << result.output;
    EXPECT_EQ(result.output.find("where it was stuck"), std::string::npos) << mode << ": " << result.output;
  }
}

TEST(WatchdogTest, AnInterruptedRunThatDoesNotEndIsEndedByTheAlarmWith130) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "3");
  const ProcessResult result = runChild("interrupt-stuck");
  EXPECT_EQ(result.status, 130) << result.output;
  EXPECT_NE(result.output.find("[watchdog] guest pc=80012345"), std::string::npos) << result.output;
  EXPECT_EQ(lastLine(result.output),
            "[watchdog] ended with status 130: the run did not end in order within 2 s of SIGINT "
            "or SIGTERM, waiting for the game to reach its next field turn")
      << result.output;
}

// An interrupt is kept from the moment the program takes signals over, also one that comes before
// the watchdog is made, whose fallback still ends a run that does not come to its field turn; and
// the grace counts the time the process ran: stopped for longer just after the signal, the run
// still ends in order once continued.
TEST(WatchdogTest, AnInterruptIsKeptFromTheTakeOverAndItsGraceIsTheTimeTheProcessRan) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "3");
  const ProcessResult early = runChild("interrupt-early");
  EXPECT_EQ(early.status, 130) << early.output;
  EXPECT_NE(early.output.find("kept"), std::string::npos) << early.output;
  EXPECT_NE(
      lastLine(early.output).find("the run did not end in order within 2 s of SIGINT or SIGTERM"),
      std::string::npos)
      << early.output;
  const ProcessResult stopped = runChild("interrupt-stopped");
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(lastLine(stopped.output), "orderly end") << stopped.output;
}

// A teardown that does not end is ended all the same, its last line naming what it waited for:
// after an interrupt the run heeded, by the interrupt's fallback, which the process's watchdog
// going first does not cancel; after a run that reached its end, by the teardown's bound, with the
// run's status. Time stood down (a message box waiting for the player) does not count, nor time
// the process was stopped.
TEST(WatchdogTest, ATeardownThatDoesNotEndIsEndedWithItsStatus) {
  ScopedEnv timeout("KESTRUN_WATCHDOG", "3");
  struct Case {
    const char* mode;
    int status;
    const char* last;
  };
  const Case cases[] = {
      {"interrupt-teardown-stuck", 130,
       "[watchdog] ended with status 130: the run did not end in order within 2 s of SIGINT or "
       "SIGTERM, waiting for the sound device to close"},
      {"teardown-stuck", 0,
       "[watchdog] ended with status 0: the run had ended, but its teardown did not finish within "
       "1 s (waiting for the display server); what it had not closed was left"},
      {"teardown-stood-down", 0, "torn down"},
      {"teardown-stopped", 0, "torn down"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = runChild(c.mode);
    EXPECT_EQ(result.status, c.status) << c.mode << ": " << result.output;
    EXPECT_EQ(lastLine(result.output), c.last) << c.mode << ": " << result.output;
  }
}

TEST(SpinDetectorProcessTest, AGuestThatNeverYieldsWhileAHostTurnIsDueEndsWith137) {
  ScopedEnv ticks("KESTRUN_SPIN_TICKS", "100");
  ScopedEnv runs("KESTRUN_SPIN_RUNS", "3");
  ScopedEnv timeout("KESTRUN_WATCHDOG", "0");
  const ProcessResult result = runChild("spin");
  EXPECT_EQ(result.status, 137) << result.output;
  EXPECT_NE(result.output.find("anchor pc=0x80012000, last pc=0x80012000, ~300 instructions"), std::string::npos)
      << result.output;
  EXPECT_NE(lastLine(result.output)
                .find("[spin:error] ended with status 137: the guest kept running without yielding to the host"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace kestrun::test
