// How a shown, heard run of kestrun-synth ends, whatever the sound server, the GPU or the disk
// under the driver's shader cache do (each test plays through a sound server of its own): one
// SIGTERM ends the run within the interrupt's grace, with 130 and a last line saying why, and so
// does one in the first moments of a hidden run, once the program has taken signals over; a run
// that reaches its end exits with its status, which a signal during its exit does not change; a
// sound device that is lost, or that takes nothing, is said in the log and is not counted as
// starving, and the report says how long the run was without it; a lost device is opened again
// once a new server answers in its place; a sound server that does not answer at the start holds
// no window back; a driver cache on a full disk is switched off and the run goes on, and a disk
// that fills during the start ends nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/audio/starve_meter.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::Running;
using kestrun::test::ProcessResult;
using kestrun::test::SoundServer;
using Clock = std::chrono::steady_clock;

// A run in a folder of its own with the synthetic title's disc, shown and heard through `server`.
struct Shown {
  kestrun::test::TempDir dir;
  std::vector<std::string> env;

  Shown(const SoundServer& server, std::vector<std::string> more) {
    const kestrun::synth::SynthTitle synth{SYNTH_EXE};
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
    env = {"KESTRUN_DISC=" + (dir / "synth.chd").string(), "KESTRUN_SHOW_WINDOW=1",
           "KESTRUN_NOAUDIO=0", "SDL_AUDIO_DRIVER=pulseaudio", "PULSE_SERVER=" + server.address()};
    env.insert(env.end(), more.begin(), more.end());
  }
};

std::string lastLine(const std::string& output) {
  const std::size_t end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = output.rfind('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// How long each thread of a process has waited for a processor it was ready to run on (the
// kernel's run_delay), in milliseconds, by thread id.
std::map<pid_t, double> waitedForProcessorMs(pid_t pid) {
  std::map<pid_t, double> waited;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double ranNs = 0;
    double waitedNs = 0;
    if (stat >> ranNs >> waitedNs)
      waited[static_cast<pid_t>(std::stol(task.path().filename().string()))] = waitedNs / 1e6;
  }
  return waited;
}

// The longest a thread of the process waited for a processor since `before` was read.
double longestWaitSince(pid_t pid, const std::map<pid_t, double>& before) {
  double longest = 0;
  for (const auto& [thread, waited] : waitedForProcessorMs(pid)) {
    const auto then = before.find(thread);
    longest = std::max(longest, waited - (then == before.end() ? 0 : then->second));
  }
  return longest;
}

// The run's result once it has ended, or once it is killed when it did not end within `limit`
// (`ended` says which).
ProcessResult endOf(Running& run, std::chrono::milliseconds limit, bool& ended) {
  ended = run.endsWithin(limit);
  if (!ended) ::kill(run.pid(), SIGKILL);
  return run.result();
}

double figure(const std::string& output, const std::string& name) {
  std::smatch m;
  const std::regex pattern(R"(\[playcheck\] audio: .*\b)" + name + R"(=(\d+))");
  EXPECT_TRUE(std::regex_search(output, m, pattern)) << name << " is missing from the report:\n"
                                                     << output;
  return m.empty() ? -1 : std::stod(m[1]);
}

// The time of the first log line holding `text`, in milliseconds of its day; -1 when none does.
double lineTimeMs(const std::string& output, const std::string& text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t start =
      output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
  std::smatch m;
  const std::string line = output.substr(start, at - start);
  if (!std::regex_search(line, m, std::regex(R"(T(\d\d):(\d\d):(\d\d)\.(\d\d\d)Z)"))) return -1;
  return ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
}

// One SIGTERM, whatever holds the run's end: the sound server's sink suspended from the start (its
// device takes nothing, and closing it waits for good), the server stopped two seconds before the
// signal, or a record program that takes twenty seconds to make. The sound device's close is given
// twenty seconds rather than its one, so that only the interrupt's fallback can end the run in
// time. The process ends within the interrupt's grace and the moment it takes to go, with 130, its
// last line saying why: the run's own, when it ended in order, or the watchdog's, naming what the
// end was waiting for.
struct Hold {
  const char* name;
  std::vector<std::string> env;
  bool suspended;      // the sink is suspended from the start
  const char* before;  // the line after which the hold begins
  std::function<void(SoundServer&)> hold;
  const char* waitingFor;  // the watchdog's closing line must name it; null: either closing line
};

void PrintTo(const Hold& hold, std::ostream* out) { *out << hold.name; }

class OneSignal : public ::testing::TestWithParam<Hold> {};

// How long a process that has ended takes to be seen gone.
constexpr std::chrono::milliseconds kExitMs{500};

TEST_P(OneSignal, EndsTheRunWithinTheGraceWith130AndItsClosingLine) {
  const Hold& hold = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  Shown shown(server, hold.env);
  if (hold.suspended) {
    ASSERT_TRUE(server.suspendSink(true));
  }
  Running run(shown.dir.path(), KESTRUN_SYNTH, {}, shown.env);
  ASSERT_TRUE(run.waitForLine(hold.before)) << run.result().output;
  hold.hold(server);
  const pid_t pid = run.pid();
  ASSERT_GT(pid, 0);
  const std::map<pid_t, double> waitedBefore = waitedForProcessorMs(pid);
  const Clock::time_point signalled = Clock::now();
  ::kill(pid, SIGTERM);
  // The grace, and the moment the process takes to go once it ends.
  const auto bound = std::chrono::seconds(psx::platform::kInterruptGraceSeconds) + kExitMs;
  // The grace runs on the process's running clock, which leaves out a stretch it was kept from
  // running: a process still there at the bound says how long its threads waited for a processor.
  bool ended = run.programEndsWithin(bound);
  const double waitedMs = ended ? 0 : longestWaitSince(pid, waitedBefore);
  if (!ended) ::kill(pid, SIGKILL);
  const ProcessResult r = run.result();
  const double tookS = std::chrono::duration<double>(Clock::now() - signalled).count();
  ASSERT_TRUE(ended) << "still running " << bound.count()
                     << " ms after one SIGTERM (a thread of it "
                     << "waited up to " << waitedMs << " ms for a processor meanwhile)\n"
                     << r.output;
  EXPECT_EQ(r.status, psx::platform::kInterruptExitStatus) << "after " << tookS << " s\n"
                                                           << r.output;
  const std::string last = lastLine(r.output);
  const std::string watchdog = "[watchdog] ended with status 130: ";
  if (hold.waitingFor != nullptr) {
    EXPECT_EQ(last.rfind(watchdog, 0), 0u) << r.output;
    EXPECT_NE(last.find(std::string("waiting for ") + hold.waitingFor), std::string::npos)
        << r.output;
  } else {
    EXPECT_TRUE(last.rfind(watchdog, 0) == 0 ||
                last.find("Synthetic Title was interrupted (SIGINT or SIGTERM)") !=
                    std::string::npos)
        << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , OneSignal,
    ::testing::Values(Hold{"SinkSuspendedFromTheStart",
                           {"KESTRUN_NATIVE_FRAMES=0", "SYNTH_SOUND_CLOSE_MS=20000"},
                           true,
                           "the sound device took nothing",
                           [](SoundServer&) {},
                           "the sound device to close"},
                      Hold{"ServerStopped",
                           {"KESTRUN_NATIVE_FRAMES=0", "SYNTH_SOUND_CLOSE_MS=20000"},
                           false,
                           "booted",
                           [](SoundServer& server) {
                             std::this_thread::sleep_for(std::chrono::seconds(1));
                             server.stop();
                             std::this_thread::sleep_for(std::chrono::seconds(2));
                           },
                           "the sound device to close"},
                      Hold{"RecordProgramBeingMade",
                           {"KESTRUN_NATIVE_FRAMES=0", "SYNTH_PROGRAM_DELAY_MS=20000"},
                           false,
                           "booted",
                           [](SoundServer&) {},
                           "the record program being made"}),
    [](const ::testing::TestParamInfo<Hold>& hold) { return std::string(hold.param.name); });

// A run of so many steps through a sound server of its own, started and waited for until it has
// said `line`.
class RunEnd : public ::testing::Test {
 protected:
  Running& start(int steps, const char* line) {
    EXPECT_TRUE(server.ready()) << server.failure();
    shown.emplace(server,
                  std::vector<std::string>{"KESTRUN_NATIVE_FRAMES=" + std::to_string(steps)});
    Running& run =
        running.emplace(shown->dir.path(), KESTRUN_SYNTH, std::vector<std::string>{}, shown->env);
    EXPECT_TRUE(run.waitForLine(line)) << "no line \"" << line << "\"";
    return run;
  }

  SoundServer server;
  std::optional<Shown> shown;
  std::optional<Running> running;
};

// A run that reaches its end while its sound server does not answer exits all the same, with its
// status (closing the sound device is given up after its budget, and the log says so), and a
// SIGTERM that comes in its exit does not change that status.
TEST_F(RunEnd, ARunThatReachesItsEndExitsWithItsStatusWhateverTheSoundServer) {
  Running& run = start(600, "booted");
  server.stop();
  // What the server asked for before it stopped (up to its sink's latency, two seconds of a sink
  // that renders ahead) is still taken; the run ends once the device waits for the server.
  ASSERT_TRUE(run.waitForLine("the sound device took nothing")) << run.result().output;
  ASSERT_TRUE(run.waitForLine("reached its run budget of 600 step(s)")) << run.result().output;
  ::kill(run.pid(), SIGTERM);
  const auto bound = std::chrono::seconds(psx::platform::kTeardownSeconds + 10);
  bool ended = false;
  const ProcessResult r = endOf(run, bound, ended);
  ASSERT_TRUE(ended) << "still running " << bound.count() << " s after its end\n" << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("the sound device did not close within"), std::string::npos) << r.output;
}

// The sound server stops answering as the run plays (for less than a server that takes nothing is
// given) and is then killed: the log says the device was lost; SDL's stand-in for it, whose first
// delivery comes as the loss is found, two seconds after the device was last fed, is not counted
// as starving, nor is anything after it; and the report says how long the run was without a device.
TEST_F(RunEnd, ALostSoundDeviceIsSaidAndNotCountedAsStarving) {
  Running& run = start(600, "booted");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.kill();
  bool ended = false;
  const ProcessResult r = endOf(run, std::chrono::minutes(2), ended);
  ASSERT_TRUE(ended) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  const double lost = lineTimeMs(r.output, "the sound device was lost");
  const double reported = lineTimeMs(r.output, "[playcheck] audio: ");
  ASSERT_GE(lost, 0) << "no line says the device was lost\n" << r.output;
  ASSERT_GE(reported, lost) << r.output;
  EXPECT_EQ(r.output.find("took nothing"), std::string::npos)
      << "the server stopped for less than it is given\n"
      << r.output;
  EXPECT_LT(figure(r.output, "starved_ms"), 1'000) << "the wait that found the loss was counted\n"
                                                   << r.output;
  const double without = figure(r.output, "no_device_ms");
  EXPECT_GE(without, 0.9 * (reported - lost)) << r.output;
  EXPECT_LE(without, reported - lost + 500) << r.output;
}

// The sound server killed as the run plays and a new one started on its socket two seconds later,
// as a desktop restarts its sound server: the game goes on meanwhile, the device is opened again,
// which the log says, and the new server's sink hears the game within five seconds of its start.
TEST_F(RunEnd, ALostSoundDeviceComesBackWithANewServer) {
  Running& run = start(1'200, "booted");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(server.restart()) << server.failure();
  const Clock::time_point restarted = Clock::now();
  ASSERT_TRUE(server.startRecording()) << server.failure();
  // The sink plays in real time once the game's stream plays: what it recorded up to the end of
  // the recording lies that far before the end.
  std::this_thread::sleep_until(restarted + std::chrono::seconds(7));
  const std::vector<std::int16_t> heard = server.stopRecording();
  const Clock::time_point stopped = Clock::now();
  bool ended = false;
  const ProcessResult r = endOf(run, std::chrono::minutes(2), ended);
  ASSERT_TRUE(ended) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("the sound device was lost"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the sound device was opened again"), std::string::npos) << r.output;
  std::size_t first = 0;
  while (first + 1 < heard.size() && std::abs(heard[first]) < 1'000) first += 2;
  ASSERT_LT(first + 1, heard.size()) << "the new server's sink heard nothing of the game\n"
                                     << r.output;
  const double recordedS = static_cast<double>(heard.size() - first) / 2 / SoundServer::kRateHz;
  const double heardAfterS = std::chrono::duration<double>(stopped - restarted).count() - recordedS;
  EXPECT_LE(heardAfterS, 5.0) << r.output;
}

// The sound server stopped (SIGSTOP) before the run starts: the window appears all the same, with
// the start picture and the game in it, a line says the server does not answer, and once it
// answers the game is heard; the run ends as any does.
TEST(SoundStart, AServerThatDoesNotAnswerHoldsNoWindowBack) {
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  SoundServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  Shown shown(server, {"KESTRUN_NATIVE_FRAMES=400", "DISPLAY=" + display.name()});
  kestrun::test::WindowWatch watch(display.name(), "Synthetic Title",
                                   std::chrono::milliseconds(20));
  server.stop();
  Running run(shown.dir.path(), KESTRUN_SYNTH, {}, shown.env);
  const bool said = run.waitForLine("the sound server does not answer");
  // Seen while the server still does not answer: the window's pictures change.
  const Clock::time_point waitFrom = Clock::now();
  while (said && watch.changes() == 0 && Clock::now() - waitFrom < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::size_t seenWhileStopped = watch.changes();
  server.resume();
  bool ended = false;
  const ProcessResult r = endOf(run, std::chrono::minutes(2), ended);
  watch.stop();
  ASSERT_TRUE(ended) << r.output;
  EXPECT_TRUE(said) << r.output;
  EXPECT_GT(seenWhileStopped, 0u) << "no picture was seen while the sound server did not answer\n"
                                  << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("reached its run budget of 400 step(s)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the sound server answered"), std::string::npos) << r.output;
}

// A sink suspended from the start: the device takes nothing, which the log says once, and the wait
// is not counted as starving; once the sink plays again the log says that too, and the report
// counts the time without it.
TEST_F(RunEnd, ADeviceThatTakesNothingIsSaidUntilItPlays) {
  ASSERT_TRUE(server.suspendSink(true));
  Running& run = start(300, "the sound device took nothing");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server.suspendSink(false));
  bool ended = false;
  const ProcessResult r = endOf(run, std::chrono::minutes(2), ended);
  ASSERT_TRUE(ended) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  const double gone = lineTimeMs(r.output, "the sound device took nothing");
  const double back = lineTimeMs(r.output, "the sound device plays again");
  ASSERT_GE(back, gone) << "no line says the device plays again\n" << r.output;
  const std::size_t first = r.output.find("the sound device took nothing");
  EXPECT_EQ(r.output.find("the sound device took nothing", first + 1), std::string::npos)
      << "said once\n"
      << r.output;
  const double reported = lineTimeMs(r.output, "[playcheck] audio: ");
  // It can only have starved once it played.
  EXPECT_LE(figure(r.output, "starved_ms"), reported - back) << r.output;
  EXPECT_GE(figure(r.output, "no_device_ms"), back - gone + 2'000) << r.output;
}

// The sound device's own thread held in SDL's mix of the stream (holding no lock of ours) for three
// seconds, longer than a sound server that takes nothing is given: the server took all it was
// given, so nothing is blamed on it; the device ran dry that long, and the report counts it as
// starving.
TEST_F(RunEnd, ADeviceThreadHeldInItsMixIsStarvingNotAServerThatDoesNotPlay) {
  ASSERT_TRUE(server.ready()) << server.failure();
  shown.emplace(server,
                std::vector<std::string>{"KESTRUN_NATIVE_FRAMES=480", "KESTRUN_WATCHDOG=10",
                                         "SYNTH_HOLD_FEED_MS=3000", "SYNTH_HOLD_FEED_EVERY=250",
                                         "SYNTH_HOLD_FEED_AT=mix"});
  Running& run =
      running.emplace(shown->dir.path(), KESTRUN_SYNTH, std::vector<std::string>{}, shown->env);
  bool ended = false;
  const ProcessResult r = endOf(run, std::chrono::minutes(2), ended);
  ASSERT_TRUE(ended) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("sound server does not"), std::string::npos) << r.output;
  EXPECT_GE(figure(r.output, "starved"), 1) << r.output;
  EXPECT_GE(figure(r.output, "starved_ms"), psx::audio::kDeviceGoneMs) << r.output;
  EXPECT_LT(figure(r.output, "no_device_ms"), 1'000) << r.output;
}

// SIGTERM at moments of the first second after the program took signals over (its handler is
// installed: /proc says it catches the signal), before and after the watchdog is made, while the
// run starts: each ends the run with 130 within the interrupt's grace.
class EarlySignal : public ::testing::TestWithParam<int> {};

bool catchesSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    return (caught >> (SIGTERM - 1) & 1) != 0;
  }
  return false;
}

TEST_P(EarlySignal, EndsTheRunWith130WithinTheGrace) {
  const int delayMs = GetParam();
  const kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
  const std::string log = (dir / "run.log").string();
  // As runIn starts it, but with no shell between: the test looks at the program's own signals.
  std::vector<std::string> argv = {"env", "-C", dir.path().string(), "-u", "KESTRUN_NOPACE"};
  argv.push_back("-u");
  argv.push_back("KESTRUN_LOG_FILE");
  argv.push_back("XDG_CONFIG_HOME=" + dir.path().string());
  argv.push_back("KESTRUN_NOAUDIO=1");
  argv.push_back("KESTRUN_SHOW_WINDOW=0");
  argv.push_back("KESTRUN_NATIVE_FRAMES=1200");
  argv.push_back("KESTRUN_DISC=" + (dir / "synth.chd").string());
  argv.push_back(KESTRUN_SYNTH);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp("env", args.data());
    ::_exit(127);
  }
  const auto output = [&] {
    std::ifstream file(log);
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  };
  int status = 0;
  bool exited = false;
  const Clock::time_point spawned = Clock::now();
  while (!catchesSigterm(pid) && Clock::now() - spawned < std::chrono::minutes(1)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_FALSE(exited) << "ended before it took signals over\n" << output();
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ::kill(pid, SIGTERM);
  const Clock::time_point signalled = Clock::now();
  const auto bound = std::chrono::seconds(psx::platform::kInterruptGraceSeconds) + kExitMs;
  while (!exited && Clock::now() - signalled < bound) {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "still running " << bound.count() << " ms after SIGTERM\n" << output();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << output();
  EXPECT_EQ(WEXITSTATUS(status), psx::platform::kInterruptExitStatus) << output();
}

INSTANTIATE_TEST_SUITE_P(, EarlySignal, ::testing::Values(0, 5, 20, 50, 100, 300, 700),
                         [](const ::testing::TestParamInfo<int>& delay) {
                           return "After" + std::to_string(delay.param) + "ms";
                         });

// A shown run whose driver's shader cache is in a tmpfs of the run's own mount namespace, which
// `script` (sh, the tmpfs's folder being $0) fills as it says before the program starts.
class DriverCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(cache);
    if (kestrun::test::runProgram(
            {"unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"", cache})
            .status != 0)
      GTEST_SKIP() << "no mount namespace of its own here (unshare -rm): no tmpfs to run on";
    const kestrun::synth::SynthTitle synth{SYNTH_EXE};
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
  }
  ProcessResult run(const std::string& script) const {
    return kestrun::synth::runIn(
        dir.path(), "unshare",
        {"-rm", "sh", "-c", script + " && exec \"$@\"", cache, KESTRUN_SYNTH},
        {"KESTRUN_DISC=" + (dir / "synth.chd").string(), "KESTRUN_SHOW_WINDOW=1",
         "KESTRUN_NATIVE_FRAMES=120", "XDG_CACHE_HOME=" + cache});
  }

  const kestrun::test::TempDir dir;
  const std::string cache = (dir / "cache").string();
};

// The driver's shader cache on a disk without space (a full tmpfs): its index is a mapped file, and
// a driver that writes it there dies of SIGBUS. The cache is switched off before any device is
// made, the log says why, and the run goes on.
TEST_F(DriverCache, AFullDiskUnderItSwitchesItOffAndTheRunGoesOn) {
  const ProcessResult r =
      run("mount -t tmpfs -o size=256k tmpfs \"$0\" && { dd if=/dev/zero of=\"$0/fill\" bs=4k "
          ">/dev/null 2>&1; "
          "true; }");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("the GPU driver's shader cache is switched off for this run: " + cache +
                          "/mesa_shader_cache has no room for it"),
            std::string::npos)
      << r.output;
}

// A disk with room for the driver's cache at the start that fills as soon as the cache's index is
// there (another program writing, say): the index the driver maps already has all its blocks, so
// nothing it writes there needs the disk, and the run reaches its end with status 0, where the
// driver died of SIGBUS with no line at all.
TEST_F(DriverCache, ADiskThatFillsDuringTheStartEndsNothing) {
  // The filler looks for the index for at most a minute, and holds none of the run's output.
  const ProcessResult r =
      run("mount -t tmpfs -o size=8m tmpfs \"$0\" && { { n=0; while [ ! -e "
          "\"$0/mesa_shader_cache/index\" ] "
          "&& [ $n -lt 30000 ]; do sleep 0.002; n=$((n+1)); done; dd if=/dev/zero of=\"$0/fill\" "
          "bs=1M; } "
          "</dev/null >/dev/null 2>&1 & }");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("run complete: product_steps=120 "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("shader cache is switched off"), std::string::npos) << r.output;
}

}  // namespace
