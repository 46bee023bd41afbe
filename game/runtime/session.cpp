/*
 * Reaches the Session through the Core's Game; a missing Game, an empty state and another title's
 * state all end in abort.
 */
#include "game/runtime/session.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"

namespace jostleton {

Session& session(Core& core) {
  Session* found = core.game == nullptr ? nullptr : dynamic_cast<Session*>(core.game->sessionState.get());
  if (found == nullptr) {
    brisel::error("jostleton-runtime", "Session is absent from the Game");
    std::abort();
  }
  return *found;
}

}  // namespace jostleton
