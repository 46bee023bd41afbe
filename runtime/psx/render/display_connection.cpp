// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names. Only
// its header is used (the connection's descriptor is a field of the Display, and the few calls are
// looked up in the X library SDL loaded), so nothing links against the X library: SDL loads it at
// run time when it uses X.

#include "runtime/psx/render/display_connection.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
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

// An 8-bit channel placed in a visual's mask.
unsigned long inMask(std::uint8_t value, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
  return (scaled << shift) & mask;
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

void paintWindowGround(SDL_Window* window, const std::uint8_t* rgb) {
  const SDL_PropertiesID properties = SDL_GetWindowProperties(window);
  auto* display =
      static_cast<Display*>(SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  const auto xwindow = static_cast<Window>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  if (display == nullptr || xwindow == 0) return;
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (x11 == nullptr) return;
  using GetAttributes = Status (*)(Display*, Window, XWindowAttributes*);
  using SetPixel = int (*)(Display*, Window, unsigned long);
  using SetPixmap = int (*)(Display*, Window, Pixmap);
  const auto getAttributes = reinterpret_cast<GetAttributes>(dlsym(x11, "XGetWindowAttributes"));
  const auto setPixel = reinterpret_cast<SetPixel>(dlsym(x11, "XSetWindowBackground"));
  const auto setPixmap = reinterpret_cast<SetPixmap>(dlsym(x11, "XSetWindowBackgroundPixmap"));
  XWindowAttributes attributes{};
  if (getAttributes != nullptr && setPixel != nullptr && setPixmap != nullptr &&
      getAttributes(display, xwindow, &attributes) != 0 && attributes.visual != nullptr &&
      (attributes.visual->c_class == TrueColor || attributes.visual->c_class == DirectColor)) {
    if (rgb == nullptr) {
      setPixmap(display, xwindow, None);
    } else {
      const Visual& visual = *attributes.visual;
      const unsigned long colours = visual.red_mask | visual.green_mask | visual.blue_mask;
      // A visual with an alpha channel (depth 32) takes the colour opaque.
      const unsigned long depthMask = attributes.depth >= 32 ? 0xFFFFFFFFul : (1ul << attributes.depth) - 1;
      setPixel(display, xwindow,
               inMask(rgb[0], visual.red_mask) | inMask(rgb[1], visual.green_mask) |
                   inMask(rgb[2], visual.blue_mask) | (depthMask & ~colours));
    }
  }
  dlclose(x11);
}

}  // namespace psx::render
