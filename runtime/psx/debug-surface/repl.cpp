#include "runtime/psx/debug-surface/repl.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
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
// reported as too long, and one that holds a NUL byte (no command does) as such; the end of input
// ends the reading. `length` is the line's, its line feed included.
enum class Read { line, tooLong, nulByte, end };
Read readLine(Repl::LineReader reader, std::span<char> buffer, std::size_t& length) {
  psx::platform::Watchdog::suspend();
  Read outcome = Read::end;
  length = reader(buffer);
  if (length > 0) {
    outcome = std::memchr(buffer.data(), '\0', length) != nullptr ? Read::nulByte : Read::line;
    const bool whole = length + 1 < buffer.size() || buffer[length - 1] == '\n';
    if (!whole) {
      // A line of exactly the buffer's length leaves only its line feed (or the end) behind.
      bool beyond = false;
      std::array<char, Repl::kLineBytes> rest{};
      for (std::size_t more; (more = reader(rest)) > 0;) {
        const bool ends = rest[more - 1] == '\n';
        if (more > (ends ? 1u : 0u)) beyond = true;
        if (ends) break;
      }
      if (beyond) outcome = Read::tooLong;
    }
  }
  psx::platform::Watchdog::resume();
  return outcome;
}

// Says what is wrong with a `run` or `step` line that does not name one number of frames.
void refuseFrames(const psx::debug::CommandArgs& args, std::string_view usage) {
  const std::string_view verb = args.word(0);
  if (args.count() > 2)
    logLine(fmt::format("{} takes one number of frames, not '{}'; usage: {}", verb, args.rest(1),
                        usage));
  else if (args.count() < 2)
    logLine(fmt::format("{} needs a number of frames; usage: {}", verb, usage));
  else
    logLine(fmt::format(
        "{}: '{}' is not a number of frames (a whole number from 0 to 4294967295); usage: {}", verb,
        args.word(1), usage));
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
    std::size_t length = 0;
    const Read outcome = readLine(reader, buffer, length);
    if (outcome == Read::end) return -1;
    if (outcome == Read::tooLong) {
      logLine(fmt::format("line too long (max {} bytes)", kLineBytes - 1));
      continue;
    }
    if (outcome == Read::nulByte) {
      logLine("line refused: it holds a NUL byte, and a command line is text");
      continue;
    }
    const psx::debug::CommandArgs args(std::string_view(buffer.data(), length));
    const std::string_view verb = args.word(0);
    if (args.count() == 0) continue;
    if (verb == "q" || verb == "quit") return -1;
    if (verb == "end") return -2;
    if (verb == "step" && args.count() == 1) return 1;
    if (verb == "run" || verb == "step") {
      // A line of another shape may be a title's own verb of the name; else it is said what is
      // wrong with it, and nothing runs.
      if (const std::optional<std::uint32_t> frames =
              args.count() == 2 ? args.number(1) : std::nullopt)
        return verb == "step" && *frames == 0 ? 1 : *frames;
      if (!psx::debug::DebugCommands::run(core, args, reply))
        refuseFrames(args, verb == "run" ? "run <n>" : "step [n]");
      continue;
    }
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

std::size_t Repl::readStdinLine(std::span<char> buffer) {
  if (buffer.size() < 2) return 0;
  std::size_t length = 0;
  while (length + 1 < buffer.size()) {
    const int c = std::getc(stdin);
    if (c == EOF) break;
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[length] = '\0';
  return length;
}
