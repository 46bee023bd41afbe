// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names. Only
// its header is used (the connection's descriptor is a field of the Display), so nothing links
// against the X library: SDL loads it at run time when it uses X.

#include "runtime/psx/render/display_connection.h"

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace psx::render {
namespace {

// Room for the PutImage request header and the small requests queued beside a picture.
constexpr std::uint64_t kRequestRoom = 64 * 1024;

bool readSendBuffer(int socket, std::uint64_t& bytes) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return false;
  bytes = static_cast<std::uint64_t>(std::max(size, 0));
  return true;
}

}  // namespace

std::uint64_t presentSendBufferBytes(psx::present::PixelSize largest) {
  return std::uint64_t{largest.width} * largest.height * 4 + kRequestRoom;
}

SendBuffer widenSendBuffer(int socket, std::uint64_t wanted) {
  SendBuffer buffer;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return buffer;
  if (address.ss_family != AF_UNIX) {
    buffer.connection = SendBuffer::Connection::remote;
    return buffer;
  }
  if (!readSendBuffer(socket, buffer.before)) return buffer;
  buffer.connection = SendBuffer::Connection::local;
  buffer.after = buffer.before;
  if (buffer.before >= wanted) return buffer;
  const int asked = static_cast<int>(std::min<std::uint64_t>(wanted, std::numeric_limits<int>::max()));
  // The system caps the request at its own limit (or refuses it): the buffer it keeps is used as
  // it is, only slower to take a picture.
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
  if (!readSendBuffer(socket, buffer.after)) buffer.after = buffer.before;
  return buffer;
}

SendBuffer widenDisplayConnection(SDL_Window* window, psx::present::PixelSize largest) {
  auto* display = static_cast<Display*>(
      SDL_GetPointerProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  if (display == nullptr) return {};
  return widenSendBuffer(ConnectionNumber(display), presentSendBufferBytes(largest));
}

}  // namespace psx::render
