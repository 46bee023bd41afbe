#pragma once

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

namespace kestrun::test {

// Starts SDL's video and event subsystems for a fixture's cases. A failed start ends the test
// program with a failure status and SDL's reason: a failed assertion in a suite's set-up would
// only mark its cases as skipped.
inline void startSdlVideo() {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) return;
  std::fprintf(stderr, "SDL_Init(video, events) failed: %s\n", SDL_GetError());
  std::exit(1);
}

}  // namespace kestrun::test
