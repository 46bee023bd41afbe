#pragma once
// The program's own picture while a title's start is prepared: the title's name, what is being
// prepared, and a bar that fills as it gets done, with a band of light sweeping along it all the
// while, so that the window never looks hung even while one step takes long. It is drawn on the
// CPU, in the byte order of the window's swapchain, and copied onto it as it is: showing it needs
// no program of the GPU's, so nothing has to be compiled before the window can appear.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/psx/gpu/pixel_size.h"

namespace psx::render {

// What the picture says, and how much of the preparation is done (0 to 1).
struct StartStage {
  std::string title;
  std::string doing;
  double done = 0;
};

class StartPicture {
 public:
  // Rows of the picture a draw changed: [first, first + count).
  struct Rows {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  // Opens the UI's text face (KESTRUN_ASSET_DIR), else a system one; without any the picture has
  // no text, which a warning says once.
  StartPicture();
  ~StartPicture();
  StartPicture(const StartPicture&) = delete;
  StartPicture& operator=(const StartPicture&) = delete;

  // Draws the picture for this stage at `seconds` since the preparation began into `pixels`
  // (width x height, four bytes a pixel: B, G, R, A when `bgra`, else R, G, B, A). After a draw of
  // the same size, order and text into the same pixels only the bar's rows are drawn again.
  Rows draw(std::span<std::uint8_t> pixels, psx::present::PixelSize size, bool bgra,
            const StartStage& stage, double seconds);
  // Whether a face was found for the text.
  bool hasText() const;

  // The colours, for tests: the background, and the bar's track and its filled part (without the
  // sweeping light).
  static constexpr std::uint8_t kBackground[3] = {18, 22, 32};
  static constexpr std::uint8_t kTrack[3] = {44, 50, 66};
  static constexpr std::uint8_t kFill[3] = {88, 146, 226};
  // The bar's place in a picture of this size: left, top, width, height.
  struct Bar {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  };
  static Bar barOf(psx::present::PixelSize size);

 private:
  struct Faces;
  std::unique_ptr<Faces> faces_;
  // What the pixels hold besides the bar.
  psx::present::PixelSize drawnSize_;
  bool drawnBgra_ = false;
  std::string drawnTitle_;
  std::string drawnDoing_;
  const std::uint8_t* drawnPixels_ = nullptr;
};

}  // namespace psx::render
