#pragma once
// The input phase under which pad recordings file each frame: the scene the game's scene machine
// runs and the menu screen it shows.

#include <cstdint>

class Core;

namespace jostleton {

class RecordingPhase {
 public:
  // The low 24 bits of the scene-machine word above the low 24 bits of the menu-screen word.
  std::uint64_t of(Core& core) const;
};

}  // namespace jostleton
