#pragma once
// What the sound device was fed, and when, as its own thread sees it: the sound's own timeline. A
// device plays in real time and asks for sound only when it has room, so it never holds more than
// it holds (what a sound server such as PulseAudio keeps for the stream), and what it was fed runs
// out at the latest that long after a delivery, or as long after the sound delivered before it ran
// out as the new sound lasts, whichever comes first. When the next delivery comes later than that,
// the device ran dry in between and played silence of its own, with hard edges, and the sound after
// it comes that much later. Such spans are what a player hears break beside the program's own
// seams, which fade. Each delivery is judged against the sound delivered before it, however late
// that came: after a late delivery the device holds only what it was fed since, so a second late
// one is a span of its own even where it comes within what the device holds when full. Whatever
// held the device's thread (the machine's load, or our own code) counts. Its times are the
// process's running clock (brisel::platform::ran_ns): a process stopped (Ctrl+Z, SIGSTOP) had no
// thread to feed the device, nor a player hearing it starve.
//
// The meter keeps no clock of its own: the sound's length is reckoned at the device's rate with
// kClockTolerance to spare, and the timeline never runs further ahead of the last delivery than
// the device holds, so a device whose clock runs slower or faster than the host's cannot add up to
// a span.
//
// A device plays by blocks, and asks for sound as a block it played leaves room, so it is fed a
// block at a time. Its silence is a whole number of blocks: it starts at the first block that finds
// nothing held and ends at the first block after the delivery, which comes anywhere up to a block
// later. So each span counts half a block more than the lateness, and what is heard lies within
// half a block of the count, and of how late the device's own thread was to the delivery before.
//
// A device that was lost, or that its sound server stopped taking from, did not starve. SDL keeps a
// stand-in in the place of a lost device, whose first delivery comes as soon as the loss is found
// (late, after the wait that found it), and says so only when the game's thread next takes its
// events. So a span is held back until the game's thread has looked twice since (settle), and a
// loss found meanwhile takes it back, as it does the lateness of the next delivery (takeBack).

#include <array>
#include <atomic>
#include <cstdint>

namespace psx::audio {

// How long a device's sound server may take nothing from it before the device is taken for gone.
inline constexpr int kDeviceGoneMs = 2'500;

class StarveMeter {
 public:
  // How much longer than its nominal length the sound may last, for a device clock that runs slow.
  static constexpr double kClockTolerance = 0.01;

  // A device playing `rateHz` frames a second that holds `heldFrames` of them (0 counts no span),
  // opened at `openedNs` (steady clock; 0 when not known).
  void start(int rateHz, int heldFrames, std::uint64_t openedNs = 0);
  // On the device's thread: the device was fed `frames` at `nowNs` (steady clock), with sound of
  // the stream's in them or not (`sounding`). A span after a delivery without sound is not counted:
  // the server's silence then follows the stream's own, and nothing breaks that a player hears.
  void delivered(std::uint64_t nowNs, int frames, bool sounding = true);

  // On the game's thread, once a field: the spans held back since two looks ago are counted
  // (`keep`) or taken back (the device was lost).
  void settle(bool keep);
  // The device was lost, or taken for gone: every span held back is taken back, and the next
  // delivery's lateness is none (the device's wait that ends with it was not its starving).
  void takeBack();

  // Read from any thread: the spans the device ran dry, and their length, those held back included.
  std::uint64_t starved() const;
  double starvedMs() const;
  // When the device was last fed (its open before its first delivery; 0 when neither is known).
  std::uint64_t lastDeliveryNs() const { return lastDelivery_.load(std::memory_order_acquire); }

 private:
  int rateHz_ = 0;
  std::uint64_t heldNs_ = 0;
  // When the sound fed so far runs out at the latest, once it was fed (`fed_`).
  std::uint64_t endNs_ = 0;
  std::uint64_t lastHalfBlockNs_ = 0;
  bool fed_ = false;
  bool lastSounding_ = false;
  std::atomic<bool> forgiven_{false};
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
};

// How long the device's thread has waited for its device to take, that is for its sound server:
// from when it last handed the device sound (its delivery, after which SDL gives the sound to the
// server and waits for the server to ask for more) until it is back in our hands (SDL mixes the
// stream again), on the process's running clock (time the whole process did not run is no wait),
// less the time our own threads held what the device's thread needs meanwhile (the stream's lock,
// taken by every call the game's thread makes on it). Whatever else holds the thread is ours too:
// only a wait the sound server does not end is its own.
class DeviceWait {
 public:
  // On the game's thread: the device's thread has waited since `sinceNs` (0: it is not waiting,
  // but mixing or feeding), `heldNs` of which our own threads held the stream; whether the wait
  // has lasted kDeviceGoneMs.
  bool look(std::uint64_t sinceNs, std::uint64_t heldNs, std::uint64_t nowNs);
  // Since when the wait looked at last lasts (0: none).
  std::uint64_t sinceNs() const { return since_; }

 private:
  std::uint64_t since_ = 0;
};

}  // namespace psx::audio
