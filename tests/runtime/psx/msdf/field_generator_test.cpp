// Glyph fields for cells: fitting to the ink box, the shadow channel, the font cache and the
// failures that leave a cell on its bitmap.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/psx/msdf/field_generator.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace psx::render::msdf {
namespace {

// Finds the test fonts by file name and counts the look-ups; the damaged ones are a file that is
// no font, a folder, a pipe and an endless device at a font's place.
struct Locator {
  Locator() {
    kestrun::test::writeFile(dir / "broken.ttf",
                             {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't', '.', '.'});
    std::filesystem::create_directory(dir / "folder.ttf");
    ::mkfifo((dir / "pipe.ttf").c_str(), 0600);
  }
  int calls = 0;
  kestrun::test::TempDir dir;
  FontLocator get() {
    return [this](const std::string& name, std::string& path) {
      ++calls;
      if (name == "DejaVuSans.ttf") path = KESTRUN_FONT_DEJAVU;
      else if (name == "Inter.ttf") path = KESTRUN_FONT_INTER_VF;
      else if (name == "zero.ttf")
        path = "/dev/zero";
      else if (name == "broken.ttf" || name == "folder.ttf" || name == "pipe.ttf")
        path = (dir / name).string();
      else return false;
      return true;
    };
  }
};

GlyphFieldJob job(const char* file, uint32_t code) {
  GlyphFieldJob j;
  j.fontFile = file;
  j.code = code;
  j.cellX = 16;
  j.cellY = 32;
  j.width = 10;
  j.height = 12;
  j.inkX0 = 2;
  j.inkY0 = 1;
  j.inkX1 = 8;
  j.inkY1 = 11;
  return j;
}

uint32_t channel(uint32_t texel, int c) { return (texel >> (8 * c)) & 0xFF; }
uint32_t medianOf(uint32_t t) {
  const uint32_t r = channel(t, 0), g = channel(t, 1), b = channel(t, 2);
  return std::max(std::min(r, g), std::min(std::max(r, g), b));
}

TEST(GlyphField, FillsTheInkBoxAndStaysZeroOutsideItsRegion) {
  Locator locator;
  OutlineFieldGenerator generator(locator.get());
  const GlyphFieldJob j = job("DejaVuSans.ttf", 'H');
  const std::vector<uint32_t> field = generator.glyphField(j);
  const int W = 40, H = 48;
  ASSERT_EQ(field.size(), size_t(W * H));
  // 'H' fills its box: the ink's extent in field texels is the box times four, give or take the
  // half texel of the edge value.
  int x0 = W, x1 = -1, y0 = H, y1 = -1;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (medianOf(field[size_t(y * W + x)]) >= 128) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  EXPECT_EQ(x0, 4 * j.inkX0);
  EXPECT_EQ(x1, 4 * j.inkX1 - 1);
  EXPECT_EQ(y0, 4 * j.inkY0);
  EXPECT_EQ(y1, 4 * j.inkY1 - 1);
  // Only the box plus five texels is computed; the rest stays zero.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool inRegion = x >= 4 * j.inkX0 - 5 && x < 4 * j.inkX1 + 5 && y >= 4 * j.inkY0 - 5 && y < 4 * j.inkY1 + 5;
      if (!inRegion) {
        EXPECT_EQ(field[size_t(y * W + x)], 0u) << x << "," << y;
      }
    }
}

TEST(GlyphField, ShadowAlphaIsTheGlyphMovedByTheOffset) {
  Locator locator;
  OutlineFieldGenerator generator(locator.get());
  GlyphFieldJob j = job("DejaVuSans.ttf", 'A');
  j.hasShadow = true;
  j.shadowX = 1;
  j.shadowY = 1;
  j.inkX1 = 7;
  j.inkY1 = 10;
  const std::vector<uint32_t> field = generator.glyphField(j);
  const int W = 40, H = 48;
  ASSERT_EQ(field.size(), size_t(W * H));
  int compared = 0;
  for (int y = 4; y < H; ++y)
    for (int x = 4; x < W; ++x) {
      const uint32_t alpha = field[size_t(y * W + x)] >> 24;
      const uint32_t source = field[size_t((y - 4) * W + (x - 4))];
      if (source == 0) continue;  // outside the computed region
      EXPECT_NEAR(double(alpha), double(medianOf(source)), 1.0) << x << "," << y;
      ++compared;
    }
  EXPECT_GT(compared, 500);
  // Without a shadow the alpha channel stays empty.
  j.hasShadow = false;
  for (uint32_t t : generator.glyphField(j)) ASSERT_EQ(t >> 24, 0u);
}

TEST(GlyphField, KeepProportionsNarrowsAGlyphToItsOwnShape) {
  Locator locator;
  OutlineFieldGenerator generator(locator.get());
  GlyphFieldJob j = job("DejaVuSans.ttf", 'I');
  auto inkWidth = [&](const std::vector<uint32_t>& f) {
    int x0 = 1000, x1 = -1;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 40; ++x)
        if (medianOf(f[size_t(y * 40 + x)]) >= 128) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
        }
    return std::pair{x0, x1};
  };
  const auto stretched = inkWidth(generator.glyphField(j));
  j.keepProportions = true;
  const auto kept = inkWidth(generator.glyphField(j));
  EXPECT_EQ(stretched.first, 8);
  EXPECT_EQ(stretched.second, 31);
  // The narrow 'I' keeps its own width, centred on the box.
  EXPECT_LT(kept.second - kept.first, 10);
  EXPECT_NEAR((kept.first + kept.second + 1) / 2.0, 20.0, 1.0);
}

TEST(GlyphField, FailuresGiveEmptyFieldsWithTheirLines) {
  kestrun::test::LogCapture log;
  Locator locator;
  OutlineFieldGenerator generator(locator.get());
  struct Case {
    const char* file;
    uint32_t code;
    std::string line;
  };
  const std::string kNotRegular =
      "it is not a regular file (a device, pipe or socket); its glyphs keep their bitmaps";
  const Case cases[] = {
      {"DejaVuSans.ttf", 0x10FFF0,
       "no outline for the glyph at (16, 32) (U+10FFF0); it draws its bitmap"},
      {"DejaVuSans.ttf", ' ', "no outline for the glyph at (16, 32) (U+0020); it draws its bitmap"},
      {"missing.ttf", 'A', "no outline for the glyph at (16, 32) (U+0041); it draws its bitmap"},
      {"broken.ttf", 'A',
       "font " + (locator.dir / "broken.ttf").string() + " present but FreeType rejected it"},
      {"folder.ttf", 'A',
       "font " + (locator.dir / "folder.ttf").string() +
           " cannot be read: it is a directory; its glyphs keep their bitmaps"},
      {"pipe.ttf", 'A',
       "font " + (locator.dir / "pipe.ttf").string() + " cannot be read: " + kNotRegular},
      {"zero.ttf", 'A', "font /dev/zero cannot be read: " + kNotRegular},
      {"../DejaVuSans.ttf", 'A',
       "no outline for the glyph at (16, 32) (U+0041); it draws its bitmap"},
      {"fonts/DejaVuSans.ttf", 'A',
       "no outline for the glyph at (16, 32) (U+0041); it draws its bitmap"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(generator.glyphField(job(c.file, c.code)).empty()) << c.file;
    EXPECT_TRUE(log.has("outline:error", c.line)) << c.line << "\n" << log.all();
  }
  // Names with a path are refused before any look-up.
  EXPECT_EQ(locator.calls, 6);
  // A flat outline (a bar of zero height in the shape's bounds) has nothing to fit.
  Shape flat;
  flat.contours.emplace_back();
  flat.contours[0].edges = {Edge::line({0, 0}, {1, 0}), Edge::line({1, 0}, {0, 0})};
  FontLibrary library;
  EXPECT_TRUE(cellField(library, flat, nullptr, job("x", 'x')).empty());
}

TEST(GlyphField, FontsLoadOncePerFileAndWeight) {
  kestrun::test::LogCapture log;
  Locator locator;
  OutlineFieldGenerator generator(locator.get());
  GlyphFieldJob j = job("Inter.ttf", 'e');
  j.weight = 700;
  const std::vector<uint32_t> bold = generator.glyphField(j);
  EXPECT_FALSE(generator.glyphField(job("Inter.ttf", 'o')).empty());
  j.code = 'e';
  EXPECT_EQ(generator.glyphField(j), bold);
  EXPECT_EQ(generator.fontsOpened(), 2u);
  EXPECT_EQ(locator.calls, 2);
  // The weight changes the outline.
  j.weight = 100;
  EXPECT_NE(generator.glyphField(j), bold);
  // A font without a weight axis is used at its own weight, with one line.
  j.fontFile = "DejaVuSans.ttf";
  EXPECT_FALSE(generator.glyphField(j).empty());
  EXPECT_TRUE(log.has("outline:error", std::string("font ") + KESTRUN_FONT_DEJAVU + " has no weight axis to set to 100"))
      << log.all();
  EXPECT_EQ(generator.fontsOpened(), 4u);
}

}  // namespace
}  // namespace psx::render::msdf
