#include "runtime/psx/audio/spu_audio.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace {

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The process's running clock (brisel::platform::ran_ns), from one second on so that 0 still says
// "none": every span and bound of the device counts on it, so the time the process was stopped
// (Ctrl+Z, SIGSTOP) is no starving, no server that does not answer and no time without a device.
std::uint64_t runningNs() {
  return static_cast<std::uint64_t>(brisel::platform::ran_ns()) + 1'000'000'000;
}

}  // namespace

namespace psx::audio {

// --- the SDL stream ---

struct HostAudioOutput::Stream::Device {
  SDL_AudioStream* stream = nullptr;
  // The device's own rate and period, for the log.
  int deviceRate = 0;
  int framesPerPeriod = 0;
  // Counted on the device's thread: every request, and those for more than the stream holds.
  std::atomic<std::uint64_t> asks{0};
  std::atomic<std::uint64_t> shortfalls{0};
  // Resumed: the stream's sound plays, and the device's requests and deliveries count.
  std::atomic<bool> sounding{false};
  // Lost or gone, as the game's thread judges: nothing put plays, and nothing counts.
  std::atomic<bool> away{false};
  // The frames the device took before it took more than it holds (`heldFrames`), from its thread.
  std::int64_t taken = 0;
  std::int64_t heldFrames = 0;
  std::atomic<bool> began{false};
  // The last stereo frame put, under the stream's own lock (the device's thread reads it there):
  // where the stream runs dry, it fades from this frame to silence, and what is put next fades
  // in (`faded`), whenever the owner learns of it.
  std::array<std::int16_t, 2> last{};
  bool faded = false;
  bool putSinceFade = false;  // sound was put since the last fade to silence (or clear)
  std::atomic<std::uint64_t> fades{0};
  // When the device was fed, from its thread.
  StarveMeter meter;
  // Since when the device's thread has waited for the device (its open, or its last delivery); 0
  // while it is in our hands, mixing and feeding.
  std::atomic<std::uint64_t> waitingSinceNs{0};
  // How long the game's thread has held the stream (every SDL call on it takes its lock, which the
  // device's thread needs to mix), the holds that ended, and since when it holds it now (0: it
  // does not); how much of that there was when the device's thread began its wait.
  std::atomic<std::uint64_t> heldNs{0};
  std::atomic<std::uint64_t> holdingSinceNs{0};
  std::atomic<std::uint64_t> heldAtWaitNs{0};
  std::uint64_t heldUpTo(std::uint64_t nowNs) const {
    const std::uint64_t ended = heldNs.load(std::memory_order_acquire);
    const std::uint64_t since = holdingSinceNs.load(std::memory_order_acquire);
    return ended + (since != 0 && nowNs > since ? nowNs - since : 0);
  }
  std::atomic<bool> holdFeed{false};
  bool hadSound = false;  // the last delivery's, on the device's thread
  // The playback devices SDL said were removed (the latest kRemovals of them), and how many the
  // game's thread has looked at.
  static constexpr unsigned kRemovals = 8;
  std::array<std::atomic<SDL_AudioDeviceID>, kRemovals> removed{};
  std::atomic<unsigned> removals{0};
  unsigned removalsSeen = 0;

  // Opens the SDL stream (SDL's audio is up); false, with the reason, when it cannot.
  bool open(int sampleRate, std::string& why);
  // On the device's thread, inside its request: the stream held too little.
  void fadeToSilence();
  // On the device's thread, as it hands the `frames` it mixed to the device.
  void fed(int frames);
  // On the device's thread, as SDL mixes the stream (its request): the thread is in our hands.
  void mixing();
  // The test seam's hold, where it is asked for.
  void holdHere(HostAudioOutput::Stream::HoldAt at);
};

// The game's thread holds the stream (an SDL call on it) for the scope.
class HoldingStream {
 public:
  explicit HoldingStream(HostAudioOutput::Stream::Device& device) : device_(device) {
    device_.holdingSinceNs.store(runningNs(), std::memory_order_release);
  }
  ~HoldingStream() {
    const std::uint64_t since = device_.holdingSinceNs.load(std::memory_order_relaxed);
    const std::uint64_t now = runningNs();
    device_.heldNs.fetch_add(now > since ? now - since : 0, std::memory_order_acq_rel);
    device_.holdingSinceNs.store(0, std::memory_order_release);
  }
  HoldingStream(const HoldingStream&) = delete;
  HoldingStream& operator=(const HoldingStream&) = delete;

 private:
  HostAudioOutput::Stream::Device& device_;
};

// Work on SDL's audio on a thread of its own, which may wait for the sound server for good. The
// thread that began it may go on without it (leave): from then on the work begins no call into
// SDL (one the server holds is the server's to end), and what it made stays as it is.
struct HostAudioOutput::Stream::Work {
  // How long leaving waits for a call under way, which is short unless the server holds it.
  static constexpr int kLeaveWaitMs = 20;

  std::timed_mutex gate;  // held over each call into SDL
  std::atomic<bool> left{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // SDL's audio was started (or failed to start)
  bool done = false;
  std::unique_ptr<Device> made;
  std::string failure;
  bool audioUp = false;  // with a failure: SDL's audio was started, and is to be quit

  // A device made and never taken is still SDL's (its stream may be open): it stays.
  ~Work() { static_cast<void>(made.release()); }

  // On the work's thread: runs `sdl` unless the work was left (false then).
  template <typename Call>
  bool call(Call&& sdl) {
    const std::lock_guard hold(gate);
    if (left.load(std::memory_order_acquire)) return false;
    sdl();
    return true;
  }
  // On the thread that goes on without the work.
  void leave() {
    left.store(true, std::memory_order_release);
    if (gate.try_lock_for(std::chrono::milliseconds(kLeaveWaitMs))) gate.unlock();
  }
  void markStarted() {
    const std::lock_guard lock(mutex);
    started = true;
    changed.notify_all();
  }
  void finish(std::unique_ptr<Device> device, std::string why, bool up = false) {
    const std::lock_guard lock(mutex);
    made = std::move(device);
    failure = std::move(why);
    audioUp = up;
    started = done = true;
    changed.notify_all();
  }
  // On the thread that began the work: waits at most `budget` of the running clock for it to have
  // started SDL's audio.
  void awaitStart(std::chrono::milliseconds budget) {
    const std::uint64_t end = runningNs() + static_cast<std::uint64_t>(budget.count()) * 1'000'000;
    std::unique_lock lock(mutex);
    for (std::uint64_t now = runningNs(); !started && now < end; now = runningNs())
      changed.wait_for(lock,
                       std::chrono::nanoseconds(std::min<std::uint64_t>(end - now, 20'000'000)),
                       [this] { return started; });
  }
};

namespace {

// SDL counts the starts of its subsystems without a lock, and its event pump reads the account of
// its audio that a start makes and a quit unmakes: the works that start and quit its audio do so
// one at a time, and never while the events are pumped.
std::mutex& subsystemLock() { return psx::input::eventPumpLock(); }

void quitAudio() {
  const std::lock_guard lock(subsystemLock());
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// SDL says a device was removed when the events are pumped (the game's thread); the watch may run
// on any thread that pushes an event, so it only notes the device.
bool noteRemoval(void* device, SDL_Event* event) {
  if (event->type != SDL_EVENT_AUDIO_DEVICE_REMOVED || event->adevice.recording) return true;
  auto& into = *static_cast<HostAudioOutput::Stream::Device*>(device);
  const unsigned at = into.removals.load(std::memory_order_relaxed);
  into.removed[at % into.kRemovals].store(event->adevice.which, std::memory_order_relaxed);
  into.removals.store(at + 1, std::memory_order_release);
  return true;
}

// The name of the device an SDL device id plays on (a stream's plays on its physical device's).
std::string deviceName(SDL_AudioDeviceID id) {
  const char* name = SDL_GetAudioDeviceName(id);
  return name != nullptr ? name : "";
}

// The open, on the work's thread.
void openOn(HostAudioOutput::Stream::Work& work, int sampleRate) {
  using Device = HostAudioOutput::Stream::Device;
  bool started = false;
  std::string why;
  const bool going = work.call([&] {
    const std::lock_guard lock(subsystemLock());
    // SDL's PulseAudio client starts a thread that watches for devices at the lowest priority; it
    // wakes at every request of the sound server and takes the client's lock, which the device's
    // thread needs to feed the server. On a busy machine such a thread waits long for the CPU, at
    // times while it holds that lock, and the server plays silence of its own for as long
    // (hundreds of milliseconds on two loaded cores), after which all sound comes that much later
    // and the queue fills past its limit. Under the round-robin policy SDL does not lower that
    // thread's priority (it asks RealtimeKit for a realtime one instead, where there is one); the
    // device's thread, started later, still gets SDL's highest, and a policy the user sets wins.
    SDL_SetHintWithPriority(SDL_HINT_THREAD_PRIORITY_POLICY, "rr", SDL_HINT_DEFAULT);
    started = SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_ResetHint(SDL_HINT_THREAD_PRIORITY_POLICY);
    if (!started) why = fmt::format("SDL_InitSubSystem(AUDIO) failed: {}", SDL_GetError());
  });
  if (!going) return;
  work.markStarted();
  if (!started) {
    work.finish(nullptr, std::move(why));
    return;
  }
  auto device = std::make_unique<Device>();
  bool opened = false;
  if (!work.call([&] { opened = device->open(sampleRate, why); })) {
    static_cast<void>(device.release());  // its stream may be open
    return;
  }
  if (!opened) device.reset();
  work.finish(std::move(device), std::move(why), !opened);
}

}  // namespace

bool HostAudioOutput::Stream::Device::open(int sampleRate, std::string& why) {
  // Periods of 3,072 frames (64 ms at 48 kHz) unless the user asks otherwise: the device then holds
  // three times what SDL's 1,024 would against the waits of a loaded machine's threads, which the
  // sound server would otherwise fill with silence of its own (on two cores beside a CPU-heavy job,
  // 2,048 still left the device dry now and then while the game kept its pace; 3,072 did not), for
  // 21 ms more latency than 2,048.
  // The hint is set for the open alone: SDL reads it for every device it lists, and a copy it
  // makes for the sound server's own thread is never freed.
  SDL_SetHintWithPriority(SDL_HINT_AUDIO_DEVICE_SAMPLE_FRAMES, "3072", SDL_HINT_DEFAULT);
  const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, sampleRate};
  stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  SDL_ResetHint(SDL_HINT_AUDIO_DEVICE_SAMPLE_FRAMES);
  if (stream == nullptr) {
    why = fmt::format("SDL_OpenAudioDeviceStream({} Hz) failed: {}", sampleRate, SDL_GetError());
    return false;
  }
  // The device asks the stream for each period it plays; what the stream cannot make of that
  // period (`additional`, counted after resampling) is played as silence, by design until the
  // stream is resumed.
  SDL_SetAudioStreamGetCallback(
      stream,
      [](void* self, SDL_AudioStream*, int additional, int) {
        Device& out = *static_cast<Device*>(self);
        out.mixing();
        out.asks.fetch_add(1, std::memory_order_relaxed);
        if (additional <= 0 || !out.sounding.load(std::memory_order_relaxed)) return;
        out.shortfalls.fetch_add(1, std::memory_order_relaxed);
        out.fadeToSilence();
      },
      this);
  SDL_AudioSpec format{};
  SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &format, &framesPerPeriod);
  deviceRate = format.freq;
  // The device's thread calls this once per period mixed, as it feeds the device (never while the
  // stream is paused: the device then plays silence of SDL's, never short). What the device holds
  // after a delivery: through PulseAudio the period SDL asked the server to keep, through ALSA two
  // (SDL double-buffers), and elsewhere two as well, so that a device that takes its periods one
  // by one is never counted starved for its own wake-ups; SDL's dummy and disk drivers play nothing.
  const std::string_view driver = SDL_GetCurrentAudioDriver() != nullptr ? SDL_GetCurrentAudioDriver() : "";
  const int heldPeriods = driver == "pulseaudio" ? 1 : driver == "dummy" || driver == "disk" ? 0 : 2;
  const std::uint64_t now = runningNs();
  meter.start(format.freq, framesPerPeriod * heldPeriods, now);
  waitingSinceNs.store(now, std::memory_order_relaxed);
  heldFrames = static_cast<std::int64_t>(framesPerPeriod) * std::max(heldPeriods, 1);
  SDL_SetAudioPostmixCallback(
      SDL_GetAudioStreamDevice(stream),
      [](void* self, const SDL_AudioSpec* mixed, float*, int bytes) {
        static_cast<Device*>(self)->fed(bytes / static_cast<int>(sizeof(float)) /
                                        std::max(mixed->channels, 1));
      },
      this);
  SDL_AddEventWatch(&noteRemoval, this);
  // The device plays silence from here on, so that it is known when it takes at its own pace: at
  // its open it takes what it holds at once, and more only as it plays. A sound server may play a
  // new stream only once what its sink rendered ahead has played (PulseAudio's null sink renders
  // two seconds ahead while idle, and moves back only as far as its new stream's latency when the
  // stream arrives), and sound put before then would wait behind it, as latency.
  SDL_ResumeAudioStreamDevice(stream);
  return true;
}

void HostAudioOutput::Stream::Device::fed(int frames) {
  waitingSinceNs.store(0, std::memory_order_relaxed);
  if (!began.load(std::memory_order_relaxed)) {
    taken += frames;
    if (taken > heldFrames) began.store(true, std::memory_order_release);
  }
  // Whether what was just mixed ends in sound of the stream's, not in its fade to silence.
  bool hasSound = false;
  if (sounding.load(std::memory_order_relaxed) && !away.load(std::memory_order_relaxed)) {
    SDL_LockAudioStream(stream);
    hasSound = !faded;
    SDL_UnlockAudioStream(stream);
    // The test seam holds the thread while the stream has sound to play, and had at the delivery
    // before, so the hold cuts into sound (not into the end of a dry run's silence).
    if (hasSound && hadSound) holdHere(HoldAt::postmix);
    hadSound = hasSound;
  }
  const std::uint64_t now = runningNs();
  meter.delivered(now, frames, hasSound);
  heldAtWaitNs.store(heldUpTo(now), std::memory_order_relaxed);
  waitingSinceNs.store(now, std::memory_order_release);
}

void HostAudioOutput::Stream::Device::mixing() {
  waitingSinceNs.store(0, std::memory_order_relaxed);
  // The test seam holds the thread in SDL's mix, with the stream's lock (which SDL holds while it
  // asks) let go meanwhile, as a thread held anywhere in SDL's own mixing holds none of ours.
  if (!hadSound || !sounding.load(std::memory_order_relaxed) ||
      away.load(std::memory_order_relaxed) || holdFeedAt != HoldAt::mix ||
      !holdFeed.load(std::memory_order_relaxed))
    return;
  SDL_UnlockAudioStream(stream);
  holdHere(HoldAt::mix);
  SDL_LockAudioStream(stream);
}

void HostAudioOutput::Stream::Device::holdHere(HoldAt at) {
  if (holdFeedAt != at || !holdFeed.load(std::memory_order_relaxed) ||
      !holdFeed.exchange(false, std::memory_order_relaxed))
    return;
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(holdFeedMs));
}

HostAudioOutput::Stream::Stream() = default;

HostAudioOutput::Stream::~Stream() { close(); }

bool HostAudioOutput::Stream::open(int sampleRate) {
  if (isOpen() && rate == sampleRate) return true;
  if (failed) return false;
  close();
  rate = sampleRate;
  openAsked = true;
  beginAskedOpen();
  return true;
}

void HostAudioOutput::Stream::beginAskedOpen() {
  // Starting SDL's audio counts a start of SDL's events, as the video's start does, and loads the
  // sound server's client library, which loads and starts the X11 library the video's start uses
  // (where it has not yet): the open begins once the thread that starts the window (this one) has
  // started SDL's video, unless SDL's audio is up already.
  if (!openAsked || (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_WasInit(SDL_INIT_AUDIO) == 0)) return;
  openAsked = false;
  beginOpening();
}

void HostAudioOutput::Stream::beginOpening() {
  brisel::debug("audio", "the sound device is being opened at {} Hz", rate);
  opening = std::make_shared<Work>();
  openingSinceNs = runningNs();
  brisel::platform::thread_without_interrupts([work = opening, sampleRate = rate] {
    openOn(*work, sampleRate);
    // SDL keeps what it made for a thread of its own (its last error) until the thread says it is
    // done with SDL.
    work->call([] { SDL_CleanupTLS(); });
  }).detach();
  // This thread pumps no events while SDL's audio starts: a start its sound server answers at once
  // is waited for, so that no field goes without its events.
  opening->awaitStart(std::chrono::milliseconds(kStartWaitMs));
}

void HostAudioOutput::Stream::poll() {
  beginAskedOpen();
  if (opening == nullptr) return;
  std::unique_ptr<Device> made;
  std::string failure;
  bool done = false;
  {
    const std::lock_guard lock(opening->mutex);
    done = opening->done;
    made = std::move(opening->made);
    failure = std::move(opening->failure);
  }
  const std::uint64_t now = runningNs();
  if (!done) {
    if (!lost && !unanswered && now - openingSinceNs >= std::uint64_t{kAnswerMs} * 1'000'000) {
      unanswered = true;
      unansweredSinceNs = now;
      brisel::warn(
          "audio",
          "the sound server does not answer (its sound device was not opened within {:.1f} "
          "s): the game goes on without sound, and takes it up when the server answers",
          kAnswerMs / 1000.0);
    }
    return;
  }
  const bool audioUp = opening->audioUp;
  opening.reset();
  // SDL's audio started but no device opened: it is quit here, where no events are taken meanwhile
  // (unless another open holds SDL's count, waiting for its server: the start is then left
  // counted).
  if (audioUp && subsystemLock().try_lock()) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    subsystemLock().unlock();
  }
  if (made != nullptr) {
    adopt(std::move(made), now);
  } else if (lost || unanswered) {
    // A sound server that went away, or that did not answer until it gave up: tried again.
    if (!lost) {
      brisel::warn("audio",
                   "the sound device could not be opened ({}); it is tried again every {:.0f} s",
                   failure, kReopenEveryMs / 1000.0);
      lost = true;
      lostSinceNs = unansweredSinceNs;
      unanswered = false;
    } else {
      brisel::debug("audio", "the sound device could not be opened again ({})", failure);
    }
    reopenAtNs = now + std::uint64_t{kReopenEveryMs} * 1'000'000;
  } else {
    failed = true;
    brisel::error("audio", "{}; audio disabled", failure);
  }
}

void HostAudioOutput::Stream::adopt(std::unique_ptr<Device> made, std::uint64_t nowNs) {
  device = std::move(made);
  Device& d = *device;
  brisel::info("audio", "{} Hz stream on a {} Hz device, {} frames per period", rate, d.deviceRate,
               d.framesPerPeriod);
  absent = false;
  wait = {};
  if (lost) {
    lost = false;
    const double without = static_cast<double>(nowNs - lostSinceNs) / 1e6;
    withoutMs += without;
    brisel::info("audio", "the sound device was opened again, on {}, after {:.1f} s without it",
                 deviceName(SDL_GetAudioStreamDevice(d.stream)), without / 1000);
  } else if (unanswered) {
    unanswered = false;
    const double without = static_cast<double>(nowNs - unansweredSinceNs) / 1e6;
    withoutMs += without;
    brisel::info("audio",
                 "the sound server answered {:.1f} s after the open: the game is heard from now on",
                 static_cast<double>(nowNs - openingSinceNs) / 1e9);
  }
}

void HostAudioOutput::Stream::reopen() {
  beginOpening();
  poll();
}

bool HostAudioOutput::Stream::awaitingServer() {
  poll();
  return (openAsked || opening != nullptr) && !lost && !unanswered;
}

void HostAudioOutput::Stream::close() {
  poll();
  openAsked = false;
  if (opening != nullptr) {
    opening->leave();
    opening.reset();
  }
  if (lost || absent || unanswered) withoutMs = goneMs();
  lost = absent = unanswered = false;
  rate = 0;
  closeDevice();
}

void HostAudioOutput::Stream::closeDevice() {
  if (device == nullptr) return;
  if (device->sounding.load(std::memory_order_relaxed) &&
      !device->away.load(std::memory_order_relaxed))
    playOut();
  SDL_RemoveEventWatch(&noteRemoval, device.get());
  // A device's thread that is in our own feeding as the close begins (held there) is what a close
  // that does not come back waits for, not its sound server.
  const bool feeding = device->waitingSinceNs.load(std::memory_order_acquire) == 0;
  Device* leaving = device.release();
  const psx::platform::Watchdog::WaitScope closing("the sound device to close");
  const auto work = std::make_shared<Work>();
  const bool closed =
      brisel::platform::run_within(std::chrono::milliseconds(closeBudgetMs), [work, leaving] {
        // Left before the close began, the device is SDL's still.
        if (!work->call([leaving] { SDL_DestroyAudioStream(leaving->stream); })) return;
        delete leaving;
        work->call([] {
          quitAudio();
          SDL_CleanupTLS();
        });
      });
  if (!closed) {
    work->leave();
    brisel::warn(
        "audio", "the sound device did not close within {} ms: {}, so the device was left open",
        closeBudgetMs,
        feeding ? "its thread did not come back from feeding it"
                : "its sound server does not answer (it stopped, or its output is suspended)");
  }
}

bool HostAudioOutput::Stream::put(const std::int16_t* frames, int count) {
  if (device == nullptr) return false;
  Device& d = *device;
  const HoldingStream holding(d);
  // Under the stream's lock, so that a request of the device sees the frames and their last
  // together.
  SDL_LockAudioStream(d.stream);
  bool done = true;
  if (count > 0) d.putSinceFade = true;
  if (d.faded && count > 0) {
    // The device faded to silence since the last put, maybe after the caller last looked: the
    // sound starts again from silence.
    std::array<std::int16_t, 2 * kSeamFadeFrames> head;
    const int fading = std::min(count, kSeamFadeFrames);
    fadeFrames(frames, 2, head.data(), fading, true);
    done = SDL_PutAudioStreamData(d.stream, head.data(), fading * 4);
    frames += 2 * fading;
    count -= fading;
    d.faded = false;
    if (count == 0) d.last = {head[2 * fading - 2], head[2 * fading - 1]};
  }
  if (done && count > 0) {
    done = SDL_PutAudioStreamData(d.stream, frames, count * 4);
    if (done) d.last = {frames[2 * count - 2], frames[2 * count - 1]};
  }
  SDL_UnlockAudioStream(d.stream);
  return done;
}

void HostAudioOutput::Stream::playOut() {
  // Closing drops what the stream and the device still hold, mid-sound: a click as the program
  // ends. What is queued plays out instead, into the device's fade to silence, and the device gets
  // the time to play that too; half a second of the process's running time at most.
  const std::uint64_t end = runningNs() + 500'000'000;
  Device& d = *device;
  const std::uint64_t period = d.deviceRate > 0
                                   ? static_cast<std::uint64_t>(d.framesPerPeriod) * 1'000'000'000 /
                                         static_cast<std::uint64_t>(d.deviceRate)
                                   : 0;
  const std::uint64_t asked = d.asks.load(std::memory_order_relaxed);
  for (;;) {
    bool silent = false;
    {
      const HoldingStream holding(d);
      SDL_LockAudioStream(d.stream);
      silent = d.last[0] == 0 && d.last[1] == 0;
      SDL_UnlockAudioStream(d.stream);
    }
    // Silent once the device asked again after the fade: the fade is in its hands.
    if ((silent && d.asks.load(std::memory_order_relaxed) > asked + 1) || runningNs() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const std::uint64_t played = std::min(end, runningNs() + 2 * period); runningNs() < played;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HostAudioOutput::Stream::Device::fadeToSilence() {
  // SDL holds the stream's lock while it asks; what is put now plays before the gap. The sound
  // after the gap starts from silence, however the last frame ended (put fades it in: the one fade
  // into a dry run's end, whenever the owner learns of the gap).
  faded = true;
  if (putSinceFade) fades.fetch_add(1, std::memory_order_relaxed);
  putSinceFade = false;
  if (last[0] == 0 && last[1] == 0) return;
  std::array<std::int16_t, 2 * kSeamFadeFrames> fade;
  fadeFrames(last.data(), 0, fade.data(), kSeamFadeFrames, false);
  last = {};
  SDL_PutAudioStreamData(stream, fade.data(), static_cast<int>(sizeof fade));
}

void HostAudioOutput::Stream::clear() {
  if (device == nullptr) return;
  const HoldingStream holding(*device);
  SDL_LockAudioStream(device->stream);
  SDL_ClearAudioStream(device->stream);
  device->last = {};
  device->faded = false;
  device->putSinceFade = false;
  SDL_UnlockAudioStream(device->stream);
}

void HostAudioOutput::Stream::pause() {
  if (device == nullptr) return;
  const HoldingStream holding(*device);
  SDL_PauseAudioStreamDevice(device->stream);
  device->sounding.store(false, std::memory_order_relaxed);
}

void HostAudioOutput::Stream::resume() {
  if (device == nullptr) return;
  device->sounding.store(true, std::memory_order_relaxed);
  const HoldingStream holding(*device);
  SDL_ResumeAudioStreamDevice(device->stream);
}

bool HostAudioOutput::Stream::taking() const {
  return device != nullptr && device->began.load(std::memory_order_acquire);
}

int HostAudioOutput::Stream::queuedBytes() const {
  if (device == nullptr) return -1;
  const HoldingStream holding(*device);
  return SDL_GetAudioStreamQueued(device->stream);
}

void HostAudioOutput::Stream::setConsumptionRatio(double ratio) {
  if (device == nullptr) return;
  const HoldingStream holding(*device);
  SDL_SetAudioStreamFrequencyRatio(device->stream, static_cast<float>(ratio));
}

double HostAudioOutput::Stream::consumptionRatio() const {
  if (device == nullptr) return 1.0;
  const HoldingStream holding(*device);
  return SDL_GetAudioStreamFrequencyRatio(device->stream);
}

std::uint64_t HostAudioOutput::Stream::underruns() const {
  return retiredUnderruns +
         (device != nullptr ? device->shortfalls.load(std::memory_order_relaxed) : 0);
}

std::uint64_t HostAudioOutput::Stream::fadesToSilence() const {
  return retiredFades + (device != nullptr ? device->fades.load(std::memory_order_relaxed) : 0);
}

std::uint64_t HostAudioOutput::Stream::starved() const {
  return retiredStarved + (device != nullptr ? device->meter.starved() : 0);
}

double HostAudioOutput::Stream::starvedMs() const {
  return retiredStarvedMs + (device != nullptr ? device->meter.starvedMs() : 0);
}

void HostAudioOutput::Stream::holdFeedOnce() {
  if (device != nullptr) device->holdFeed.store(true, std::memory_order_relaxed);
}

bool HostAudioOutput::Stream::present() {
  poll();
  const std::uint64_t now = runningNs();
  if (device == nullptr) {
    if (lost && opening == nullptr && now >= reopenAtNs) reopen();
    return device != nullptr && !lost;
  }
  Device& d = *device;
  // A device that is lost is kept by SDL as a stand-in that takes at the device's pace and plays
  // nothing; SDL says the device it stood for was removed. A stream opened on the default device
  // moves to the next default when one comes, and then plays on a device of another name. (The
  // names are asked only then: asking takes the lock the device's thread holds while it mixes.)
  const unsigned removals = d.removals.load(std::memory_order_acquire);
  if (!lost && removals != d.removalsSeen) {
    const HoldingStream holding(d);
    const SDL_AudioDeviceID ours = SDL_GetAudioStreamDevice(d.stream);
    const std::string playsOn = deviceName(ours);
    for (unsigned i = removals - std::min(removals - d.removalsSeen, Device::kRemovals);
         i != removals; ++i) {
      const SDL_AudioDeviceID removed =
          d.removed[i % Device::kRemovals].load(std::memory_order_relaxed);
      lost = lost || removed == ours || (!playsOn.empty() && deviceName(removed) == playsOn);
    }
    if (lost) {
      d.meter.takeBack();
      lostSinceNs = now;
      lostName = playsOn;
      reopenAtNs = now + std::uint64_t{kReopenEveryMs} * 1'000'000;
      if (absent) withoutMs += static_cast<double>(now - absentSinceNs) / 1e6;
      absent = false;
      brisel::warn("audio",
                   "the sound device was lost ({}): its sound server is gone, or it was removed; "
                   "the game goes on without sound, and opens a sound device again every {:.0f} s "
                   "until one answers",
                   playsOn.empty() ? "unnamed" : playsOn, kReopenEveryMs / 1000.0);
    }
  } else if (lost) {
    std::string playsOn;
    {
      const HoldingStream holding(d);
      playsOn = deviceName(SDL_GetAudioStreamDevice(d.stream));
    }
    if (!playsOn.empty() && playsOn != lostName) {
      lost = false;
      const double without = static_cast<double>(now - lostSinceNs) / 1e6;
      withoutMs += without;
      brisel::info("audio", "the sound device plays again, on {}, after {:.1f} s without it",
                   playsOn, without / 1000);
    } else if (now >= reopenAtNs && opening == nullptr) {
      // SDL does not connect again to a server that went away: the lost device is closed, and SDL's
      // audio with it, so that the next open connects afresh.
      retiredUnderruns += d.shortfalls.load(std::memory_order_relaxed);
      retiredFades += d.fades.load(std::memory_order_relaxed);
      retiredStarved += d.meter.starved();
      retiredStarvedMs += d.meter.starvedMs();
      closeDevice();
      reopen();
      return false;
    }
  }
  d.removalsSeen = removals;
  d.meter.settle(!lost);
  // The wait is the server's only as far as none of our own threads held what the device's
  // thread needed meanwhile.
  const std::uint64_t waitingSince = d.waitingSinceNs.load(std::memory_order_acquire);
  const std::uint64_t held =
      waitingSince != 0 ? d.heldUpTo(now) - std::min(d.heldUpTo(now),
                                                     d.heldAtWaitNs.load(std::memory_order_relaxed))
                        : 0;
  const bool gone = wait.look(waitingSince, held, now) && !lost;
  if (gone != absent) {
    absent = gone;
    if (gone) {
      absentSinceNs = wait.sinceNs();
      d.meter.takeBack();
      brisel::warn("audio",
                   "the sound device took nothing for {:.1f} s: its sound server does not play it "
                   "(it stopped, or its output is suspended); the game goes on without sound until "
                   "it does",
                   kDeviceGoneMs / 1000.0);
    } else {
      const double without = static_cast<double>(now - absentSinceNs) / 1e6;
      withoutMs += without;
      brisel::info("audio", "the sound device plays again after {:.1f} s without it",
                   without / 1000);
    }
  }
  const bool away = lost || absent;
  if (away != d.away.load(std::memory_order_relaxed)) {
    d.away.store(away, std::memory_order_relaxed);
    // What was queued would play late, if at all: the sound starts afresh once the device plays.
    if (away) {
      d.sounding.store(false, std::memory_order_relaxed);
      clear();
    }
  }
  return !away;
}

double HostAudioOutput::Stream::goneMs() const {
  const std::uint64_t now = runningNs();
  const std::uint64_t since = lost         ? lostSinceNs
                              : absent     ? absentSinceNs
                              : unanswered ? unansweredSinceNs
                                           : now;
  return withoutMs + static_cast<double>(now - since) / 1e6;
}

void HostAudioOutput::setClaimed(bool on) {
  if (on == claimed) return;
  claimed = on;
  brisel::info("audio", "host output {} by this session", on ? "claimed" : "released");
}

bool HostAudioOutput::mayOpen(bool windowShown) const { return claimed && !psx::config::no_audio() && windowShown; }

void fadeFrames(const std::int16_t* from, int stride, std::int16_t* to, int frames, bool up) {
  for (int i = 0; i < frames; ++i) {
    // Never quite silence nor quite full: the frames on either side are.
    const int gain = up ? i + 1 : frames - i;
    for (int c = 0; c < 2; ++c)
      to[2 * i + c] = static_cast<std::int16_t>(from[stride * i + c] * gain / (frames + 1));
  }
}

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
  if (output.claimed && openHostDevice()) deviceOpened = std::chrono::steady_clock::now();
}

bool SpuAudio::deviceSettled() {
  // Before the game's first field, so that its sound is heard from that field on and the pacer's
  // clock has not started: the wait costs the start no more than the server's own delay, and runs
  // beside the rest of the start. A server that does not answer the open in the time it is given
  // holds the start no longer: the sound comes when it answers. The times count the process's
  // running time, so a stop meanwhile gives the device no less.
  if (!deviceOpened) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  awaitingServer = sink->awaitingServer();
  if (awaitingServer) return false;
  if (!deviceAnswered) deviceAnswered = now;
  const auto ranMsSince = [](Clock::time_point from) {
    return static_cast<double>(brisel::platform::ran_ns() - brisel::platform::ran_ns_at(from)) /
           1e6;
  };
  if (sink->taking()) {
    brisel::info("audio", "the sound device takes at its own pace after {:.0f} ms",
                 ranMsSince(*deviceOpened));
  } else if (sink->opened() && ranMsSince(*deviceAnswered) < kDeviceWaitMs) {
    return false;
  }
  // One that took nothing is said to be gone once it has taken nothing for kDeviceGoneMs (present).
  deviceOpened.reset();
  deviceAnswered.reset();
  return true;
}

bool SpuAudio::waitForDevice() {
  while (!deviceSettled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return sink->taking();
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
  // The verb's capture goes where every file the run writes goes: into folders made inside the
  // scratch folder, never through a link there.
  Fs::NewFolders folders(path);
  if (!folders.ready()) {
    const std::string reason = folders.why(fmt::format("cannot create the folder of {}", path));
    brisel::error("wav", "cannot open {}: {}", path, reason);
    if (why != nullptr) *why = reason;
    return false;
  }
  if (!wavOpen(path, why)) return false;
  folders.keep();
  return true;
}

void SpuAudio::reportQueue() const {
  brisel::info("playcheck",
               "audio: reprimes={} drops={} starved={} starved_ms={:.0f} underruns={} "
               "underruns_outside_resyncs={} no_device_ms={:.0f}",
               reprimes, drops, sink->starved(), sink->starvedMs(), underrunsInPlay,
               outsideResyncs(), sink->goneMs());
}

std::uint64_t SpuAudio::outsideResyncs() const {
  const bool resynced = session != nullptr && session->paceResyncs() != resyncsAtPlay;
  return underrunsOutsideResyncs + (resynced ? 0 : dryUnderruns);
}

void SpuAudio::frame() {
  fieldCount += 1;
  if (hostState == 1 && output.claimed && !sink->isOpen()) openHostDevice();
  if (stream.holdFeedEvery > 0 && fieldCount % static_cast<std::uint64_t>(stream.holdFeedEvery) == 0)
    stream.holdFeedOnce();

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

  judgeDryRun();
  if (!sink->present()) {
    withoutDevice();
    return;
  }
  const int q = sink->queuedBytes();
  const std::uint64_t shortfalls = sink->underruns();
  // A stream that resamples keeps a few frames back, so a queue that ran dry may not read 0: the
  // device's word that it found the queue short since the last field counts as well.
  if (primed && (q == 0 || shortfalls != underrunsInPlay + underrunsIgnored)) {
    primed = false;
    // Each gap heard since the last look is a dry run: the device may have found the queue dry
    // just before the last field's frames went in, and played them out again since. A queue found
    // empty before the device noticed owes the fade still to come.
    const std::uint64_t fades = sink->fadesToSilence();
    reprimes += fades > fadesCounted ? fades - fadesCounted : 1;
    fadesCounted = std::max(fades, fadesCounted + 1);
    dryUnderruns = shortfalls - underrunsIgnored - underrunsInPlay;
    underrunsInPlay = shortfalls - underrunsIgnored;
    fillingFrom = shortfalls;
    // The device faded the last frame queued to silence, and the stream fades in what follows.
    brisel::debug("audio", "[spu_audio] queue ran empty: re-priming");
  } else if (q > kDropAboveBytes) {
    drops += 1;
    if (!fadeIn) fadeOut(frames, count);
    return;
  }
  // A resume fast-forwarding through its recording plays unheard; a plain replay is heard.
  if (session != nullptr && session->soundFastForwarding()) return;
  if (primed) {
    // The underruns in play stay those looked at above: one the device found after that look, as
    // these frames were put, left a gap before them, and the next field counts that dry run.
    put(frames, count);
    const int now = sink->queuedBytes();
    level += (now - level) / 60.0;
    const double x = std::clamp((level - kStartBytes) / kStartBytes, -1.0, 1.0);
    sink->setConsumptionRatio(1.0 + 0.005 * x);
    brisel::debug("audio", "[spu_audio] rendered {} frames, queued={} bytes", count, now);
    return;
  }
  // Filling: the fields wait here until 90 ms are ready and then go out together, so the device,
  // which plays on, ends what it held (its fade to silence included) before silence and starts
  // again at the first of them.
  const bool fits = 2 * (pendingFrames + count) <= static_cast<int>(pending.size());
  if (fits) {
    std::copy(frames, frames + 2 * count, pending.begin() + 2 * pendingFrames);
    pendingFrames += count;
    if (q + pendingFrames * 4 < kStartBytes) {
      brisel::debug("audio", "[spu_audio] rendered {} frames, queued={} bytes", count,
                    q + pendingFrames * 4);
      return;
    }
  }
  if (!sink->taking()) {
    // The device opened after the game started (or was slow past the start's wait) and does not
    // take yet: what is put now would be heard that much late, so the oldest field waiting is
    // left out instead, and counted.
    drops += 1;
    if (fits) {
      std::copy(pending.begin() + 2 * count, pending.begin() + 2 * pendingFrames, pending.begin());
      pendingFrames -= count;
    }
    return;
  }
  put(pending.data(), pendingFrames);
  pendingFrames = 0;
  if (!fits) put(frames, count);  // longer than any field
  // The device found the stream short while it played out; that was the dry run counted.
  underrunsIgnored += sink->underruns() - fillingFrom;
  underrunsInPlay = sink->underruns() - underrunsIgnored;
  // Frames put after a gap the last look did not see yet played out while the queue filled: a gap
  // of their own, heard as such.
  const std::uint64_t fades = sink->fadesToSilence();
  if (fades > fadesCounted) reprimes += fades - fadesCounted;
  fadesCounted = fades;
  level = sink->queuedBytes();
  sink->setConsumptionRatio(1.0);
  sink->resume();
  primed = true;
  resyncsAtPlay = session != nullptr ? session->paceResyncs() : 0;
  const double forgiven = session != nullptr ? session->soundStartsPlaying() : 0.0;
  brisel::debug("audio", "[spu_audio] rendered {} frames, queued={} bytes: playing ({:.1f} ms late forgiven)", count,
                static_cast<int>(level), forgiven);
}

void SpuAudio::withoutDevice() {
  // Nothing plays, so nothing runs dry or is dropped: the sound starts afresh, filling and faded
  // in, once the device plays again.
  if (primed) fillingFrom = sink->underruns();
  fadesCounted = sink->fadesToSilence();
  primed = false;
  pendingFrames = 0;
  fadeIn = true;
}

void SpuAudio::judgeDryRun() {
  underrunsOutsideResyncs = outsideResyncs();
  dryUnderruns = 0;
}

void SpuAudio::put(const std::int16_t* frames, int count) {
  if (count <= 0) return;
  const bool fading = fadeIn;
  fadeIn = false;
  if (!fading) {
    sink->put(frames, count);
    return;
  }
  // A field is copied with its head faded, for one put; a longer run puts its faded head first.
  std::array<std::int16_t, std::tuple_size_v<decltype(buffer)>> faded;
  const int head = std::min(count, psx::audio::kSeamFadeFrames);
  psx::audio::fadeFrames(frames, 2, faded.data(), head, true);
  if (count <= static_cast<int>(faded.size() / 2)) {
    std::copy(frames + 2 * head, frames + 2 * count, faded.begin() + 2 * head);
    sink->put(faded.data(), count);
  } else {
    sink->put(faded.data(), head);
    sink->put(frames + 2 * head, count - head);
  }
}

void SpuAudio::fadeOut(const std::int16_t* frames, int count) {
  const int head = std::min(count, psx::audio::kSeamFadeFrames);
  std::array<std::int16_t, 2 * psx::audio::kSeamFadeFrames> faded;
  psx::audio::fadeFrames(frames, 2, faded.data(), head, false);
  sink->put(faded.data(), head);
  fadeIn = true;
}
