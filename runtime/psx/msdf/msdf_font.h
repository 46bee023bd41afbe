#pragma once
// FreeType side of the distance fields: fonts opened from files or bytes, variation axes, glyph
// outlines decomposed into shapes, and the non-zero fill of a shape at field resolution from
// FreeType's own rasteriser.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brisel/platform.h"
#include "runtime/psx/msdf/msdf_field.h"
#include "runtime/psx/msdf/msdf_shape.h"

namespace psx::render::msdf {

// One FreeType instance; null handle when FreeType did not start.
class FontLibrary {
 public:
  FontLibrary();
  ~FontLibrary();
  FontLibrary(const FontLibrary&) = delete;
  FontLibrary& operator=(const FontLibrary&) = delete;

  FT_Library handle() const { return library_; }

 private:
  FT_Library library_ = nullptr;
};

struct FontMetrics {
  double ascender = 0;
  double descender = 0;
};

class Font {
 public:
  // The largest font file read, with a wide margin: the UI's faces are under half a megabyte, and
  // a whole CJK family is near 20 MB.
  static constexpr std::uintmax_t kFileLimit = std::uintmax_t{32} << 20;

  // The file is read whole as brisel reads a file that outside hands may have put in place (only
  // a regular file of at most kFileLimit bytes, without waiting on what is there), and FreeType
  // gets its bytes. Null when it cannot be read (`unread`, when given, then says why, its reason
  // never empty) or FreeType refuses it (the reason left empty).
  static std::unique_ptr<Font> open(const FontLibrary& library, const std::string& path,
                                    brisel::platform::ReadFailure* unread = nullptr);
  // Null when FreeType refuses the bytes.
  static std::unique_ptr<Font> fromBytes(const FontLibrary& library, std::string bytes);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Sets the named variation axis (clamped to its range); false when the font has no such axis.
  bool setVariationAxis(const char* tag, double value);
  // 0 when the font has no glyph for the code point.
  uint32_t glyphIndex(uint32_t code) const;
  // The glyph's outline in em units, oriented with the ink on the left; false when it cannot be
  // loaded or is not an outline.
  bool glyphShape(uint32_t index, Shape& shape) const;
  // Line metrics in em units; false when the font gives none.
  bool metrics(FontMetrics& out) const;
  FT_Face face() const { return face_; }

 private:
  Font() = default;
  FT_Face face_ = nullptr;
  std::string bytes_;
};

// Decomposes an outline, scaling its coordinates by scale, and orients it ink-left. Zero-length
// edges are dropped; false when the outline cannot be walked.
bool shapeFromOutline(const FT_Outline& outline, double scale, Shape& shape);

// One byte per region texel (rows bottom first) from FreeType's non-zero rasteriser: kFillInk or
// kFillEmpty where the middle third of the texel is wholly covered or wholly clear, kFillEdge
// where the outline passes through it; empty when the rasteriser cannot run.
std::vector<uint8_t> rasterizeFill(const FontLibrary& library, const Shape& shape, const Projection& projection,
                                   const Region& region);

// A coloured shape's field with the sign taken from the rasteriser and clashes flattened.
void generateCorrectedMsdf(FieldBitmap& out, const FontLibrary& library, const Shape& shape,
                           const Projection& projection, const DistanceMapping& mapping, const Region& region);

}  // namespace psx::render::msdf
