#include "runtime/psx/audio/spu_audio.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>

#include "brisel/log.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace psx::audio {

// --- the SDL stream ---

bool HostAudioOutput::Stream::open(int sampleRate) {
  if (stream != nullptr && rate == sampleRate) return true;
  close();
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    brisel::error("audio", "SDL_InitSubSystem(AUDIO) failed: {}; audio disabled", SDL_GetError());
    return false;
  }
  const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, sampleRate};
  stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  if (stream == nullptr) {
    brisel::error("audio", "SDL_OpenAudioDeviceStream({} Hz) failed: {}; audio disabled", sampleRate, SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  rate = sampleRate;
  // The device asks the stream for each period it plays; what the stream lacks is played as
  // silence. The request may overstate the need by a few frames, so a shortfall counts from 64.
  constexpr int kShortfallBytes = 64 * 4;
  SDL_SetAudioStreamGetCallback(
      stream,
      [](void* self, SDL_AudioStream*, int additional, int) {
        if (additional >= kShortfallBytes)
          static_cast<Stream*>(self)->shortfalls.fetch_add(1, std::memory_order_relaxed);
      },
      this);
  SDL_AudioSpec device{};
  int framesPerPeriod = 0;
  if (SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &device, &framesPerPeriod)) {
    brisel::info("audio", "{} Hz stream on a {} Hz device, {} frames per period", rate, device.freq, framesPerPeriod);
  }
  return true;
}

void HostAudioOutput::Stream::close() {
  if (stream == nullptr) return;
  SDL_DestroyAudioStream(stream);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  stream = nullptr;
  rate = 0;
}

bool HostAudioOutput::Stream::put(const std::int16_t* frames, int count) {
  return stream != nullptr && SDL_PutAudioStreamData(stream, frames, count * 4);
}

void HostAudioOutput::Stream::clear() {
  if (stream != nullptr) SDL_ClearAudioStream(stream);
}

void HostAudioOutput::Stream::pause() {
  if (stream != nullptr) SDL_PauseAudioStreamDevice(stream);
}

void HostAudioOutput::Stream::resume() {
  if (stream != nullptr) SDL_ResumeAudioStreamDevice(stream);
}

int HostAudioOutput::Stream::queuedBytes() const { return stream != nullptr ? SDL_GetAudioStreamQueued(stream) : -1; }

void HostAudioOutput::Stream::setConsumptionRatio(double ratio) {
  if (stream != nullptr) SDL_SetAudioStreamFrequencyRatio(stream, static_cast<float>(ratio));
}

double HostAudioOutput::Stream::consumptionRatio() const {
  return stream != nullptr ? SDL_GetAudioStreamFrequencyRatio(stream) : 1.0;
}

void HostAudioOutput::setClaimed(bool on) {
  if (on == claimed) return;
  claimed = on;
  brisel::info("audio", "host output {} by this session", on ? "claimed" : "released");
}

bool HostAudioOutput::mayOpen(bool windowShown) const { return claimed && !psx::config::no_audio() && windowShown; }

SpuFieldCadence::Field SpuFieldCadence::next(std::uint32_t num, std::uint32_t den) {
  if (num != rateNum || den != rateDen) {
    rateNum = num;
    rateDen = den;
    clockCarry = sampleCarry = 0;
  }
  if (num == 0) return {};
  const std::uint64_t clocks = clockCarry + kCpuHz * den;
  const std::uint64_t samples = sampleCarry + std::uint64_t{kSampleRateHz} * den;
  clockCarry = clocks % num;
  sampleCarry = samples % num;
  return {static_cast<std::uint32_t>(clocks / num), static_cast<std::uint32_t>(samples / num)};
}

}  // namespace psx::audio

namespace {

const brisel::Channel kProfileChannel("spuprof");
const brisel::Channel kFieldChannel("audiofield");
const brisel::Channel kRateChannel("audiorate");

constexpr std::uint32_t kCaptureCapBytes = 105'840'000;  // ten minutes
constexpr std::uint32_t kSyncEveryBytes = 176'400;        // one second

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

SpuAudio::~SpuAudio() {
  capture.reset();
  stream.close();
}

bool SpuAudio::windowShown() const {
  return session != nullptr && session->soundWindowShown();
}

bool SpuAudio::openHostDevice() {
  if (!output.mayOpen(windowShown()) || !sink->open(static_cast<int>(psx::audio::SpuFieldCadence::kSampleRateHz))) {
    hostState = -1;
    return false;
  }
  return true;
}

void SpuAudio::init() {
  if (hostState != 0) return;
  const std::string wav = psx::config::wav_capture_path();
  if (!wav.empty() && !capture) wavOpen(wav);
  hostState = 1;
  if (output.claimed) openHostDevice();
}

bool SpuAudio::wavOpen(const std::string& path, std::string* why) {
  capture.reset();
  capture.emplace(path, psx::audio::SpuFieldCadence::kSampleRateHz);
  lastSync = 0;
  if (capture->isOpen()) {
    brisel::info("spu_wav", "capturing SPU output -> {}", path);
    return true;
  }
  if (why != nullptr) *why = capture->failure;
  capture.reset();
  return false;
}

bool SpuAudio::wavReopen(const std::string& path, std::string* why) {
  capture.reset();
  return wavOpen(path, why);
}

void SpuAudio::reportQueue() const {
  brisel::info("playcheck", "audio: reprimes={} drops={} underruns={}", reprimes, drops, underrunsInPlay);
}

void SpuAudio::frame() {
  fieldCount += 1;
  if (hostState == 1 && output.claimed && !sink->isOpen()) openHostDevice();

  const bool pal = session != nullptr && session->soundMachine().gpuDevice->displayArea().isPal;
  // The field rate in whole millihertz (59,817 NTSC, 49,746 PAL), the rate the guest clock advances
  // its display fields by, not the exact fraction 53,693,175 / 897,619: with the exact rate each
  // NTSC field's budget would run about 3 clocks behind the clock the CPU ran, and the SPU would
  // drift from the guest by some 20 ms an hour. Following the guest clock keeps every field's
  // samples on the CPU time that made them.
  const std::uint32_t milliHz = pal ? psx::frame::kPalFieldMilliHz : psx::frame::kNtscFieldMilliHz;
  const psx::audio::SpuFieldCadence::Field shown = nextKnown ? nextField : cadence.next(milliHz, 1000);

  const bool profiling = kProfileChannel.enabled();
  const std::uint64_t startNs = profiling ? steadyNs() : 0;
  psx::audio::spu::finishField(static_cast<std::int32_t>(shown.clocks));
  if (profiling) {
    const std::uint64_t endNs = steadyNs();
    profileFinishMs += static_cast<double>(endNs - startNs) / 1e6;
    if (profileLastSet) profileIterationMs += static_cast<double>(startNs - profileLastNs) / 1e6;
    profileLastNs = startNs;
    profileLastSet = true;
    if (++profileCalls % 60 == 0) {
      const double share = profileIterationMs > 0 ? 100.0 * profileFinishMs / profileIterationMs : 0.0;
      brisel::info("spu_prof", "spu::finishField {:.4f} ms | full frame iter {:.4f} ms | spu share {:.1f}%",
                   profileFinishMs / 60, profileIterationMs / 60, share);
      profileFinishMs = profileIterationMs = 0;
    }
  }

  nextField = cadence.next(milliHz, 1000);
  nextKnown = true;
  const std::uint64_t now = session != nullptr ? session->soundMachine().parts->timing.emulatedCpuTicks() : 0;
  psx::audio::spu::beginField(now, static_cast<std::int32_t>(nextField.clocks));

  const psx::audio::XaCounters xaBefore =
      session != nullptr && kFieldChannel.enabled() ? session->xaCounters() : psx::audio::XaCounters{};
  const int got = psx::audio::spu::render(buffer.data(), static_cast<int>(shown.samples) + 64);
  rendered = static_cast<std::uint32_t>(got);
  std::uint32_t used = rendered;
  if (got <= 0) {
    used = std::min<std::uint32_t>(shown.samples, buffer.size() / 2);
    std::fill_n(buffer.begin(), 2 * used, std::int16_t{0});
  }

  if (session != nullptr) session->tapSound(buffer.data(), used);

  hash = 0x811C9DC5u;
  nonZero = 0;
  peak = 0;
  for (std::uint32_t i = 0; i < 2 * used; ++i) {
    const auto sample = static_cast<std::uint16_t>(buffer[i]);
    hash = (hash ^ (sample & 0xFF)) * 16'777'619u;
    hash = (hash ^ (sample >> 8)) * 16'777'619u;
    const std::int32_t value = buffer[i];
    nonZero += value != 0 ? 1 : 0;
    peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(value < 0 ? -value : value));
  }

  if (kFieldChannel.enabled() && session != nullptr) {
    const psx::audio::XaCounters xa = session->xaCounters();
    brisel::debug(kFieldChannel,
                  "field={} pal={} expected_samples={} expected_clocks={} rendered_samples={} queued_samples={} "
                  "pcm_hash={:08X} pcm_nonzero={} pcm_peak={} xa_wr={} xa_rd={:.3f} xa_pulls={} xa_sectors={} "
                  "delta_wr={} delta_rd={:.3f} delta_pulls={} delta_sectors={}",
                  fieldCount, pal ? 1 : 0, shown.samples, shown.clocks, rendered, used, hash, nonZero, peak,
                  xa.writePos, xa.readPos, xa.pulls, xa.sectors, xa.writePos - xaBefore.writePos,
                  xa.readPos - xaBefore.readPos, xa.pulls - xaBefore.pulls, xa.sectors - xaBefore.sectors);
  }

  if (capture && capture->bytes < kCaptureCapBytes) {
    capture->append(buffer.data(), used);
    if (capture->bytes - lastSync >= kSyncEveryBytes) {
      lastSync = capture->bytes;
      capture->syncSizes();
    }
  }

  if (output.claimed && hostState == 1 && sink->isOpen()) feedHost(buffer.data(), static_cast<int>(used));
}

void SpuAudio::feedHost(const std::int16_t* frames, int count) {
  if (kRateChannel.enabled()) {
    const std::uint64_t nowNs = steadyNs();
    if (!rateWindowStarted) {
      rateWindowStarted = true;
      rateWindowStartNs = nowNs;
    }
    rateWindowFrames += static_cast<std::uint64_t>(count);
    rateWindowCalls += 1;
    const int queued = sink->queuedBytes();
    if (queued > kDropAboveBytes) rateWindowDrops += 1;
    const double seconds = static_cast<double>(nowNs - rateWindowStartNs) / 1e9;
    if (seconds >= 2.0) {
      brisel::info("audio_rate",
                   "{:.0f} samples/s (want {}), {} calls/{:.1f}s, drops={}, backlog={}, level={:.0f}, ratio={:.5f}, "
                   "run reprimes={} drops={}",
                   static_cast<double>(rateWindowFrames) / seconds, psx::audio::SpuFieldCadence::kSampleRateHz,
                   rateWindowCalls, seconds, rateWindowDrops, queued, level, sink->consumptionRatio(), reprimes, drops);
      rateWindowStartNs = nowNs;
      rateWindowFrames = rateWindowCalls = rateWindowDrops = 0;
    }
  }

  int q = sink->queuedBytes();
  if (q == 0 && primed) {
    sink->pause();
    primed = false;
    reprimes += 1;
    brisel::debug("audio", "[spu_audio] queue ran empty: re-priming");
  } else if (q > kDropAboveBytes) {
    drops += 1;
    return;
  }
  // A resume fast-forwarding through its recording plays unheard; a plain replay is heard.
  if (session != nullptr && session->soundFastForwarding()) return;
  sink->put(frames, count);
  underrunsInPlay = sink->underruns();
  q = sink->queuedBytes();
  if (primed) {
    level += (q - level) / 60.0;
    const double x = std::clamp((level - kStartBytes) / kStartBytes, -1.0, 1.0);
    sink->setConsumptionRatio(1.0 + 0.005 * x);
  } else if (q >= kStartBytes) {
    level = q;
    sink->setConsumptionRatio(1.0);
    sink->resume();
    primed = true;
  }
  brisel::debug("audio", "[spu_audio] rendered {} frames, queued={} bytes", count, q);
}
