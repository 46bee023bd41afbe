#include "runtime/psx/msdf/msdf_field.h"

#include <algorithm>
#include <cmath>

namespace psx::render::msdf {

namespace {

constexpr double kFar = -1e240;

// The nearest edge of one colour channel so far, by true distance, and once resolved its
// pseudo-distance.
struct ChannelPick {
  SignedDistance distance;
  const Edge* edge = nullptr;
  double param = 0;
  double pseudo = 0;
};

struct Picks {
  ChannelPick channel[3];

  void merge(const Picks& other) {
    for (int c = 0; c < 3; ++c)
      if (other.channel[c].edge && other.channel[c].distance < channel[c].distance) channel[c] = other.channel[c];
  }
  // The pseudo-distances of the picked edges. An edge farther than reach keeps its true
  // distance: its extension past a corner far away would cut through unrelated ink.
  void resolve(Vec2 origin, double reach) {
    for (ChannelPick& pick : channel) {
      if (!pick.edge) continue;
      SignedDistance d = pick.distance;
      if (std::fabs(d.distance) <= reach) pick.edge->toPseudoDistance(d, origin, pick.param);
      pick.pseudo = d.distance;
    }
  }
  // The resolved pseudo-distances (merged picks carry theirs along).
  void distances(double out[3]) const {
    for (int c = 0; c < 3; ++c) out[c] = channel[c].edge ? channel[c].pseudo : kFar;
  }
};

double median3(const double d[3]) { return std::max(std::min(d[0], d[1]), std::min(std::max(d[0], d[1]), d[2])); }

void copy3(double out[3], const double in[3]) {
  for (int c = 0; c < 3; ++c) out[c] = in[c];
}

struct PreparedEdge {
  const Edge* edge;
  Box hull;
};

struct PreparedContour {
  std::vector<PreparedEdge> edges;
  int winding;
  // The edges that won a channel at the previous texel: tried first, their distances bound
  // which other edges can still be nearer.
  mutable int recent[3] = {-1, -1, -1};
  // The edges that can be nearest, for some channel, to a point of the current tile of texels.
  std::vector<int> candidates;
};

// Texels a side of the tiles whose candidate edges are found together.
constexpr int kTile = 8;

double farthestSquared(const Box& b, Vec2 p) {
  const double dx = std::max(p.x - b.left, b.right - p.x);
  const double dy = std::max(p.y - b.bottom, b.top - p.y);
  return dx * dx + dy * dy;
}

// Keeps the edges of each contour that may be the nearest of one of their channels somewhere in
// the box. Every point of the box lies within reach[c] of some edge of colour c (one of that
// edge's ends), so an edge whose hull is farther from the whole box than that for each of its
// channels never wins one there.
void findCandidates(std::vector<PreparedContour>& contours, const Box& box) {
  for (PreparedContour& contour : contours) {
    double reach[3] = {1e300, 1e300, 1e300};
    for (const PreparedEdge& pe : contour.edges) {
      const double far = std::min(farthestSquared(box, pe.edge->start()), farthestSquared(box, pe.edge->end()));
      for (int c = 0; c < 3; ++c)
        if (pe.edge->color & (1 << c)) reach[c] = std::min(reach[c], far);
    }
    contour.candidates.clear();
    for (int i = 0; i < int(contour.edges.size()); ++i) {
      const PreparedEdge& pe = contour.edges[size_t(i)];
      const double dx = std::max({pe.hull.left - box.right, 0.0, box.left - pe.hull.right});
      const double dy = std::max({pe.hull.bottom - box.top, 0.0, box.bottom - pe.hull.top});
      double needed = 0;
      for (int c = 0; c < 3; ++c)
        if (pe.edge->color & (1 << c)) needed = std::max(needed, reach[c]);
      if (dx * dx + dy * dy <= needed) contour.candidates.push_back(i);
    }
  }
}

double boxDistanceSquared(const Box& b, Vec2 p) {
  const double dx = std::max({b.left - p.x, 0.0, p.x - b.right});
  const double dy = std::max({b.bottom - p.y, 0.0, p.y - b.top});
  return dx * dx + dy * dy;
}

// Distances of one point: each contour's picks, combined so that contours lying inside or
// outside other contours do not put false edges into the filled area.
void pointDistance(const std::vector<PreparedContour>& contours, Vec2 origin, double reach, std::vector<Picks>& picks,
                   std::vector<double>& contourMedian, std::vector<double>& contourDistance, double out[3]) {
  const size_t n = contours.size();
  for (size_t k = 0; k < n; ++k) {
    Picks& pk = picks[k];
    pk = Picks{};
    const PreparedContour& contour = contours[k];
    int winner[3] = {-1, -1, -1};
    auto visit = [&](int i) {
      const PreparedEdge& pe = contour.edges[size_t(i)];
      const uint8_t color = pe.edge->color;
      double needed = 0;
      for (int c = 0; c < 3; ++c)
        if (color & (1 << c)) needed = std::max(needed, pk.channel[c].edge ? std::fabs(pk.channel[c].distance.distance) : 1e150);
      if (boxDistanceSquared(pe.hull, origin) > needed * needed) return;
      double param = 0;
      const SignedDistance d = pe.edge->signedDistance(origin, param);
      for (int c = 0; c < 3; ++c)
        if ((color & (1 << c)) && (!pk.channel[c].edge || d < pk.channel[c].distance)) {
          pk.channel[c] = {d, pe.edge, param};
          winner[c] = i;
        }
    };
    const int* recent = contour.recent;
    for (int r = 0; r < 3; ++r)
      if (recent[r] >= 0 && (r == 0 || recent[r] != recent[0]) && (r < 2 || recent[r] != recent[1])) visit(recent[r]);
    for (int i : contour.candidates)
      if (i != recent[0] && i != recent[1] && i != recent[2]) visit(i);
    for (int c = 0; c < 3; ++c) contour.recent[c] = winner[c];
  }

  // A lone contour is the shape: its picks are the distances.
  if (n == 1) {
    picks[0].resolve(origin, reach);
    picks[0].distances(out);
    return;
  }
  Picks shape, inner, outer;
  for (size_t k = 0; k < n; ++k) {
    picks[k].resolve(origin, reach);
    picks[k].distances(&contourDistance[k * 3]);
    contourMedian[k] = median3(&contourDistance[k * 3]);
    shape.merge(picks[k]);
    if (contours[k].winding > 0 && contourMedian[k] >= 0) inner.merge(picks[k]);
    if (contours[k].winding < 0 && contourMedian[k] <= 0) outer.merge(picks[k]);
  }
  double shapeDistance[3], innerDistance[3], outerDistance[3];
  shape.distances(shapeDistance);
  inner.distances(innerDistance);
  outer.distances(outerDistance);
  const double innerScalar = median3(innerDistance);
  const double outerScalar = median3(outerDistance);

  double distance[3];
  int winding = 0;
  if (innerScalar >= 0 && std::fabs(innerScalar) <= std::fabs(outerScalar)) {
    copy3(distance, innerDistance);
    winding = 1;
    for (size_t k = 0; k < n; ++k) {
      if (contours[k].winding <= 0) continue;
      const double m = contourMedian[k];
      if (std::fabs(m) < std::fabs(outerScalar) && m > median3(distance)) copy3(distance, &contourDistance[k * 3]);
    }
  } else if (outerScalar <= 0 && std::fabs(outerScalar) < std::fabs(innerScalar)) {
    copy3(distance, outerDistance);
    winding = -1;
    for (size_t k = 0; k < n; ++k) {
      if (contours[k].winding >= 0) continue;
      const double m = contourMedian[k];
      if (std::fabs(m) < std::fabs(innerScalar) && m < median3(distance)) copy3(distance, &contourDistance[k * 3]);
    }
  } else {
    copy3(out, shapeDistance);
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    if (contours[k].winding == winding) continue;
    const double m = contourMedian[k];
    const double current = median3(distance);
    if (m * current >= 0 && std::fabs(m) < std::fabs(current)) copy3(distance, &contourDistance[k * 3]);
  }
  if (median3(distance) == median3(shapeDistance)) copy3(distance, shapeDistance);
  copy3(out, distance);
}

}  // namespace

void FieldBitmap::reset(const Region& r) {
  region = r;
  values.assign(size_t(std::max(r.width, 0)) * size_t(std::max(r.height, 0)) * 3, 0.0f);
}

float median(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

void generateMsdf(FieldBitmap& out, const Shape& shape, const Projection& projection,
                  const DistanceMapping& mapping, const Region& region) {
  out.reset(region);
  std::vector<PreparedContour> contours;
  for (const Contour& contour : shape.contours) {
    if (contour.edges.empty()) continue;
    PreparedContour pc;
    pc.winding = contour.winding();
    for (const Edge& e : contour.edges) {
      PreparedEdge pe{&e, {}};
      e.hull(pe.hull);
      pc.edges.push_back(pe);
    }
    contours.push_back(std::move(pc));
  }
  if (contours.empty()) {
    for (float& v : out.values) v = float(mapping(kFar));
    return;
  }
  // Corners need the edges' extensions only where the value range reaches.
  const double reach = std::fabs(mapping.high - mapping.low) / 2;
  std::vector<Picks> picks(contours.size());
  std::vector<double> contourMedian(contours.size());
  std::vector<double> contourDistance(contours.size() * 3);
  for (int ty = 0; ty < region.height; ty += kTile) {
    for (int tx = 0; tx < region.width; tx += kTile) {
      const int x1 = std::min(tx + kTile, region.width), y1 = std::min(ty + kTile, region.height);
      Box tile;
      tile.include(projection.toShape({region.x + tx + 0.5, region.y + ty + 0.5}));
      tile.include(projection.toShape({region.x + x1 - 0.5, region.y + y1 - 0.5}));
      findCandidates(contours, tile);
      for (int y = ty; y < y1; ++y) {
        for (int x = tx; x < x1; ++x) {
          const Vec2 origin = projection.toShape({region.x + x + 0.5, region.y + y + 0.5});
          double d[3];
          pointDistance(contours, origin, reach, picks, contourMedian, contourDistance, d);
          float* texel = out.at(x, y);
          for (int c = 0; c < 3; ++c) texel[c] = float(mapping(d[c]));
        }
      }
    }
  }
}

void correctSigns(FieldBitmap& field, const std::vector<uint8_t>& fill) {
  const size_t count = size_t(field.region.width) * size_t(field.region.height);
  if (fill.size() != count) return;
  for (size_t i = 0; i < count; ++i) {
    if (fill[i] == kFillEdge) continue;
    float* texel = &field.values[i * 3];
    const bool ink = fill[i] == kFillInk;
    const float m = median(texel);
    if (m == 0.5f || (m > 0.5f) == ink) continue;
    for (int c = 0; c < 3; ++c) texel[c] = 1.0f - texel[c];
  }
}

void correctClashes(FieldBitmap& field, const Shape& shape, const Projection& projection,
                    const DistanceMapping& mapping, double minDeviationRatio) {
  const Region& r = field.region;
  if (r.width <= 0 || r.height <= 0) return;
  std::vector<uint8_t> fixed(size_t(r.width) * size_t(r.height), 0);
  auto index = [&](int x, int y) { return size_t(y) * size_t(r.width) + size_t(x); };

  // Corners where the colour changes are what the channels keep sharp: protect the four texels
  // around each.
  for (const Contour& contour : shape.contours) {
    if (contour.edges.empty()) continue;
    const Edge* prev = &contour.edges.back();
    for (const Edge& e : contour.edges) {
      if ((prev->color & e.color) != prev->color || (prev->color & e.color) != e.color) {
        const Vec2 p = projection.toField(e.start());
        const int x0 = int(std::floor(p.x - 0.5)) - r.x;
        const int y0 = int(std::floor(p.y - 0.5)) - r.y;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const int x = x0 + dx, y = y0 + dy;
            if (x >= 0 && y >= 0 && x < r.width && y < r.height) fixed[index(x, y)] = 1;
          }
      }
      prev = &e;
    }
  }
  std::vector<float> medians(fixed.size());
  for (size_t i = 0; i < medians.size(); ++i) medians[i] = median(&field.values[i * 3]);
  // Texels with a neighbour across the edge carry it: protect them too.
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const bool in = medians[index(x, y)] > 0.5f;
      if (x + 1 < r.width && (medians[index(x + 1, y)] > 0.5f) != in) fixed[index(x, y)] = fixed[index(x + 1, y)] = 1;
      if (y + 1 < r.height && (medians[index(x, y + 1)] > 0.5f) != in) fixed[index(x, y)] = fixed[index(x, y + 1)] = 1;
    }

  // How far the value may move over one step in each direction.
  const double unit = 1.0 / (mapping.high - mapping.low);
  const double stepX = unit / std::fabs(projection.scale.x);
  const double stepY = unit / std::fabs(projection.scale.y);
  const double stepD = std::sqrt(stepX * stepX + stepY * stepY);

  // Whether a pair whose channels do not all lie on one side clashes.
  auto clashes = [&](const float* a, const float* b, double ma, double mb, double span) {
    const double reach = minDeviationRatio * span;
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : kPairs) {
      const double da = double(b[pair[0]]) - a[pair[0]];
      const double db = double(b[pair[1]]) - a[pair[1]];
      if (da == db) continue;
      const double t = (double(a[pair[1]]) - a[pair[0]]) / (da - db);
      if (!(t > 0 && t < 1)) continue;
      float v[3];
      for (int c = 0; c < 3; ++c) v[c] = float(a[c] + t * (double(b[c]) - a[c]));
      const double m = median(v);
      const double hi = std::min(ma + reach * t, mb + reach * (1 - t));
      const double lo = std::max(ma - reach * t, mb - reach * (1 - t));
      if ((m > 0.5 && hi < 0.5) || (m < 0.5 && lo > 0.5)) return true;
    }
    return false;
  };

  // Which channels of each texel lie inside: a pair whose channels all lie on one side cannot clash.
  std::vector<uint8_t> sides(fixed.size());
  for (size_t i = 0; i < sides.size(); ++i) {
    const float* v = &field.values[i * 3];
    sides[i] = uint8_t((v[0] > 0.5f) | (v[1] > 0.5f) << 1 | (v[2] > 0.5f) << 2);
  }
  std::vector<uint8_t> flatten(fixed.size(), 0);
  static constexpr int kSteps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      for (const auto& step : kSteps) {
        const int nx = x + step[0], ny = y + step[1];
        if (nx < 0 || ny < 0 || nx >= r.width || ny >= r.height) continue;
        const uint8_t side = sides[index(x, y)];
        if ((side == 0 || side == 7) && sides[index(nx, ny)] == side) continue;
        if ((fixed[index(x, y)] || flatten[index(x, y)]) && (fixed[index(nx, ny)] || flatten[index(nx, ny)])) continue;
        const double span = step[0] && step[1] ? stepD : step[0] ? stepX : stepY;
        if (!clashes(field.at(x, y), field.at(nx, ny), medians[index(x, y)], medians[index(nx, ny)], span)) continue;
        if (!fixed[index(x, y)]) flatten[index(x, y)] = 1;
        if (!fixed[index(nx, ny)]) flatten[index(nx, ny)] = 1;
      }
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      if (!flatten[index(x, y)]) continue;
      float* texel = field.at(x, y);
      const float m = median(texel);
      texel[0] = texel[1] = texel[2] = m;
    }
}

}  // namespace psx::render::msdf
