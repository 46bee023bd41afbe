#pragma once
// Probes run at pad frames (the frames of a pad recording or replay): screenshots at
// KESTRUN_PAD_SHOT_AT, RAM and scene dumps at KESTRUN_PAD_DUMP_AT, and the guest pokes of
// KESTRUN_GUEST_POKE applied every pad frame.

#include <cstdint>
#include <vector>

#include "runtime/psx/config/diagnostics.h"

class Core;

namespace psx::present {
class DisplayPresenter;
}

namespace psx::debug {

class PadFrameProbes {
 public:
  // Reads the knobs (done by the first service).
  void configure();
  // Pad frame `frame`: the screenshot, then the dumps, then the pokes.
  void service(Core& core, psx::present::DisplayPresenter& presenter, std::uint32_t frame);

  bool configured = false;
  std::vector<psx::config::GuestPoke> pokes;
  std::vector<std::uint32_t> shotFrames;  // ascending
  std::vector<std::uint32_t> dumpFrames;  // ascending
};

}  // namespace psx::debug
