#pragma once
// Multi-channel signed distance fields of a coloured shape: each channel holds the pseudo-distance
// to the nearest edge of its colour, so that the median of the three keeps corners sharp when the
// field is magnified. Field coordinates are y-up with texel (x, y) centred at (x + 0.5, y + 0.5).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/psx/msdf/msdf_shape.h"

namespace psx::render::msdf {

// field = (shape + translate) × scale
struct Projection {
  Vec2 scale{1, 1};
  Vec2 translate{};

  Vec2 toField(Vec2 s) const { return {(s.x + translate.x) * scale.x, (s.y + translate.y) * scale.y}; }
  Vec2 toShape(Vec2 f) const { return {f.x / scale.x - translate.x, f.y / scale.y - translate.y}; }
};

// Shape-unit distances low … high map to field values 0 … 1.
struct DistanceMapping {
  double low = -1;
  double high = 1;

  double operator()(double distance) const { return (distance - low) / (high - low); }
};

// A rectangle of field texels.
struct Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Three channels per texel of a region, rows bottom first, values unclamped.
struct FieldBitmap {
  Region region;
  std::vector<float> values;

  void reset(const Region& r);
  float* at(int x, int y) { return &values[(size_t(y) * size_t(region.width) + size_t(x)) * 3]; }
  const float* at(int x, int y) const { return &values[(size_t(y) * size_t(region.width) + size_t(x)) * 3]; }
};

float median(float a, float b, float c);
inline float median(const float* v) { return median(v[0], v[1], v[2]); }

// Fills the region's texels. Contours may overlap: a texel's channels come from the contours that
// decide its inside and outside rather than from edges buried inside other contours.
void generateMsdf(FieldBitmap& out, const Shape& shape, const Projection& projection,
                  const DistanceMapping& mapping, const Region& region);

enum FillSample : uint8_t { kFillEmpty = 0, kFillInk = 1, kFillEdge = 2 };

// Makes every texel's median agree with the fill: fill holds one FillSample per region texel (rows
// bottom first). A texel whose median lies on the other side of the edge value than a clear ink or
// empty sample is mirrored about the edge value; texels the outline passes through keep theirs. A fill of the wrong size (no rasteriser) leaves the field as it is.
void correctSigns(FieldBitmap& field, const std::vector<uint8_t>& fill);

// Finds texel pairs whose interpolated channels would put a false edge between them and flattens
// the unprotected texels of such pairs to their median. Texels around the shape's colour corners
// and texels whose neighbour lies across the edge are protected. A pair clashes when the
// interpolated median leaves the range a distance field could reach between the two texels,
// widened by minDeviationRatio, on the other side of the edge value.
void correctClashes(FieldBitmap& field, const Shape& shape, const Projection& projection,
                    const DistanceMapping& mapping, double minDeviationRatio);

}  // namespace psx::render::msdf
