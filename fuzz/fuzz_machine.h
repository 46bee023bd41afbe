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

// The directory every input's files are written to; made, and made current, on first use.
inline const std::filesystem::path& workDirectory() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/kestrun_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("fuzz", "no temporary directory");
    std::atexit([] { std::filesystem::remove_all(workDirectory()); });
    std::filesystem::current_path(pattern);
    // The log would cost more than the code under test; what a target checks it checks itself.
    brisel::set_sink([](brisel::Level, std::string_view) {});
    return std::filesystem::path(pattern);
  }();
  return path;
}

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
