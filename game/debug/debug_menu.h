#pragma once
// The game's debug menu: the arena table and a warp to any arena's battle or tournament through
// the game's own menu flow, and the pause page.

#include "runtime/psx/game/debug_menu.h"

namespace jostleton::debug {

class DebugMenu final : public psx::game::TitleDebugMenu {
 public:
  DebugMenu();
};

}  // namespace jostleton::debug
