#pragma once
// A Game (and with it a Core) on the heap, and a log capture for the lines tests assert on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/log.h"
#include "runtime/cpu/executor.h"
#include "runtime/psx/game/game.h"

namespace kestrun::test {

class NullRuntime final : public psx::game::GameRuntime {};

// Captures every log line while alive and enables the named debug channels.
class LogCapture {
 public:
  explicit LogCapture(std::string_view channels = "") {
    brisel::enable_channels(channels);
    brisel::set_sink([this](brisel::Level, std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() {
    brisel::set_sink({});
    brisel::enable_channels("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> lines;
};

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() : game(std::make_unique<Game>(runtime)), core(game->core) {}

  std::uint64_t invalidations(psx::cpu::ExecutableWriteSource source) const {
    return core.executor->counters()[psx::cpu::kInvalidationsBySource + static_cast<std::size_t>(source)];
  }
  std::uint64_t totalInvalidations() const {
    return core.executor->counters()[psx::cpu::kInvalidations];
  }

  NullRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
};

}  // namespace kestrun::test
