#include "runtime/psx/debug-surface/repl.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "brisel/log.h"
#include "runtime/psx/debug-surface/debug_commands.h"
#include "runtime/psx/debug-surface/frame_line.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace {

constexpr const char* kReplChannel = "repl";

constexpr psx::debug::VerbUsage kReplVerbs[] = {
    {"run <n>", "run n frames, then prompt again"},
    {"step [n]", "run n frames (default 1)"},
    {"quit | q", "end the run"},
    {"end", "end the run cleanly so run-end reports print"},
    {"frame", "present counters, pause state and display origin"},
    {"help", "this list"},
};

void logLine(std::string_view line) { brisel::info(kReplChannel, "{}", line); }

// Reads one line with the watchdog suspended. A line that does not fit is read to its end and
// reported as too long; false at the end of input.
enum class Read { line, tooLong, end };
Read readLine(Repl::LineReader reader, std::span<char> buffer) {
  psx::platform::Watchdog::suspend();
  Read outcome = Read::end;
  if (reader(buffer)) {
    outcome = Read::line;
    const std::size_t length = ::strnlen(buffer.data(), buffer.size());
    const bool whole = length + 1 < buffer.size() || (length > 0 && buffer[length - 1] == '\n');
    if (!whole) {
      // A line of exactly the buffer's length leaves only its line feed (or the end) behind.
      bool beyond = false;
      std::array<char, Repl::kLineBytes> rest{};
      while (reader(rest)) {
        const std::size_t more = ::strnlen(rest.data(), rest.size());
        const bool ends = more > 0 && rest[more - 1] == '\n';
        if (more > (ends ? 1u : 0u)) beyond = true;
        if (ends) break;
      }
      if (beyond) outcome = Read::tooLong;
    }
  }
  psx::platform::Watchdog::resume();
  return outcome;
}

}  // namespace

bool Repl::beforeStep(Core& core, std::int64_t steps, LineReader reader) {
  while (granted < 1) {
    granted = read(core, steps, reader);
    if (granted < 0) return false;
  }
  granted -= 1;
  return true;
}

std::int64_t Repl::read(Core& core, std::int64_t steps, LineReader reader) {
  brisel::info(kReplChannel, "frame={} ready", steps);
  const psx::debug::Reply reply = logLine;
  for (;;) {
    std::array<char, kLineBytes> buffer{};
    const Read outcome = readLine(reader, buffer);
    if (outcome == Read::end) return -1;
    if (outcome == Read::tooLong) {
      logLine(fmt::format("line too long (max {} bytes)", kLineBytes - 1));
      continue;
    }
    const psx::debug::CommandArgs args(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
    const std::string_view verb = args.word(0);
    const std::optional<std::uint32_t> count = args.number(1);
    if (args.count() == 0) continue;
    if (verb == "q" || verb == "quit") return -1;
    if (verb == "end") return -2;
    if (verb == "run" && count) return *count;
    if (verb == "step") return count && *count != 0 ? *count : 1;
    if (verb == "help") {
      psx::debug::DebugCommands::help(core, kReplVerbs, reply);
      continue;
    }
    if (verb == "frame") {
      logLine(psx::debug::frameLine(core));
      continue;
    }
    if (!psx::debug::DebugCommands::run(core, args, reply)) logLine(fmt::format("? {}", verb));
  }
}

bool Repl::readStdinLine(std::span<char> buffer) {
  if (buffer.size() < 2) return false;
  return std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) != nullptr;
}
