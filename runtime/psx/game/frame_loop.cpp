/*
 * Guards the order of work around a title's frame. A product is prepared once, then each step
 * makes the core's hardware state current if needed, runs the frame driver and compares the
 * presentation fence before and after. Broken preconditions end the process with a logged error,
 * except that closing a field without a Game does nothing.
 */
#include "runtime/psx/game/frame_loop.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace {
const brisel::Channel kFrameLoopChannel{"frame-loop"};
const brisel::Channel kFieldTurnChannel{"field-turn"};
}  // namespace

namespace psx::game {

void FrameLoopShell::bindRunningCore(Core& core) {
  core.gte.bind();
  if (Game* game = core.game) {
    game->spu.core = &core;
    game->spu.bind();
    game->mdec.bind();
    game->xa.bindSamplePull();
  }
  // Remembered so that step rebinds only when a different core runs.
  bound = &core;
}

void FrameLoopShell::forgetCore(const Core& core) {
  // Otherwise a later core at the same address would pass for bound and skip its binding.
  if (bound == &core) bound = nullptr;
}

psx::game::FrameDriver& FrameLoopShell::prepareProduct(Game& game) {
  psx::game::FrameDriver& driver = game.requireFrameDriver();
  game.platformHle.requireNativeFrameLoopContract();
  game.productPrepared = true;
  return driver;
}

void FrameLoopShell::step(Core& core, std::uint32_t frame) {
  if (core.game == nullptr) {
    brisel::error(kFrameLoopChannel.name(), "frame step has no bound Game");
    std::abort();
  }
  Game& game = *core.game;
  if (!game.productPrepared) {
    brisel::error(kFrameLoopChannel.name(),
                  "product frame step ran before FrameLoopShell::prepareProduct; title overrides may have displaced "
                  "the mandatory VSync trap");
    std::abort();
  }
  // Read before the driver runs, since the check below needs the difference: 41 before and 42
  // after passes, 41 or 43 aborts.
  const std::uint64_t before = game.framePresenter.fence;
  if (bound != &core) bindRunningCore(core);
  game.requireFrameDriver().stepFrame(core, frame);
  game.displayPresenter.captureFrame();
  const std::uint64_t advance = game.framePresenter.fence - before;
  if (advance == 1) return;
  brisel::error(kFrameLoopChannel.name(),
                "FrameDriver violated the native frame contract at frame {}: presentation fence advanced {} time(s), "
                "expected exactly 1",
                frame, advance);
  std::abort();
}

void FieldTurn::beginField(Core& core) {
  if (core.game == nullptr) {
    brisel::error(kFieldTurnChannel.name(), "the field turn has no bound Game; refusing to pump host services");
    std::abort();
  }
  // May hold the thread while paused, so the watchdog is resumed only after it returns.
  core.game->dbgServer.honourPause(core);
  core.game->bugReport.atFieldBoundary(core);
  psx::platform::Watchdog::resume();
}

void FieldTurn::endField(Core& core, std::uint32_t frame) {
  if (core.game == nullptr) return;
  core.game->snapshotter.tick(core, frame);
  core.game->dbgServer.service(core);
  core.game->memcard.endField();
}

void LogicFrame::begin(Game& game, std::uint32_t frame) {
  game.timing.logicFrame = frame;
  game.core.otAttr.resetIfNewFrame(frame);
  // Set on every call, even when the frame number is unchanged.
  game.core.otAttr.poolStale = true;
  game.pad.serviceFrame();
}

}  // namespace psx::game
