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

  // Starts the server and waits until it answers; `failure()` says why it did not.
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // For PULSE_SERVER.
  std::string address() const;

  // Records the sink's monitor, 16-bit stereo at kRateHz, until stopRecording, which returns the
  // interleaved frames (empty, with the reason in `failure()`, when the recorder failed).
  bool startRecording();
  std::vector<std::int16_t> stopRecording();

 private:
  TempDir dir_;
  pid_t server_ = -1;
  pid_t recorder_ = -1;
  std::string failure_;
};

// The address of the sound server the shown runs play through: the test script's (PULSE_SERVER),
// or else one started for this process, kept until it ends.
std::string sharedSoundServer();

}  // namespace kestrun::test
