// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names.
#include "support/x11_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::test {
namespace {

// Calls `visit` for every window under `window`, depth first.
void eachWindow(Display* display, Window window, const std::function<void(Window)>& visit) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  for (unsigned i = 0; i < count; ++i) {
    visit(children[i]);
    eachWindow(display, children[i], visit);
  }
  if (children != nullptr) XFree(children);
}

// The window's name as its owner set it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string nameOf(Display* display, Window window) {
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == utf8 && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  if (!text.empty()) return text;
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
  text = name;
  XFree(name);
  return text;
}

// Runs `work` on a connection of its own; false when the display cannot be opened.
bool onDisplay(const std::string& name, const std::function<void(Display*)>& work) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  work(display);
  XCloseDisplay(display);
  return true;
}

// This process's environment, with the X server's allocator told to keep the buffers of large
// requests in its heap: every picture the software Vulkan driver presents is one request of a few
// megabytes, and a freshly mapped buffer for each, its pages faulted in, holds a core in the kernel
// for tens of milliseconds a picture (as scripts/test's server).
std::vector<char*> xvfbEnvironment() {
  static std::string tunables = std::string("GLIBC_TUNABLES=") + KESTRUN_XVFB_ALLOCATOR;
  std::vector<char*> result;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "GLIBC_TUNABLES=", 15) != 0) result.push_back(*entry);
  result.push_back(tunables.data());
  result.push_back(nullptr);
  return result;
}

// A pixel of an image read from a true-colour window as 0xRRGGBB.
std::uint32_t rgbOf(XImage* image, int x) {
  const unsigned long pixel = XGetPixel(image, x, 0);
  const auto channel = [pixel](unsigned long mask) -> std::uint32_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long value = (pixel & mask) >> shift;
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>(value * 255 / top);
  };
  return channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
         channel(image->blue_mask);
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  for (int number = 180; number < 260 && server_ < 0; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
    const std::string display = ":" + std::to_string(number);
    std::vector<std::string> argv = {"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), xvfbEnvironment().data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;
    // The display is this test's once its lock names this server: two tests that chose the same
    // number at once would otherwise both reach the one that won it.
    const auto ours = [&] {
      std::ifstream file(lock);
      long owner = 0;
      return file >> owner && owner == pid;
    };
    for (int tries = 0; tries < 200; ++tries) {
      if (ours() && onDisplay(display, [](Display*) {})) {
        server_ = pid;
        name_ = display;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // another took the number first
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (server_ < 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (server_ < 0) return;
  ::kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
  // A server a test killed (SIGKILL, as a display server that goes away) left its lock and its
  // socket, which would keep its number from every later test on this machine: they go while the
  // lock still names it.
  const std::string number = name_.substr(1);
  const std::string lock = "/tmp/.X" + number + "-lock";
  long owner = 0;
  if (std::ifstream file(lock); !(file >> owner) || owner != server_) return;
  std::error_code ignored;
  std::filesystem::remove("/tmp/.X11-unix/X" + number, ignored);
  std::filesystem::remove(lock, ignored);
}

std::vector<std::string> windowNames(const std::string& displayName) {
  std::vector<std::string> names;
  onDisplay(displayName, [&](Display* display) {
    eachWindow(display, DefaultRootWindow(display), [&](Window window) {
      std::string name = nameOf(display, window);
      if (!name.empty()) names.push_back(std::move(name));
    });
  });
  return names;
}

int windowsNamed(const std::string& display, const std::string& name) {
  const std::vector<std::string> names = windowNames(display);
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

int askWindowsToClose(const std::string& displayName, const std::string& name) {
  int asked = 0;
  onDisplay(displayName, [&](Display* display) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    eachWindow(display, DefaultRootWindow(display), [&](Window window) {
      if (nameOf(display, window) != name) return;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(deleteWindow);
      event.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(display, window, False, NoEventMask, &event) != 0) ++asked;
    });
    XSync(display, False);
  });
  return asked;
}

int pressEscapeInWindows(const std::string& displayName, const std::string& name) {
  int sent = 0;
  onDisplay(displayName, [&](Display* display) {
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    eachWindow(display, DefaultRootWindow(display), [&](Window window) {
      if (nameOf(display, window) != name) return;
      XEvent event{};
      event.xkey.type = KeyPress;
      event.xkey.window = window;
      event.xkey.root = DefaultRootWindow(display);
      event.xkey.time = CurrentTime;
      event.xkey.x = event.xkey.y = 1;
      event.xkey.same_screen = True;
      event.xkey.keycode = escape;
      if (XSendEvent(display, window, True, KeyPressMask, &event) != 0) ++sent;
    });
    XSync(display, False);
  });
  return sent;
}

SilentWindowManager::SilentWindowManager(std::string name) : display_(std::move(name)) {
  std::atomic<bool> ready{false};
  thread_ = std::thread([this, &ready] {
    Display* display = XOpenDisplay(display_.c_str());
    if (display != nullptr) {
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      // What a window manager selects: the server then asks it to map every top-level window.
      XSelectInput(display, DefaultRootWindow(display),
                   SubstructureRedirectMask | SubstructureNotifyMask);
      XSync(display, False);
      managing_ = true;
    }
    ready = true;
    while (display != nullptr && !stopping_) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapRequest) asked_ += 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (display != nullptr) XCloseDisplay(display);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SilentWindowManager::~SilentWindowManager() {
  stopping_ = true;
  thread_.join();
}

WindowWatch::WindowWatch(std::string display, std::string name, std::chrono::milliseconds period,
                         std::vector<double> rows)
    : display_(std::move(display)),
      name_(std::move(name)),
      period_(period),
      rows_(std::move(rows)),
      thread_([this] { run(); }) {}

WindowWatch::~WindowWatch() { stop(); }

WindowWatch::Seen WindowWatch::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return seen_;
}

std::vector<double> WindowWatch::Seen::stands() const {
  if (!appeared || !lit) return {};
  std::vector<double> stood{*lit};
  double since = *lit;
  for (const double change : changes) {
    if (change <= *lit) continue;
    stood.push_back(change - since);
    since = change;
  }
  return stood;
}

std::vector<WindowWatch::Seen::Stand> WindowWatch::Seen::standsFrom(double from) const {
  std::vector<Stand> stood;
  double since = from;
  for (std::size_t i = 1; i < history.size(); ++i) {
    if (history[i].at <= from) continue;
    bool changed = false;
    for (std::size_t row = 0; row < history[i].rows.size() && row < history[i - 1].rows.size();
         ++row)
      changed = changed || history[i].rows[row].digest != history[i - 1].rows[row].digest;
    if (!changed) continue;
    stood.push_back({history[i].at - since, since, history[i].at});
    since = history[i].at;
  }
  return stood;
}

WindowWatch::Seen::Stand WindowWatch::Seen::longestStand(double from) const {
  Stand longest{0, from, from};
  for (const Stand& stand : standsFrom(from))
    if (stand.ms > longest.ms) longest = stand;
  return longest;
}

std::optional<double> WindowWatch::Seen::firstUnlike(std::size_t row, std::uint32_t colour,
                                                     double from) const {
  for (const Read& read : history)
    if (read.at >= from && row < read.rows.size() && read.rows[row].uniform != colour)
      return read.at;
  return std::nullopt;
}

double WindowWatch::Seen::answeredFor(double at) const {
  for (const Read& read : history)
    if (read.at == at) return read.answered;
  return at;
}

void WindowWatch::run() {
  Display* display = nullptr;
  while (!stopping_ && (display = XOpenDisplay(display_.c_str())) == nullptr)
    std::this_thread::sleep_for(period_);
  if (display == nullptr) return;
  // A window that goes away between two reads is an error the watch lives through.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  using Clock = std::chrono::steady_clock;
  Window watched = 0;
  Clock::time_point appeared;
  std::vector<char> last;
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (watched == 0) {
      eachWindow(display, DefaultRootWindow(display), [&](Window window) {
        XWindowAttributes attributes{};
        if (watched == 0 && nameOf(display, window) == name_ && XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable)
          watched = window;
      });
      if (watched != 0) {
        appeared = Clock::now();
        seen_.appeared = true;
        seen_.appearedAt = std::chrono::system_clock::now();
      }
    }
    XWindowAttributes attributes{};
    if (watched != 0 && XGetWindowAttributes(display, watched, &attributes) != 0 && attributes.width > 0 &&
        attributes.height > 0) {
      Seen::Read read{std::chrono::duration<double, std::milli>(Clock::now() - appeared).count(), 0, true, {}, {}};
      std::vector<char> pixels;
      bool whole = true;
      for (const double share : rows_) {
        const int y =
            std::clamp(static_cast<int>(share * attributes.height), 0, attributes.height - 1);
        XImage* row = XGetImage(display, watched, 0, y, static_cast<unsigned>(attributes.width), 1,
                                AllPlanes, ZPixmap);
        if (row == nullptr) {
          whole = false;
          break;
        }
        const std::size_t bytes = static_cast<std::size_t>(row->bytes_per_line);
        Seen::Read::Row seenRow;
        std::uint64_t digest = 1469598103934665603ull;
        for (std::size_t i = 0; i < bytes; ++i) {
          digest = (digest ^ static_cast<unsigned char>(row->data[i])) * 1099511628211ull;
          seenRow.black = seenRow.black || row->data[i] != 0;
        }
        seenRow.black = !seenRow.black;
        seenRow.digest = digest;
        const std::uint32_t first = rgbOf(row, 0);
        bool uniform = true;
        for (int x = 1; x < row->width && uniform; ++x) uniform = rgbOf(row, x) == first;
        if (uniform) seenRow.uniform = first;
        pixels.insert(pixels.end(), row->data, row->data + bytes);
        read.black = read.black && seenRow.black;
        read.rows.push_back(seenRow);
        XDestroyImage(row);
      }
      if (whole && !read.rows.empty()) {
        read.answered = std::chrono::duration<double, std::milli>(Clock::now() - appeared).count();
        seen_.reads += 1;
        read.uniform = read.rows.front().uniform;
        if (!seen_.lit && !read.black) seen_.lit = read.at;
        if (!last.empty() && pixels != last) {
          seen_.changes.push_back(read.at);
          changed_.store(seen_.changes.size());
        }
        seen_.history.push_back(std::move(read));
        last = std::move(pixels);
      }
    }
    std::this_thread::sleep_until(now + period_);
  }
  XCloseDisplay(display);
}

}  // namespace kestrun::test
