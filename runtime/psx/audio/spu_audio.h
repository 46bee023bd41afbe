#pragma once
// The Game's sound, one display field at a time. The title's display-frame code calls
// SpuAudio::frame once per delivered field: it completes the SPU's field run with the field's
// exact clock budget, opens the next, takes the field's samples and hands them to the title's
// audio tap, an optional WAV capture and the host's audio stream.
//
// Clocks and samples per field are exact divisions of the field rate the emulated clock runs at
// (whole millihertz), with the remainders carried, so that nothing drifts against the guest
// clock. The host stream is primed to 90 ms before it plays (after running dry too, the fields
// wait until 90 ms are there), drops whole fields above 180 ms and has its playback rate trimmed by
// up to ±0.5 % towards the 90 ms level. The sound device is opened once the window is up, beside
// the rest of the start, runs from its open, and the game's first field waits until it takes at
// its own pace (a sound server may play a new stream only once what it already rendered ahead has
// played, up to two seconds); until it does, no sound is put on it, so none waits behind that. A
// sound server that does not answer the open holds no start: the game goes on without sound and
// takes it up when the server answers. With KESTRUN_NOAUDIO, without a shown window or without an
// audio device, the fields are still rendered, tapped and captured; only the host feed is skipped.
//
// No seam in what is heard is a step: a dropped field's first frames fade out and the next field
// queued fades in, and where the queue runs dry the device fades the last frame queued to silence
// before it plays the gap (the WAV capture keeps every field as rendered).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/psx/audio/starve_meter.h"
#include "runtime/psx/audio/wav_writer.h"

struct SDL_AudioStream;
class Core;

namespace psx::audio {

// The frames a seam in the host's sound fades over (1.5 ms), out of the sound before it or into
// the sound after it. A device request short of this many frames counts as an underrun, so the
// fade to silence where the stream runs dry fits in the request that found it dry.
inline constexpr int kSeamFadeFrames = 64;

// Copies `frames` stereo frames scaled by a straight ramp that rises from silence (`up`) or falls
// to it; `from` may repeat one frame (stride 0) to fade a held frame.
void fadeFrames(const std::int16_t* from, int stride, std::int16_t* to, int frames, bool up);

// The host stream as the per-field audio drives it; tests put a fake in its place.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Begins to open the stream (it may have a device only later); false when it cannot have one.
  virtual bool open(int rate) = 0;
  // Whether the stream is in use: it has a device, or one is being opened.
  virtual bool isOpen() const = 0;
  // Whether the open has completed: a device is there, whether or not it takes yet.
  virtual bool opened() const { return isOpen(); }
  // Whether the open is still under way within the time its sound server is given to answer it;
  // past that the game goes on without sound until the server answers (each said in the log).
  virtual bool awaitingServer() { return false; }
  virtual bool put(const std::int16_t* frames, int count) = 0;
  // Whether the device takes at its own pace: since its open it has taken more than it holds, so
  // what is put now plays once what the device holds has played.
  virtual bool taking() const = 0;
  virtual void clear() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual int queuedBytes() const = 0;
  virtual void setConsumptionRatio(double ratio) = 0;
  virtual double consumptionRatio() const = 0;
  // Times the device wanted more than the stream held, so it played silence in the gap.
  virtual std::uint64_t underruns() const = 0;
  // Times the sound put ran out and the device faded it to silence: one for each gap heard, however
  // many of its periods found the stream short.
  virtual std::uint64_t fadesToSilence() const { return 0; }
  // Spans the device itself was fed too late and ran dry (StarveMeter), and their length.
  virtual std::uint64_t starved() const = 0;
  virtual double starvedMs() const = 0;
  // Once per field: whether the device plays. It does not while it is being opened, is lost (SDL
  // says its sound server is gone, or it was removed) or its sound server has taken nothing for
  // kDeviceGoneMs while the device's thread waited on it (a server that stopped, an output
  // suspended, a device that never took; DeviceWait); the sound queued is then dropped and nothing
  // put on it is heard, nor counted as starving. Each change is logged. Our own thread held
  // anywhere else is the device starving, never its server. Every span counts the process's
  // running time only: a stop (Ctrl+Z) is none of these.
  virtual bool present() { return true; }
  // How long the run had no sound device, up to now.
  virtual double goneMs() const { return 0; }
};

// Whether this Game may be heard at all; the title session claims it.
class HostAudioOutput {
 public:
  // An SDL audio stream on the default playback device, 16-bit stereo. The device plays from its
  // open, silence until the stream is resumed (from then on a request the stream cannot fill is an
  // underrun).
  //
  // Whatever waits for the sound server (the open, which connects to it, and the close, which
  // waits for the device's thread) runs on a thread of its own: a server that does not answer
  // holds that thread, never the game's. The open's is given kAnswerMs before the game goes on
  // without sound; the device is taken up whenever the open completes. A device that is lost is
  // opened again every kReopenEveryMs until one answers (a sound server started anew), the game
  // going on meanwhile. Such a thread that the game's went on without (a close past its budget, an
  // open under way when the stream closes) begins no call into SDL from then on.
  //
  // SDL's count of its subsystems and its account of its audio are kept without a lock against
  // the video's start and the events the game's thread takes, and the sound server's client brings
  // the X11 library in: an open begins once the video has started, and SDL's audio is started and
  // quit under the event pump's lock (psx::input::eventPumpLock), so no events are pumped
  // meanwhile. The thread that begins an open waits kStartWaitMs for the start, so that a start the
  // server answers at once costs no field its events; one the server holds keeps the window's
  // events waiting until it ends.
  class Stream final : public AudioStream {
   public:
    Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override;

    // True while the stream has a device or one is being opened; false once an open failed at once
    // (no sound server or driver to open it with), for good.
    bool open(int rate) override;
    // Closing waits for the device's thread, which waits for its sound server: one that does not
    // answer (stopped, or its output suspended) would hold the caller for good. The close has
    // closeBudgetMs; then the device is left open, with a line saying so, and its thread keeps
    // what it uses.
    void close();
    bool isOpen() const override {
      return device != nullptr || opening != nullptr || openAsked || lost;
    }
    bool opened() const override { return device != nullptr; }
    bool awaitingServer() override;
    bool put(const std::int16_t* frames, int count) override;
    bool taking() const override;
    void clear() override;
    void pause() override;
    void resume() override;
    int queuedBytes() const override;
    void setConsumptionRatio(double ratio) override;
    double consumptionRatio() const override;
    std::uint64_t underruns() const override;
    std::uint64_t fadesToSilence() const override;
    std::uint64_t starved() const override;
    double starvedMs() const override;
    bool present() override;
    double goneMs() const override;

    // How long the sound server is given to answer the open before the game goes on without it.
    static constexpr int kAnswerMs = 1'500;
    // How often a lost device is opened again.
    static constexpr int kReopenEveryMs = 3'000;
    // How long the thread that begins an open waits for it to start SDL's audio (no events are
    // pumped meanwhile).
    static constexpr int kStartWaitMs = 100;
    static constexpr int kCloseBudgetMs = 1'000;
    // Test seam: how long a close may take before the device is left open.
    static inline int closeBudgetMs = kCloseBudgetMs;

    // Test seam: after every holdFeedEvery-th display field the device's thread is held for
    // holdFeedMs before it next feeds the device sound, as a machine too busy to run it would:
    // where it hands the device what it mixed (postmix), or in SDL's mix of the stream (mix).
    enum class HoldAt { postmix, mix };
    static inline double holdFeedMs = 0;
    static inline int holdFeedEvery = 0;
    static inline HoldAt holdFeedAt = HoldAt::postmix;
    void holdFeedOnce();

    int rate = 0;

    // What the device's thread uses, the SDL stream with it: it lives as long as that thread may
    // run, beyond the Stream when a close is left. Its own file's, as is the work on a thread of
    // its own that opens or closes one.
    struct Device;
    struct Work;

   private:
    std::unique_ptr<Device> device;
    // An open asked for that waits for SDL's video to start; an open under way (the first, or one
    // after a loss), since when; whether the first one passed kAnswerMs unanswered (said), since
    // when; and whether one failed at once.
    bool openAsked = false;
    std::shared_ptr<Work> opening;
    std::uint64_t openingSinceNs = 0;
    bool unanswered = false;
    std::uint64_t unansweredSinceNs = 0;
    bool failed = false;
    // Whether the device plays, on the game's thread: lost (since when, the device's name then, and
    // when it is next opened again), or its server takes nothing (since the last delivery).
    bool lost = false;
    std::uint64_t lostSinceNs = 0;
    std::string lostName;
    std::uint64_t reopenAtNs = 0;
    bool absent = false;
    std::uint64_t absentSinceNs = 0;
    // How long the device's thread has waited for its server.
    DeviceWait wait;
    // How long the run was without a device, the stretches that ended.
    double withoutMs = 0;
    // What the devices a loss retired had counted.
    std::uint64_t retiredUnderruns = 0;
    std::uint64_t retiredFades = 0;
    std::uint64_t retiredStarved = 0;
    double retiredStarvedMs = 0;
    // Begins an open on a thread of its own; the one asked for once SDL's video has started.
    void beginOpening();
    void beginAskedOpen();
    // Opens the device again after a loss, the last one closed.
    void reopen();
    // Closes the device, within closeBudgetMs.
    void closeDevice();
    // Takes the device an open made, or learns that it failed.
    void poll();
    void adopt(std::unique_ptr<Device> made, std::uint64_t nowNs);
    // Before closing: lets the device play out what it holds, faded to silence.
    void playOut();
  };

  void setClaimed(bool on);
  // Claimed, KESTRUN_NOAUDIO off and a window shown.
  bool mayOpen(bool windowShown) const;

  bool claimed = true;  // the title session relies on starting claimed
};

// Clocks and samples of successive display fields at one field rate, remainders carried.
class SpuFieldCadence {
 public:
  static constexpr std::uint32_t kSampleRateHz = 44'100;
  static constexpr std::uint64_t kCpuHz = 33'868'800;

  struct Field {
    std::uint32_t clocks = 0;
    std::uint32_t samples = 0;
  };

  // The next field at rate num / den fields per second; a new rate starts its carries at 0.
  Field next(std::uint32_t num, std::uint32_t den);

  std::uint32_t rateNum = 0;
  std::uint32_t rateDen = 0;
  std::uint64_t clockCarry = 0;
  std::uint64_t sampleCarry = 0;
};

// The XA stream's counters for the per-field debug line; zeros until a CD library supplies them.
struct XaCounters {
  std::int32_t writePos = 0;
  double readPos = 0.0;
  std::uint32_t pulls = 0;
  std::uint32_t sectors = 0;
};

// What a field's sound asks of the session it plays in; the Game answers, once per field.
class AudioSession {
 public:
  virtual Core& soundMachine() = 0;
  // Whether the session's window is shown (no window, no host sound).
  virtual bool soundWindowShown() const = 0;
  virtual XaCounters xaCounters() const = 0;
  // Hands the field's interleaved stereo frames to the title's audio tap.
  virtual void tapSound(const std::int16_t* frames, std::uint32_t count) = 0;
  // A resume fast-forwarding through its recording plays unheard.
  virtual bool soundFastForwarding() const = 0;
  // Times the frame pacer gave up wall-clock time it could not make up (its resynchronisations):
  // the sound of that time was never made, so the queue may run dry after one.
  virtual std::uint64_t paceResyncs() const = 0;
  // The stream starts to play: the fields the guest is behind its schedule then are not to come
  // faster than the field rate, or the queue would stay that much longer (and overflow with the
  // next frame of several fields). Returns the milliseconds given up.
  virtual double soundStartsPlaying() = 0;

 protected:
  ~AudioSession() = default;
};

}  // namespace psx::audio

class SpuAudio {
 public:
  static constexpr int kDropAboveBytes = 31'751;  // 180 ms queued: fields are dropped
  static constexpr int kStartBytes = 15'876;      // 90 ms: playback starts; the target level
  // The stereo frames a field's buffer holds: the most samples of a field (at the slowest field
  // rate) and the 64 more the mixer is offered, with room to spare.
  static constexpr int kMostFieldFrames = 951;
  // The longest the game's start waits for the sound device: an idle sound server's null sink
  // renders two seconds ahead.
  static constexpr int kDeviceWaitMs = 2'500;

  SpuAudio() = default;
  SpuAudio(const SpuAudio&) = delete;
  SpuAudio& operator=(const SpuAudio&) = delete;
  ~SpuAudio();

  // Begins opening the host device if this session is heard; the game's first field then waits
  // until it takes (deviceSettled), which the start lets run beside its other work.
  void init();
  void frame();
  // Whether the game's first field may come as far as the sound is concerned: the device opened
  // by init takes at its own pace, or it was given kDeviceWaitMs from its open and did not, or its
  // sound server did not answer the open in the time it is given (each logged once); true when no
  // device was opened. Never waits.
  bool deviceSettled();
  // What the last deviceSettled that was not settled waited for, for the start's log.
  const char* deviceWait() const {
    return awaitingServer ? "the sound server to answer" : "the sound device to take";
  }
  // Waits until deviceSettled; whether the device takes.
  bool waitForDevice();
  void feedHost(const std::int16_t* frames, int count);
  bool openHostDevice();
  // Starts capturing to the path (after closing a capture under way, for wavReopen); false, with
  // the reason, when the file could not be made.
  bool wavOpen(const std::string& path, std::string* why = nullptr);
  // The same for the debug verb, whose path lies in the scratch folder: the folders on the way are
  // made there, and a link on the way is refused.
  bool wavReopen(const std::string& path, std::string* why = nullptr);
  void reportQueue() const;

  // --- fields, in order ---
  psx::audio::AudioSession* session = nullptr;
  psx::audio::HostAudioOutput output;
  psx::audio::HostAudioOutput::Stream stream;
  psx::audio::AudioStream* sink = &stream;  // the stream fed; tests replace it
  bool primed = false;
  double level = kStartBytes;  // smoothed queue level in bytes
  std::uint64_t reprimes = 0;
  std::uint64_t drops = 0;
  // The device's underruns as of the last field put on the stream: once play ends, the queue runs
  // dry by design.
  std::uint64_t underrunsInPlay = 0;
  // Those of them that came with no pacer resync since the stream last started playing: the guest
  // kept its schedule, and still the sound ran out.
  std::uint64_t underrunsOutsideResyncs = 0;
  // A dry run found at the last field, judged at the next: the resync behind it, if any, is
  // counted when its presentation is planned, after the field.
  std::uint64_t dryUnderruns = 0;
  std::uint64_t resyncsAtPlay = 0;  // the pacer's resyncs when the stream last started playing
  bool fadeIn = true;               // the next field queued starts from silence
  // While the queue fills again after running dry the device plays on, finding it short: those
  // periods are the gap's, not more underruns.
  std::uint64_t underrunsIgnored = 0;
  std::uint64_t fillingFrom = 0;  // the device's underruns when filling began
  // The device's fades to silence the reprimes account for: each is a gap heard.
  std::uint64_t fadesCounted = 0;
  // The fields waiting while the queue fills: 90 ms and the field that passes it, with a field to
  // spare.
  std::array<std::int16_t, 2 * (kStartBytes / 4 + 2 * kMostFieldFrames)> pending{};
  int pendingFrames = 0;
  // Underruns outside resyncs, the dry run still to be judged included when no resync came yet.
  std::uint64_t outsideResyncs() const;
  int hostState = 0;  // 0 before init, 1 ready, -1 host output unavailable
  // When init began to open the device, and when its server answered, until deviceSettled found
  // it settled (measured between on the running clock); whether it last waited for the server.
  std::optional<std::chrono::steady_clock::time_point> deviceOpened;
  std::optional<std::chrono::steady_clock::time_point> deviceAnswered;
  bool awaitingServer = false;
  std::optional<psx::audio::WavWriter> capture;
  std::uint32_t lastSync = 0;
  psx::audio::SpuFieldCadence cadence;
  psx::audio::SpuFieldCadence::Field nextField;
  bool nextKnown = false;
  std::uint32_t rendered = 0;
  std::uint32_t hash = 0;
  std::uint32_t nonZero = 0;
  std::uint32_t peak = 0;
  std::array<std::int16_t, 2 * kMostFieldFrames> buffer{};
  double profileFinishMs = 0.0;
  double profileIterationMs = 0.0;
  std::int32_t profileCalls = 0;
  std::uint64_t profileLastNs = 0;
  bool profileLastSet = false;
  std::uint64_t rateWindowStartNs = 0;
  bool rateWindowStarted = false;
  std::uint64_t rateWindowFrames = 0;
  std::uint64_t rateWindowDrops = 0;
  std::uint64_t rateWindowCalls = 0;
  std::uint64_t fieldCount = 0;

 private:
  bool windowShown() const;
  // Queues the frames, the first kSeamFadeFrames faded in when the last seam left silence.
  void put(const std::int16_t* frames, int count);
  // A dropped field's first frames, faded out, so the sound before it ends without a step.
  void fadeOut(const std::int16_t* frames, int count);
  void judgeDryRun();
  // The device does not play (lost, or it takes nothing).
  void withoutDevice();
};
