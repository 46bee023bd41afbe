#pragma once
// The places a recorded vertex can carry: what the GTE projected for a screen word (its sub-pixel
// position, depth and tags) and what the machine's vertex places noted for a word while the game
// moved it. Plain data: the machine's GTE and vertex places fill them, the recording carries them.

#include <cstdint>

namespace psx::cpu {

// A projected vertex as the presentation wants it: the integer screen word and its sub-pixel
// position, depth and tags.
struct GtePlace {
  std::uint32_t sxy;
  float x;
  float y;
  float depth;
  float w;
  std::uint32_t tag;
};

struct NotedPlace {
  float x = 0;
  float y = 0;
  float depth = 0;
  float w = 0;
  std::uint32_t tag = 0;
  std::uint32_t function = 0;  // guest function on top of the writer latch when the place was taken
  // Projection override carried to the GTE when the word is moved into TRZ.
  float overrideScale = 0;
  float overrideOffset = 0;
  float overrideW = 0;
  std::uint32_t overrideTag = 0;
  std::uint32_t overrideActive = 0;
};

}  // namespace psx::cpu
