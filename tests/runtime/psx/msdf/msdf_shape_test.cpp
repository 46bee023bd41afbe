// The generator on shapes whose distances are known exactly: polygons, a circle, and single
// curved edges against a densely sampled reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "runtime/psx/msdf/msdf_font.h"

namespace psx::render::msdf {
namespace {

constexpr int kSide = 48;
const DistanceMapping kMapping{-2, 2};  // field texels

Shape polygon(const std::vector<Vec2>& points) {
  Shape shape;
  shape.contours.emplace_back();
  for (size_t i = 0; i < points.size(); ++i)
    shape.contours[0].edges.push_back(Edge::line(points[i], points[(i + 1) % points.size()]));
  return shape;
}

FieldBitmap field(Shape shape) {
  shape.normalize();
  edgeColoringSimple(shape, 3.0, 0);
  FontLibrary library;
  FieldBitmap out;
  generateCorrectedMsdf(out, library, shape, Projection{}, kMapping, Region{0, 0, kSide, kSide});
  return out;
}

// Distance to a convex polygon (counter-clockwise), positive inside, and whether the nearest
// point lies strictly inside one side (where a pseudo-distance is the true distance).
double polygonDistance(const std::vector<Vec2>& poly, Vec2 p, bool* onSide = nullptr) {
  double best = 1e9;
  bool side = false;
  bool inside = true;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
    const Vec2 ab = b - a;
    if (cross(ab, p - a) < 0) inside = false;
    const double t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
    const double d = length(p - (a + t * ab));
    if (d < best) {
      best = d;
      side = t > 0 && t < 1;
    }
  }
  if (onSide) *onSide = side;
  return inside ? best : -best;
}

// The field as a shader samples it: 8-bit texels, bilinear between texel centres.
double sampledMedian(const FieldBitmap& f, double x, double y) {
  auto q = [](float v) { return std::clamp(std::floor(double(v) * 256.0), 0.0, 255.0) / 255.0; };
  const double fx = x - 0.5, fy = y - 0.5;
  const int x0 = std::clamp(int(std::floor(fx)), 0, kSide - 2), y0 = std::clamp(int(std::floor(fy)), 0, kSide - 2);
  const double tx = fx - x0, ty = fy - y0;
  double c[3];
  for (int ch = 0; ch < 3; ++ch) {
    const double a = q(f.at(x0, y0)[ch]) * (1 - tx) + q(f.at(x0 + 1, y0)[ch]) * tx;
    const double b = q(f.at(x0, y0 + 1)[ch]) * (1 - tx) + q(f.at(x0 + 1, y0 + 1)[ch]) * tx;
    c[ch] = a * (1 - ty) + b * ty;
  }
  return std::max(std::min(c[0], c[1]), std::min(std::max(c[0], c[1]), c[2]));
}

struct PolygonCase {
  const char* name;
  std::vector<Vec2> points;
};

class PolygonField : public ::testing::TestWithParam<PolygonCase> {};

TEST_P(PolygonField, DistancesAreExactAlongSidesAndCornersSurviveMagnification) {
  const std::vector<Vec2>& poly = GetParam().points;
  const FieldBitmap f = field(polygon(poly));

  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      bool onSide = false;
      const double d = polygonDistance(poly, {x + 0.5, y + 0.5}, &onSide);
      const float m = median(f.at(x, y));
      if (onSide && std::fabs(d) < 2) {
        EXPECT_NEAR(m, 0.5 + d / 4, 1e-5) << "texel " << x << "," << y;
      }
      EXPECT_EQ(m > 0.5f, d > 0) << "texel " << x << "," << y << " distance " << d;
    }

  // Four samples per texel around every corner, as a 4x magnification draws them: the median
  // keeps each sample on its side of the outline up to the corner itself.
  for (const Vec2& corner : poly)
    for (double y = corner.y - 3; y <= corner.y + 3; y += 0.25)
      for (double x = corner.x - 3; x <= corner.x + 3; x += 0.25) {
        const double d = polygonDistance(poly, {x, y});
        if (std::fabs(d) < 0.05) continue;  // the 8-bit texels place the edge this closely
        EXPECT_EQ(sampledMedian(f, x, y) > 0.5, d > 0) << GetParam().name << " at " << x << "," << y;
      }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PolygonField,
                         ::testing::Values(PolygonCase{"square", {{12, 12}, {36, 12}, {36, 36}, {12, 36}}},
                                           PolygonCase{"triangle", {{8.3, 10.1}, {40.2, 14.7}, {19.6, 39.4}}},
                                           PolygonCase{"thin wedge", {{6.5, 20.25}, {42, 24}, {6.5, 27.75}}}),
                         [](const auto& param) {
                           std::string n = param.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(CircleField, IsSymmetricAndExact) {
  // Four cubic quarter arcs; the cubic circle is within 0.03 % of the radius.
  const double c = 24, r = 14, k = 0.5522847498 * r;
  Shape shape;
  shape.contours.emplace_back();
  auto& edges = shape.contours[0].edges;
  edges.push_back(Edge::cubic({c + r, c}, {c + r, c + k}, {c + k, c + r}, {c, c + r}));
  edges.push_back(Edge::cubic({c, c + r}, {c - k, c + r}, {c - r, c + k}, {c - r, c}));
  edges.push_back(Edge::cubic({c - r, c}, {c - r, c - k}, {c - k, c - r}, {c, c - r}));
  edges.push_back(Edge::cubic({c, c - r}, {c + k, c - r}, {c + r, c - k}, {c + r, c}));
  const FieldBitmap f = field(shape);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float m = median(f.at(x, y));
      EXPECT_NEAR(m, median(f.at(kSide - 1 - x, y)), 1e-4);
      EXPECT_NEAR(m, median(f.at(x, kSide - 1 - y)), 1e-4);
      EXPECT_NEAR(m, median(f.at(y, x)), 1e-4);
      const double d = r - std::hypot(x + 0.5 - c, y + 0.5 - c);
      if (std::fabs(d) < 2) {
        EXPECT_NEAR(m, 0.5 + d / 4, 0.003) << x << "," << y;
      }
    }
}

TEST(ShapeEdges, CurveDistancesMatchADenselySampledReference) {
  const Edge edges[] = {
      Edge::conic({0, 0}, {10, 20}, {20, 0}),
      Edge::conic({0, 0}, {30, 1}, {2, 3}),  // folds back on itself
      Edge::cubic({0, 0}, {0, 20}, {20, 20}, {20, 0}),
      Edge::cubic({0, 0}, {25, 15}, {-5, 15}, {20, 0}),  // a loop
      Edge::cubic({0, 0}, {0, 0}, {20, 20}, {20, 0}),    // control point on an end
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-10, 30);
  for (const Edge& e : edges)
    for (int i = 0; i < 100; ++i) {
      const Vec2 p{coord(rng), coord(rng)};
      double best = 1e9;
      for (int k = 0; k <= 20000; ++k) best = std::min(best, length(e.point(k / 20000.0) - p));
      double param = 0;
      const SignedDistance d = e.signedDistance(p, param);
      EXPECT_NEAR(std::fabs(d.distance), best, 2e-3) << "edge kind " << int(e.kind) << " at " << p.x << "," << p.y;
      EXPECT_NEAR(length(e.point(param) - p), std::fabs(d.distance), 2e-3);
    }
}

TEST(EdgeColoring, EveryCornerChangesColourAndSmoothContoursStayWhite) {
  FontLibrary library;
  auto font = Font::open(library, KESTRUN_FONT_DEJAVU);
  ASSERT_TRUE(font);
  const double crossThreshold = std::sin(3.0);
  for (uint32_t code : std::u32string(U"AKMWXaegks&@%O0o8\u00E6")) {
    Shape shape;
    ASSERT_TRUE(font->glyphShape(font->glyphIndex(code), shape));
    shape.normalize();
    edgeColoringSimple(shape, 3.0, 0);
    for (const Contour& contour : shape.contours) {
      const Edge* prev = &contour.edges.back();
      for (const Edge& e : contour.edges) {
        EXPECT_GE(std::popcount(unsigned(e.color)), 2) << "U+" << std::hex << code;
        if (isCorner(normalized(prev->direction(1)), normalized(e.direction(0)), crossThreshold)) {
          EXPECT_NE(prev->color, e.color) << "corner of U+" << std::hex << code;
          EXPECT_NE(prev->color & e.color, prev->color);
        }
        prev = &e;
      }
    }
  }
  // A contour without corners keeps one colour for all channels.
  Shape circle;
  circle.contours.emplace_back();
  circle.contours[0].edges = {Edge::conic({1, 0}, {1, 1}, {0, 1}), Edge::conic({0, 1}, {-1, 1}, {-1, 0}),
                              Edge::conic({-1, 0}, {-1, -1}, {0, -1}), Edge::conic({0, -1}, {1, -1}, {1, 0})};
  edgeColoringSimple(circle, 3.0, 0);
  for (const Edge& e : circle.contours[0].edges) EXPECT_EQ(e.color, kWhite);
}

TEST(ShapeOutline, OrientsBothOutlineConventionsInkLeft) {
  // DejaVu is TrueType (ink right of clockwise outer contours), Cantarell is CFF (ink left):
  // both come out with the outer contour of 'O' counter-clockwise and its hole clockwise.
  FontLibrary library;
  for (const char* path : {KESTRUN_FONT_DEJAVU, KESTRUN_FONT_CANTARELL}) {
    auto font = Font::open(library, path);
    ASSERT_TRUE(font) << path;
    Shape shape;
    ASSERT_TRUE(font->glyphShape(font->glyphIndex('O'), shape));
    ASSERT_EQ(shape.contours.size(), 2u) << path;
    Box a, b;
    for (const Edge& e : shape.contours[0].edges) e.bounds(a);
    for (const Edge& e : shape.contours[1].edges) e.bounds(b);
    const bool firstOuter = a.right - a.left > b.right - b.left;
    EXPECT_EQ(shape.contours[firstOuter ? 0 : 1].winding(), 1) << path;
    EXPECT_EQ(shape.contours[firstOuter ? 1 : 0].winding(), -1) << path;
  }
}

}  // namespace
}  // namespace psx::render::msdf
