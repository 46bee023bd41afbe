#include "game/render/draw_replay.h"

namespace jostleton {
namespace {

// The scene machine's fade clock, one signed word.
constexpr std::uint32_t kSceneFade = 0x8009F644;
constexpr psx::present::MotionWord kClockFields[] = {{0, psx::present::Motion::word}};

psx::present::MotionTrack sceneFade() {
  psx::present::MotionTrack track;
  track.name = "scene fade";
  track.base = kSceneFade;
  track.words = kClockFields;
  track.count = 1;
  return track;
}

}  // namespace

DrawReplay::DrawReplay(const render::ComponentIncarnations& incarnations)
    : tracks{sceneFade()},
      components(incarnations),
      sources{&contexts, &components, &scrolls},
      frame(section, tracks, sources, nullptr) {}

void DrawReplay::beforePresent(Core& core, std::uint32_t presentRoutine) {
  if (presentRoutine != kReplayedPresent) {
    forget();
    return;
  }
  frame.beforeDraw(core);
  components.openDraw();
  contexts.openDraw();
  // Sampling empties the scroll notes; without in-between frames nothing samples, so they are
  // dropped here rather than kept for ever.
  scrolls.notes.clear();
}

void DrawReplay::forget() {
  frame.forget();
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
