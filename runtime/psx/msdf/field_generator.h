#pragma once
// Glyph fields for the outline text: a glyph of a vector font fitted to the ink box of a bitmap
// glyph cell, as a multi-channel distance field of four field texels per glyph texel. RGB hold the
// field (128 on the outline, higher inside, ±2 field texels spanning the whole range); A holds the
// median of the field moved by the shadow offset, so one tile draws both ink and shadow.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/psx/msdf/msdf_font.h"

namespace psx::render::msdf {

// Field texels per glyph texel, each way.
inline constexpr int kFieldScale = 4;

struct GlyphFieldJob {
  std::string fontFile;  // a plain file name, found through the locator
  double weight = 0;     // "wght" axis value; 0 keeps the font's default
  uint32_t code = 0;     // Unicode code point
  uint32_t cellX = 0, cellY = 0, width = 0, height = 0;  // glyph cell in glyph texels
  int inkX0 = 0, inkY0 = 0, inkX1 = 0, inkY1 = 0;      // half-open ink box in the cell, y down
  bool hasShadow = false;
  int shadowX = 0, shadowY = 0;  // glyph texels right and down
  bool keepProportions = false;  // fit by the font's line metrics instead of stretching to the box
};

class FieldGenerator {
 public:
  virtual ~FieldGenerator() = default;
  // width·4 × height·4 RGBA8 texels (R in the low byte), rows top first; empty when the glyph
  // has no outline to draw.
  virtual std::vector<uint32_t> glyphField(const GlyphFieldJob& job) = 0;
};

// Resolves a font file name to a path; false when there is no such file. The generator reads the
// path through Font::open, which takes only a regular file of a font's size.
using FontLocator = std::function<bool(const std::string& name, std::string& path)>;

// Loads each (file, weight) once with FreeType and keeps it, a font that failed as well.
class OutlineFieldGenerator final : public FieldGenerator {
 public:
  explicit OutlineFieldGenerator(FontLocator locate);
  std::vector<uint32_t> glyphField(const GlyphFieldJob& job) override;

  // Fonts opened so far (failed ones not counted).
  size_t fontsOpened() const;

 private:
  Font* font(const std::string& file, double weight);

  FontLibrary library_;
  FontLocator locate_;
  std::map<std::pair<std::string, double>, std::unique_ptr<Font>> cache_;
};

// The field of one glyph outline (em units) for the job's cell; empty for an empty or flat shape.
// metrics may be null.
std::vector<uint32_t> cellField(const FontLibrary& library, Shape shape, const FontMetrics* metrics,
                                const GlyphFieldJob& job);

}  // namespace psx::render::msdf
