#pragma once
// What the sound device was fed, and when, as its own thread sees it. A device plays in real time
// and asks for sound only when it has room, so each delivery leaves it holding all it holds (what
// a sound server such as PulseAudio keeps for the stream). When the next delivery comes later than
// that has played, the device ran dry in between and played silence of its own, with hard edges,
// and the sound after it comes that much later. Such spans are what a player hears break beside
// the program's own seams, which fade.
//
// Measured between deliveries only, the meter keeps no clock of its own: a device whose clock runs
// slower or faster than the host's cannot add up to a span.
//
// A device plays by blocks, and asks for sound as a block it played leaves room, so it is fed a
// block at a time. Its silence is a whole number of blocks: it starts at the first block that finds
// nothing held and ends at the first block after the delivery, which comes anywhere up to a block
// later. So each span counts half a block more than the lateness, and what is heard lies within
// half a block of the count, and of how late the device's own thread was to the delivery before.

#include <atomic>
#include <cstdint>

namespace psx::audio {

class StarveMeter {
 public:
  // A device playing `rateHz` frames a second that holds `heldFrames` of them; 0 counts nothing.
  void start(int rateHz, int heldFrames);
  // On the device's thread: the device was fed `frames` at `nowNs` (steady clock), with sound of
  // the stream's in them or not (`sounding`). A span after a delivery without sound is not counted:
  // the server's silence then follows the stream's own, and nothing breaks that a player hears.
  void delivered(std::uint64_t nowNs, int frames, bool sounding = true);

  // Read from any thread: the spans the device ran dry, and their length.
  std::uint64_t starved() const { return spans_.load(std::memory_order_relaxed); }
  double starvedMs() const { return static_cast<double>(starvedNs_.load(std::memory_order_relaxed)) / 1e6; }

 private:
  int rateHz_ = 0;
  std::uint64_t heldNs_ = 0;
  std::uint64_t lastNs_ = 0;
  std::uint64_t lastHalfBlockNs_ = 0;
  bool fed_ = false;
  bool lastSounding_ = false;
  std::atomic<std::uint64_t> spans_{0};
  std::atomic<std::uint64_t> starvedNs_{0};
};

}  // namespace psx::audio
