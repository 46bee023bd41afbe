#include "runtime/psx/boot/run_end_report.h"

#include "brisel/log.h"
#include "runtime/cpu/executor.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug/snapshot.h"
#include "runtime/psx/game/game.h"

namespace psx {

void RunEndReport::emit(std::uint64_t steps) const {
  brisel::info("runtime", "run complete: product_steps={} presentation_fences={}", steps, game.framePresenter.fence);
  psx::cpu::logLedger(game.core.dynarecExecutor().counters(), "run-end", brisel::Level::Info);
  game.core.guestCallCensus.log("product loop ended");
  game.gpuPerf.report();
  game.framePresenter.reportStability();
  game.spuAudio.reportQueue();
  if (const std::string path = psx::config::ramdump_path(); !path.empty()) {
    psx::debug::Snapshotter::writeRam(game.core, path);
  }
  game.runtime.reportRun(game.core);
}

}  // namespace psx
