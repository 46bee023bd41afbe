#pragma once
// Snapshots of guest RAM and scratchpad at scheduled frames (KESTRUN_SNAP_AT, KESTRUN_SNAP_EVERY,
// at most KESTRUN_SNAP_MAX) or when the process receives SIGUSR1.

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::debug {

class Snapshotter {
 public:
  // Writes the 2 MiB of RAM to `path` and, when that worked, the scratchpad to path + ".spad";
  // with `why` a failure's reason goes there too.
  static bool writeRam(Core& core, const std::string& path, std::string* why = nullptr);

  // Reads the schedule and installs the SIGUSR1 handler (done by the first tick).
  void configure();
  // Once per field turn: a pending SIGUSR1 request, else a scheduled frame, takes a snapshot.
  void tick(Core& core, std::uint32_t frame);
  // Writes "scratch/raw/snap_<frame>.bin" while fewer than the maximum were written.
  void capture(Core& core, std::uint32_t frame, std::string_view reason);

  bool configured = false;
  std::vector<std::uint32_t> frames;  // ascending
  int every = 0;
  int max = 0;
  int written = 0;
};

// Set to 1 by the SIGUSR1 handler only; the emulation thread reads and clears it.
extern volatile std::sig_atomic_t snapshotRequested;

}  // namespace psx::debug
