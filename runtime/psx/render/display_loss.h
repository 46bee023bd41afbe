#pragma once
// A display server that goes away while the program runs. SDL's X11 back end leaves a lost
// connection to the X library, whose own handler ends the process from whichever thread met the
// loss (exit(), the other threads running on into the exit handlers); its Wayland back end posts a
// quit, as a player's close would. Once the window exists, `watchDisplayLoss` takes both over: the
// loss is noted, the X library marks the connection dead and makes no more requests on it, and the
// run ends in order at its next turn with a line that names the loss (status kDisplayLostStatus).
// The server's end of the connection closed is the loss, whether or not a thread has read that yet;
// a run held where it cannot see it (a thread inside the driver, waiting for the server's answer)
// is ended with the same line and status by the watchdog.
// Nothing of a lost display is closed at the end: the process's end frees it.

#include <SDL3/SDL.h>

#include <optional>
#include <string>

namespace psx::render {

inline constexpr int kDisplayLostStatus = 2;

// Takes the loss of the window's display server over (until forgetDisplayLoss; calls between do
// nothing).
void watchDisplayLoss(SDL_Window* window);
// The window and SDL's video are about to go: their connection is watched no more.
void forgetDisplayLoss();
// What went away ("the X server :0", "the Wayland compositor wayland-0"), once it has.
std::optional<std::string> displayLost();
// The line that ends a run whose display server went away.
std::string displayLossNotice(const std::string& lost);

}  // namespace psx::render
