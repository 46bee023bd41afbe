// A sound server of a test's own: PulseAudio with one null sink, which plays in real time as a
// sound card does (SDL's dummy driver only sleeps), and whose monitor records what was played. Its
// socket, state and log live in a folder of its own, so tests at the same time keep apart.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrun::test {

class SoundServer final {
 public:
  static constexpr int kRateHz = 48'000;  // the sink's rate, a sound card's usual one

  // How the null sink is loaded: as a player's server sets up its sinks (it rewinds, and while
  // idle it renders two seconds ahead, so a new stream may wait that long before it plays), or
  // with norewinds=1 (a new stream plays within a block).
  enum class Sink { Default, NoRewinds };

  // Starts the server and waits until it answers; `failure()` says why it did not.
  explicit SoundServer(Sink sink = Sink::Default);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // For PULSE_SERVER.
  std::string address() const;

  // Waits until the sink has just rendered ahead at least `ms` past now, as an idle sink that
  // rewinds does in long blocks: a stream that arrives then waits the longest to play. False when
  // the sink was never that far ahead within five seconds.
  bool awaitSinkAhead(double ms);

  // The sink stops playing (suspended, as a desktop suspends an idle output) or plays again, the
  // server answering all the while; false when pactl failed.
  bool suspendSink(bool suspended);
  // The server stops answering (SIGSTOP) or answers again (SIGCONT); a stopped one is let go on
  // before it is ended.
  void stop();
  void resume();
  // The server is gone at once (SIGKILL).
  void kill();
  // A new server takes the place of this one (which is killed first, if still there), on the same
  // socket, as a desktop restarts its sound server; false, with the reason, when it did not start.
  bool restart();

  // Records the sink's monitor, 16-bit stereo at kRateHz, until stopRecording, which returns the
  // interleaved frames (empty, with the reason in `failure()`, when the recorder failed).
  bool startRecording();
  std::vector<std::int16_t> stopRecording();

 private:
  void start();

  Sink sink_;
  TempDir dir_;
  pid_t server_ = -1;
  pid_t recorder_ = -1;
  bool stopped_ = false;
  std::string failure_;
};

// The address of the sound server the shown runs play through: the test script's (PULSE_SERVER),
// or else one started for this process, kept until it ends.
std::string sharedSoundServer();

}  // namespace kestrun::test
