#pragma once
// While alive, the CD controller's owed data-ready completions are held back instead of
// delivered; the outermost hold releases them and services the controller, so held work is
// delivered. The interrupt poll holds one for its whole run.

#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game.h"

namespace psx::cd {

class OwedCompletionHold {
 public:
  explicit OwedCompletionHold(Core& machine) : core(machine) {
    if (core.game != nullptr && !core.game->cdc.owedHeld) {
      core.game->cdc.owedHeld = 1;
      took = true;
    }
  }
  ~OwedCompletionHold() {
    if (!took) return;
    core.game->cdc.owedHeld = 0;
    core.game->timing.serviceCdc();
  }
  OwedCompletionHold(const OwedCompletionHold&) = delete;
  OwedCompletionHold& operator=(const OwedCompletionHold&) = delete;

 private:
  Core& core;
  bool took = false;
};

}  // namespace psx::cd
