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
//
// A device fed nothing for kDeviceGoneMs or longer did not starve: it was gone (its sound server
// stopped, or its output suspended), or never took at all since it was opened. Such a wait is no
// span; it is time the run had no sound device. Nor did a device that was lost starve: SDL keeps a
// stand-in in its place, whose first delivery comes as soon as the loss is found (late, after
// the wait that found it), and says so only when the game's thread next takes its events. So a
// span is held back until the game's thread has looked twice since (settle), and a loss found
// meanwhile takes it back.

#include <array>
#include <atomic>
#include <cstdint>

namespace psx::audio {

// How long a device may take nothing before it is taken for gone.
inline constexpr int kDeviceGoneMs = 2'500;

class StarveMeter {
 public:
  static constexpr std::uint64_t kGoneNs = std::uint64_t{kDeviceGoneMs} * 1'000'000;

  // A device playing `rateHz` frames a second that holds `heldFrames` of them (0 counts no span),
  // opened at `openedNs` (steady clock; 0: the wait for its first delivery is not measured).
  void start(int rateHz, int heldFrames, std::uint64_t openedNs = 0);
  // On the device's thread: the device was fed `frames` at `nowNs` (steady clock), with sound of
  // the stream's in them or not (`sounding`). A span after a delivery without sound is not counted:
  // the server's silence then follows the stream's own, and nothing breaks that a player hears.
  void delivered(std::uint64_t nowNs, int frames, bool sounding = true);

  // On the game's thread, once a field: the spans held back since two looks ago are counted
  // (`keep`) or taken back (the device was lost).
  void settle(bool keep);
  // The device was lost: every span held back is taken back.
  void takeBack();

  // Read from any thread: the spans the device ran dry, and their length, those held back included.
  std::uint64_t starved() const;
  double starvedMs() const;
  // When the device was last fed (its open before its first delivery; 0 when neither is known).
  std::uint64_t lastDeliveryNs() const { return lastDelivery_.load(std::memory_order_acquire); }
  // Whether it has taken nothing for kDeviceGoneMs or longer at `nowNs`.
  bool gone(std::uint64_t nowNs) const;
  // How long it was gone in all, up to `nowNs`.
  double goneMs(std::uint64_t nowNs) const;

 private:
  int rateHz_ = 0;
  std::uint64_t heldNs_ = 0;
  std::uint64_t lastNs_ = 0;
  std::uint64_t lastHalfBlockNs_ = 0;
  bool fed_ = false;
  bool lastSounding_ = false;
  std::atomic<std::uint64_t> spans_{0};
  std::atomic<std::uint64_t> starvedNs_{0};
  // Spans held back, by the look of the game's thread they came after.
  struct Held {
    std::atomic<std::uint64_t> spans{0};
    std::atomic<std::uint64_t> ns{0};
  };
  std::array<Held, 3> held_{};
  std::atomic<unsigned> look_{0};
  std::atomic<std::uint64_t> lastDelivery_{0};
  std::atomic<std::uint64_t> goneNs_{0};
};

}  // namespace psx::audio
