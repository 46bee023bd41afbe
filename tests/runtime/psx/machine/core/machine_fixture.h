#pragma once
// A Game (and with it a Core) on the heap, and debug channels for the lines tests assert on.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brisel/log.h"
#include "recompiler/translate.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/exec/executor.h"
#include "support/log_capture.h"

namespace kestrun::test {

class NullRuntime final : public psx::game::GameRuntime {};

// Translation on or off for the machines made while alive (chosen when a machine's recompiler is
// created).
struct TranslationSwitch {
  explicit TranslationSwitch(bool on) : saved(dynarec_translation_enabled) {
    dynarec_translation_enabled = on;
  }
  ~TranslationSwitch() { dynarec_translation_enabled = saved; }
  TranslationSwitch(const TranslationSwitch&) = delete;
  TranslationSwitch& operator=(const TranslationSwitch&) = delete;
  bool saved;
};

// Enables the named debug channels while alive.
class DebugChannels {
 public:
  explicit DebugChannels(std::string_view channels) { brisel::enable_channels(channels); }
  ~DebugChannels() { brisel::enable_channels(""); }
  DebugChannels(const DebugChannels&) = delete;
  DebugChannels& operator=(const DebugChannels&) = delete;
};

// How many times `fragment` occurs in `text`.
inline std::size_t occurrences(const std::string& text, std::string_view fragment) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() : game(std::make_unique<Game>(runtime)), core(game->core), atStart(core.executor->counters()) {}

  // Counted since the test began: the Game's own stores while it was built are not the test's.
  std::uint64_t invalidations(psx::cpu::ExecutableWriteSource source) const {
    const std::size_t at = psx::cpu::kInvalidationsBySource + static_cast<std::size_t>(source);
    return core.executor->counters()[at] - atStart[at];
  }
  std::uint64_t totalInvalidations() const {
    return core.executor->counters()[psx::cpu::kInvalidations] - atStart[psx::cpu::kInvalidations];
  }
  // Guest instruction words placed as a module load places them.
  void placeCode(std::uint32_t address, std::span<const std::uint32_t> words) {
    core.mem_write(address, reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes(),
                   psx::cpu::ExecutableWriteSource::module_load);
  }

  NullRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
  psx::cpu::ExecutorCounters atStart;
};

}  // namespace kestrun::test
