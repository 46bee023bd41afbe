#pragma once
// The record planner's small geometry: triangle walks and their edges, columns and parts within a
// clip, UV slopes and strip fixes, texel steps and ranges. Included only by record_raster_setup.cpp
// (the planner's one unit), so its helpers stay internal to it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "runtime/psx/gpu/record_geometry.h"
#include "runtime/psx/gpu/record_raster_setup.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::ReadBackTexture;
using psx::present::RecordDrawState;
using psx::present::RecordVertex;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;

namespace {

// A plane's quad list from this many bytes on is stored around the caches as lines are placed.
constexpr std::size_t kStreamedQuadBytes = std::size_t{8} << 20;
// Quads are stored as two aligned 16-byte halves.
static_assert(sizeof(RecordQuad) == 32 && __STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

std::int32_t fdiv(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>(floorDiv(a, b)); }
std::int32_t cdiv(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>(ceilDiv(a, b)); }

// floor(v) as an integer, without a library call for values within 32 bits.
std::int32_t floorInt(double v) {
  if (!(v > -2147483648.0 && v < 2147483648.0)) return static_cast<std::int32_t>(std::floor(v));
  const auto i = static_cast<std::int32_t>(v);  // towards zero
  return i - (static_cast<double>(i) > v ? 1 : 0);
}

// The sub-pixel term of a position at a scale; positions at scale 1 are the native ones.
std::int32_t subTerm(float sub, std::int32_t s) {
  return s == 1 || sub == 0.0f ? 0 : floorInt(static_cast<double>(sub) * s);
}

[[gnu::always_inline]] inline RecordRect intersect(const RecordRect& a, const RecordRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

RecordRect scaled(const RecordRect& r, std::int32_t s) { return {r.x0 * s, r.y0 * s, r.x1 * s, r.y1 * s}; }


// dx * 2^32 / dy rounded away from zero, dy > 0. Upright edges, common in quads, divide nothing.
std::int64_t edgeStep(std::int64_t dx, std::int64_t dy) {
  if (dx == 0) return 0;
  std::int64_t t = static_cast<std::int64_t>(static_cast<std::uint64_t>(dx) << 32) - (dx < 0 ? dy - 1 : 0);
  if (t > 0) t += dy - 1;
  return t / dy;
}

std::int64_t edgeStart(std::int32_t x) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) << 32) + 0xFFFFF800ll;
}

std::uint32_t packColour(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16; }

// Left unset by default: the planner fills in every vertex it reads (TriVertex{} is all zero).
struct TriVertex {
  std::int32_t x, y, u, v, r, g, b;
};

// Whether three vertices lie near each other at scale s: each pair's rows less than 512 * s apart
// and its columns less than 1024 * s apart, by their wrapping 32-bit differences.
[[gnu::always_inline]] inline bool nearEachOther(const TriVertex* t, std::int32_t s) {
  static_assert(offsetof(TriVertex, y) == offsetof(TriVertex, x) + 4);
  const auto place = [t](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&t[i].x)); };
  const __m128i p0 = place(0), p1 = place(1), p2 = place(2);
  // The (column, row) differences of the pairs 0-1 and 1-2, and of 2-0 (its upper lanes 0, near).
  const __m128i d = _mm_sub_epi32(_mm_unpacklo_epi64(p1, p2), _mm_unpacklo_epi64(p0, p1));
  const __m128i e = _mm_sub_epi32(p0, p2);
  const std::int32_t columns = 1024 * s, rows = 512 * s;
  const __m128i bias = _mm_setr_epi32(columns - 1, rows - 1, columns - 1, rows - 1);
  const __m128i sign = _mm_set1_epi32(INT32_MIN);  // unsigned order from the signed compare
  const __m128i limit =
      _mm_xor_si128(_mm_setr_epi32(2 * columns - 1, 2 * rows - 1, 2 * columns - 1, 2 * rows - 1), sign);
  const auto inRange = [&](__m128i v) {
    return _mm_cmplt_epi32(_mm_xor_si128(_mm_add_epi32(v, bias), sign), limit);
  };
  return _mm_movemask_epi8(_mm_and_si128(inRange(d), inRange(e))) == 0xFFFF;
}

// A triangle's vertices sorted by row, its core vertex and its two parts; valid only when it
// draws (its edges within VRAM's extent at the scale, and an area). The planner keeps one walk
// and sets it anew for each triangle.
struct TriangleWalk {
  // The walk of the three vertices in at scale s. With native, also the walk at scale 1 of the
  // triangle whose vertices nativeIn are these divided by the scale (each exactly) and within
  // VRAM's extent: its order, core and edge steps are this walk's (a step is a ratio of
  // differences, alike at every scale), so only its parts' starts are its own (its area is left 0).
  void set(const TriVertex* in, std::int32_t s, TriangleWalk* native = nullptr, const TriVertex* nativeIn = nullptr);

  std::array<const TriVertex*, 3> v{};  // into the three vertices given, which outlive the walk
  std::int32_t core = 0;
  std::int64_t area = 0;
  // Each part with, on a native walk, the rows it marks within the clip the triangle is drawn in
  // (set there; drawn on VRAM alone, not offset or unmasked).
  std::array<PartRows, 2> rows;
  bool valid = false;

  TrianglePart& part(std::size_t slot) { return rows[slot].part; }
  const TrianglePart& part(std::size_t slot) const { return rows[slot].part; }
};

// The steps of a walk's edges (32.32 per row) and the side its long edge lies on.
struct WalkEdges {
  std::int64_t longStep, upper, lower;
  bool rightFacing;
};

// One part of a walk whose vertices are set: its rows run from vertex kStart to vertex kEnd
// (places in row order), along the long edge (longEdge: its place at row 0) and its own edge, and
// are walked upwards when kUpwards. Unless every field is wanted (they go into a triangle op), a
// part without rows keeps only its empty row range: nothing reads the rest of it.
template <int kSlot, int kStart, int kEnd, bool kUpwards>
[[gnu::always_inline]] inline void setPart(TriangleWalk& w, std::int64_t half, std::int64_t longEdge,
                                           std::int64_t longStep, std::int64_t ownStep, bool rightFacing,
                                           bool everyField) {
  const TriVertex& start = *w.v[kStart];
  const std::int32_t ys = start.y;
  const std::int32_t ye = w.v[kEnd]->y;
  TrianglePart& p = w.part(kSlot);
  if (!everyField && ys == ye) {
    p.first = p.end = 0;
    return;
  }
  // Both edges' places at row 0, in the 64-bit ring: the long edge's from its top vertex.
  const std::int64_t ownEdge = madd(edgeStart(start.x), -ys, ownStep);
  p.leftStep = rightFacing ? longStep : ownStep;
  p.rightStep = rightFacing ? ownStep : longStep;
  p.left = rightFacing ? longEdge : ownEdge;
  p.right = rightFacing ? ownEdge : longEdge;
  const std::int64_t r = kUpwards ? ys - 1 : ys;
  p.shift = static_cast<std::int32_t>(floorMod(half + r, 2 * half) - half - r);
  // Vertices in row order: the start's row is the first one unless the part runs upwards.
  p.first = (kStart < kEnd ? ys : ye) + p.shift;
  p.end = (kStart < kEnd ? ye : ys) + p.shift;
  p.half = static_cast<std::int32_t>(half);
}

// The parts of a walk whose vertices and core (kCore) are set.
template <int kCore>
[[gnu::always_inline]] inline void setParts(TriangleWalk& w, std::int32_t s, const WalkEdges& e, bool everyField) {
  constexpr int vo = kCore != 0 ? 1 : 0;
  constexpr int vp = kCore == 2 ? 1 : 0;
  const std::int64_t half = 1024 * static_cast<std::int64_t>(s);
  const std::int64_t longEdge = madd(edgeStart(w.v[0]->x), -w.v[0]->y, e.longStep);
  setPart<vo, vo, 1 - vo, vo == 1>(w, half, longEdge, e.longStep, e.upper, e.rightFacing, everyField);
  setPart<1 - vo, vp ? 2 : 1, vp ? 1 : 2, vp == 1>(w, half, longEdge, e.longStep, e.lower, e.rightFacing, everyField);
}

template <int kCore, bool kNative>
[[gnu::always_inline]] inline void setWalks(TriangleWalk& w, std::int32_t s, const WalkEdges& e, TriangleWalk* native) {
  setParts<kCore>(w, s, e, true);
  if (kNative) setParts<kCore>(*native, 1, e, false);
}

// TriangleWalk::set, with or without the native walk.
template <bool kNative>
[[gnu::noinline]] void setWalk(TriangleWalk& w, const TriVertex* in, std::int32_t s, TriangleWalk* native,
                               const TriVertex* nativeIn) {
  w.valid = false;
  if (kNative) native->valid = false;
  // With native, the caller found the native vertices near each other, whose differences these
  // are times the scale.
  if (!kNative && !nearEachOther(in, s)) return;
  unsigned c;
  if (in[0].x < in[1].x) {
    c = in[2].x < in[0].x ? 2u : 0u;
  } else {
    c = in[1].x < in[2].x ? 1u : 2u;
  }
  // A stable sort of the three by row, on their addresses and rows rather than whole vertices.
  const TriVertex *p0 = &in[0], *p1 = &in[1], *p2 = &in[2];
  std::int32_t y0 = in[0].y, y1 = in[1].y, y2 = in[2].y;
  if (y2 < y1) std::swap(p1, p2), std::swap(y1, y2);
  if (y1 < y0) std::swap(p0, p1), std::swap(y0, y1);
  if (y2 < y1) std::swap(p1, p2), std::swap(y1, y2);
  if (y2 == y0) return;
  const TriVertex &a = *p0, &b = *p1, &d = *p2;
  const std::int64_t area =
      static_cast<std::int64_t>(b.x - a.x) * (y2 - y1) - static_cast<std::int64_t>(d.x - b.x) * (y1 - y0);
  if (area == 0) return;
  w.v = {p0, p1, p2};
  w.core = p0 == &in[c] ? 0 : p1 == &in[c] ? 1 : 2;
  w.area = area;

  WalkEdges e;
  e.longStep = edgeStep(d.x - a.x, y2 - y0);
  e.upper = 0;
  if (y1 != y0) {
    e.upper = edgeStep(b.x - a.x, y1 - y0);
    e.rightFacing = e.longStep < e.upper;
  } else {
    e.rightFacing = a.x < b.x;
  }
  e.lower = y2 == y1 ? 0 : edgeStep(d.x - b.x, y2 - y1);
  if (kNative) {
    // The native vertex at the same byte offset (no division by a vertex's size and back).
    const auto nativeOf = [&](const TriVertex* p) {
      return reinterpret_cast<const TriVertex*>(reinterpret_cast<const char*>(nativeIn) +
                                                (reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(in)));
    };
    native->v = {nativeOf(p0), nativeOf(p1), nativeOf(p2)};
    native->core = w.core;
    native->area = 0;  // not worked out: only the scaled walk's area gives gradients
  }
  switch (w.core) {
    case 0: setWalks<0, kNative>(w, s, e, native); break;
    case 1: setWalks<1, kNative>(w, s, e, native); break;
    default: setWalks<2, kNative>(w, s, e, native); break;
  }
  w.valid = true;
  if (kNative) native->valid = true;
}

void TriangleWalk::set(const TriVertex* in, std::int32_t s, TriangleWalk* native, const TriVertex* nativeIn) {
  if (native != nullptr) {
    setWalk<true>(*this, in, s, native, nativeIn);
  } else {
    setWalk<false>(*this, in, s, nullptr, nullptr);
  }
}

struct Columns {
  std::int32_t x0, x1;
};

// The columns a part may cover over rows row0 ... row1 - 1, within x0 ... x1 - 1.
[[gnu::always_inline]] inline Columns coveredColumns(const TrianglePart& p, std::int32_t x0, std::int32_t row0,
                                                   std::int32_t x1, std::int32_t row1, bool unmasked) {
  const std::int64_t r0 = row0 - p.shift;
  const std::int64_t r1 = row1 - 1 - p.shift;
  const std::int64_t half = p.half;
  const auto wrap = [&](std::int64_t x) { return wrapSigned(x, half); };
  const std::int64_t left0 = madd(p.left, r0, p.leftStep) >> 32;
  const std::int64_t left1 = madd(p.left, r1, p.leftStep) >> 32;
  // Most often both lie within the ring already, unwrapped.
  const bool unwrapped = left0 >= -half && left0 < half && left1 >= -half && left1 < half;
  const std::int64_t w0 = unwrapped ? left0 : wrap(left0);
  const std::int64_t w1 = unwrapped ? left1 : wrap(left1);
  const std::int64_t d = w0 - left0;
  if (w1 - left1 != d) return {x0, x1};
  const std::int64_t right0 = (madd(p.right, r0, p.rightStep) >> 32) + d;
  const std::int64_t right1 = (madd(p.right, r1, p.rightStep) >> 32) + d;
  std::int64_t high = std::max(right0, right1);
  std::int64_t low = std::min(w0, w1);
  if (unmasked) {
    low = std::min(low, low - d);
    high = std::max(high, high - d);
  }
  return {static_cast<std::int32_t>(std::max<std::int64_t>(x0, low)),
          static_cast<std::int32_t>(std::min<std::int64_t>(x1, high))};
}

// One part of a triangle within a clip (inclusive edges) at scale s: the scaled rectangle its
// quad may cover, queued when not empty, and with a valid native walk the native rows it marks,
// marked when there are any.
struct PartInClip {
  RecordRect quad;
  bool queued = false;
  std::int32_t markFrom = 0, markTo = 0;
  bool marked = false;
};

[[gnu::always_inline]] inline PartInClip partInClip(const TriangleWalk& walk, const TriangleWalk& native,
                                                    std::size_t slot, const RecordRect& clip, std::int32_t s,
                                                    bool unmasked) {
  PartInClip in;
  const TrianglePart& part = walk.part(slot);
  const std::int32_t row0 = std::max(clip.y0 * s, part.first);
  const std::int32_t row1 = std::min((clip.y1 + 1) * s, part.end);
  if (row0 < row1) {
    const Columns cols = coveredColumns(part, clip.x0 * s, row0, (clip.x1 + 1) * s, row1, unmasked);
    in.quad = {cols.x0, row0, cols.x1, row1};
    in.queued = cols.x0 < cols.x1;
  }
  if (native.valid) {
    const TrianglePart& np = native.part(slot);
    in.markFrom = std::max(np.first, clip.y0);
    in.markTo = std::min(np.end, clip.y1 + 1);
    in.marked = in.markFrom < in.markTo;
  }
  return in;
}

// Whether a texture coordinate falls along a flipped axis: its gradient (numerators nx, ny over
// the triangle's area) falls leftwards on rows or upwards on columns while it stays on the other.
bool flips(std::int64_t nx, std::int64_t ny, std::int64_t area) {
  const auto falls = [area](std::int64_t n) { return n != 0 && (n < 0) != (area < 0); };
  return (falls(nx) && ny == 0) || (nx == 0 && falls(ny));
}

// Adds the UV flips of three vertices (which count above scale 1 only) to flipU and flipV, and
// gives V's gradient numerators (over the area) with the area's sign. A flat triangle, or one
// whose UV are flat, flips nothing and gives sign 0.
struct UvSlopes {
  std::int64_t dvdx = 0, dvdy = 0, sign = 0;
};
UvSlopes uvFlips(const std::array<TriVertex, 3>& t, bool& flipU, bool& flipV) {
  const TriVertex& a = t[0];
  const TriVertex& b = t[1];
  const TriVertex& c = t[2];
  using I = std::int64_t;
  const I area = I(a.y - c.y) * (c.x - b.x) - I(c.y - b.y) * (a.x - c.x);
  if (area == 0) return {};
  if (I(c.v - a.v) * (b.u - a.u) - I(b.v - a.v) * (c.u - a.u) == 0) return {};
  // The three terms' weights sum to zero, so each is taken relative to pc.
  const auto ddx = [&](I pa, I pb, I pc) { return -((pa - pc) * (c.y - b.y) + (pb - pc) * (a.y - c.y)); };
  const auto ddy = [&](I pa, I pb, I pc) { return (pa - pc) * (c.x - b.x) + (pb - pc) * (a.x - c.x); };
  const I dudx = ddx(a.u, b.u, c.u), dudy = ddy(a.u, b.u, c.u);
  const I dvdx = ddx(a.v, b.v, c.v), dvdy = ddy(a.v, b.v, c.v);
  if (flips(dudx, dudy, area)) flipU = true;
  if (flips(dvdx, dvdy, area)) flipV = true;
  return {dvdx, dvdy, area > 0 ? 1 : -1};
}

// The rows three vertices' edges fall by, edge i running from vertex i to vertex (i + 1) % 3, and
// the first edge among them that falls by a number of rows (-1 for none).
struct EdgeRows {
  std::array<std::int32_t, 3> dy;
  explicit EdgeRows(const TriVertex* t) : dy{t[1].y - t[0].y, t[2].y - t[1].y, t[0].y - t[2].y} {}
  int edgeWith(std::int32_t value) const {
    for (int i = 0; i < 3; ++i)
      if (dy[static_cast<std::size_t>(i)] == value) return i;
    return -1;
  }
  // The shape of the UV fix-up: a level edge, and edges s rows down and up (a one-row strip at
  // the scale).
  bool strip(std::int32_t s) const {
    const bool shared = dy[0] == 0 || dy[1] == 0 || dy[2] == 0;
    return shared && edgeWith(s) >= 0 && edgeWith(-s) >= 0;
  }
};

// UV flip detection and the fix-up of a one-row strip (EdgeRows::strip) whose V falls downwards.
// The flips count above scale 1 only.
void fixStripUv(std::array<TriVertex, 3>& t, std::int32_t s, bool& flipU, bool& flipV) {
  const UvSlopes slopes = uvFlips(t, flipU, flipV);
  if (slopes.sign == 0 || slopes.dvdx != 0 || slopes.dvdy * slopes.sign >= 0) return;
  const EdgeRows rows(t.data());
  const int down = rows.edgeWith(-s);
  t[static_cast<std::size_t>(down)].v = t[static_cast<std::size_t>((down + 1) % 3)].v - 1;
  const int up = rows.edgeWith(s);
  t[static_cast<std::size_t>((up + 1) % 3)].v = t[static_cast<std::size_t>(up)].v - 1;
}

// A texture coordinate's offsets at a scale (8.24): to a scaled pixel's centre, and the further
// one along a flipped axis.
struct TexelSteps {
  std::uint32_t centre, flip;
};
constexpr TexelSteps texelStepsAt(std::int32_t s) {
  return {static_cast<std::uint32_t>(2048 / s) << 12, 0x1000000u - (static_cast<std::uint32_t>(4096 / s) << 12)};
}
constexpr std::array<TexelSteps, 9> kTexelSteps = [] {
  std::array<TexelSteps, 9> steps{};
  for (std::int32_t s = 1; s < 9; ++s) steps[static_cast<std::size_t>(s)] = texelStepsAt(s);
  return steps;
}();
inline TexelSteps texelSteps(std::int32_t s) {
  return s > 0 && s < 9 ? kTexelSteps[static_cast<std::size_t>(s)] : texelStepsAt(s);
}

struct Clip {
  std::int32_t target;
  RecordRect r;  // inclusive edges
};

struct TexelRange {
  std::int32_t low = 256;
  std::int32_t high = -1;
  void include(std::int32_t a, std::int32_t b) {
    low = std::min({low, a, b});
    high = std::max({high, a, b});
  }
};

}  // namespace

}  // namespace psx::gpu
