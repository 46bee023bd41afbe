/*
 * Compares three guest words with the previous frame's to flag a cut.
 */
#include "game/render/frame_cut.h"

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton {

FrameCut::SceneIdentity FrameCut::sample(Core& core) {
  return {core.mem_r32(0x8005B648), core.mem_r32(0x8009F658), core.mem_r32(0x8009F8A4)};
}

void FrameCut::noteFrameEnded(const SceneIdentity& identity) {
  // An all-zero first sample would equal the default identity, so seen forces the cut.
  cut = !seen || identity != last;
  brisel::debug("cut", "cut={} state={:08X} scene={:08X} menu={:08X}", cut, identity.processState,
                identity.sceneMachine, identity.menuScreen);
  last = identity;
  seen = true;
}

}  // namespace jostleton
