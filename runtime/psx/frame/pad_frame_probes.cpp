/*
 * Serves the probes in a fixed order for each pad frame: the two frame lists are looked up, then
 * the pokes are written through the core's memory functions. The settings are read once, on the
 * first service call, and kept in the object from then on. Because the pokes come last, a dump
 * shows memory before that frame's pokes but with those of earlier frames still in effect, unless
 * the program has overwritten them.
 */
#include "runtime/psx/frame/pad_frame_probes.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "brisel/log.h"
#include "runtime/psx/machine/debug/gpu_debug.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "runtime/psx/machine/debug/text_capture.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/render/display_presenter.h"

namespace psx::debug {

void PadFrameProbes::configure() {
  configured = true;
  if (std::optional<std::vector<psx::config::GuestPoke>> parsed = psx::config::guest_poke()) {
    pokes = std::move(*parsed);
    for (const psx::config::GuestPoke& poke : pokes) {
      brisel::info("poke", "every frame: [{:08X}] = {:X} ({} byte(s))", poke.address, poke.value, poke.width);
    }
  } else {
    // An absent result means the text was refused as a whole; no poke from it is kept, and the
    // shot and dump lists are still read below.
    brisel::error("poke",
                  "KESTRUN_GUEST_POKE={} REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; nothing is "
                  "poked",
                  psx::config::guest_poke_text());
  }
  shotFrames = psx::config::pad_shot_frames();
  dumpFrames = psx::config::pad_dump_frames();
  // service looks frames up by binary search, which needs both lists ascending.
  std::sort(shotFrames.begin(), shotFrames.end());
  std::sort(dumpFrames.begin(), dumpFrames.end());
}

void PadFrameProbes::service(Core& core, psx::present::DisplayPresenter& presenter, std::uint32_t frame) {
  if (!configured) configure();
  const std::string n = std::to_string(frame);
  if (std::binary_search(shotFrames.begin(), shotFrames.end(), frame)) {
    const std::string path = "scratch/screenshots/padshot_" + n + ".ppm";
    presenter.shot(path);
    brisel::info("padrec", "shot at replay-frame {} -> {}", frame, path);
  }
  if (std::binary_search(dumpFrames.begin(), dumpFrames.end(), frame)) {
    Snapshotter::writeRam(core, "scratch/bin/padram_" + n + ".bin");
    const std::string scenePath = "scratch/bin/padscene_" + n + ".txt";
    const std::optional<std::string> scene = captureText([&core](std::FILE* out) { dumpScene(core, out); });
    std::string error;
    if (scene && !Fs::writeFile(scenePath, reinterpret_cast<const std::uint8_t*>(scene->data()), scene->size(), error)) {
      brisel::error("padrec", "the scene of replay-frame {} was not written: {}", frame, error);
    }
  }
  for (const psx::config::GuestPoke& poke : pokes) {
    constexpr auto source = psx::cpu::ExecutableWriteSource::mapped_store;
    // The casts keep the low bits: a value of 0x1234 with width 1 stores 0x34. Any width other
    // than 1 or 2 is stored as a full word.
    switch (poke.width) {
      case 1: core.mem_w8(poke.address, static_cast<std::uint8_t>(poke.value), source); break;
      case 2: core.mem_w16(poke.address, static_cast<std::uint16_t>(poke.value), source); break;
      default: core.mem_w32(poke.address, poke.value, source); break;
    }
  }
}

}  // namespace psx::debug
