/*
 * Turns a glyph job into a packed distance-field cell. glyphField takes the font from a cache,
 * reads the glyph's outline in em units and hands it to cellField, which fits it to the ink box in
 * y-up field texels, computes just the region around ink and shadow, and packs that into a
 * top-row-first RGBA8 cell. The cache and its faces change during calls without a lock, so calls
 * on one generator must not overlap.
 */
#include "runtime/psx/msdf/field_generator.h"

#include <algorithm>
#include <cmath>

#include "brisel/log.h"

namespace psx::render::msdf {

namespace {

const brisel::Channel kOutline{"outline"};

// Edge colouring: corners sharper than this many radians' complement keep their point.
constexpr double kCornerAngle = 3.0;
// Field texels on each side of the outline that the value range spans.
constexpr double kSpread = 2.0;
// Texels computed around the ink box beyond what the glyph and its shadow cover.
constexpr int kMargin = 5;

// The factor 256 puts the outline, 0.5, exactly on 128. 1.0 would give 256 and is clamped to 255;
// negative values, which the unclamped field can hold, become 0.
uint32_t byteOf(float v) {
  const double scaled = double(v) * 256.0;
  return uint32_t(std::clamp(scaled, 0.0, 255.0));
}

// A title names its fonts by plain file name; anything that could leave the asset directory is
// treated as missing.
bool plainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

}  // namespace

std::vector<uint32_t> cellField(const FontLibrary& library, Shape shape, const FontMetrics* metrics,
                                const GlyphFieldJob& job) {
  const int W = kFieldScale * int(job.width), H = kFieldScale * int(job.height);
  if (W <= 0 || H <= 0) return {};
  shape.normalize();
  if (shape.empty()) return {};
  edgeColoringSimple(shape, kCornerAngle, 0);
  const Box bounds = shape.bounds();
  const double l = bounds.left, b = bounds.bottom, r = bounds.right, t = bounds.top;
  if (!(r - l > 0) || !(t - b > 0)) return {};

  const double X0 = kFieldScale * job.inkX0, X1 = kFieldScale * job.inkX1;
  // The ink box counts y down and the field counts it up, so the edges swap: height 16 with inkY0
  // 2 and inkY1 12 gives Y0 = 4 × (16 − 12) = 16 and Y1 = 4 × (16 − 2) = 56.
  const double Y0 = kFieldScale * (int(job.height) - job.inkY1), Y1 = kFieldScale * (int(job.height) - job.inkY0);
  if (!(X1 > X0) || !(Y1 > Y0)) return {};
  const double sx = (X1 - X0) / (r - l), sy = (Y1 - Y0) / (t - b);

  const int e = job.hasShadow ? kFieldScale * job.shadowX : 0;
  const int f = job.hasShadow ? -kFieldScale * job.shadowY : 0;
  const double R = std::max(X1, double(W - std::max(e, 0)));

  double scaleX = sx, glyphWidth, originX;
  if (job.keepProportions) {
    double m = sx;
    // Horizontal scale at which the font's line height fills the cell: 64 field rows with ascender
    // 0.8 and descender -0.2 give 64 texels per em. It is then raised to at least sx and capped by
    // sy and by the room up to R; the vertical scale stays sy.
    if (metrics && metrics->ascender > metrics->descender) m = H / (metrics->ascender - metrics->descender);
    scaleX = std::min({std::max(m, sx), sy, R / (r - l)});
    glyphWidth = (r - l) * scaleX;
    originX = std::max(0.0, std::min((X0 + X1 - glyphWidth) / 2, R - glyphWidth));
  } else {
    glyphWidth = (r - l) * scaleX;
    originX = X0;
  }

  const int left = std::max(0, int(std::min(originX, X0) + std::min(e, 0) - kMargin));
  const int bottom = std::max(0, int(Y0 + std::min(f, 0) - kMargin));
  const int right = std::min(W, int(std::max(originX + glyphWidth, X1) + std::max(e, 0) + kMargin));
  const int top = std::min(H, int(Y1 + std::max(f, 0) + kMargin));
  std::vector<uint32_t> field(size_t(W) * size_t(H), 0);
  if (right <= left || top <= bottom) return field;

  Projection projection;
  projection.scale = {scaleX, sy};
  projection.translate = {originX / scaleX - l, Y0 / sy - b};
  // The range is in shape units, so the smaller scale decides it: scales 40 and 50 give 2 / 40 =
  // 0.05 em, which is 2 texels across and 2.5 texels up.
  const double range = kSpread / std::min(scaleX, sy);
  const DistanceMapping mapping{-range, range};
  const Region region{left, bottom, right - left, top - bottom};
  FieldBitmap bitmap;
  generateCorrectedMsdf(bitmap, library, shape, projection, mapping, region);

  for (int y = 0; y < region.height; ++y) {
    for (int x = 0; x < region.width; ++x) {
      const float* c = bitmap.at(x, y);
      uint32_t texel = byteOf(c[0]) | byteOf(c[1]) << 8 | byteOf(c[2]) << 16;
      // The shadow at a texel is the ink found one offset back. Where that source lies outside the
      // region, alpha stays 0.
      const int sxr = x - e, syr = y - f;
      if (job.hasShadow && sxr >= 0 && syr >= 0 && sxr < region.width && syr < region.height)
        texel |= byteOf(median(bitmap.at(sxr, syr))) << 24;
      field[size_t(H - 1 - (region.y + y)) * size_t(W) + size_t(region.x + x)] = texel;
    }
  }
  return field;
}

OutlineFieldGenerator::OutlineFieldGenerator(FontLocator locate) : locate_(std::move(locate)) {}

size_t OutlineFieldGenerator::fontsOpened() const {
  size_t n = 0;
  for (const auto& [key, font] : cache_) n += font != nullptr;
  return n;
}

Font* OutlineFieldGenerator::font(const std::string& file, double weight) {
  const auto key = std::make_pair(file, weight);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();
  // The empty slot goes in before any check, so each failure below leaves a null entry and later
  // calls return it without trying or logging again.
  std::unique_ptr<Font>& slot = cache_[key];
  if (!library_.handle()) return nullptr;
  if (!plainFileName(file)) {
    brisel::error(kOutline.name(), "asset MISSING: {} (a font is named by a plain file name)", file);
    return nullptr;
  }
  std::string path;
  if (!locate_ || !locate_(file, path)) return nullptr;
  brisel::platform::ReadFailure unread;
  slot = Font::open(library_, path, &unread);
  // Font::open fills unread when reading fails and clears it when the bytes were read, so the
  // reason tells a read error from data FreeType could not open.
  if (!slot && !unread.reason.empty()) {
    brisel::error(kOutline.name(), "font {} cannot be read: {}; its glyphs keep their bitmaps",
                  path, unread.reason);
    return nullptr;
  }
  if (!slot) {
    brisel::error(kOutline.name(), "font {} present but FreeType rejected it", path);
    return nullptr;
  }
  if (weight != 0 && !slot->setVariationAxis("wght", weight))
    brisel::error(kOutline.name(), "font {} has no weight axis to set to {}", path, weight);
  return slot.get();
}

std::vector<uint32_t> OutlineFieldGenerator::glyphField(const GlyphFieldJob& job) {
  Font* f = font(job.fontFile, job.weight);
  Shape shape;
  // Index 0 is FreeType's answer for a character the font lacks; it is refused here so the font's
  // placeholder glyph is not drawn.
  const uint32_t index = f ? f->glyphIndex(job.code) : 0;
  if (!f || index == 0 || !f->glyphShape(index, shape) || shape.empty()) {
    brisel::error(kOutline.name(), "no outline for the glyph at ({}, {}) (U+{:04X}); it draws its bitmap", job.cellX,
                  job.cellY, job.code);
    return {};
  }
  FontMetrics metrics;
  const bool haveMetrics = f->metrics(metrics);
  return cellField(library_, std::move(shape), haveMetrics ? &metrics : nullptr, job);
}

}  // namespace psx::render::msdf
