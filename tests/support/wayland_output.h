// A Wayland compositor of a test's own (weston, headless, with its desktop shell), and what its
// output shows as another client sees it: pictures of the whole output taken through weston's
// screenshot protocol, each compared with the desktop as it stood before the program came.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::test {

// A headless weston of this test's own, 1280x1024, on a socket in a runtime folder of its own
// (made 0700 under the temporary folder, removed when it goes), its log in that folder. Its desktop
// shell draws a panel at the top and a still, patterned background; its window animations and the
// panel's clock are turned off, so the desktop does not change by itself, and it repaints at about
// 60 Hz. The screenshot protocol is exposed (--debug). Stopped when it goes; `socket()` and
// `runtimeDir()` are empty when it did not start.
class PrivateCompositor final {
 public:
  PrivateCompositor();
  ~PrivateCompositor();
  PrivateCompositor(const PrivateCompositor&) = delete;
  PrivateCompositor& operator=(const PrivateCompositor&) = delete;

  // WAYLAND_DISPLAY and XDG_RUNTIME_DIR for a program to run on it.
  const std::string& socket() const { return socket_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  // The compositor's process (-1 when it did not start) and its log.
  pid_t process() const { return server_; }
  std::string logPath() const;

 private:
  void stopServer();

  std::string folder_;
  std::string socket_;
  std::string runtimeDir_;
  pid_t server_ = -1;
};

// What another client sees on the compositor's output: from a thread of its own, a picture of the
// whole output every `period`, or as often as the compositor repaints when that is less often
// (each picture is taken at a repaint: every 17-18 ms). The first pictures are taken until the
// desktop stands still, and the last of them is the baseline (the desktop alone): the constructor
// returns once it is taken, so a program started after it is not in it. Every later picture is a
// Shot, compared with the baseline. Times are milliseconds from the watch's start
// (`Seen::startedAt`).
class OutputWatch final {
 public:
  struct Shot {
    // When the picture was asked for, on both clocks, and when it came: it shows the output as
    // the compositor drew it between the two (at its next repaint after the request).
    double at = 0;
    std::chrono::system_clock::time_point sentAt{};
    double answered = 0;
    // Pixels unlike the baseline's; of those, how many are pure black; pixels anywhere of exactly
    // the watched colour; and a digest of the unlike pixels and where they are.
    std::uint64_t windowPixels = 0;
    std::uint64_t black = 0;
    std::uint64_t ground = 0;
    std::uint64_t digest = 0;
  };

  struct Seen {
    // Whether a baseline was taken, and when the watch started on the system clock (which a
    // program's log lines carry).
    bool watched = false;
    std::chrono::system_clock::time_point startedAt{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Whether the compositor stopped answering (or went) before the watch was stopped: no shot
    // was taken after the last in `history`.
    bool lost = false;
    // The first shot with more unlike pixels than the watch's threshold.
    bool appeared = false;
    std::chrono::system_clock::time_point appearedAt{};
    std::optional<double> appearedMs;
    // Shots whose digest differs from the one before (the first shot's from the baseline's).
    std::vector<double> changes;
    std::vector<Shot> history;

    // The first shot from `from` on for which `test` holds.
    std::optional<Shot> firstWith(const std::function<bool(const Shot&)>& test,
                                  double from = 0) const;
    // How long the output went without a change, from `from` on: each stand, when it began and
    // when the change that ended it came.
    struct Stand {
      double ms = 0;
      double from = 0;
      double until = 0;
    };
    std::vector<Stand> standsFrom(double from) const;
    // The longest of them (none: 0 ms).
    Stand longestStand(double from) const;
    // The median time between consecutive shots (0 with fewer than two).
    double medianPeriod() const;
  };

  // `ground` is a colour (0xRRGGBB) whose pixels each shot counts; a window has appeared once more
  // than `appearPixels` pixels are unlike the baseline.
  OutputWatch(const PrivateCompositor& compositor, std::uint32_t ground,
              std::uint64_t appearPixels = 10'000,
              std::chrono::milliseconds period = std::chrono::milliseconds(10));
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // Whether the baseline was taken (false: the compositor could not be reached, or its desktop
  // never stood still).
  bool watching() const { return watching_.load(); }
  // Ends the watch and hands over what it saw.
  Seen stop();
  // The changes seen so far, while the watch runs.
  std::size_t changes() const { return changed_.load(); }
  // Whether the compositor stopped answering, so that the watch ended by itself.
  bool lost() const { return lost_.load(); }

 private:
  void run();

  std::string address_;
  std::uint32_t ground_;
  std::uint64_t appearPixels_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> settled_{false};  // the baseline was taken, or never will be
  std::atomic<bool> watching_{false};
  std::atomic<std::size_t> changed_{0};
  std::atomic<bool> lost_{false};
  Seen seen_;
  std::thread thread_;
};

}  // namespace kestrun::test
