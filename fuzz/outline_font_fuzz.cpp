// Font bytes through FreeType and the distance-field generator: whatever the file holds, loading,
// setting the weight axis and making glyph fields must neither crash nor read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/psx/msdf/field_generator.h"

using namespace psx::render::msdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FontLibrary library;
  if (size < 4) return 0;
  // The first bytes pick the weight and a code point; the rest is the font file.
  const double weight = 100.0 + data[0] * 4;
  const uint32_t code = uint32_t(data[1]) | uint32_t(data[2]) << 8;
  const bool proportional = data[3] & 1;
  auto font =
      Font::fromBytes(library, std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
  if (!font) return 0;
  font->setVariationAxis("wght", weight);
  FontMetrics metrics;
  const bool haveMetrics = font->metrics(metrics);
  for (uint32_t c : {code, uint32_t('A'), uint32_t('g')}) {
    Shape shape;
    const uint32_t index = font->glyphIndex(c);
    if (index == 0 || !font->glyphShape(index, shape)) continue;
    GlyphFieldJob job;
    job.code = c;
    job.width = 6;
    job.height = 8;
    job.inkX0 = 1;
    job.inkY0 = 1;
    job.inkX1 = 5;
    job.inkY1 = 7;
    job.hasShadow = c == 'g';
    job.shadowX = 1;
    job.shadowY = 1;
    job.keepProportions = proportional;
    cellField(library, std::move(shape), haveMetrics ? &metrics : nullptr, job);
  }
  return 0;
}
