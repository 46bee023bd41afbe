#pragma once
// The window's connection to its X server. A Vulkan driver without shared-memory presentation (a
// software one) writes every presented picture into this connection. With the socket's default
// send buffer a present then waits until the server has read all but the last few hundred KiB of
// the picture; with room for a whole picture it returns once the picture is queued, and the
// server reads it while the next picture is built.

#include <SDL3/SDL.h>

#include <cstdint>

#include "runtime/psx/present/pixel_size.h"

namespace psx::render {

// The send buffer, in bytes, that holds one picture of `largest` (4 bytes a pixel) with room for
// the requests around it.
std::uint64_t presentSendBufferBytes(psx::present::PixelSize largest);

// Asks for that send buffer on the window's X connection and returns the size the system granted
// (it caps the request); 0 when the window has no X connection (another video driver).
std::uint64_t widenDisplayConnection(SDL_Window* window, psx::present::PixelSize largest);

}  // namespace psx::render
