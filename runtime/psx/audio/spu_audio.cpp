#include "runtime/psx/audio/spu_audio.h"

#include <SDL3/SDL.h>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"

namespace psx::audio {

HostAudioOutput::~HostAudioOutput() {
  if (stream != nullptr) SDL_DestroyAudioStream(stream);
}

bool HostAudioOutput::open() {
  if (stream != nullptr) return true;
  if (psx::config::no_audio()) {
    brisel::info("audio", "audio output off (KESTRUN_NOAUDIO)");
    return false;
  }
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    brisel::warn("audio", "no audio output: {}", SDL_GetError());
    return false;
  }
  const SDL_AudioSpec spec{SDL_AUDIO_S16, 2, static_cast<int>(SpuAudio::kSampleRate)};
  stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  if (stream == nullptr) {
    brisel::warn("audio", "no audio output: {}", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  SDL_ResumeAudioStreamDevice(stream);
  brisel::info("audio", "audio output on {} at {} Hz", SDL_GetCurrentAudioDriver(), SpuAudio::kSampleRate);
  return true;
}

void HostAudioOutput::queue(const std::vector<std::int16_t>& samples) {
  if (stream == nullptr || !claimed || samples.empty()) return;
  SDL_PutAudioStreamData(stream, samples.data(), static_cast<int>(samples.size() * sizeof(std::int16_t)));
}

}  // namespace psx::audio

void SpuAudio::init() { output.open(); }

void SpuAudio::frame() {
  // The field's exact share of the sample rate, carried from field to field so none drift.
  const psx::frame::DisplayFieldRate rate =
      game != nullptr ? game->timing.displayFieldRate() : psx::frame::DisplayFieldRate{};
  const std::uint64_t milliHz = rate.milliHz();
  fields += 1;
  const std::uint64_t due = milliHz != 0 ? fields * kSampleRate * 1000 / milliHz : samplesQueued;
  const std::uint64_t count = due > samplesQueued ? due - samplesQueued : 0;
  samplesQueued = due;
  if (!output.isOpen()) return;
  const std::vector<std::int16_t> silence(count * 2, 0);
  output.queue(silence);
}
