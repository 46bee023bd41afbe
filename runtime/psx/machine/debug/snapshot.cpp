/*
 * Dumps guest memory to files when a frame is due or the process is signalled. The signal handler
 * merely raises a flag; tick turns that flag or the schedule into a capture, and capture checks
 * the limit before handing over to writeRam. Because tick loads the schedule on its first call,
 * this handler is not in place earlier unless configure was called directly.
 */
#include "runtime/psx/machine/debug/snapshot.h"

#include <unistd.h>

#include <algorithm>

#include "brisel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::debug {

volatile std::sig_atomic_t snapshotRequested = 0;

namespace {

extern "C" void requestSnapshot(int) { snapshotRequested = 1; }

}  // namespace

bool Snapshotter::writeRam(Core& core, const std::string& path, std::string* why) {
  std::string error;
  if (Fs::writeFile(path, core.ram.data(), core.ram.size(), error) &&
      Fs::writeFile(path + ".spad", core.scratchpad.data(), core.scratchpad.size(), error)) {
    brisel::info("snap", "guest RAM -> {} (+ .spad)", path);
    return true;
  }
  brisel::error("snap", "{}", error);
  if (why != nullptr) *why = std::move(error);
  return false;
}

void Snapshotter::configure() {
  configured = true;
  psx::config::SnapshotSchedule schedule = psx::config::snapshot_schedule();
  frames = std::move(schedule.frames);
  // tick uses a binary search on this list, which needs it sorted.
  std::sort(frames.begin(), frames.end());
  every = schedule.every;
  max = schedule.max;
  std::signal(SIGUSR1, &requestSnapshot);
  brisel::debug("snap", "scheduled {} frame(s), every={}, max={} (kill -USR1 {})", frames.size(), every, max,
                static_cast<long>(getpid()));
}

void Snapshotter::tick(Core& core, std::uint32_t frame) {
  if (!configured) configure();
  if (snapshotRequested != 0) {
    snapshotRequested = 0;
    capture(core, frame, "SIGUSR1");
    // A signalled capture stands in for one scheduled on the same frame, so a tick writes at most
    // one snapshot.
    return;
  }
  // With every = 60, frames 0, 60 and 120 match; the zero test must come first because the
  // remainder divides by it.
  const bool periodic = every != 0 && frame % static_cast<std::uint32_t>(every) == 0;
  if (periodic || std::binary_search(frames.begin(), frames.end(), frame)) capture(core, frame, "scheduled");
}

void Snapshotter::capture(Core& core, std::uint32_t frame, std::string_view reason) {
  if (written >= max) {
    brisel::warn("snap", "KESTRUN_SNAP_MAX={} reached; frame {} ({}) not written", max, frame, reason);
    return;
  }
  // A failed write does not use up the limit.
  if (writeRam(core, "scratch/raw/snap_" + std::to_string(frame) + ".bin")) written += 1;
}

}  // namespace psx::debug
