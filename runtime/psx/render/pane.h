#pragma once
// One textured rectangle of a pane screen (the title selector's panels, logos and seams), in
// present-image pixels: drawn with the pane pipeline, which tints and greys it and cuts it at two
// slanted edges running from the top of the image to its bottom.

#include <array>

struct SDL_GPUTexture;

namespace psx::render {

struct Pane {
  SDL_GPUTexture* texture = nullptr;  // null and not filled: the pane is skipped
  bool filled = false;                // the device's 1x1 white texture: a flat tinted rectangle
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  // x of the left edge at the top and at the bottom, of the right edge at the top and the bottom.
  std::array<float, 4> seam{};
  // Red, green and blue multipliers and how grey (0 colour, 1 grey).
  std::array<float, 4> tint{1, 1, 1, 0};
};

}  // namespace psx::render
