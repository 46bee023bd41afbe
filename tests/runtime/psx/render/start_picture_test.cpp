// The start picture drawn on the CPU: a background that is never black, the title and what is being
// prepared in text, and a bar whose filled part follows what is done while a light sweeps along it;
// the bytes in the swapchain's order; after the first draw only the bar's rows are drawn again
// until the text changes.

#include "runtime/psx/render/start_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using psx::render::StartPicture;
using psx::render::StartStage;

constexpr psx::present::PixelSize kSize{640, 480};

struct Pixels {
  std::vector<std::uint8_t> bytes =
      std::vector<std::uint8_t>(std::size_t{kSize.width} * kSize.height * 4, 0);
  bool bgra = false;
  // Red, green, blue of a pixel.
  std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = bytes.data() + (std::size_t{y} * kSize.width + x) * 4;
    return bgra ? std::array<int, 3>{p[2], p[1], p[0]} : std::array<int, 3>{p[0], p[1], p[2]};
  }
};

std::array<int, 3> rgb(const std::uint8_t (&c)[3]) { return {c[0], c[1], c[2]}; }

TEST(StartPicture, ItsBarFollowsWhatIsDoneUnderItsTextInTheSwapchainsOrder) {
  StartPicture picture;
  ASSERT_TRUE(picture.hasText()) << "no face for the text (the UI's, or a system one)";
  const StartPicture::Bar bar = StartPicture::barOf(kSize);
  for (const bool bgra : {false, true}) {
    SCOPED_TRACE(bgra ? "BGRA" : "RGBA");
    Pixels pixels;
    pixels.bgra = bgra;
    // At the start of a pass the sweeping light is still before the bar.
    const StartPicture::Rows rows = picture.draw(
        pixels.bytes, kSize, bgra, {"Jostleton", "Compiling shaders (1 of 4)", 0.25}, 0);
    EXPECT_EQ(rows.first, 0u);
    EXPECT_EQ(rows.count, kSize.height);
    EXPECT_EQ(pixels.at(0, 0), rgb(StartPicture::kBackground));
    EXPECT_EQ(pixels.at(kSize.width - 1, kSize.height - 1), rgb(StartPicture::kBackground));
    EXPECT_NE(pixels.at(0, 0), (std::array<int, 3>{0, 0, 0})) << "the picture is never black";
    EXPECT_EQ(pixels.bytes[3], 255) << "opaque";
    EXPECT_EQ(pixels.at(bar.x, bar.y), rgb(StartPicture::kFill));
    EXPECT_EQ(pixels.at(bar.x + bar.width / 4 - 1, bar.y + bar.height - 1),
              rgb(StartPicture::kFill));
    EXPECT_EQ(pixels.at(bar.x + bar.width / 4 + 1, bar.y), rgb(StartPicture::kTrack));
    EXPECT_EQ(pixels.at(bar.x + bar.width - 1, bar.y), rgb(StartPicture::kTrack));
    // Text above the bar: the title's band and the line under it hold ink brighter than the ground.
    const auto inked = [&](std::uint32_t from, std::uint32_t to) {
      int count = 0;
      for (std::uint32_t y = from; y < to; ++y)
        for (std::uint32_t x = 0; x < kSize.width; ++x)
          if (pixels.at(x, y)[0] > StartPicture::kBackground[0] + 60) ++count;
      return count;
    };
    EXPECT_GT(inked(kSize.height * 36 / 100, kSize.height * 45 / 100), 100) << "no title";
    EXPECT_GT(inked(kSize.height * 48 / 100, kSize.height * 53 / 100), 50)
        << "no line of what is prepared";
  }
}

TEST(StartPicture, LaterDrawsRedrawOnlyTheBarAndWhatChangedOfTheText) {
  StartPicture picture;
  Pixels pixels;
  const StartPicture::Bar bar = StartPicture::barOf(kSize);
  const StartStage stage{"Jostleton", "Waiting for the sound device", 0.5};
  picture.draw(pixels.bytes, kSize, false, stage, 0);
  const Pixels first = pixels;
  // Half a pass later the light is in the middle of the bar: only the bar's rows changed.
  const StartPicture::Rows rows = picture.draw(pixels.bytes, kSize, false, stage, 0.7);
  EXPECT_EQ(rows.first, bar.y);
  EXPECT_EQ(rows.count, bar.height);
  EXPECT_NE(pixels.at(bar.x + bar.width / 2, bar.y), first.at(bar.x + bar.width / 2, bar.y))
      << "the light moves";
  for (std::uint32_t y = 0; y < kSize.height; ++y) {
    if (y >= bar.y && y < bar.y + bar.height) continue;
    ASSERT_TRUE(std::equal(pixels.bytes.begin() + y * kSize.width * 4,
                           pixels.bytes.begin() + (y + 1) * kSize.width * 4,
                           first.bytes.begin() + y * kSize.width * 4))
        << "row " << y << " outside the bar changed";
  }
  // Another line of what is being prepared: its band and the bar are drawn again, and the picture
  // is the one a whole draw of that stage makes.
  const StartPicture::Rows band =
      picture.draw(pixels.bytes, kSize, false, {"Jostleton", "Starting", 1}, 0.7);
  EXPECT_LT(band.first, bar.y);
  EXPECT_GT(band.first, kSize.height / 3) << "the title's rows were drawn again";
  EXPECT_EQ(band.first + band.count, bar.y + bar.height);
  StartPicture fresh;
  Pixels whole;
  fresh.draw(whole.bytes, kSize, false, {"Jostleton", "Starting", 1}, 0.7);
  EXPECT_TRUE(whole.bytes == pixels.bytes)
      << "the band drawn again differs from the picture drawn whole";
  // Another title, other pixels or another order: drawn whole.
  EXPECT_EQ(picture.draw(pixels.bytes, kSize, false, {"Kestrun", "Starting", 1}, 0.7).count,
            kSize.height);
  EXPECT_EQ(picture.draw(pixels.bytes, kSize, true, {"Kestrun", "Starting", 1}, 0.7).count,
            kSize.height);
  std::vector<std::uint8_t> other(pixels.bytes.size());
  EXPECT_EQ(picture.draw(other, kSize, true, {"Kestrun", "Starting", 1}, 0.7).count, kSize.height);
}

// What is done is kept within 0 and 1, pixels too few for the size draw nothing, and text that is
// no valid UTF-8 is drawn byte by byte.
TEST(StartPicture, OutOfRangeProgressShortPixelsAndBrokenTextAreHarmless) {
  StartPicture picture;
  Pixels pixels;
  const StartPicture::Bar bar = StartPicture::barOf(kSize);
  picture.draw(pixels.bytes, kSize, false, {"\xff\xc3(\xe2\x82", "Starting", 7}, 0);
  EXPECT_EQ(pixels.at(bar.x + bar.width - 1, bar.y), rgb(StartPicture::kFill));
  picture.draw(pixels.bytes, kSize, false, {"T", "Starting", -3}, 0);
  EXPECT_EQ(pixels.at(bar.x, bar.y), rgb(StartPicture::kTrack));
  std::vector<std::uint8_t> few(16, 7);
  EXPECT_EQ(picture.draw(few, kSize, false, {"T", "Starting", 0}, 0).count, 0u);
  EXPECT_EQ(few, std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(picture.draw(few, {0, 0}, false, {"T", "Starting", 0}, 0).count, 0u);
}

}  // namespace
