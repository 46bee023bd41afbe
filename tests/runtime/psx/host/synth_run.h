// Running the product programs as a player does, from a directory of their own.
#pragma once

#include <filesystem>
#include <string>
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

}  // namespace kestrun::synth
