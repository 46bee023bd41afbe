#pragma once
// The REPL before each step: a line grants one step; "quit", "exit" or the end of input ends the
// run.

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "brisel/text.h"

class Core;

class Repl {
 public:
  using LineReader = std::function<std::optional<std::string>()>;

  static std::optional<std::string> readStdinLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  }

  // Uses up one granted step; with none left, reads lines until one grants a step (true) or ends
  // the run (false).
  bool beforeStep(Core&, std::uint64_t, const LineReader& reader) {
    if (granted > 0) {
      --granted;
      return true;
    }
    const std::optional<std::string> line = reader();
    if (!line) return false;
    const std::string_view verb = brisel::text::trim(*line);
    return verb != "quit" && verb != "exit";
  }

  std::uint64_t granted = 0;
};
