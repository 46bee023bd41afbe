// Running the product programs as a player does, from a directory of their own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kestrun::synth {

// Runs a program in `dir` with a clean set of the runtime's knobs plus `env`.
inline kestrun::test::ProcessResult runIn(const std::filesystem::path& dir, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"env", "-C", dir.string()};
  for (const char* knob : {"KESTRUN_DISC", "KESTRUN_SYNTH_DISC", "KESTRUN_JOSTLETON_DISC", "KESTRUN_NOPACE",
                           "KESTRUN_SHOW_WINDOW", "KESTRUN_NATIVE_FRAMES", "KESTRUN_DEBUG_SERVER", "KESTRUN_REPL",
                           "KESTRUN_LOAD_STATE", "KESTRUN_SETTINGS", "KESTRUN_LOG_FILE", "APPDIR",
                           "KESTRUN_PAD_RECORD", "KESTRUN_PAD_REPLAY", "KESTRUN_PAD_RESUME", "KESTRUN_FORCE_BUTTONS",
                           "KESTRUN_FORCE_HOLD", "KESTRUN_FORCE_HOLD_AT", "KESTRUN_FORCE_STOP_AT"}) {
    argv.push_back("-u");
    argv.push_back(knob);
  }
  argv.push_back("XDG_CONFIG_HOME=" + dir.string());
  argv.push_back("KESTRUN_NOAUDIO=1");
  argv.push_back("KESTRUN_DEBUG=synth");  // the guest's pad words at the end; a test's own list replaces it
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers slow a field down several times over (most of all lavapipe's, whose pipelines
  // are compiled under the instrumentation too): a field past the 3 s frame timeout is their cost
  // there, not a hang. A test's own KESTRUN_WATCHDOG below still wins.
  argv.push_back("KESTRUN_WATCHDOG=30");
#endif
  for (const std::string& e : env) argv.push_back(e);
  argv.push_back(program);
  for (const std::string& a : args) argv.push_back(a);
  return kestrun::test::runProgram(argv);
}

inline bool holds(const kestrun::test::ProcessResult& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

// A program started in `dir` as runIn starts it and left running, for a test that acts on it while
// it runs: its process id, the lines it has written so far (in dir/run.log), and its result once
// it has ended.
class Running {
 public:
  Running(const std::filesystem::path& dir, const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env)
      : dir_(dir) {
    std::filesystem::remove(dir / "run.pid");
    std::filesystem::remove(dir / "run.log");
    std::vector<std::string> shell = {"-c", "\"$0\" \"$@\" > run.log 2>&1 & echo $! > run.pid; wait $!; s=$?; "
                                            "cat run.log; exit $s", program};
    shell.insert(shell.end(), args.begin(), args.end());
    result_ = std::async(std::launch::async, [dir, shell, env] { return runIn(dir, "sh", shell, env); });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // A run the test left running (a failed check) is ended.
  ~Running() {
    if (!result_.valid()) return;
    if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::ifstream file(dir_ / "run.pid");
      long id = 0;
      if (file >> id && id > 0) ::kill(static_cast<pid_t>(id), SIGKILL);
    }
    result_.wait();
  }

  // The program's process id, once the shell has started it; 0 when it did not within a minute.
  pid_t pid() const {
    for (int tries = 0; tries < 1200; ++tries) {
      std::ifstream file(dir_ / "run.pid");
      long id = 0;
      if (file >> id && id > 0) return static_cast<pid_t>(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  // Waits at most a minute for a line holding the text; false when none came (or the run ended).
  bool waitForLine(const std::string& text) const {
    for (int tries = 0; tries < 1200; ++tries) {
      const bool ended = result_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
      std::ifstream file(dir_ / "run.log");
      const std::string log{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (log.find(text) != std::string::npos) return true;
      if (ended) return false;
    }
    return false;
  }
  // Whether the program has ended within `limit` (it is left running otherwise).
  bool endsWithin(std::chrono::milliseconds limit) const {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  // Whether the program's own process ends within `limit` (a process that has ended and is not yet
  // reaped counts as ended): the time the shell around it and this side's reading of its log take
  // once it has ended is not the program's. Its result is still to be waited for.
  bool programEndsWithin(std::chrono::milliseconds limit) const {
    const pid_t program = pid();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (program <= 0 || ended(program)) return program > 0;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  kestrun::test::ProcessResult result() { return result_.get(); }

 private:
  static bool ended(pid_t program) {
    if (::kill(program, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t state = text.rfind(')');
    return state == std::string::npos || (state + 2 < text.size() && text[state + 2] == 'Z');
  }

  std::filesystem::path dir_;
  std::future<kestrun::test::ProcessResult> result_;
};

}  // namespace kestrun::synth
