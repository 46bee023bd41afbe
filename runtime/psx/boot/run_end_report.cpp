/*
 * Asks each service of the Game to log its own figures in one straight pass; only the step count
 * comes from the caller. The ownership journal is flushed before it is described, and RAM is
 * dumped only when a path is configured.
 */
#include "runtime/psx/boot/run_end_report.h"

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/frame/replay_frame.h"

namespace psx {
namespace {

// The ownership rows the report lists, most intervals lost first; the journal file holds them all.
constexpr std::uint64_t kOwnerRowsReported = 20;

}  // namespace

void RunEndReport::emit(std::uint64_t steps) const {
  brisel::info("runtime", "run complete: product_steps={} presentation_fences={}", steps, game.framePresenter.fence);
  psx::cpu::logLedger(game.core.dynarecExecutor().counters(), "run-end", brisel::Level::Info);
  game.core.guestCallCensus.log("product loop ended");
  game.gpuPerf.report();
  brisel::info("playcheck", "pacing: {}", game.framePacer.summary());
  brisel::info("playcheck", "pictures: {}", game.displayPresenter.pictureSummary());
  game.framePresenter.reportStability();
  if (const psx::present::ReplayFrame* replay = game.runtime.replayFrame(game.core)) replay->report();
  game.ownerJournal.flush(game.core);
  const std::string owners = game.ownerJournal.describe(kOwnerRowsReported);
  // Gives each line its own log entry. For "a\nbc" the first pass logs "a" and moves to 2; the
  // second finds no newline, substr clips the huge count to "bc", and the loop ends. Empty text
  // logs nothing.
  for (std::size_t at = 0; at < owners.size();) {
    const std::size_t end = owners.find('\n', at);
    brisel::info("owners", "{}", owners.substr(at, end - at));
    at = end == std::string::npos ? owners.size() : end + 1;
  }
  game.spuAudio.reportQueue();
  if (const std::string path = psx::config::ramdump_path(); !path.empty()) {
    psx::debug::Snapshotter::writeRam(game.core, path);
  }
  game.runtime.reportRun(game.core);
}

}  // namespace psx
