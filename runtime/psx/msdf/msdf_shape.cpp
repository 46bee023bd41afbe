#include "runtime/psx/msdf/msdf_shape.h"

#include <algorithm>
#include <cmath>

namespace psx::render::msdf {

namespace {

constexpr double kEpsilon = 1e-14;
// Samples and at most this many Newton steps for the nearest point on a cubic: enough for a
// sixty-fourth of a texel at glyph sizes, checked against a densely sampled reference in the
// tests. A step smaller than kCubicSettled (in the curve's parameter) ends the search.
constexpr int kCubicSamples = 8;
constexpr int kCubicSteps = 12;
constexpr double kCubicSettled = 1e-5;

int solveQuadratic(double x[2], double a, double b, double c) {
  if (a == 0 || std::fabs(b) > 1e12 * std::fabs(a)) {
    if (b == 0) return 0;
    x[0] = -c / b;
    return 1;
  }
  double d = b * b - 4 * a * c;
  if (d > 0) {
    d = std::sqrt(d);
    x[0] = (-b + d) / (2 * a);
    x[1] = (-b - d) / (2 * a);
    return 2;
  }
  if (d == 0) {
    x[0] = -b / (2 * a);
    return 1;
  }
  return 0;
}

// Real roots of x^3 + a x^2 + b x + c.
int solveCubicNormed(double x[3], double a, double b, double c) {
  const double a2 = a * a;
  double q = (a2 - 3 * b) / 9;
  const double r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
  const double r2 = r * r;
  const double q3 = q * q * q;
  a /= 3;
  if (r2 < q3) {
    double t = r / std::sqrt(q3);
    t = std::clamp(t, -1.0, 1.0);
    t = std::acos(t);
    q = -2 * std::sqrt(q);
    x[0] = q * std::cos(t / 3) - a;
    x[1] = q * std::cos((t + 2 * M_PI) / 3) - a;
    x[2] = q * std::cos((t - 2 * M_PI) / 3) - a;
    return 3;
  }
  const double u = (r < 0 ? 1 : -1) * std::cbrt(std::fabs(r) + std::sqrt(r2 - q3));
  const double v = u == 0 ? 0 : q / u;
  x[0] = (u + v) - a;
  if (u == v || std::fabs(u - v) < 1e-12 * std::fabs(u + v)) {
    x[1] = -0.5 * (u + v) - a;
    return 2;
  }
  return 1;
}

int solveCubic(double x[3], double a, double b, double c, double d) {
  if (a != 0) {
    const double bn = b / a;
    if (std::fabs(bn) < 1e6) return solveCubicNormed(x, bn, c / a, d / a);
  }
  return solveQuadratic(x, b, c, d);
}

double nonZeroSign(double v) { return v < 0 ? -1 : 1; }

void includeQuadraticExtremes(Box& box, const Edge& e) {
  // Roots of the derivative of each coordinate.
  const Vec2 a = e.p[1] - e.p[0];
  const Vec2 b = e.p[2] - e.p[1] - a;
  for (int axis = 0; axis < 2; ++axis) {
    const double num = axis ? a.y : a.x;
    const double den = axis ? b.y : b.x;
    if (den == 0) continue;
    const double t = -num / den;
    if (t > 0 && t < 1) box.include(e.point(t));
  }
}

void includeCubicExtremes(Box& box, const Edge& e) {
  const Vec2 a0 = e.p[1] - e.p[0];
  const Vec2 a1 = 2.0 * (e.p[2] - e.p[1] - a0);
  const Vec2 a2 = e.p[3] - 3.0 * e.p[2] + 3.0 * e.p[1] - e.p[0];
  for (int axis = 0; axis < 2; ++axis) {
    double t[2];
    const int n = axis ? solveQuadratic(t, a2.y, a1.y, a0.y) : solveQuadratic(t, a2.x, a1.x, a0.x);
    for (int i = 0; i < n; ++i)
      if (t[i] > 0 && t[i] < 1) box.include(e.point(t[i]));
  }
}

}  // namespace

void Box::include(Vec2 p) {
  left = std::min(left, p.x);
  bottom = std::min(bottom, p.y);
  right = std::max(right, p.x);
  top = std::max(top, p.y);
}

Edge Edge::line(Vec2 a, Vec2 b) {
  Edge e;
  e.kind = kLine;
  e.p[0] = a;
  e.p[1] = b;
  return e;
}

Edge Edge::conic(Vec2 a, Vec2 c, Vec2 b) {
  // A conic whose control point sits on an end is a line.
  if (c == a || c == b) return line(a, b);
  Edge e;
  e.kind = kConic;
  e.p[0] = a;
  e.p[1] = c;
  e.p[2] = b;
  return e;
}

Edge Edge::cubic(Vec2 a, Vec2 c1, Vec2 c2, Vec2 b) {
  if ((c1 == a || c1 == b) && (c2 == a || c2 == b)) return line(a, b);
  Edge e;
  e.kind = kCubic;
  e.p[0] = a;
  e.p[1] = c1;
  e.p[2] = c2;
  e.p[3] = b;
  return e;
}

Vec2 Edge::point(double t) const {
  const double s = 1 - t;
  switch (kind) {
    case kLine: return s * p[0] + t * p[1];
    case kConic: return (s * s) * p[0] + (2 * s * t) * p[1] + (t * t) * p[2];
    case kCubic:
      return (s * s * s) * p[0] + (3 * s * s * t) * p[1] + (3 * s * t * t) * p[2] + (t * t * t) * p[3];
  }
  return {};
}

Vec2 Edge::direction(double t) const {
  switch (kind) {
    case kLine: return p[1] - p[0];
    case kConic: {
      const Vec2 d = (1 - t) * (p[1] - p[0]) + t * (p[2] - p[1]);
      if (d.x == 0 && d.y == 0) return p[2] - p[0];
      return d;
    }
    case kCubic: {
      const double s = 1 - t;
      const Vec2 d = (s * s) * (p[1] - p[0]) + (2 * s * t) * (p[2] - p[1]) + (t * t) * (p[3] - p[2]);
      if (d.x == 0 && d.y == 0) {
        if (t == 0) return p[2] - p[0];
        if (t == 1) return p[3] - p[1];
      }
      return d;
    }
  }
  return {};
}

SignedDistance Edge::signedDistance(Vec2 origin, double& param) const {
  if (kind == kLine) {
    const Vec2 aq = origin - p[0];
    const Vec2 ab = p[1] - p[0];
    const double t = dot(aq, ab) / dot(ab, ab);
    param = t;
    // With the foot of the perpendicular inside the segment no end is nearer.
    if (t > 0 && t < 1) return {cross(ab, aq) / length(ab), 0};
    const Vec2 eq = (t > 0.5 ? p[1] : p[0]) - origin;
    return {nonZeroSign(cross(ab, aq)) * length(eq), std::fabs(dot(normalized(ab), normalized(eq)))};
  }

  // Ends first: the nearest point may be either end. The sign is taken once, at the nearest point,
  // from the curve's offset from origin there and its direction.
  const Vec2 qa = p[0] - origin;
  const Vec2 qb = end() - origin;
  double best = length(qa);
  double bestT = 0;
  if (const double l = length(qb); l < best) {
    best = l;
    bestT = 1;
  }
  const Vec2 ab = p[1] - p[0];
  const Vec2 br = p[2] - p[1] - ab;
  Vec2 nearest{}, heading{};
  if (kind == kConic) {
    const double a = dot(br, br);
    const double b = 3 * dot(ab, br);
    const double c = 2 * dot(ab, ab) + dot(qa, br);
    const double d = dot(qa, ab);
    double t[3];
    const int n = solveCubic(t, a, b, c, d);
    for (int i = 0; i < n; ++i) {
      if (!(t[i] > 0 && t[i] < 1)) continue;
      const Vec2 q = qa + (2 * t[i]) * ab + (t[i] * t[i]) * br;
      const double l = length(q);
      if (l < best) {
        best = l;
        bestT = t[i];
        nearest = q;
        heading = ab + t[i] * br;
      }
    }
  } else {
    // The squared distance at evenly spaced samples. Around each sample nearer than both
    // neighbours the slope of the squared distance changes sign between the sample and one
    // neighbour; Newton's method finds that root, bisecting where a step would leave the bracket.
    const Vec2 as = (p[3] - p[2]) - (p[2] - p[1]) - br;
    const auto offset = [&](double t) { return qa + (3 * t) * ab + (3 * t * t) * br + (t * t * t) * as; };
    const auto tangent = [&](double t) { return 3.0 * ab + (6 * t) * br + (3 * t * t) * as; };
    const auto slope = [&](double t) { return dot(offset(t), tangent(t)); };
    double sampled[kCubicSamples + 1];
    for (int i = 0; i <= kCubicSamples; ++i) {
      const Vec2 q = offset(double(i) / kCubicSamples);
      sampled[i] = dot(q, q);
    }
    for (int i = 0; i <= kCubicSamples; ++i) {
      if ((i > 0 && sampled[i - 1] < sampled[i]) || (i < kCubicSamples && sampled[i + 1] < sampled[i])) continue;
      double t = double(i) / kCubicSamples;
      // A flat start at an end (a control point on it) searches inwards.
      const double flat = slope(t);
      const double g = flat != 0 ? flat : i == 0 ? -1 : i == kCubicSamples ? 1 : 0;
      if (g == 0) {
        if (!(t > 0 && t < 1)) continue;
      } else {
        // The neighbour on the downhill side closes the bracket: lo has a falling, hi a rising slope.
        // Without one (a tight turn between two samples) the search may not leave the samples'
        // interval.
        const int other = g > 0 ? i - 1 : i + 1;
        const bool inside = other >= 0 && other <= kCubicSamples;
        const double u = inside ? double(other) / kCubicSamples : t;
        const bool bracketed = inside && (slope(u) > 0) != (g > 0);
        double lo = bracketed ? std::min(t, u) : 0, hi = bracketed ? std::max(t, u) : 1;
        // Inside the bracket the search starts at the vertex of the parabola through the three
        // samples, which lies close to the nearest point.
        if (bracketed && i > 0 && i < kCubicSamples) {
          const double bend = sampled[i - 1] - 2 * sampled[i] + sampled[i + 1];
          const double vertex = t + (sampled[i - 1] - sampled[i + 1]) / (2 * bend * kCubicSamples);
          if (bend > 0 && vertex > lo && vertex < hi) t = vertex;
        }
        for (int step = 0; step < kCubicSteps; ++step) {
          const Vec2 q = offset(t), d1t = tangent(t);
          const double gt = dot(q, d1t);
          if (gt == 0 && t > lo && t < hi) break;
          if (bracketed && gt < 0) lo = t;
          if (bracketed && gt > 0) hi = t;
          const double den = dot(d1t, d1t) + dot(q, 6.0 * br + (6 * t) * as);
          double next = den > 0 ? t - gt / den : lo - 1;
          if (!bracketed && !(next > 0 && next < 1)) break;
          if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
          const double move = next - t;
          t = next;
          if (std::fabs(move) < kCubicSettled) break;
        }
      }
      if (!(t > 0 && t < 1)) continue;
      const Vec2 q = offset(t);
      const double l = length(q);
      if (l < best) {
        best = l;
        bestT = t;
        nearest = q;
        heading = tangent(t);
      }
    }
  }
  param = bestT;
  if (bestT == 0) {
    const Vec2 d0 = direction(0);
    return {nonZeroSign(cross(d0, origin - p[0])) * best, std::fabs(dot(normalized(d0), normalized(qa)))};
  }
  if (bestT == 1) {
    const Vec2 d1 = direction(1);
    return {nonZeroSign(cross(d1, origin - end())) * best, std::fabs(dot(normalized(d1), normalized(qb)))};
  }
  return {nonZeroSign(cross(heading, Vec2{} - nearest)) * best, 0};
}

void Edge::toPseudoDistance(SignedDistance& distance, Vec2 origin, double param) const {
  if (param <= 0) {
    const Vec2 dir = normalized(direction(0));
    const Vec2 aq = origin - p[0];
    if (dot(aq, dir) < 0) {
      const double pseudo = cross(dir, aq);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  } else if (param >= 1) {
    const Vec2 dir = normalized(direction(1));
    const Vec2 bq = origin - end();
    if (dot(bq, dir) > 0) {
      const double pseudo = cross(dir, bq);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  }
}

void Edge::hull(Box& box) const {
  const int n = kind == kLine ? 2 : kind == kConic ? 3 : 4;
  for (int i = 0; i < n; ++i) box.include(p[i]);
}

void Edge::bounds(Box& box) const {
  box.include(start());
  box.include(end());
  if (kind == kConic) includeQuadraticExtremes(box, *this);
  if (kind == kCubic) includeCubicExtremes(box, *this);
}

void Edge::splitInThirds(Edge out[3]) const {
  for (int i = 0; i < 3; ++i) {
    const double t0 = i / 3.0, t1 = (i + 1) / 3.0;
    Edge e;
    e.kind = kind;
    e.color = color;
    if (kind == kLine) {
      e.p[0] = point(t0);
      e.p[1] = point(t1);
    } else if (kind == kConic) {
      // The sub-curve's control point: h times the half-derivative past its start.
      const Vec2 a = point(t0), b = point(t1);
      const Vec2 c = a + (t1 - t0) * direction(t0);
      e.p[0] = a;
      e.p[1] = c;
      e.p[2] = b;
    } else {
      const double h = t1 - t0;
      const Vec2 a = point(t0), b = point(t1);
      e.p[0] = a;
      // The control points sit a third of h times the derivative away from the ends.
      auto third = [&](double t) {
        const double s = 1 - t;
        return (s * s) * (p[1] - p[0]) + (2 * s * t) * (p[2] - p[1]) + (t * t) * (p[3] - p[2]);
      };
      e.p[1] = a + h * third(t0);
      e.p[2] = b - h * third(t1);
      e.p[3] = b;
    }
    out[i] = e;
  }
}

void Edge::reverse() {
  if (kind == kLine) std::swap(p[0], p[1]);
  if (kind == kConic) std::swap(p[0], p[2]);
  if (kind == kCubic) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  }
}

bool Edge::degenerate() const {
  const int n = kind == kLine ? 2 : kind == kConic ? 3 : 4;
  for (int i = 1; i < n; ++i)
    if (!(p[i] == p[0])) return false;
  return true;
}

int Contour::winding() const {
  double total = 0;
  for (const Edge& e : edges) {
    constexpr int kSteps = 4;
    Vec2 prev = e.start();
    for (int i = 1; i <= kSteps; ++i) {
      const Vec2 q = e.point(double(i) / kSteps);
      total += cross(prev, q);
      prev = q;
    }
  }
  return total > 0 ? 1 : total < 0 ? -1 : 0;
}

void Shape::normalize() {
  std::erase_if(contours, [](const Contour& c) { return c.edges.empty(); });
  for (Contour& contour : contours) {
    if (contour.edges.size() != 1) continue;
    Edge parts[3];
    contour.edges[0].splitInThirds(parts);
    contour.edges.assign(parts, parts + 3);
  }
}

Box Shape::bounds() const {
  Box box;
  for (const Contour& c : contours)
    for (const Edge& e : c.edges) e.bounds(box);
  return box;
}

bool Shape::empty() const {
  for (const Contour& c : contours)
    if (!c.edges.empty()) return false;
  return true;
}

void Shape::reverse() {
  for (Contour& c : contours) {
    std::reverse(c.edges.begin(), c.edges.end());
    for (Edge& e : c.edges) e.reverse();
  }
}

bool isCorner(Vec2 a, Vec2 b, double crossThreshold) {
  return dot(a, b) <= 0 || std::fabs(cross(a, b)) > crossThreshold;
}

namespace {

// The next of the three two-channel colours after color, skipping banned.
uint8_t switchColor(uint8_t color, uint64_t& seed, uint8_t banned) {
  static constexpr uint8_t kCycle[3] = {kCyan, kMagenta, kYellow};
  int at = 0;
  for (int i = 0; i < 3; ++i)
    if (kCycle[i] == color) at = i;
  const int step = 1 + int(seed & 1);
  seed >>= 1;
  uint8_t next = kCycle[(at + step) % 3];
  if (next == banned) next = kCycle[(at + 3 - step) % 3];
  return next;
}

}  // namespace

void edgeColoringSimple(Shape& shape, double angleThreshold, uint64_t seed) {
  const double crossThreshold = std::sin(angleThreshold);
  for (Contour& contour : shape.contours) {
    std::vector<Edge>& edges = contour.edges;
    if (edges.empty()) continue;
    std::vector<size_t> corners;
    Vec2 prev = normalized(edges.back().direction(1));
    for (size_t i = 0; i < edges.size(); ++i) {
      if (isCorner(prev, normalized(edges[i].direction(0)), crossThreshold)) corners.push_back(i);
      prev = normalized(edges[i].direction(1));
    }

    if (corners.empty()) {
      // A smooth contour: every channel follows it.
      for (Edge& e : edges) e.color = kWhite;
      continue;
    }
    uint8_t color = switchColor(kWhite, seed, 0);
    if (corners.size() == 1) {
      // A teardrop: three colours around the contour so the one corner stays sharp.
      const uint8_t colors[3] = {color, kWhite, switchColor(color, seed, 0)};
      std::rotate(edges.begin(), edges.begin() + long(corners[0]), edges.end());
      if (edges.size() < 3) {
        std::vector<Edge> parts;
        for (const Edge& e : edges) {
          Edge third[3];
          e.splitInThirds(third);
          parts.insert(parts.end(), third, third + 3);
        }
        edges = std::move(parts);
      }
      const size_t m = edges.size();
      for (size_t i = 0; i < m; ++i) edges[i].color = colors[(3 * i) / m];
      continue;
    }
    // Several corners: one colour per stretch between corners, the last differing from the first.
    const size_t m = edges.size();
    const size_t start = corners[0];
    const uint8_t initial = color;
    size_t spline = 0;
    for (size_t i = 0; i < m; ++i) {
      const size_t at = (start + i) % m;
      if (spline + 1 < corners.size() && corners[spline + 1] == at) {
        ++spline;
        color = switchColor(color, seed, spline == corners.size() - 1 ? initial : 0);
      }
      edges[at].color = color;
    }
  }
}

}  // namespace psx::render::msdf
