// The windows on an X display as another client sees them: which are there, and a close asked of
// them as a window manager asks it; and an X server of a test's own, whose windows are all its
// programs'.
#pragma once

#include <sys/types.h>

#include <string>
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

 private:
  std::string name_;
  pid_t server_ = -1;
};

// The names of every window on the display (top-level ones and the windows inside them), unnamed
// ones left out; none when the display cannot be opened.
std::vector<std::string> windowNames(const std::string& display);

// How many windows of the display have this name.
int windowsNamed(const std::string& display, const std::string& name);

// Asks every window of this name to close, as a window manager's close button does
// (WM_DELETE_WINDOW); how many were asked.
int askWindowsToClose(const std::string& display, const std::string& name);

}  // namespace kestrun::test
