#pragma once
// Vector outlines for distance fields: line, conic and cubic edges in closed contours, each edge
// carrying the colour (a mask of the three field channels) that decides which channels it shapes.
// Coordinates are y-up; a contour keeps the ink on its left, so signed distances are positive
// inside.

#include <cstdint>
#include <vector>

namespace psx::render::msdf {

struct Vec2 {
  double x = 0;
  double y = 0;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(double s, Vec2 a) { return {s * a.x, s * a.y}; }
inline bool operator==(Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; }
inline double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
inline double length(Vec2 a) { return __builtin_sqrt(a.x * a.x + a.y * a.y); }
// Zero stays zero.
inline Vec2 normalized(Vec2 a) {
  const double l = length(a);
  return l == 0 ? Vec2{} : Vec2{a.x / l, a.y / l};
}

// Channel masks: an edge shapes every channel whose bit it carries.
enum EdgeColor : uint8_t {
  kRed = 1,
  kGreen = 2,
  kYellow = 3,
  kBlue = 4,
  kMagenta = 5,
  kCyan = 6,
  kWhite = 7,
};

// A distance with the tie-breaker between edges that meet at the nearest point: the edge whose
// direction there is more nearly perpendicular to the way to the point (smaller dot) is nearer.
struct SignedDistance {
  double distance = -1e240;
  double dot = 1;
};
inline bool operator<(const SignedDistance& a, const SignedDistance& b) {
  const double fa = __builtin_fabs(a.distance), fb = __builtin_fabs(b.distance);
  return fa < fb || (fa == fb && a.dot < b.dot);
}

struct Box {
  double left = 1e240, bottom = 1e240, right = -1e240, top = -1e240;
  bool empty() const { return left > right; }
  void include(Vec2 p);
};

struct Edge {
  enum Kind : uint8_t { kLine, kConic, kCubic };
  Kind kind = kLine;
  uint8_t color = kWhite;
  Vec2 p[4];

  static Edge line(Vec2 a, Vec2 b);
  static Edge conic(Vec2 a, Vec2 c, Vec2 b);
  static Edge cubic(Vec2 a, Vec2 c1, Vec2 c2, Vec2 b);

  Vec2 start() const { return p[0]; }
  Vec2 end() const { return p[kind == kLine ? 1 : kind == kConic ? 2 : 3]; }
  Vec2 point(double t) const;
  // The tangent at t, never zero for an edge that is not a single point.
  Vec2 direction(double t) const;
  // Nearest point on the edge (param in 0..1) and the signed distance to it.
  SignedDistance signedDistance(Vec2 origin, double& param) const;
  // Where the nearest point is an end and origin lies beyond it, the distance to the tangent line
  // through that end when it is not farther.
  void toPseudoDistance(SignedDistance& distance, Vec2 origin, double param) const;
  // Exact extent of the curve; hull() the cheaper box around the control points.
  void bounds(Box& box) const;
  void hull(Box& box) const;
  void splitInThirds(Edge out[3]) const;
  void reverse();
  bool degenerate() const;
};

struct Contour {
  std::vector<Edge> edges;
  // +1 when the contour runs counter-clockwise (ink on its left), -1 clockwise, 0 flat.
  int winding() const;
};

struct Shape {
  std::vector<Contour> contours;

  // Drops empty contours and splits single-edge contours so that colouring can give them three
  // colours.
  void normalize();
  Box bounds() const;
  bool empty() const;
  void reverse();
};

// Gives each edge a colour so that the two edges at every corner (a turn of more than
// angleThreshold radians' complement) differ in at least one channel. seed varies the choice.
void edgeColoringSimple(Shape& shape, double angleThreshold, uint64_t seed);

// Whether a turn from direction a to direction b is a corner for the given sine threshold.
bool isCorner(Vec2 a, Vec2 b, double crossThreshold);

}  // namespace psx::render::msdf
