#include "runtime/psx/render/render_window.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/display_connection.h"
#include "runtime/psx/render/display_loss.h"

namespace psx::render {
namespace {

constexpr char kWindowChannel[] = "render";

const char* presentModeName(SDL_GPUPresentMode mode) {
  switch (mode) {
    case SDL_GPU_PRESENTMODE_VSYNC: return "VSYNC";
    case SDL_GPU_PRESENTMODE_IMMEDIATE: return "IMMEDIATE";
    case SDL_GPU_PRESENTMODE_MAILBOX: return "MAILBOX";
  }
  return "?";
}

const char* presentModeNote(SDL_GPUPresentMode mode) {
  return mode == SDL_GPU_PRESENTMODE_VSYNC ? " (blocking: every present stalls the guest thread until vblank)" : "";
}

// The thread showing an error box, and this process, while it shows one: SDL draws the box in a
// process of its own, forked from that thread (X11) or started as a program (zenity, kdialog).
std::atomic<pthread_t> g_boxThread{};
std::atomic<bool> g_showingBox{false};
std::atomic<pid_t> g_boxParent{0};

// Runs in every child forked in this process, before anything else does there: a box's process is
// ended with SIGKILL when the thread that showed it ends, which it does when this process ends,
// however it ends. A process that lost its parent before this ran ends at once.
void boxEndsWithItsProgram() {
  if (!g_showingBox.load() || !pthread_equal(pthread_self(), g_boxThread.load())) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != g_boxParent.load()) ::_exit(1);
}

// While it lives, the processes this one starts from the calling thread are a box's.
class BoxProcesses {
 public:
  BoxProcesses() {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, &boxEndsWithItsProgram) == 0;
    if (!installed) brisel::warn(kWindowChannel, "an error box may outlive the program: no fork handler");
    g_boxParent.store(::getpid());
    g_boxThread.store(pthread_self());
    g_showingBox.store(true);
  }
  ~BoxProcesses() { g_showingBox.store(false); }
  BoxProcesses(const BoxProcesses&) = delete;
  BoxProcesses& operator=(const BoxProcesses&) = delete;
};

// Closes a box nobody answers: when the time runs out before the box returns, or SIGINT or SIGTERM
// asks the program to end, the processes this one started since the deadline was set (the box's)
// are ended, which returns the box's call.
// Until then each of them, as soon as it is seen, is one that must not outlive this process (a
// program of its own cannot be told to end with it): the ways out that skip the orderly end kill
// it.
class BoxDeadline {
 public:
  explicit BoxDeadline(std::chrono::seconds limit) : before(brisel::platform::child_processes()) {
    std::sort(before.begin(), before.end());
    closer = std::thread([this, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      std::unique_lock lock(mutex);
      while (!changed.wait_for(lock, kLookEvery, [this] { return answered; })) {
        for (const pid_t child : boxChildren()) {
          if (std::find(dependents.begin(), dependents.end(), child) != dependents.end()) continue;
          brisel::platform::add_dependent(child);
          dependents.push_back(child);
        }
        const bool ending = psx::platform::Watchdog::interruptRequested();
        if (!ending && std::chrono::steady_clock::now() < end) continue;
        for (const pid_t child : boxChildren()) ::kill(child, SIGKILL);
        (ending ? interrupted : timedOut) = true;
        return;
      }
    });
  }
  ~BoxDeadline() {
    {
      const std::lock_guard lock(mutex);
      answered = true;
    }
    changed.notify_all();
    closer.join();
    for (const pid_t child : dependents) brisel::platform::remove_dependent(child);
  }
  BoxDeadline(const BoxDeadline&) = delete;
  BoxDeadline& operator=(const BoxDeadline&) = delete;

  // Whether the box was closed for want of an answer.
  bool closed() const {
    const std::lock_guard lock(mutex);
    return timedOut;
  }
  // Whether the box was closed because the program was asked to end.
  bool ended() const {
    const std::lock_guard lock(mutex);
    return interrupted;
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{20};

  // The processes started since the deadline was set.
  std::vector<pid_t> boxChildren() const {
    std::vector<pid_t> children;
    for (const pid_t child : brisel::platform::child_processes()) {
      if (!std::binary_search(before.begin(), before.end(), child)) children.push_back(child);
    }
    return children;
  }

  std::vector<pid_t> before;
  std::vector<pid_t> dependents;  // the closer thread's until it is joined
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool timedOut = false;
  bool interrupted = false;
  std::thread closer;
};

// Ends the process, with a line that says why, when the window it guards has not been shown within
// its time: the display server (or its window manager) does not map it. Time in which the process
// did not run (stopped, or starved of the processors) is not counted: the bound is of the display
// server's time, not of the machine's.
class ShowBound {
 public:
  explicit ShowBound(int withinMs) {
    guard = brisel::platform::thread_without_interrupts([this, withinMs] {
      using Clock = std::chrono::steady_clock;
      constexpr auto kSlice = std::chrono::milliseconds(50);
      std::chrono::duration<double, std::milli> waited{0};
      std::unique_lock lock(mutex);
      for (Clock::time_point last = Clock::now(); waited.count() < withinMs;) {
        if (changed.wait_for(lock, kSlice, [this] { return shown; })) return;
        // A display server that went away meanwhile never answers: SDL waits on it for good.
        if (const std::optional<std::string> lost = displayLost()) {
          brisel::error(kWindowChannel, "{}", displayLossNotice(*lost));
          brisel::platform::end_dependents();
          std::_Exit(kDisplayLostStatus);
        }
        const Clock::time_point now = Clock::now();
        // A slice that took far longer than asked is one the process did not run through.
        waited += std::min<Clock::duration>(now - last, 2 * kSlice);
        last = now;
      }
      brisel::error(
          kWindowChannel,
          "the window was not shown within {} s: the display server (or its window manager) "
          "does not map it, so the program ends",
          withinMs / 1000);
      brisel::platform::end_dependents();
      std::_Exit(2);
    });
  }
  ~ShowBound() {
    {
      const std::lock_guard lock(mutex);
      shown = true;
    }
    changed.notify_all();
    guard.join();
  }
  ShowBound(const ShowBound&) = delete;
  ShowBound& operator=(const ShowBound&) = delete;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool shown = false;
  std::thread guard;
};

}  // namespace

void preferReachableVideoDriver() {
  const char* runtimeDir = SDL_getenv("XDG_RUNTIME_DIR");
  const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
  if (runtimeDir != nullptr && *runtimeDir != '\0') return;
  if (wayland != nullptr && wayland[0] == '/') return;
  if (SDL_GetHint(SDL_HINT_VIDEO_DRIVER) != nullptr) return;
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
}

void fatalSdl(const char* call) { fatalSdl(call, SDL_GetError()); }

void fatalSdl(const char* call, const char* error) {
  // Once the display server went away, whatever failed after failed for that.
  if (const std::optional<std::string> lost = displayLost()) {
    brisel::last_words(kWindowChannel, displayLossNotice(*lost));
    std::exit(kDisplayLostStatus);
  }
  brisel::last_words(kWindowChannel, fmt::format("{} failed: {}", call, error));
  std::exit(2);
}

void RenderWindow::create(bool show, const char* title, psx::present::PixelSize size, bool highDensity) {
  SDL_WindowFlags flags = highDensity ? SDL_WINDOW_HIGH_PIXEL_DENSITY : 0;
  const char* driver = SDL_GetCurrentVideoDriver();
  const bool wayland = driver != nullptr && SDL_strcmp(driver, "wayland") == 0;
  const char* state = "shown";
  SDL_PropertiesID props = SDL_CreateProperties();
  if (show) {
    // A shown window is never smaller than the menu needs; a smaller size asked for is raised
    // here, so that the window is made at the size it will have and the log names that one.
    if (size.width < kSmallestWindow.width || size.height < kSmallestWindow.height) {
      const psx::present::PixelSize asked = size;
      size = {std::max(size.width, kSmallestWindow.width), std::max(size.height, kSmallestWindow.height)};
      brisel::warn(kWindowChannel, "a shown window is at least {}x{} pixels: the asked {}x{} is raised to {}x{}",
                   kSmallestWindow.width, kSmallestWindow.height, asked.width, asked.height, size.width, size.height);
    }
    fullscreen = psx::config::fullscreen();
    if (fullscreen) flags |= SDL_WINDOW_FULLSCREEN;
    // Mapped by reveal, with its first picture.
    flags |= SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN;
  } else {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (wayland) {
      // The surface gets no role and is never mapped.
      SDL_SetBooleanProperty(props, "SDL.window.create.wayland.surface_role_custom", true);
      state = "roleless, never mapped";
    } else {
      flags |= SDL_WINDOW_HIDDEN;
      state = "hidden";
    }
  }
  SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, title);
  SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, size.width);
  SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, size.height);
  SDL_SetNumberProperty(props, "SDL.window.create.flags", static_cast<Sint64>(flags));
  window = SDL_CreateWindowWithProperties(props);
  SDL_DestroyProperties(props);
  if (window == nullptr) fatalSdl("SDL_CreateWindow");
  if (show && !SDL_SetWindowMinimumSize(window, static_cast<int>(kSmallestWindow.width),
                                        static_cast<int>(kSmallestWindow.height)))
    brisel::warn(kWindowChannel, "SDL_SetWindowMinimumSize failed: {}", SDL_GetError());
  shown = show;
  readRefreshPeriod();
  if (!SDL_AddEventWatch(&RenderWindow::watchDisplay, this)) fatalSdl("SDL_AddEventWatch");
  const psx::present::PixelSize pixels = pixelSize();
  brisel::info(kWindowChannel, "window {}x{} pixels {} (video driver {})", pixels.width, pixels.height, state,
               driver != nullptr ? driver : "(null)");
  roomForPictures();
}

bool RenderWindow::reveal(const char* with) {
  if (!shown || revealed || window == nullptr) return false;
  revealed = true;
  bool mapped = false;
  {
    // SDL waits for the display server to map the window, without a bound: a window manager that
    // never maps it would hold the start for good, with nothing on the screen.
    const ShowBound bound(showWithinMs);
    mapped = SDL_ShowWindow(window);
  }
  revealedAt = std::chrono::steady_clock::now();
  if (!mapped) {
    brisel::warn(kWindowChannel, "SDL_ShowWindow failed: {}", SDL_GetError());
    return false;
  }
  brisel::info(
      kWindowChannel, "window appeared with {}, {:.2f} s after the program started", with,
      std::chrono::duration<double>(revealedAt - brisel::platform::program_started()).count());
  return true;
}

void RenderWindow::roomForPictures() {
  // The window may grow to its display's size (fullscreen).
  psx::present::PixelSize largest = pixelSize();
  const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window));
  if (mode != nullptr) {
    largest.width = std::max(largest.width, static_cast<std::uint32_t>(std::max(mode->w, 0)));
    largest.height = std::max(largest.height, static_cast<std::uint32_t>(std::max(mode->h, 0)));
  }
  const SendBuffer buffer = widenDisplayConnection(window, largest);
  if (buffer.connection == SendBuffer::Connection::remote) {
    brisel::info(kWindowChannel, "X connection is not a local socket: its send buffer is left to the system");
    return;
  }
  if (buffer.connection == SendBuffer::Connection::none) return;
  const char* verdict = buffer.after >= presentSendBufferBytes(largest) ? "is queued without waiting for the X server"
                                                                        : "may wait for the X server to read it";
  if (buffer.after == buffer.before) {
    brisel::info(kWindowChannel, "X connection send buffer {} KiB (unchanged): a present of a {}x{} picture {}",
                 buffer.after / 1024, largest.width, largest.height, verdict);
  } else {
    brisel::info(kWindowChannel, "X connection send buffer {} KiB (grown from {} KiB): a present of a {}x{} picture {}",
                 buffer.after / 1024, buffer.before / 1024, largest.width, largest.height, verdict);
  }
}

void RenderWindow::readRefreshPeriod() {
  double period = 0;
  if (window != nullptr) {
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window));
    if (mode != nullptr && mode->refresh_rate > 0) period = 1000.0 / mode->refresh_rate;
  }
  refreshPeriodMs.store(period, std::memory_order_relaxed);
}

bool RenderWindow::watchDisplay(void* self, SDL_Event* event) {
  auto* w = static_cast<RenderWindow*>(self);
  if (w->window == nullptr) return true;
  if ((event->type == SDL_EVENT_WINDOW_DISPLAY_CHANGED && event->window.windowID == SDL_GetWindowID(w->window)) ||
      event->type == SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED) {
    w->readRefreshPeriod();
  }
  return true;
}

psx::present::PixelSize RenderWindow::pixelSize() const {
  int w = 0;
  int h = 0;
  if (window == nullptr || !SDL_GetWindowSizeInPixels(window, &w, &h)) return {};
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

void RenderWindow::claim(SDL_GPUDevice* device) {
  if (!SDL_ClaimWindowForGPUDevice(device, window)) fatalSdl("SDL_ClaimWindowForGPUDevice");
  SDL_GPUPresentMode mode = SDL_GPU_PRESENTMODE_VSYNC;
  if (SDL_WindowSupportsGPUPresentMode(device, window, SDL_GPU_PRESENTMODE_MAILBOX)) {
    mode = SDL_GPU_PRESENTMODE_MAILBOX;
  } else if (SDL_WindowSupportsGPUPresentMode(device, window, SDL_GPU_PRESENTMODE_IMMEDIATE)) {
    mode = SDL_GPU_PRESENTMODE_IMMEDIATE;
  }
  if (!SDL_SetGPUSwapchainParameters(device, window, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, mode)) {
    brisel::warn(kWindowChannel, "SDL_SetGPUSwapchainParameters({}) failed: {}", presentModeName(mode), SDL_GetError());
    mode = SDL_GPU_PRESENTMODE_VSYNC;
  }
  brisel::info(kWindowChannel, "swapchain present mode: {}{}", presentModeName(mode), presentModeNote(mode));
  swapchainFormat = SDL_GetGPUSwapchainTextureFormat(device, window);
}

void RenderWindow::followFullscreen() {
  if (!shown || window == nullptr) return;
  const bool wanted = psx::config::fullscreen();
  if (wanted == fullscreen) return;
  fullscreen = wanted;
  if (SDL_SetWindowFullscreen(window, wanted)) {
    brisel::info(kWindowChannel, "fullscreen {}", wanted ? "on" : "off");
  } else {
    brisel::warn(kWindowChannel, "fullscreen {} refused: {}", wanted ? "on" : "off", SDL_GetError());
  }
}

void RenderWindow::showError(const char* title, const std::string& message) const {
  std::string flat = message;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  brisel::error(kWindowChannel, "{}: {}", title, flat);
  if (!shown || window == nullptr) return;
  // SDL draws the box in a child process: forked (which keeps what this process holds open only
  // while the child lives) or a program of its own (which gets nothing, every descriptor being
  // close-on-exec).
  brisel::platform::close_on_exec_all();
  const BoxProcesses ending;
  const BoxDeadline deadline(std::chrono::seconds(std::max(errorBoxSeconds, 1)));
  const bool opened = SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, message.c_str(), window);
  if (deadline.closed()) {
    brisel::info(kWindowChannel, "the error box was not answered within {} s and was closed", errorBoxSeconds);
  } else if (deadline.ended()) {
    brisel::info(kWindowChannel, "the error box was closed: SIGINT or SIGTERM asked the program to end");
  } else if (!opened) {
    brisel::warn(kWindowChannel, "the error box could not open: {}", SDL_GetError());
  }
}

void RenderWindow::releaseDevice(SDL_GPUDevice* device) {
  if (window != nullptr) SDL_ReleaseWindowFromGPUDevice(device, window);
}

void RenderWindow::destroy() {
  if (window != nullptr) {
    SDL_RemoveEventWatch(&RenderWindow::watchDisplay, this);
    SDL_DestroyWindow(window);
    window = nullptr;
  }
  refreshPeriodMs.store(0, std::memory_order_relaxed);
  swapchainFormat = SDL_GPU_TEXTUREFORMAT_INVALID;
}

}  // namespace psx::render
