// The generator's field of real glyphs against FreeType's own distance fields at spread 2, which
// maps distances exactly as ours does (128 on the outline, 64 levels a texel).

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/psx/msdf/msdf_font.h"

namespace psx::render::msdf {
namespace {

constexpr int kPixels = 40;

struct Grid {
  int width = 0, rows = 0;
  std::vector<uint8_t> ft;    // FreeType's values, rows top first
  std::vector<uint8_t> ours;  // median of our channels in 8 bits, rows top first
  std::vector<Vec2> corners;  // texel-space corner points
  Shape shape;                // in texel space
};

std::vector<Vec2> cornersOf(const Shape& shape) {
  std::vector<Vec2> out;
  for (const Contour& c : shape.contours) {
    const Edge* prev = &c.edges.back();
    for (const Edge& e : c.edges) {
      if (isCorner(normalized(prev->direction(1)), normalized(e.direction(0)), 0.05)) out.push_back(e.start());
      prev = &e;
    }
  }
  return out;
}

// bitmapFirst: FreeType renders an anti-aliased bitmap and makes its field from that (the way it
// handles overlapping contours); otherwise it measures the outline itself.
Grid compare(const char* path, uint32_t code, double weight, bool bitmapFirst) {
  Grid g;
  FontLibrary library;
  auto font = Font::open(library, path);
  EXPECT_TRUE(font) << path;
  if (!font) return g;
  FT_Face face = font->face();
  FT_UInt spread = 2;
  FT_Property_Set(library.handle(), bitmapFirst ? "bsdf" : "sdf", "spread", &spread);
  if (weight != 0) {
    EXPECT_TRUE(font->setVariationAxis("wght", weight));
  }
  FT_Set_Pixel_Sizes(face, 0, kPixels);
  EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
  EXPECT_TRUE(shapeFromOutline(face->glyph->outline, 1 / 64.0, g.shape));
  if (bitmapFirst) {
    EXPECT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
  }
  EXPECT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_SDF), 0);
  const FT_Bitmap& bm = face->glyph->bitmap;
  g.width = int(bm.width);
  g.rows = int(bm.rows);
  const double left = face->glyph->bitmap_left, bottom = face->glyph->bitmap_top - g.rows;
  for (int j = 0; j < g.rows; ++j)
    for (int i = 0; i < g.width; ++i) g.ft.push_back(bm.buffer[j * bm.pitch + i]);

  Shape coloured = g.shape;
  coloured.normalize();
  edgeColoringSimple(coloured, 3.0, 0);
  Projection projection;
  projection.translate = {-left, -bottom};
  FieldBitmap field;
  generateCorrectedMsdf(field, library, coloured, projection, DistanceMapping{-2, 2}, Region{0, 0, g.width, g.rows});
  for (int j = 0; j < g.rows; ++j)
    for (int i = 0; i < g.width; ++i)
      g.ours.push_back(uint8_t(std::clamp(double(median(field.at(i, g.rows - 1 - j))) * 256.0, 0.0, 255.0)));
  for (Contour& c : g.shape.contours)
    for (Edge& e : c.edges)
      for (Vec2& p : e.p) p = projection.toField(p);
  g.corners = cornersOf(g.shape);
  return g;
}

double nearestCorner(const Grid& g, Vec2 p) {
  double best = 1e9;
  for (const Vec2& c : g.corners) best = std::min(best, length(c - p));
  return best;
}

// Whether the point's nearest outline point lies inside an edge rather than at a junction of two:
// only there is a pseudo-distance the true distance (near a junction the median follows the
// edges' extensions, which is what keeps corners sharp).
bool nearestInsideAnEdge(const Grid& g, Vec2 p) {
  constexpr int kSamples = 64;
  double best = 1e9;
  bool inside = false;
  for (const Contour& c : g.shape.contours)
    for (const Edge& e : c.edges)
      for (int k = 0; k <= kSamples; ++k) {
        const double d = length(e.point(double(k) / kSamples) - p);
        if (d < best) {
          best = d;
          inside = k > 0 && k < kSamples;
        }
      }
  return inside;
}

// The largest difference between the two fields where the nearest outline point lies inside an
// edge more than 2 texels from any corner.
int worstAwayFromCorners(const Grid& g) {
  int worst = 0;
  for (int j = 0; j < g.rows; ++j)
    for (int i = 0; i < g.width; ++i) {
      const Vec2 centre{i + 0.5, g.rows - 1 - j + 0.5};
      if (nearestCorner(g, centre) <= 2) continue;
      const size_t at0 = size_t(j) * size_t(g.width) + size_t(i);
      if ((g.ft[at0] == 0 && g.ours[at0] == 0) || (g.ft[at0] == 255 && g.ours[at0] == 255)) continue;
      if (!nearestInsideAnEdge(g, centre)) continue;
      const size_t at = at0;
      worst = std::max(worst, std::abs(int(g.ft[at]) - int(g.ours[at])));
    }
  return worst;
}

struct GlyphCase {
  const char* path;
  const char* glyphs;
};

TEST(FreetypeReference, OutlineFieldsAgreeAwayFromCorners) {
  // FreeType measures straight edges exactly and approximates curves to within four levels
  // (a sixteenth of a texel); our curve distances are exact (see the curve test).
  for (const GlyphCase& c : {GlyphCase{KESTRUN_FONT_DEJAVU, "HEoagS8&@"}, GlyphCase{KESTRUN_FONT_FIRA, "Res8kW"}})
    for (const char* p = c.glyphs; *p; ++p) {
      const Grid g = compare(c.path, uint32_t(*p), 0, false);
      ASSERT_FALSE(g.ft.empty());
      EXPECT_LE(worstAwayFromCorners(g), 4) << c.path << " '" << *p << "'";
    }
}

TEST(FreetypeReference, StraightEdgesAgreeWithinTwoLevels) {
  for (const char* p = "HEILT"; *p; ++p) {
    const Grid g = compare(KESTRUN_FONT_DEJAVU, uint32_t(*p), 0, false);
    EXPECT_LE(worstAwayFromCorners(g), 2) << "'" << *p << "'";
  }
}

// Texels on opposite sides of the edge value where FreeType's bitmap field is clearly inside or
// outside (more than three eighths of a texel from the outline).
int sideDisagreements(const Grid& g) {
  int n = 0;
  for (size_t at = 0; at < g.ft.size(); ++at)
    if (std::abs(int(g.ft[at]) - 128) > 24 && (g.ft[at] > 128) != (g.ours[at] >= 128)) ++n;
  return n;
}

TEST(FreetypeReference, OverlappingAndCubicOutlinesAgreeWithTheBitmapPath) {
  // Inter's variable outlines keep their overlapping contours; Cantarell's are cubic. FreeType
  // measures those from its anti-aliased bitmap, which is coarser: the two agree on every texel's
  // side of the outline (a false edge inside an overlap would not) and, where Cantarell has no
  // overlaps, within half a texel.
  struct Case {
    const char* path;
    double weight;
    const char* glyphs;
  };
  for (const Case& c : {Case{KESTRUN_FONT_INTER_VF, 400, "AKRXe&"}, Case{KESTRUN_FONT_INTER_VF, 900, "AKRXe&"},
                        Case{KESTRUN_FONT_CANTARELL, 0, "AKRXe&"}})
    for (const char* p = c.glyphs; *p; ++p) {
      const Grid g = compare(c.path, uint32_t(*p), c.weight, true);
      ASSERT_FALSE(g.ft.empty());
      EXPECT_EQ(sideDisagreements(g), 0) << c.path << " at " << c.weight << " '" << *p << "'";
      if (c.weight == 0) {
        EXPECT_LE(worstAwayFromCorners(g), 32) << c.path << " '" << *p << "'";
      }
    }
}

}  // namespace
}  // namespace psx::render::msdf
