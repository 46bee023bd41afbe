/*
 * Fills the debug menu with commands that hand their arguments to the session's DevArena or
 * DevPause and return the reply text. Apart from the arena listing, a command only arms a request;
 * the buttons are pressed later, when applyArmed runs.
 */
#include "game/debug/debug_menu.h"

#include <fmt/format.h>

#include "game/debug/dev_tools.h"
#include "game/runtime/session.h"

namespace jostleton::debug {
namespace {

// Places run from 0 to 31 without a look at guest memory; arm refuses those whose type word is 0.
constexpr std::uint32_t kArenas = 32;

std::vector<psx::game::WarpPlace> arenaPlaces(Core&) {
  std::vector<psx::game::WarpPlace> places;
  for (std::uint32_t arena = 0; arena < kArenas; ++arena) {
    psx::game::WarpPlace place{fmt::format("arena {}", arena), {}, {}};
    for (std::uint32_t mode = 0; mode < DevArena::kModeNames.size(); ++mode) {
      // The position in kModeNames is the mode number arm expects, so 1 is tournament.
      place.children.push_back({DevArena::kModeNames[mode], {}, [arena, mode](Core& core) {
                                  return session(core).devArena.arm(core, arena, mode);
                                }});
    }
    places.push_back(std::move(place));
  }
  return places;
}

}  // namespace

DebugMenu::DebugMenu() {
  section("Arena");
  verb({"arenas", "List the menu's arena table", {}, [](psx::game::DebugCall& call) {
          call.reply = DevArena::list(call.core);
        }, {}, false});
  warp({{"arena", "mode"}, arenaPlaces, {}});
  section("Pause Page");
  verb({"pause",
        "Open or walk the pause page",
        {psx::game::DebugParam::word("action", psx::game::DebugNames::of(DevPause::kActionNames))},
        [](psx::game::DebugCall& call) {
          call.reply = session(call.core).devPause.arm(call.core, static_cast<std::uint32_t>(*call.args.values[0]));
        },
        {},
        true});
}

}  // namespace jostleton::debug
