#pragma once
// The Game's sound output: one SPU field of audio per delivered display field, queued on an SDL
// audio stream while the output is claimed. Until the SPU core exists every field is silence.
// With KESTRUN_NOAUDIO, or when no audio device can be opened, nothing is played and the run goes
// on.

#include <cstdint>
#include <vector>

struct SDL_AudioStream;
class Game;

namespace psx::audio {

class HostAudioOutput {
 public:
  HostAudioOutput() = default;
  HostAudioOutput(const HostAudioOutput&) = delete;
  HostAudioOutput& operator=(const HostAudioOutput&) = delete;
  ~HostAudioOutput();

  // Opens the default playback device; false (logged) when audio is off or unavailable.
  bool open();
  void setClaimed(bool on) { claimed = on; }
  // Queues interleaved stereo samples when open and claimed.
  void queue(const std::vector<std::int16_t>& samples);
  bool isOpen() const { return stream != nullptr; }

  bool claimed = true;

 private:
  SDL_AudioStream* stream = nullptr;
};

}  // namespace psx::audio

class SpuAudio {
 public:
  static constexpr std::uint32_t kSampleRate = 44'100;

  void init();
  // One display field's samples.
  void frame();

  Game* game = nullptr;
  psx::audio::HostAudioOutput output;
  std::uint64_t fields = 0;
  std::uint64_t samplesQueued = 0;  // stereo frames
};
