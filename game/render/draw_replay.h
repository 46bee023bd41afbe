#pragma once
// The game's replay driver: its draw section, the "scene fade" track, the motions of its draw
// contexts, components and texture scrolls, and the in-between-frame replay built from them. The
// frame driver calls it right before every present routine; the draw-noting overrides report
// through it what the game drew.

#include <array>
#include <cstdint>

#include "game/render/draw_section.h"
#include "game/render/motions.h"
#include "runtime/psx/present/motion.h"
#include "runtime/psx/frame/replay_frame.h"

class Core;

namespace jostleton {

// The present routine whose frames are replayed between fields.
inline constexpr std::uint32_t kReplayedPresent = 0x80010278;

class DrawReplay {
 public:
  explicit DrawReplay(const render::ComponentIncarnations& incarnations);
  DrawReplay(const DrawReplay&) = delete;
  DrawReplay& operator=(const DrawReplay&) = delete;

  // Called right before every present routine: samples and replays before the replayed one,
  // drops everything before any other.
  void beforePresent(Core& core, std::uint32_t presentRoutine);
  void forget();
  // Whether the draw section is being replayed at a fraction: its draws are never noted.
  bool replaying() const { return frame.replayingAt.has_value(); }

  void noteSelected(std::uint32_t context);
  void noteDrawn(std::uint32_t component, render::ComponentMotion::Kind kind);
  void noteScrolled(std::uint32_t scroll, std::uint32_t table, std::uint32_t packet);

  DrawSection section;
  std::array<psx::present::MotionTrack, 1> tracks;
  render::ContextMotion contexts;
  render::ComponentMotion components;
  render::TextureScrollMotion scrolls;
  std::array<psx::present::MotionSource*, 3> sources;
  psx::present::ReplayFrame frame;
};

}  // namespace jostleton
