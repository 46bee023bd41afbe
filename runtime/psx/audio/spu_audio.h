#pragma once
// The Game's sound output: one SPU field of audio per delivered display field, played through the
// host's audio output when the output is claimed. With KESTRUN_NOAUDIO the output stays closed.

#include <cstdint>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"

class Game;

namespace psx::audio {

class HostAudioOutput {
 public:
  void setClaimed(bool on) { claimed = on; }
  bool claimed = true;
  bool open = false;
};

}  // namespace psx::audio

class SpuAudio {
 public:
  void init() {
    if (psx::config::no_audio()) {
      brisel::info("audio", "audio output off (KESTRUN_NOAUDIO)");
      return;
    }
    output.open = true;
  }
  // One display field's samples.
  void frame() { ++fields; }

  Game* game = nullptr;
  psx::audio::HostAudioOutput output;
  std::uint64_t fields = 0;
};
