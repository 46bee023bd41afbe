#pragma once
// While alive, the CD controller's owed data-ready completions are held back instead of
// delivered; the outermost hold releases them and services the controller, so held work is
// delivered. The interrupt poll holds one for its whole run.

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/cd_machine.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/clock/timing.h"

namespace psx::cd {

class OwedCompletionHold {
 public:
  explicit OwedCompletionHold(Core& machine) : core(machine) {
    if (core.cdMachine != nullptr && !core.cdMachine->cdc->owedHeld) {
      core.cdMachine->cdc->owedHeld = 1;
      took = true;
    }
  }
  ~OwedCompletionHold() {
    if (!took) return;
    core.cdMachine->cdc->owedHeld = 0;
    core.cdMachine->timing->serviceCdc();
  }
  OwedCompletionHold(const OwedCompletionHold&) = delete;
  OwedCompletionHold& operator=(const OwedCompletionHold&) = delete;

 private:
  Core& core;
  bool took = false;
};

}  // namespace psx::cd
