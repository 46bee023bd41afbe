#include "game/render/draw_replay.h"

namespace jostleton {

void DrawReplay::beforePresent(Core& core, std::uint32_t presentRoutine) {
  if (presentRoutine != kReplayedPresent) {
    forget();
    return;
  }
  contexts.sample(core);
  components.sample(core);
  scrolls.sample(core);
  components.openDraw();
  contexts.openDraw();
}

void DrawReplay::forget() {
  components.forget();
  contexts.forget();
  scrolls.forget();
}

void DrawReplay::noteSelected(std::uint32_t context) {
  if (!replaying()) contexts.noteSelected(context);
}

void DrawReplay::noteDrawn(std::uint32_t component, render::ComponentMotion::Kind kind) {
  if (!replaying()) components.noteDrawn(component, kind);
}

void DrawReplay::noteScrolled(std::uint32_t scroll, std::uint32_t table, std::uint32_t packet) {
  if (!replaying()) scrolls.noteScrolled(scroll, table, packet);
}

}  // namespace jostleton
