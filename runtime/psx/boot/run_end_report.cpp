#include "runtime/psx/boot/run_end_report.h"

#include "brisel/log.h"
#include "runtime/psx/game/game.h"

namespace psx {

void RunEndReport::emit(Game& game, std::uint64_t steps) {
  brisel::info("runtime", "run complete: product_steps={} presentation_fences={}", steps, game.framePresenter.fence);
  game.spuAudio.reportQueue();
  game.runtime.reportRun(game.core);
}

}  // namespace psx
