// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names. Its
// calls and libwayland-client's are looked up at run time in the libraries SDL has loaded, so
// nothing links against either.

#include "runtime/psx/render/display_loss.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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
// The X connection's own state, read in a fault's handler: a driver that meets a connection the X
// server closed may fault before the X library has said so.
struct xcb_connection_t;
xcb_connection_t* g_xcb = nullptr;
int (*g_xcbError)(xcb_connection_t*) = nullptr;
// The line a loss ends with, made when the loss was first watched for (a fault's handler can make
// none).
char g_notice[512] = {};
// What a broken X connection names, before the X library has met the break.
std::string g_xName;

bool explainFault(char* text, std::size_t size, int& status) {
  const bool broken = g_lost.load() || (g_xcb != nullptr && g_xcbError(g_xcb) != 0);
  if (!broken || g_notice[0] == '\0' || size == 0) return false;
  const std::size_t length = std::min(std::strlen(g_notice), size - 1);
  std::memcpy(text, g_notice, length);
  text[length] = '\0';
  status = kDisplayLostStatus;
  return true;
}

void prepareNotice(const std::string& what) {
  const std::string notice = displayLossNotice(what);
  std::memcpy(g_notice, notice.data(), std::min(notice.size(), sizeof g_notice - 1));
  psx::platform::Watchdog::explainFaultsWith(&explainFault);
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
  g_xcb = nullptr;
  g_wayland.store(nullptr);
  g_notice[0] = '\0';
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
      g_xcbError = xcb != nullptr ? reinterpret_cast<int (*)(xcb_connection_t*)>(
                                        dlsym(xcb, "xcb_connection_has_error"))
                                  : nullptr;
      if (connectionOf != nullptr && g_xcbError != nullptr) g_xcb = connectionOf(display);
      const char* name = g_displayString(display);
      g_xName = std::string("the X server") + (name != nullptr && *name != '\0' ? " " : "") +
                (name != nullptr ? name : "");
      prepareNotice(g_xName);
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
    const char* name = SDL_getenv("WAYLAND_DISPLAY");
    g_waylandName = std::string("the Wayland compositor ") + (name != nullptr && *name != '\0' ? name : "wayland-0");
    prepareNotice(g_waylandName);
    g_wayland.store(wayland);
  }();
}

std::optional<std::string> displayLost() {
  // A thread of the driver's may meet a connection the X server closed before the window's thread
  // does (a device being made asks the server whether it can present).
  if (!g_lost.load() && g_xcb != nullptr && g_xcbError(g_xcb) != 0) noteLoss(g_xName.c_str());
  if (!g_lost.load()) {
    wl_display* wayland = g_wayland.load();
    if (wayland == nullptr || g_waylandError(wayland) == 0) return std::nullopt;
    noteLoss(g_waylandName.c_str());
  }
  return std::string(g_what);
}

}  // namespace psx::render
