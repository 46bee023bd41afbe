#pragma once
// Developer tools that drive the game through its own menus instead of poking its state: the arena
// driver lists the menu's arena table and selects an arena by walking the game's own menu flow;
// the pause driver opens and walks the pause page with pad taps. Debug commands arm them; the frame
// driver applies them at the start of every title frame, and each gives up after its frame budget.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "game/runtime/title_data.h"

class Core;

namespace jostleton {

namespace guest {
inline constexpr std::uint32_t kMenuImageBase = jostleton::kMenuImageBase;
inline constexpr std::uint32_t kMenuImageEnd = 0x800BB2B3;  // the last byte of the menu window
inline constexpr std::uint32_t kArenaPageTable = 0x800BA324;
inline constexpr std::uint32_t kArenaPageCounts = 0x800BA328;
inline constexpr std::uint32_t kArenaTable = 0x8004DDD0;
inline constexpr std::uint32_t kSelectBattleTypeBattleScreen = 0x800BA72C;
inline constexpr std::uint32_t kTournamentMatchScreen = 0x8009EB84;
inline constexpr std::uint32_t kModeAccept = 0x800B5360;
inline constexpr std::uint32_t kModeCursorBattle = 0;
inline constexpr std::uint32_t kModeCursorTournament = 2;
inline constexpr std::uint32_t kSceneTransition = 0x8009F658;
}  // namespace guest

namespace debug {

class DevArena {
 public:
  static constexpr std::uint32_t kFrameBudget = 2400;
  static constexpr std::array<const char*, 2> kModeNames = {"battle", "tournament"};

  // The menu's arena table, or why it cannot be read now.
  static std::string list(Core& core);
  // Arms a request for the arena in the given mode (0 battle, 1 tournament); a refusal arms nothing.
  std::string arm(Core& core, std::uint32_t arena, std::optional<std::uint32_t> mode);
  void applyArmed(Core& core, std::uint32_t frame);

  bool armed = false;
  std::uint32_t arena = 0;
  bool tournament = false;
  std::uint32_t tablePage = 0;
  std::uint32_t tableIndex = 0;
  std::uint8_t stage = 0;  // 0 leave the attract demo, 1 accept the mode, 2 select, 3 enter
  std::uint32_t startFrame = 0;
  std::uint32_t lastScreen = 0;

 private:
  void disarm() { *this = DevArena{}; }
};

class DevPause {
 public:
  static constexpr std::uint32_t kFrameBudget = 600;
  static constexpr std::array<const char*, 6> kActionNames = {"open", "up", "down", "left", "right", "confirm"};

  // Arms action 0 (open the page) or a button press on the open page; refusals arm nothing.
  std::string arm(Core& core, std::uint32_t action);
  void applyArmed(Core& core, std::uint32_t frame);

  std::uint8_t kind = 0;  // 0 idle, 1 open the page, 2 press a button
  std::uint16_t buttonMask = 0;
  const char* action = "";
  std::uint32_t startFrame = 0;
  bool started = false;

 private:
  void disarm() { *this = DevPause{}; }
};

}  // namespace debug
}  // namespace jostleton
