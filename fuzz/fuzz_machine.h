// What the fuzz targets that need the runtime share: a quiet log, a working directory of their own
// (removed at exit) that every file they write lands in, and a bare Game (a machine with no title
// code) for the loaders that fill guest memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"

// The system D-Bus library keeps about 1 KiB for the process once SDL asks it for the session bus
// (as scripts/sanitizers/lsan.supp says for the test suite); no frame of ours is on that stack.
// Each program includes this header once.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace kestrun::fuzz {

[[noreturn]] inline void fail(const char* target, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", target, detail.c_str());
  std::abort();
}

// The directory every input's files are written to: "kestrun_fuzz.XXXXXX" in the temporary folder
// ($TMPDIR, else /tmp), made and made current on first use, and removed with what it holds when
// the program exits (a crash leaves it, with the input that crashed).
inline const std::filesystem::path& workDirectory() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrun_fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("fuzz", "no temporary directory");
    std::filesystem::current_path(pattern);
    // The log would cost more than the code under test; what a target checks it checks itself.
    brisel::set_sink([](brisel::Level, std::string_view) {});
    return std::filesystem::path(pattern);
  }();
  // Registered once the path is made, so it runs before the path is destroyed at exit.
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  });
  (void)removal;
  return path;
}

namespace detail {

// An argument of libFuzzer's command line with every path it names taken from `from`: the corpus
// folders and input files, and the values of the flags that name files.
inline std::string absoluteArgument(const std::string& argument,
                                    const std::filesystem::path& from) {
  const auto absolute = [&](std::string_view path) {
    return path.empty() || path.front() == '/' ? std::string(path) : (from / path).string();
  };
  if (argument.empty() || argument.front() != '-') return absolute(argument);
  for (const std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
    if (argument.starts_with(flag))
      return std::string(flag) + absolute(std::string_view(argument).substr(flag.size()));
  }
  return argument;
}

}  // namespace detail

}  // namespace kestrun::fuzz

// The target works in a directory of its own (workDirectory), while libFuzzer opens the paths of
// its command line as given, as long as it runs: they are made absolute here, before libFuzzer
// reads them, so relative ones name what they named where the target was started. Crash inputs
// land there too unless -artifact_prefix says otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  const std::filesystem::path started = std::filesystem::current_path();
  for (int i = 0; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    // The program's own name stays as it is (libFuzzer requires it).
    arguments.push_back(i == 0 ? argument
                               : kestrun::fuzz::detail::absoluteArgument(argument, started));
    if (i == 0) arguments.push_back("-artifact_prefix=" + started.string() + "/");
  }
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();
  return 0;
}

namespace kestrun::fuzz {

inline std::filesystem::path writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = workDirectory() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) fail("fuzz", "cannot write " + path.string());
  return path;
}

class BareTitle final : public psx::game::GameRuntime {};

// A Game over a title with no code of its own, made once per process.
inline Game& bareGame() {
  static BareTitle title;
  static Game* game = [] {
    workDirectory();
    return new Game(title);  // never destroyed: its host objects live until exit
  }();
  return *game;
}

}  // namespace kestrun::fuzz
