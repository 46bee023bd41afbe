// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names. Its
// calls and libwayland-client's are looked up at run time in the libraries SDL has loaded, so
// nothing links against either.

#include "runtime/psx/render/display_loss.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace psx::render {
namespace {

constexpr const char* kLossChannel = "render";

// What went away, written once by whichever thread met the loss.
std::atomic<bool> g_lost{false};
char g_what[256] = {};
// The X connection whose loss the run outlives (SDL's): the X library marks it dead and goes on.
std::atomic<Display*> g_sdlDisplay{nullptr};
// SDL's Wayland connection and the call that says whether it failed.
struct wl_display;
std::atomic<wl_display*> g_wayland{nullptr};
int (*g_waylandError)(wl_display*) = nullptr;
std::string g_waylandName;

char* (*g_displayString)(Display*) = nullptr;
// The X connection's own state, read in a fault's handler and by the watchdog: a driver that meets
// a connection the X server closed may fault before the X library has said so.
struct xcb_connection_t;
std::atomic<int (*)(xcb_connection_t*)> g_xcbError{nullptr};
std::atomic<xcb_connection_t*> g_xcb{nullptr};
// The display connection's socket: the server's end closed is its loss, whether or not a thread of
// the process has read that yet (every one that reads it may be held inside a driver, waiting for
// another to).
std::atomic<int> g_socket{-1};
// The line a loss ends with, made when the loss was first watched for (a fault's handler can make
// none). Every one made is kept to the end, so that a reader of an earlier one still has it.
std::atomic<const char*> g_notice{nullptr};
std::vector<std::unique_ptr<char[]>> g_notices;
// What a broken X connection names, before the X library has met the break.
std::string g_xName;

bool serverEndClosed() {
  const int socket = g_socket.load();
  if (socket < 0) return false;
  pollfd look{socket, POLLRDHUP, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool explainLoss(char* text, std::size_t size, int& status) {
  xcb_connection_t* xcb = g_xcb.load();
  const bool broken =
      g_lost.load() || (xcb != nullptr && g_xcbError.load()(xcb) != 0) || serverEndClosed();
  const char* notice = g_notice.load();
  if (!broken || notice == nullptr || size == 0) return false;
  const std::size_t length = std::min(std::strlen(notice), size - 1);
  std::memcpy(text, notice, length);
  text[length] = '\0';
  status = kDisplayLostStatus;
  return true;
}

void prepareNotice(const std::string& what, int socket) {
  const std::string notice = displayLossNotice(what);
  auto text = std::make_unique<char[]>(notice.size() + 1);
  std::memcpy(text.get(), notice.c_str(), notice.size() + 1);
  g_notice.store(text.get());
  g_notices.push_back(std::move(text));
  g_socket.store(socket);
  psx::platform::Watchdog::explainLossWith(&explainLoss);
}

void noteLoss(const char* what) {
  bool expected = false;
  if (!g_lost.compare_exchange_strong(expected, true)) return;
  std::memcpy(g_what, what, std::min(std::strlen(what), sizeof g_what - 1));
}

int xConnectionLost(Display* display) {
  // Only what a signal handler could do: the run's own turn says the rest.
  char what[sizeof g_what] = "the X server";
  const char* name = display != nullptr ? g_displayString(display) : nullptr;
  if (name != nullptr && *name != '\0') {
    std::strncat(what, " ", sizeof what - std::strlen(what) - 1);
    std::strncat(what, name, sizeof what - std::strlen(what) - 1);
  }
  noteLoss(what);
  if (display == g_sdlDisplay.load()) return 0;
  // Another connection (one SDL keeps for waking its event wait, which is closed only at its end):
  // the X library would end the process when this returns, so the program ends here, in its own
  // words, with what it started.
  brisel::error(kLossChannel, "{}", displayLossNotice(g_what));
  brisel::platform::end_dependents();
  ::_exit(kDisplayLostStatus);
}

// The X library calls this once the handler above returned: the connection stays marked dead.
void xConnectionLeft(Display*, void*) {}

}  // namespace

std::string displayLossNotice(const std::string& lost) {
  return lost + " went away: the window is gone, so the run ends";
}

namespace {
// The window's display is watched (the window's thread's alone).
bool g_watching = false;
}  // namespace

void forgetDisplayLoss() {
  if (!g_watching) return;
  g_watching = false;
  g_sdlDisplay.store(nullptr);
  g_xcb.store(nullptr);
  g_wayland.store(nullptr);
  g_socket.store(-1);
  g_notice.store(nullptr);
}

void watchDisplayLoss(SDL_Window* window) {
  if (g_watching) return;
  g_watching = true;
  psx::input::guardEventPump([] { return !displayLost().has_value(); });
  [window] {
    const SDL_PropertiesID properties = SDL_GetWindowProperties(window);
    if (auto* display = static_cast<Display*>(
            SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr))) {
      void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
      using SetHandler = XIOErrorHandler (*)(XIOErrorHandler);
      using SetExitHandler = void (*)(Display*, XIOErrorExitHandler, void*);
      auto setHandler = x11 != nullptr ? reinterpret_cast<SetHandler>(dlsym(x11, "XSetIOErrorHandler")) : nullptr;
      auto setExitHandler =
          x11 != nullptr ? reinterpret_cast<SetExitHandler>(dlsym(x11, "XSetIOErrorExitHandler")) : nullptr;
      g_displayString =
          x11 != nullptr ? reinterpret_cast<char* (*)(Display*)>(dlsym(x11, "XDisplayString")) : nullptr;
      if (setHandler == nullptr || setExitHandler == nullptr || g_displayString == nullptr) {
        brisel::warn(kLossChannel, "the X library cannot hand a lost X server over: its loss ends the process");
        return;
      }
      g_sdlDisplay.store(display);
      setExitHandler(display, &xConnectionLeft, nullptr);
      setHandler(&xConnectionLost);
      void* xlibXcb = dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
      void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
      auto connectionOf = xlibXcb != nullptr ? reinterpret_cast<xcb_connection_t* (*)(Display*)>(
                                                   dlsym(xlibXcb, "XGetXCBConnection"))
                                             : nullptr;
      auto hasError =
          xcb != nullptr
              ? reinterpret_cast<int (*)(xcb_connection_t*)>(dlsym(xcb, "xcb_connection_has_error"))
              : nullptr;
      auto socketOf =
          xcb != nullptr
              ? reinterpret_cast<int (*)(xcb_connection_t*)>(dlsym(xcb, "xcb_get_file_descriptor"))
              : nullptr;
      xcb_connection_t* connection = connectionOf != nullptr ? connectionOf(display) : nullptr;
      if (connection != nullptr && hasError != nullptr) {
        g_xcbError.store(hasError);
        g_xcb.store(connection);
      }
      const char* name = g_displayString(display);
      g_xName = std::string("the X server") + (name != nullptr && *name != '\0' ? " " : "") +
                (name != nullptr ? name : "");
      prepareNotice(g_xName,
                    connection != nullptr && socketOf != nullptr ? socketOf(connection) : -1);
      return;
    }
    auto* wayland = static_cast<wl_display*>(SDL_GetPointerProperty(
        SDL_GetGlobalProperties(), SDL_PROP_GLOBAL_VIDEO_WAYLAND_WL_DISPLAY_POINTER, nullptr));
    if (wayland == nullptr) return;
    void* client = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
    g_waylandError = client != nullptr
                         ? reinterpret_cast<int (*)(wl_display*)>(dlsym(client, "wl_display_get_error"))
                         : nullptr;
    if (g_waylandError == nullptr) return;
    auto socketOf = reinterpret_cast<int (*)(wl_display*)>(dlsym(client, "wl_display_get_fd"));
    const char* name = SDL_getenv("WAYLAND_DISPLAY");
    g_waylandName = std::string("the Wayland compositor ") + (name != nullptr && *name != '\0' ? name : "wayland-0");
    prepareNotice(g_waylandName, socketOf != nullptr ? socketOf(wayland) : -1);
    g_wayland.store(wayland);
  }();
}

std::optional<std::string> displayLost() {
  // A thread of the driver's may meet a connection the X server closed before the window's thread
  // does (a device being made asks the server whether it can present).
  xcb_connection_t* xcb = g_xcb.load();
  if (!g_lost.load() && xcb != nullptr && g_xcbError.load()(xcb) != 0) noteLoss(g_xName.c_str());
  // Or no thread has read the connection since the server closed its end.
  if (!g_lost.load() && serverEndClosed())
    noteLoss(g_wayland.load() != nullptr ? g_waylandName.c_str() : g_xName.c_str());
  if (!g_lost.load()) {
    wl_display* wayland = g_wayland.load();
    if (wayland == nullptr || g_waylandError(wayland) == 0) return std::nullopt;
    noteLoss(g_waylandName.c_str());
  }
  return std::string(g_what);
}

}  // namespace psx::render
