#pragma once
// The whole emulated machine of one Game as a save-state file and back. Capture writes every
// section of the section table in order, then the title's own section when the title has one.
// Restore opens the file, checks that it fits this title, decodes and checks every section
// before anything changes, then applies the title's section and the machine's sections in reverse
// table order. Loaders that can only load in place run under a guard: the machine is captured in
// memory first and put back when any of them refuses, so a failed load leaves the machine exactly
// as it was. The card file is rewritten only after the whole state was applied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Core;
class Game;

namespace psx::state {

class NativeStatePort;

struct StateOutcome {
  std::vector<std::string> sections;
  std::uint64_t bytes = 0;
  std::uint64_t field = 0;
  std::uint32_t invalidationRanges = 0;
  // False for a state that carries no digest (an older build saved it): damage to it could not be
  // found before it loaded.
  bool checked = true;
};

// States read from disk larger than this are refused (a state is about 3.3 MiB).
inline constexpr std::uint64_t kMaxStateFileBytes = 64ull << 20;

class MachineState {
 public:
  explicit MachineState(Game& owner) : game(owner) {}

  std::optional<std::vector<std::uint8_t>> capture(std::string& error);
  std::optional<StateOutcome> restore(std::span<const std::uint8_t> bytes, std::string& error);
  static NativeStatePort* titlePort(Game& game);

 private:
  Game& game;
};

bool saveToFile(Core& core, const std::string& path, std::string& error);
std::optional<StateOutcome> loadFromFile(Core& core, const std::string& path, std::string& error);
// Loads the state named by KESTRUN_LOAD_STATE; true with nothing loaded when the knob is empty.
bool applyConfiguredState(Core& core, std::string& error);

}  // namespace psx::state
