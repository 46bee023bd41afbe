#pragma once
// The Game's movie player: the frame path of this folder and the state a player of STR streams
// keeps. Nothing in this system plays a movie through it, so its audio stream is never opened.

#include <array>
#include <cstdint>

#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/movie/video_chunk.h"
#include "runtime/psx/gpu/pixel_size.h"

class Game;
struct SDL_AudioStream;

namespace psx::movie {

struct Fmv {
  Game* game = nullptr;
  SDL_AudioStream* audio = nullptr;
  FrameDecoder decoder;
  std::array<std::uint8_t, kRawSectorBytes> sector{};
  psx::present::PixelSize size{320, 240};
  std::uint32_t audioRate = 37'800;
};

}  // namespace psx::movie
