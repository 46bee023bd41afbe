// The windows on an X display as another client sees them: which are there, and a close asked of
// them as a window manager asks it; and an X server of a test's own, whose windows are all its
// programs'.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::test {

// An X server (Xvfb) of this test's own on a display number nobody uses, stopped when it goes;
// `name()` is empty when it did not start.
class PrivateDisplay final {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", as DISPLAY names it.
  const std::string& name() const { return name_; }
  // The server's process (-1 when it did not start), for a test that takes it away.
  pid_t process() const { return server_; }

 private:
  std::string name_;
  pid_t server_ = -1;
};

// A window manager that takes over the mapping of the display's top-level windows and never maps
// any, from a thread of its own while it lives: a program's window on that display never appears.
class SilentWindowManager final {
 public:
  explicit SilentWindowManager(std::string display);
  ~SilentWindowManager();
  SilentWindowManager(const SilentWindowManager&) = delete;
  SilentWindowManager& operator=(const SilentWindowManager&) = delete;

  // Whether it took the mapping over; and the windows it was asked to map so far.
  bool managing() const { return managing_.load(); }
  int asked() const { return asked_.load(); }

 private:
  std::string display_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> managing_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// The names of every window on the display (top-level ones and the windows inside them), unnamed
// ones left out; none when the display cannot be opened.
std::vector<std::string> windowNames(const std::string& display);

// How many windows of the display have this name.
int windowsNamed(const std::string& display, const std::string& name);

// Asks every window of this name to close, as a window manager's close button does
// (WM_DELETE_WINDOW); how many were asked.
int askWindowsToClose(const std::string& display, const std::string& name);

// Sends every window of this name a press of the Escape key, held (no release follows), as the
// keyboard would deliver it; how many were sent one.
int pressEscapeInWindows(const std::string& display, const std::string& name);

// What another client sees of a window's pictures: from a thread of its own, once a window of this
// name is viewable, rows of its pixels (by default one a sixteenth of its height down; or the rows
// at the shares of its height given) are read every `period` until `stop`, and each time one of
// them differs from the last read is noted, and when they were first anything but black. Times are
// milliseconds from when the window was first seen viewable. A read is timed when it was asked for
// and when the X server answered it: the server takes it any time between (long after it was asked
// on a busy machine), so what it answered was on the window by the answer.
class WindowWatch final {
 public:
  struct Seen {
    bool appeared = false;
    // When the window was first seen viewable (the answer's time), on the system clock (which a
    // program's log lines carry), at most a period and an answer after it was mapped.
    std::chrono::system_clock::time_point appearedAt{};
    // The first read whose row was not all black; none while every read was.
    std::optional<double> lit;
    std::vector<double> changes;
    std::uint64_t reads = 0;
    // Every read: when it was asked for and answered, whether its row was all black, and its
    // colour (0xRRGGBB) where the whole row was of one.
    struct Read {
      double at = 0;
      double answered = 0;
      bool black = false;
      std::optional<std::uint32_t> uniform;
      // Each row read: a digest of its pixels, and its colour where the whole row was of one.
      struct Row {
        std::uint64_t digest = 0;
        std::optional<std::uint32_t> uniform;
        bool black = false;
      };
      std::vector<Row> rows;
    };
    std::vector<Read> history;
    // How long the window stood without a new picture from its appearance on: first the black
    // (until it was lit), then each interval to the next change after that.
    std::vector<double> stands() const;
    // How long the rows read went without a change, from `from` on (milliseconds after the
    // appearance): each stand, when it began and when the change that ended it came.
    struct Stand {
      double ms = 0;
      double from = 0;
      double until = 0;
    };
    std::vector<Stand> standsFrom(double from) const;
    // The longest of them (none: 0 ms).
    Stand longestStand(double from) const;
    // When the first read from `from` on was asked for whose row `row` was not all of the colour
    // given (0xRRGGBB); none when every read was.
    std::optional<double> firstUnlike(std::size_t row, std::uint32_t colour, double from) const;
    // When the read asked for at `at` was answered.
    double answeredFor(double at) const;
  };

  WindowWatch(std::string display, std::string name,
              std::chrono::milliseconds period = std::chrono::milliseconds(4),
              std::vector<double> rows = {1.0 / 16});
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Ends the watch and hands over what it saw.
  Seen stop();
  // The changes seen so far, while the watch runs.
  std::size_t changes() const { return changed_.load(); }

 private:
  void run();

  std::string display_;
  std::string name_;
  std::chrono::milliseconds period_;
  std::vector<double> rows_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> changed_{0};
  Seen seen_;
  std::thread thread_;
};

}  // namespace kestrun::test
