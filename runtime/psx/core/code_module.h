#pragma once
// Guest code modules: CD transfers that land inside the title's code-module window become a code
// image. Publication arrives with the code-image work; a title with an empty window (the default)
// publishes nothing.

#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::code_module {

inline void publishLanding(Core& core, GuestAddressRange landed) {
  const GuestAddressRange window = core.runtime.guestCodeModuleWindow();
  if (window.end <= window.begin || landed.end <= landed.begin) return;
}

}  // namespace psx::code_module
