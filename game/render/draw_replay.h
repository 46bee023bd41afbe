#pragma once
// The game's replay driver: the motions of its draw contexts, components and texture scrolls,
// noted while its present routine runs and sampled once per logic frame right before the next
// present routine.

#include <cstdint>

#include "game/render/motions.h"

class Core;

namespace jostleton {

// The present routine whose frames are replayed between fields.
inline constexpr std::uint32_t kReplayedPresent = 0x80010278;

class DrawReplay {
 public:
  explicit DrawReplay(const render::ComponentIncarnations& incarnations) : components(incarnations) {}

  // Called right before every present routine.
  void beforePresent(Core& core, std::uint32_t presentRoutine);
  void forget();
  // Whether a replay of the draw section is running: its draws are never noted.
  bool replaying() const { return false; }

  void noteSelected(std::uint32_t context);
  void noteDrawn(std::uint32_t component, render::ComponentMotion::Kind kind);
  void noteScrolled(std::uint32_t scroll, std::uint32_t table, std::uint32_t packet);

  render::ContextMotion contexts;
  render::ComponentMotion components;
  render::TextureScrollMotion scrolls;
};

}  // namespace jostleton
