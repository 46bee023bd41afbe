#pragma once
// The window's connection to its X server. A Vulkan driver without shared-memory presentation (a
// software one) writes every presented picture into this connection. With a local socket's default
// send buffer a present then waits until the server has read all but the last few hundred KiB of
// the picture; with room for a whole picture it returns once the picture is queued, and the
// server reads it while the next picture is built. A TCP connection (a remote display) is left
// alone: the system grows its send buffer by itself, and a fixed size would stop that.

#include <SDL3/SDL.h>

#include <cstdint>

#include "runtime/psx/gpu/pixel_size.h"

namespace psx::render {

// The send buffer, in bytes, that holds one picture of `largest` (4 bytes a pixel) with room for
// the requests around it.
std::uint64_t presentSendBufferBytes(psx::present::PixelSize largest);

struct SendBuffer {
  enum class Connection { none, remote, local };
  Connection connection = Connection::none;
  // For a local connection, the send buffer as the system reported it before and after (the
  // system counts its own bookkeeping in and caps what it grants).
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Grows the send buffer of the connected socket `socket` to at least `wanted` bytes when it is a
// local (Unix domain) socket whose buffer is smaller; any other socket is left as it is.
SendBuffer widenSendBuffer(int socket, std::uint64_t wanted);

// The same for the window's X connection, sized for a picture of `largest`; `none` when the
// window has no X connection (another video driver).
SendBuffer widenDisplayConnection(SDL_Window* window, psx::present::PixelSize largest);

// Has the X server paint the window in this colour (red, green, blue) wherever it has no picture
// of the program's, from its map on (an X window is otherwise mapped with whatever was beneath it,
// black on most servers, until its first picture arrives); with none, it paints nothing again.
// Nothing happens for a window without an X connection, or on a visual whose pixels are not its
// colours' bits (true colour, or direct colour, whose colour map SDL fills with even ramps).
void paintWindowGround(SDL_Window* window, const std::uint8_t* rgb);

}  // namespace psx::render
