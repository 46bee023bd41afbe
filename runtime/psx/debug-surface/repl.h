#pragma once
// The REPL: before each host step the title session asks whether the step may run; with no steps
// left it prompts on the log and reads command lines from standard input until one grants steps
// or ends the run. Lines that are not its own verbs go to the debug verb table; every reply goes to
// the log on channel "repl".

#include <cstddef>
#include <cstdint>
#include <span>

class Core;

class Repl {
 public:
  // Reads one line into the span (at most its size less one bytes, the line feed included when it
  // fits, then a terminating zero) and returns the bytes read, zeros in the line counted; 0 at the
  // end of input.
  using LineReader = std::size_t (*)(std::span<char>);
  // The longest line run as a whole; the rest of a longer line is read and dropped.
  static constexpr std::size_t kLineBytes = 256;

  // True when the coming step may run; false when the developer ended the run.
  bool beforeStep(Core& core, std::int64_t steps, LineReader reader);
  // Prompts once and handles lines until one decides: steps to grant (0 or more), -1 for quit, q
  // or the end of input, -2 for end.
  static std::int64_t read(Core& core, std::int64_t steps, LineReader reader);
  // The LineReader of standard input.
  static std::size_t readStdinLine(std::span<char> buffer);

  std::int64_t granted = 0;
};
