// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names.

#include "runtime/psx/render/display_connection.h"

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace psx::render {
namespace {

// Room for the PutImage request header and the small requests queued beside a picture.
constexpr std::uint64_t kRequestRoom = 64 * 1024;

}  // namespace

std::uint64_t presentSendBufferBytes(psx::present::PixelSize largest) {
  return std::uint64_t{largest.width} * largest.height * 4 + kRequestRoom;
}

std::uint64_t widenDisplayConnection(SDL_Window* window, psx::present::PixelSize largest) {
  auto* display = static_cast<Display*>(
      SDL_GetPointerProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  if (display == nullptr) return 0;
  const int socket = XConnectionNumber(display);
  const int wanted = static_cast<int>(
      std::min<std::uint64_t>(presentSendBufferBytes(largest), std::numeric_limits<int>::max()));
  // The system caps the request at its own limit (or refuses it): the buffer it keeps is used as
  // it is, only slower to take a picture.
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &granted, &length) != 0) return 0;
  return static_cast<std::uint64_t>(std::max(granted, 0));
}

}  // namespace psx::render
