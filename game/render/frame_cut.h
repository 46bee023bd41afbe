#pragma once
// Whether a presented frame began a new scene: the game changed its process state, its scene
// machine or its menu screen since the last presented frame. In-between pictures never blend
// across such a cut.

#include <cstdint>

class Core;

namespace jostleton {

class FrameCut {
 public:
  struct SceneIdentity {
    std::uint32_t processState = 0;  // 0x8005B648
    std::uint32_t sceneMachine = 0;  // 0x8009F658
    std::uint32_t menuScreen = 0;    // 0x8009F8A4
    friend bool operator==(const SceneIdentity&, const SceneIdentity&) = default;
  };

  static SceneIdentity sample(Core& core);
  // Called for every frame that delivered display fields, before it is committed.
  void noteFrameEnded(Core& core) { noteFrameEnded(sample(core)); }
  void noteFrameEnded(const SceneIdentity& identity);

  SceneIdentity last;
  bool seen = false;
  bool cut = true;  // the first presented frame is a cut
};

}  // namespace jostleton
