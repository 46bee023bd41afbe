#include "runtime/psx/gpu/record_raster_setup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include <emmintrin.h>

#include "brisel/log.h"
#include "runtime/psx/gpu/record_geometry.h"
#include "runtime/psx/gpu/record_part_rows.h"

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

TransferRects wrappedRects(const VramRect& rect) {
  TransferRects out;
  if (rect.height < 1 || rect.width < 1) return out;
  const std::int32_t x0 = rect.x & 0x3FF;
  const std::int32_t w = std::min(rect.width, kVramWidth);
  const std::int32_t y0 = rect.y & 0x1FF;
  const std::int32_t h = std::min(rect.height, kVramHeight);
  const std::int32_t mainW = std::min(w, kVramWidth - x0);
  const std::int32_t mainH = std::min(h, kVramHeight - y0);
  const bool wrapX = w > kVramWidth - x0;
  const bool wrapY = h > kVramHeight - y0;
  out.push({x0, y0, x0 + mainW, y0 + mainH});
  if (wrapX) out.push({0, y0, w - mainW, y0 + mainH});
  if (wrapY) out.push({x0, 0, x0 + mainW, h - mainH});
  if (wrapX && wrapY) out.push({0, 0, w - mainW, h - mainH});
  return out;
}

RecordCanvas cropCanvas(const RecordRect& rect, std::int32_t n, std::int32_t d, std::int32_t k) {
  const std::int32_t h = rect.y1 - rect.y0;
  const std::int32_t kept = h * n / d;
  const std::int32_t top = rect.y0 + (h - kept) / 2;
  RecordCanvas c;
  c.x0 = rect.x0;
  c.y0 = top;
  c.x1 = rect.x1;
  c.y1 = top + kept;
  c.zoomedScale = d * k;
  c.unzoomedScale = n * k;
  c.sourceX0 = rect.x0;
  c.sourceY0 = rect.y0;
  c.sourceX1 = rect.x1;
  c.sourceY1 = rect.y1;
  c.cropOriginX = rect.x0 * n * k - ((d * k - n * k) * (rect.x1 - rect.x0)) / 2;
  c.cropOriginY = n * k * rect.y0;
  return c;
}

bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin) {
  return margin > 0 && canvas.margin == margin && canvas.x1 - canvas.x0 == width;
}

template <bool kExact>
bool WrittenMap::holds(const RecordRect& rect) const {
  if (clean || rect.empty()) return false;
  // Most often the rectangle lies wholly beside the bounds.
  if (rect.x0 >= bounds.x1 || bounds.x0 >= rect.x1 || rect.y0 >= bounds.y1 || bounds.y0 >= rect.y1) return false;
  // The rows noted for a word lie within the bounds and VRAM (whatever is noted widens the bounds
  // too), so only the columns are cut to them.
  const std::int32_t x0 = std::max({rect.x0, bounds.x0, 0}), x1 = std::min({rect.x1, bounds.x1, kVramWidth});
  if (x0 >= x1) return false;
  for (std::int32_t w = x0 / 64; w <= (x1 - 1) / 64; ++w) {
    const std::int32_t y0 = std::max(rect.y0, top[static_cast<std::size_t>(w)]);
    const std::int32_t y1 = std::min(rect.y1, bottom[static_cast<std::size_t>(w)]);
    if (y0 < y1 && (!kExact || bitmap.testRows(y0, y1 - y0, std::max(x0, w * 64), std::min(x1, w * 64 + 64))))
      return true;
  }
  return false;
}

bool WrittenMap::any(const RecordRect& rect) const { return holds<true>(rect); }
bool WrittenMap::mayHold(const RecordRect& rect) const { return holds<false>(rect); }

void WrittenMap::mark(const RecordRect& rect) {
  if (rect.empty()) return;
  markBits(rect);
  noteMarks(rect);
  widen(rect);
}

void WrittenMap::markBits(const RecordRect& rect) {
  if (rect.y1 - rect.y0 == 1) {
    bitmap.markSpan(rect.y0, rect.x0, rect.x1);  // a line pixel
  } else {
    bitmap.mark(rect);
  }
}

void WrittenMap::widen(const RecordRect& rect) {
  if (clean) {
    bounds = rect;
    clean = false;
  } else {
    bounds = unite(bounds, rect);
  }
}

void WrittenMap::clear() {
  if (clean) return;
  bitmap.clearColumns(bounds.x0, bounds.x1);  // every mark lies within the bounds
  top.fill(kVramHeight);
  bottom.fill(0);
  bounds = {};
  clean = true;
}

bool RingRun::overlaps(const RingRun& other, std::int32_t ring) const {
  struct Segment {
    std::int32_t begin, end;
  };
  const auto segments = [ring](const RingRun& run, Segment* out) {
    if (run.length <= 0) return 0;
    const std::int32_t start = static_cast<std::int32_t>(floorMod(run.start, ring));
    const std::int32_t length = std::min(run.length, ring);
    out[0] = {start, start + std::min(length, ring - start)};
    if (length > ring - start) {
      out[1] = {0, length - (ring - start)};
      return 2;
    }
    return 1;
  };
  Segment a[2], b[2];
  const int na = segments(*this, a);
  const int nb = segments(other, b);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      if (a[i].begin < b[j].end && b[j].begin < a[i].end) return true;
  return false;
}

class RecordPlanner::Builder {
 public:
  struct PendingRect {
    std::int32_t target;
    RecordRect rect;
  };
  // The rows one triangle part writes on a plane of kind 0 or 1, kept whole rather than row by row.
  struct PendingRows {
    std::int32_t target;
    PartRows rows;
  };
  // A line pixel's plane-local place, written on a plane of kind 0 or 1.
  struct PendingPixel {
    std::int32_t x, y;
  };
  struct LinePixel {
    std::int32_t x, y, shiftX, shiftY;
    std::uint32_t colour;
  };
  struct Extent {
    RecordRect rect;
    bool any = false;
  };
  struct Remap {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    RecordRect captured;
    std::uint32_t weights = 0;
  };

  RecordRasterPlan plan;

  // ---- Planning calls -------------------------------------------------------------------

  void begin(std::int32_t scale, std::span<const RecordCanvas> canvases, const psx::present::DepthTest* depthTest,
             bool readBackOn, const std::optional<RecordReadBack>& readBack) {
    plan.scale = std::max(scale, 1);
    currentScale = plan.scale;
    cropPrePass = false;
    cropMapping = false;
    depth = depthTest;
    readBackEnabled = readBackOn;
    plan.capture.reset();
    givenReadBack = readBack;
    producedReadBack.reset();
    remap.reset();
    plan.ops.clear();
    for (auto& list : plan.quads) list.clear();
    plan.batches.clear();
    plan.clutPool = {};
    plan.uploadPool = {};
    plan.canvases = canvases;
    stateKnown = false;  // the clips depend on the canvases
    plan.anyCrop = std::any_of(canvases.begin(), canvases.end(), [](const RecordCanvas& c) { return c.crop(); });
    anyWidescreen = std::any_of(canvases.begin(), canvases.end(), [](const RecordCanvas& c) { return !c.crop(); });
    lastClose = {};
    committedQuads = {};
    nextOp = 0;
    clearPending();
    lineCount = 0;
    depthGroups = 0;
    if (!modelKeys.empty()) std::fill(modelSlots.begin(), modelSlots.end(), 0);
    modelKeys.clear();
    target(0);
  }

  void end(std::uint64_t sequence) {
    closeBatch();
    _mm_sfence();  // the quads stored around the caches are in place before the plan is read
    plan.readBack = producedReadBack ? producedReadBack : givenReadBack;
    brisel::debug("record_plan", "record {} scale {}: {} ops, {} quads, {} batches, {} depth groups, {} lines",
                  sequence, plan.scale, plan.ops.size(), plan.quadCount(), plan.batches.size(), depthGroups, lineCount);
  }

  void addEntries(const FrameRecord& record) {
    for (const auto& entry : record.entries) {
      std::visit(
          [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, DrawPrimitive>) addPrimitive(e);
            if constexpr (std::is_same_v<T, VramFill>) addFill(e);
            if constexpr (std::is_same_v<T, VramCopy>) addCopy(e);
            if constexpr (std::is_same_v<T, VramUpload>) addUpload(e);
            if constexpr (std::is_same_v<T, ReadBackTexture>) addReadBack(e);
          },
          entry);
    }
  }

  // ---- Target state ----------------------------------------------------------------------

  const RecordCanvas& canvasOf(std::int32_t i) const { return plan.canvases[static_cast<std::size_t>(i - 1)]; }

  void target(std::int32_t i) {
    targetIndex = i;
    offsetX = offsetY = 0;
    if (i > 0) {
      const RecordCanvas& c = canvasOf(i);
      offsetX = c.x0 - c.margin;
      offsetY = c.y0;
    }
    originX = offsetX * currentScale;
    originY = offsetY * currentScale;
    planeKind = 0;
    extentDivisor = plan.scale;
    if (i > 0 && canvasOf(i).crop()) {
      extentDivisor = std::max(canvasOf(i).zoomedScale, 1);
      planeKind = cropMapping ? 2 : 1;
      if (cropMapping) {
        originX = canvasOf(i).cropOriginX;
        originY = canvasOf(i).cropOriginY;
      }
    }
  }

  bool widescreenTarget() const { return targetIndex > 0 && !canvasOf(targetIndex).crop(); }

  [[gnu::always_inline]] PendingRect planeRect(const RecordRect& r) const {
    if (planeKind == 2) {
      const RecordCanvas& c = canvasOf(targetIndex);
      const std::int64_t s = currentScale;
      const std::int64_t z = std::max(c.zoomedScale, 1);
      return {targetIndex,
              {fdiv(r.x0 * s - c.cropOriginX, z), fdiv(r.y0 * s - c.cropOriginY, z), cdiv(r.x1 * s - c.cropOriginX, z),
               cdiv(r.y1 * s - c.cropOriginY, z)}};
    }
    return {targetIndex, {r.x0 - offsetX, r.y0 - offsetY, r.x1 - offsetX, r.y1 - offsetY}};
  }

  // Queues a scaled quad of the current target, minus the origin.
  // Quads go straight into the plan, after the last committed one of their plane, with the
  // index the op committing them will take; a commit without them drops them again.
  [[gnu::always_inline]] void place(const RecordRect& q, std::uint32_t param) {
    const RecordQuad& quad = plan.quads[static_cast<std::size_t>(targetIndex)].emplace_back(
        RecordQuad{q.x0 - originX, q.y0 - originY, q.x1 - originX, q.y1 - originY, nextOp, param,
                   static_cast<std::uint32_t>(planeKind), 0});
    noteExtent(pendingExtents[static_cast<std::size_t>(targetIndex)], quad, extentDivisor);
  }

  // Widens a plane's pending extent by a quad's native extent (divisor: the plane's scale).
  [[gnu::always_inline]] static void noteExtent(Extent& extent, const RecordQuad& q, std::int32_t divisor) {
    RecordRect e;
    if ((divisor & (divisor - 1)) == 0) {  // scales 1, 2, 4, 8: floor and ceiling by shifts
      const int k = std::countr_zero(static_cast<std::uint32_t>(divisor));
      const std::int32_t round = divisor - 1;
      e = {q.x0 >> k, q.y0 >> k, static_cast<std::int32_t>((std::int64_t{q.x1} + round) >> k),
           static_cast<std::int32_t>((std::int64_t{q.y1} + round) >> k)};
    } else {
      e = {fdiv(q.x0, divisor), fdiv(q.y0, divisor), cdiv(q.x1, divisor), cdiv(q.y1, divisor)};
    }
    if (e.empty()) return;
    extent.rect = extent.any ? unite(extent.rect, e) : e;
    extent.any = true;
  }
  [[gnu::always_inline]] void markWritten(const RecordRect& r) { pendingWritten.push_back(planeRect(r)); }
  void markReached(const RecordRect& r) { pendingReached.push_back(planeRect(r)); }
  void emit(const RecordRect& r, std::uint32_t param) {
    place(scaled(r, currentScale), param);
    markWritten(r);
    pendingHasQuads = true;
  }

  // ---- Commit, batches and depth groups -----------------------------------------------------

  // A new op at the end of the plan, all zero, for its shape to fill in and commit.
  RecordOp& newOp() { return plan.ops.emplace_back(); }

  void commit(const RecordOp& op, bool checkWrites) {
    plan.ops.push_back(op);
    commit(checkWrites);
  }

  // Commits the ops appended since the last commit (an op and its depth companion) with the
  // pending quads and marks, or drops them all when no quad was meant to be drawn.
  void commit(bool checkWrites) {
    if (!pendingHasQuads) {
      plan.ops.resize(nextOp);
      for (std::size_t j = 0; j < 3; ++j) plan.quads[j].resize(committedQuads[j]);
      clearPending();
      return;
    }
    pendingHasQuads = false;
    bool hazard = false;
    const WrittenMap& vram = batchMaps[0];
    for (const RecordRect& read : pendingReads) {
      if (vram.any(read)) {
        hazard = true;
        break;
      }
    }
    if (!hazard && checkWrites) {
      for (const PendingRect& w : pendingWritten) {
        if (batchMaps[static_cast<std::size_t>(w.target)].any(w.rect)) {
          hazard = true;
          break;
        }
      }
      for (std::size_t i = 0; i < pendingRows.size() && !hazard; ++i) {
        hazard = rowsMeet(batchMaps[static_cast<std::size_t>(pendingRows[i].target)], pendingRows[i].rows);
      }
      for (std::size_t t = 0; t < 3 && !hazard; ++t) hazard = pixelsMeet(batchMaps[t], pendingPixels[t]);
    }
    if (hazard) closeBatch();
    RecordOp& op = plan.ops[nextOp];
    if ((op[0] & 0x16000000u) == REC_F_DEPTH_TESTED) op[0] |= depthGroup();
    // The quads' native extents widen each plane's bounds once.
    for (std::size_t t = 0; t < 3; ++t)
      if (pendingExtents[t].any) batchMaps[t].widen(pendingExtents[t].rect);
    markRects(batchMaps, pendingWritten);
    for (const PendingRows& rows : pendingRows) markRows(batchMaps[static_cast<std::size_t>(rows.target)], rows.rows);
    for (std::size_t t = 0; t < 3; ++t) markPixels(batchMaps[t], pendingPixels[t]);
    if (givenReadBack) {
      const auto hits = [&](const std::vector<PendingRect>& list) {
        return std::any_of(list.begin(), list.end(), [&](const PendingRect& w) {
          return w.target == 0 && rectsOverlap(w.rect, givenReadBack->texture);
        });
      };
      const bool rowsHit = std::any_of(pendingRows.begin(), pendingRows.end(), [&](const PendingRows& rows) {
        return rows.target == 0 && rows.rows.each([&](std::int32_t x0, std::int32_t y, std::int32_t x1) {
          return rectsOverlap({x0, y, x1, y + 1}, givenReadBack->texture);
        });
      });
      const RecordRect& texture = givenReadBack->texture;
      const bool pixelHit = std::any_of(pendingPixels[0].begin(), pendingPixels[0].end(), [&](const PendingPixel& q) {
        return q.x >= texture.x0 && q.x < texture.x1 && q.y >= texture.y0 && q.y < texture.y1;
      });
      if (rowsHit || pixelHit || hits(pendingWritten) || hits(pendingReached)) givenReadBack.reset();
    }
    clearPending();
  }

  // Marks rectangles into the maps of their planes, noting the marks and widening each map's
  // bounds once with their union.
  static void markRects(std::array<WrittenMap, 3>& maps, const std::vector<PendingRect>& list) {
    std::array<RecordRect, 3> reach;
    std::array<bool, 3> marked{};
    for (const PendingRect& w : list) {
      if (w.rect.empty()) continue;
      const auto t = static_cast<std::size_t>(w.target);
      maps[t].markBits(w.rect);
      reach[t] = marked[t] ? unite(reach[t], w.rect) : w.rect;
      marked[t] = true;
    }
    for (std::size_t t = 0; t < 3; ++t) {
      if (!marked[t]) continue;
      maps[t].noteMarks(reach[t]);
      maps[t].widen(reach[t]);
    }
  }

  // Marks a part's rows into a map, widening its bounds once.
  static void markRows(WrittenMap& map, const PartRows& rows) {
    const RecordRect bounds = rows.mark(map.bitmap);
    if (bounds.empty()) return;
    map.noteMarks(bounds);
    map.widen(bounds);
  }

  // A pixel's word among a bitmap's words, or null for a pixel outside VRAM; its bit there is x % 64.
  template <typename Word>
  [[gnu::always_inline]] static Word* pixelWord(Word* bits, std::int32_t x, std::int32_t y) {
    if (static_cast<std::uint32_t>(x) >= static_cast<std::uint32_t>(kVramWidth) ||
        static_cast<std::uint32_t>(y) >= static_cast<std::uint32_t>(kVramHeight))
      return nullptr;
    return bits + static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow + static_cast<std::size_t>(x) / 64;
  }

  // After pixels within columns x0 ... x1 and rows y0 ... y1 were marked straight into a map's
  // words: flags their rows, notes the marks and widens the map's bounds once.
  static void notePixelMarks(WrittenMap& map, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    map.bitmap.flagRows(y0, y1 + 1);  // rows between without marks cost a clear only
    const RecordRect bounds{x0, y0, x1 + 1, y1 + 1};
    map.noteMarks(bounds);
    map.widen(bounds);
  }

  // A line's whole scaled pixels placed straight into a plane's quads and its batch map's words:
  // each pixel's quad is its block, and the marks' bounds are the quads' native extent.
  // On a list too long to stay in the caches the quads are stored around them: the planner does
  // not read them again, and the stores then need not fetch the lines they fill.
  struct WholePixels {
    WholePixels(RecordQuadList& quads, std::size_t base, std::uint64_t* bits, std::int32_t scale, std::uint32_t op)
        : quad(quads.data() + base),
          bits(bits),
          scale(scale),
          op(op),
          streamed(quads.capacity() * sizeof(RecordQuad) >= kStreamedQuadBytes),
          size(_mm_setr_epi32(0, 0, scale, scale)) {}

    RecordQuad* quad;
    std::uint64_t* bits;
    std::int32_t scale;
    std::uint32_t op;
    bool streamed;
    __m128i size;  // added to a pixel's corner twice over: 0, 0, then the scale on both axes
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;

    [[gnu::always_inline]] void place(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      store(x, y, colour);
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
      if (std::uint64_t* const word = pixelWord(bits, x, y)) *word |= std::uint64_t{1} << (x % 64);
    }

    // A pixel known to lie within VRAM, whose bounds the caller sets once (see within).
    [[gnu::always_inline]] void placeWithin(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      store(x, y, colour);
      bits[static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow + static_cast<std::size_t>(x) / 64] |=
          std::uint64_t{1} << (x % 64);
    }

    void within(const RecordRect& pixels) {
      x0 = pixels.x0;
      y0 = pixels.y0;
      x1 = pixels.x1 - 1;
      y1 = pixels.y1 - 1;
    }

    [[gnu::always_inline]] void store(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      // x0, y0, x1, y1, then op, param, plane kind 0 and extra 0.
      // The corner as one 64-bit pair, repeated and moved by the block's size in its second half.
      const std::uint64_t corner = static_cast<std::uint32_t>(x * scale) |
                                   static_cast<std::uint64_t>(static_cast<std::uint32_t>(y * scale)) << 32;
      const __m128i block = _mm_add_epi32(_mm_set1_epi64x(static_cast<std::int64_t>(corner)), size);
      const __m128i info = _mm_setr_epi32(static_cast<std::int32_t>(op), static_cast<std::int32_t>(colour), 0, 0);
      auto* const out = reinterpret_cast<__m128i*>(quad);
      if (streamed) {
        _mm_stream_si128(out, block);
        _mm_stream_si128(out + 1, info);
      } else {
        _mm_storeu_si128(out, block);
        _mm_storeu_si128(out + 1, info);
      }
      ++quad;
    }
  };

  // After whole pixels were placed on plane t: gives back the quads' room not taken, and widens
  // the pending extent and notes the marks by the pixels' bounds.
  [[gnu::always_inline]] void placedWhole(const WholePixels& whole, std::size_t t) {
    RecordQuadList& quads = plan.quads[t];
    quads.resize(static_cast<std::size_t>(whole.quad - quads.data()));
    if (whole.x0 > whole.x1) return;
    pendingHasQuads = true;
    Extent& extent = pendingExtents[t];
    const RecordRect e{whole.x0, whole.y0, whole.x1 + 1, whole.y1 + 1};
    extent.rect = extent.any ? unite(extent.rect, e) : e;
    extent.any = true;
    notePixelMarks(batchMaps[t], whole.x0, whole.y0, whole.x1, whole.y1);
  }

  // Whether a line pixel is marked on a map (a mark lies within the map's bounds).
  static bool pixelsMeet(const WrittenMap& map, const std::vector<PendingPixel>& list) {
    if (map.clean) return false;
    const std::uint64_t* const bits = map.bitmap.bits.data();
    for (const PendingPixel& q : list) {
      const std::uint64_t* const word = pixelWord(bits, q.x, q.y);
      if (word && ((*word >> (q.x % 64)) & 1)) return true;
    }
    return false;
  }

  // Marks line pixels into a map (those within VRAM), noting and widening by their bounds once.
  static void markPixels(WrittenMap& map, const std::vector<PendingPixel>& list) {
    if (list.empty()) return;
    std::uint64_t* const bits = map.bitmap.bits.data();
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const PendingPixel& q : list) {
      x0 = std::min(x0, q.x);
      y0 = std::min(y0, q.y);
      x1 = std::max(x1, q.x);
      y1 = std::max(y1, q.y);
      if (std::uint64_t* const word = pixelWord(bits, q.x, q.y)) *word |= std::uint64_t{1} << (q.x % 64);
    }
    notePixelMarks(map, x0, y0, x1, y1);
  }

  static bool rowsMeet(const WrittenMap& map, const PartRows& rows) {
    return !map.clean && rows.meets(map.bitmap, map.bounds);
  }

  void clearPending() {
    for (std::size_t j = 0; j < 3; ++j) committedQuads[j] = static_cast<std::uint32_t>(plan.quads[j].size());
    nextOp = static_cast<std::uint32_t>(plan.ops.size());
    pendingRows.clear();
    for (auto& list : pendingPixels) list.clear();
    pendingExtents = {};
    pendingWritten.clear();
    pendingReached.clear();
    pendingReads.clear();
  }

  void closeBatch() {
    if (groupOpen) closeDepthGroup();
    RecordBatch batch;
    bool any = false;
    for (std::size_t j = 0; j < 3; ++j) {
      const std::uint32_t end = committedQuads[j];
      batch.planes[j] = {lastClose[j], end, batchMaps[j].clean ? RecordRect{} : batchMaps[j].bounds};
      any = any || lastClose[j] < end;
      lastClose[j] = end;
      batchMaps[j].clear();
    }
    if (any) plan.batches.push_back(batch);
  }

  std::uint32_t depthGroup() {
    const auto overlaps = [&](const std::vector<PendingRect>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const PendingRect& w) { return depthMaps[static_cast<std::size_t>(w.target)].any(w.rect); });
    };
    const bool overlap =
        overlaps(pendingWritten) || overlaps(pendingReached) ||
        std::any_of(pendingRows.begin(), pendingRows.end(), [&](const PendingRows& rows) {
          return rowsMeet(depthMaps[static_cast<std::size_t>(rows.target)], rows.rows);
        });
    if (groupOpen && overlap) closeDepthGroup();
    if (!groupOpen) {
      groupOpen = true;
      ++depthGroups;
    }
    markRects(depthMaps, pendingWritten);
    markRects(depthMaps, pendingReached);
    for (const PendingRows& rows : pendingRows) markRows(depthMaps[static_cast<std::size_t>(rows.target)], rows.rows);
    return depthWord;
  }

  void closeDepthGroup() {
    if (!groupOpen) return;
    for (WrittenMap& map : depthMaps) map.clear();
    depthWord ^= REC_F_DEPTH_PARITY;
    groupOpen = false;
  }

  // The model group of a key: its place among the keys of this plan in order of first use,
  // 1 to 127 and round again. The keys are found through an open-addressing table of places.
  std::uint32_t modelId(std::uint32_t key) {
    if (modelSlots.size() < 2 * (modelKeys.size() + 1)) {
      modelSlots.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (modelKeys.size() + 1))), 0);
      for (std::size_t i = 0; i < modelKeys.size(); ++i) modelSlots[modelSlot(modelKeys[i])] = static_cast<std::uint32_t>(i + 1);
    }
    const std::size_t at = modelSlot(key);
    if (modelSlots[at] == 0) {
      modelKeys.push_back(key);
      modelSlots[at] = static_cast<std::uint32_t>(modelKeys.size());
    }
    return (modelSlots[at] - 1) % 127 + 1;
  }

  // The table slot holding the key, or the empty slot where it belongs.
  std::size_t modelSlot(std::uint32_t key) const {
    const std::size_t mask = modelSlots.size() - 1;
    std::uint32_t h = key;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    std::size_t at = h & mask;
    while (modelSlots[at] != 0 && modelKeys[modelSlots[at] - 1] != key) at = (at + 1) & mask;
    return at;
  }

  // ---- Draw primitives --------------------------------------------------------------------

  RecordOp& primitiveOp(const DrawPrimitive& p, RecordOpKind kind) {
    RecordOp& op = newOp();
    primitiveWords(op, p, kind);
    return op;
  }

  // The op words a draw state alone gives (see stateWords).
  struct StateWords {
    std::uint32_t flags = 0;
    std::array<std::uint32_t, 4> window{};  // REC_W_WINDOW_MASK_U ... REC_W_WINDOW_BASE_V
  };

  // The words of a primitive's op taken from the primitive and the planning state.
  [[gnu::always_inline]] void primitiveWords(RecordOp& op, const DrawPrimitive& p, RecordOpKind kind) {
    primitiveWords(op, p, kind, stateWords(p.state));
  }

  // The same with the words of the primitive's state already at hand.
  void primitiveWords(RecordOp& op, const DrawPrimitive& p, RecordOpKind kind, const StateWords& sw) const {
    std::uint32_t w = static_cast<std::uint32_t>(kind) | sw.flags;
    if (p.textured) w |= REC_F_TEXTURED;
    if (p.modulated) w |= REC_F_MODULATED;
    if (p.gouraud) w |= REC_F_GOURAUD;
    if (p.semiTransparent) w |= REC_F_SEMI;
    if (p.flipX) w |= REC_F_FLIP_X;
    if (p.flipY) w |= REC_F_FLIP_Y;
    if (remap) w |= REC_F_READ_BACK;
    if (p.outlineFont && currentScale >= 2) w |= REC_F_OUTLINE | static_cast<std::uint32_t>(*p.outlineFont & 3) << REC_F_FONT_SHIFT;
    op[REC_W_FLAGS] = w;
    op[REC_W_COLOUR] = packColour(p.vertices[0].r, p.vertices[0].g, p.vertices[0].b);
    op[REC_W_WINDOW_MASK_U] = sw.window[0];
    op[REC_W_WINDOW_BASE_U] = sw.window[1];
    op[REC_W_WINDOW_MASK_V] = sw.window[2];
    op[REC_W_WINDOW_BASE_V] = sw.window[3];
    op[REC_W_CLUT] = p.clutIndex == psx::present::kNoClut ? 0 : p.clutIndex;
    if (remap) {
      op[REC_W_REMAP_X] = static_cast<std::uint32_t>(remap->dx - remap->captured.x0);
      op[REC_W_REMAP_Y] = static_cast<std::uint32_t>(remap->dy - remap->captured.y0);
      op[REC_W_WEIGHTS] = remap->weights;
    }
  }

  // What a draw state alone gives a primitive (with the pass it is planned in): its op's state
  // flags and texture window words, its clips (in clips) and its whole texture page (in
  // polygonPage). Primitives in a row mostly share their state, so these are kept and worked out
  // again only for a different state.
  const StateWords& stateWords(const RecordDrawState& st) {
    if (!(stateKnown && stateCropPrePass == cropPrePass && stateCropMapping == cropMapping && sameState(st, knownState)))
      learnState(st);
    return knownWords;
  }

  // Whether two states are byte for byte alike (padding too: a difference there only costs a
  // needless refresh).
  static bool sameState(const RecordDrawState& a, const RecordDrawState& b) {
    static_assert(sizeof(RecordDrawState) % 16 == 0 && std::is_trivially_copyable_v<RecordDrawState>);
    const auto* pa = reinterpret_cast<const __m128i*>(&a);
    const auto* pb = reinterpret_cast<const __m128i*>(&b);
    __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
    for (std::size_t i = 1; i < sizeof(RecordDrawState) / 16; ++i)
      same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(pa + i), _mm_loadu_si128(pb + i)));
    return _mm_movemask_epi8(same) == 0xFFFF;
  }

  [[gnu::noinline]] void learnState(const RecordDrawState& st) {
    std::memcpy(static_cast<void*>(&knownState), &st, sizeof(RecordDrawState));
    stateKnown = true;
    stateCropPrePass = cropPrePass;
    stateCropMapping = cropMapping;
    std::uint32_t w = 0;
    if (st.maskCheck) w |= REC_F_MASK_CHECK;
    if (st.maskSet) w |= REC_F_MASK_SET;
    w |= static_cast<std::uint32_t>(st.blendMode & 3) << REC_F_BLEND_SHIFT;
    w |= static_cast<std::uint32_t>(st.textureMode & 3) << REC_F_DEPTH_SHIFT;
    if ((st.skipParity == 0 || st.skipParity == 1) && !cropPrePass) {
      w |= REC_F_ROW_SKIP;
      if (st.skipParity == 1) w |= REC_F_SKIP_ODD;
    }
    knownWords.flags = w;
    const auto mx = static_cast<std::uint32_t>(st.windowMaskX);
    const auto my = static_cast<std::uint32_t>(st.windowMaskY);
    knownWords.window = {~(mx * 8),
                         (static_cast<std::uint32_t>(st.pageX) << textureShift(st)) +
                             (mx & static_cast<std::uint32_t>(st.windowOffsetX)) * 8,
                         ~(my * 8), (my & static_cast<std::uint32_t>(st.windowOffsetY)) * 8 + static_cast<std::uint32_t>(st.pageY)};
    static constexpr TexelRange kAll{0, 255};
    polygonPage = textureRects(st, kAll, kAll);
    workOutClips(st);
  }

  // Texels per halfword as a shift; the reserved mode 3 samples like 15-bit texels.
  static std::int32_t textureShift(const RecordDrawState& st) { return std::max(0, 2 - (st.textureMode & 3)); }

  void addPrimitive(const DrawPrimitive& p) {
    if (plan.anyCrop) {
      cropPrePass = true;
      cropMapping = p.uiLayer;
      for (const RecordCanvas& c : plan.canvases)
        if (c.crop()) currentScale = p.uiLayer ? c.unzoomedScale : c.zoomedScale;
      addShape(p);
      cropPrePass = false;
      cropMapping = false;
      currentScale = plan.scale;
    }
    computeRemap(p);
    addShape(p);
    if (anyWidescreen) addCanvasMargins(p);
    remap.reset();
  }

  void addShape(const DrawPrimitive& p) {
    switch (p.kind) {
      case DrawPrimitive::kPolygon: addPolygon(p); break;
      case DrawPrimitive::kLine: addLine(p); break;
      case DrawPrimitive::kSprite: addSprite(p); break;
      default: break;
    }
  }

  void computeRemap(const DrawPrimitive& p) {
    remap.reset();
    if (!givenReadBack || !p.textured || p.state.textureMode != givenReadBack->textureMode ||
        p.state.windowMaskX != 0 || p.state.windowMaskY != 0 || p.kind == DrawPrimitive::kLine)
      return;
    const RecordVertex& v0 = p.vertices[0];
    const std::int32_t du = v0.u - v0.x;
    const std::int32_t dv = v0.v - v0.y;
    std::int32_t xmin, ymin, xmax, ymax;
    if (p.kind == DrawPrimitive::kSprite) {
      if (p.flipX || p.flipY) return;
      xmin = v0.x;
      ymin = v0.y;
      xmax = v0.x + p.spriteWidth;
      ymax = v0.y + p.spriteHeight;
    } else {
      xmin = ymin = INT32_MAX;
      xmax = ymax = INT32_MIN;
      for (std::int32_t i = 0; i < p.vertexCount; ++i) {
        const RecordVertex& v = p.vertices[i];
        if (v.subX != 0 || v.subY != 0 || v.u - v.x != du || v.v - v.y != dv) return;
        xmin = std::min(xmin, v.x);
        xmax = std::max(xmax, v.x);
        ymin = std::min(ymin, v.y);
        ymax = std::max(ymax, v.y);
      }
    }
    if (xmin + du < 0 || ymin + dv < 0 || xmax + du > 256 || ymax + dv > 256 || xmin >= xmax || ymin >= ymax) return;
    const RecordReadBack& rb = *givenReadBack;
    const std::int32_t tx = p.state.pageX << textureShift(p.state);
    if (rb.texels.x0 > xmin + du + tx || xmax + du + tx > rb.texels.x1 || rb.texels.y0 > ymin + dv + p.state.pageY ||
        ymax + dv + p.state.pageY > rb.texels.y1)
      return;
    const std::int32_t dx = tx + du - rb.texels.x0 + rb.display.x0;
    const std::int32_t dy = p.state.pageY + dv - rb.texels.y0 + rb.display.y0;
    if (rb.captured.x0 > xmin + dx || xmax + dx > rb.captured.x1 || rb.captured.y0 > ymin + dy ||
        ymax + dy > rb.captured.y1)
      return;
    remap = Remap{dx, dy, rb.captured, rb.weights};
  }

  std::vector<Clip> const& planeClips(const RecordDrawState& st) {
    stateWords(st);
    return clips;
  }

  void workOutClips(const RecordDrawState& st) {
    clips.clear();
    const RecordRect area{st.areaLeft, st.areaTop, st.areaRight, std::min(st.areaBottom, 511)};
    const auto meets = [](const RecordRect& a, const RecordRect& b) {
      return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
    };
    const auto cut = [](const RecordRect& a, const RecordRect& b) {
      return RecordRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    };
    if (cropPrePass) {
      for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
        const RecordCanvas& c = plan.canvases[i];
        if (!c.crop()) continue;
        const RecordRect r = cropMapping ? c.source() : c.rect();
        const RecordRect inclusive{r.x0, r.y0, r.x1 - 1, r.y1 - 1};
        if (inclusive.x0 <= inclusive.x1 && inclusive.y0 <= inclusive.y1 && area.x0 <= area.x1 &&
            area.y0 <= area.y1 && meets(inclusive, area))
          clips.push_back({static_cast<std::int32_t>(i + 1), cut(inclusive, area)});
      }
      return;
    }
    clips.push_back({0, area});
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop()) continue;
      const RecordRect inclusive{c.x0, c.y0, c.x1 - 1, c.y1 - 1};
      if (inclusive.x0 > inclusive.x1 || inclusive.y0 > inclusive.y1 || area.x0 > area.x1 || area.y0 > area.y1 ||
          !meets(inclusive, area))
        continue;
      RecordRect r = cut(inclusive, area);
      if (st.areaLeft == c.x0 && st.areaRight == c.x1 - 1) {
        r.x0 = c.x0 - c.leftWidening;
        r.x1 = c.x1 - 1 + c.rightWidening;
      }
      clips.push_back({static_cast<std::int32_t>(i + 1), r});
    }
  }

  void textureReads(const RecordDrawState& st, const TexelRange& u, const TexelRange& v) {
    for (const RecordRect& r : textureRects(st, u, v)) pendingReads.push_back(r);
  }

  // The VRAM areas a draw's texels u, v read, split at the VRAM edges.
  static TransferRects textureRects(const RecordDrawState& st, const TexelRange& u, const TexelRange& v) {
    if (u.low > u.high || v.low > v.high) return {};
    const std::int32_t shift = textureShift(st);
    const std::int32_t base = (st.windowMaskX & st.windowOffsetX) * 8 + (st.pageX << shift);
    const std::int32_t x0 = ((st.windowMaskX != 0 ? 0 : u.low) + base) >> shift;
    const std::int32_t columns =
        std::min(((((st.windowMaskX != 0 ? ~(st.windowMaskX * 8) & 0xFF : u.high) + base) >> shift) - x0 + 1), 1024);
    const std::int32_t vLow = st.windowMaskY != 0 ? 0 : v.low;
    const std::int32_t y0 = (st.pageY + vLow + (st.windowMaskY & st.windowOffsetY) * 8) & 0x1FF;
    const std::int32_t rows = std::min((st.windowMaskY != 0 ? ~(st.windowMaskY * 8) & 0xFF : v.high) - vLow + 1, 512);
    return wrappedRects({x0 & 0x3FF, y0, columns, rows});
  }

  // Its vertices are stored field by field: packing them into vector registers first costs more.
  [[gnu::optimize("no-tree-slp-vectorize")]] void addPolygon(const DrawPrimitive& p) {
    const std::int32_t s = currentScale;
    const std::int32_t triangles = p.vertexCount == 4 ? 2 : 1;
    // The vertices at the scale and, above scale 1, at scale 1 (where the two are the same).
    std::array<TriVertex, 4> sv, nv;
    unsigned offGrid = 0;  // bit i: vertex i at the scale is not its native place times the scale
    const std::int32_t given = std::clamp(p.vertexCount, 0, triangles + 2);
    if (s == 1) {
      for (std::int32_t i = 0; i < given; ++i) {
        const RecordVertex& v = p.vertices[i];
        sv[static_cast<std::size_t>(i)] = {v.x, v.y, v.u, v.v, v.r, v.g, v.b};
      }
    } else {
      for (std::int32_t i = 0; i < given; ++i) {
        const RecordVertex& v = p.vertices[i];
        // Most vertices have no sub-pixel offsets: both are zero (either sign) when their bits
        // but the signs are.
        static_assert(offsetof(RecordVertex, subY) == offsetof(RecordVertex, subX) + 4);
        std::uint64_t subBits;
        std::memcpy(&subBits, &v.subX, sizeof subBits);
        std::int32_t termX = 0, termY = 0;
        if ((subBits & 0x7FFFFFFF7FFFFFFFull) != 0) {
          termX = subTerm(v.subX, s);
          termY = subTerm(v.subY, s);
        }
        offGrid |= (termX != 0 || termY != 0 ? 1u : 0u) << i;
        // A native vertex gives only its place: the gradients come from the scaled ones.
        nv[static_cast<std::size_t>(i)].x = v.x;
        nv[static_cast<std::size_t>(i)].y = v.y;
        sv[static_cast<std::size_t>(i)] = {v.x * s + termX, v.y * s + termY, v.u, v.v, v.r, v.g, v.b};
      }
    }
    for (std::int32_t i = given; i < triangles + 2; ++i)
      sv[static_cast<std::size_t>(i)] = nv[static_cast<std::size_t>(i)] = TriVertex{};
    const StateWords& sw = stateWords(p.state);
    const std::span<const Clip> clipList = clips;  // the state's, as planeClips gives them
    primitiveWords(polygonHeader, p, RecordOpKind::polygon, sw);
    if (remap) {
      headerRemapped = true;
    } else if (headerRemapped) {  // the words are zero in a header without a remap
      polygonHeader[REC_W_REMAP_X] = polygonHeader[REC_W_REMAP_Y] = polygonHeader[REC_W_WEIGHTS] = 0;
      headerRemapped = false;
    }
    const RecordOp& header = polygonHeader;
    // The flips hold for the rest of the polygon once a triangle finds them.
    bool flipU = false, flipV = false;
    for (std::int32_t t = 0; t < triangles; ++t) {
      const auto at = static_cast<std::size_t>(t);
      // Textured, the flips are left to the triangle above scale 1 unless it is a one-row strip,
      // whose V the fix-up may change in a copy.
      std::array<TriVertex, 3> tri;
      const TriVertex* scaled = sv.data() + at;
      bool flipsLeft = false;
      if (p.textured) {
        if (EdgeRows(scaled).strip(s)) {
          tri = {sv[at], sv[at + 1], sv[at + 2]};
          fixStripUv(tri, s, flipU, flipV);
          scaled = tri.data();
        } else {
          flipsLeft = s > 1;
        }
      }
      if (s == 1) {
        addTriangle(scaled, nullptr, false, p, header, clipList, t, flipU, flipV, false);
      } else {
        addTriangle(scaled, nv.data() + at, ((offGrid >> t) & 7) == 0, p, header, clipList, t, flipU, flipV,
                    flipsLeft);
      }
    }
  }

  // A triangle (three vertices) at the current scale; above scale 1 with its vertices at scale 1
  // (at scale 1 the walk's own check keeps the edges within VRAM's extent, and the walk is the
  // native one), and multiple when the scaled vertices are the native ones times the scale. With
  // flipsLeft its UV flips are added to flipU and flipV here, from its texture gradients.
  void addTriangle(const TriVertex* scaledTri, const TriVertex* nativeTri, bool multiple, const DrawPrimitive& p,
                   const RecordOp& header, std::span<const Clip> clipList, std::int32_t index, bool& flipU,
                   bool& flipV, bool flipsLeft) {
    const std::int32_t s = currentScale;
    // Not drawn, but its flips hold for the polygon's next triangle.
    const auto undrawn = [&] {
      if (flipsLeft) uvFlips({scaledTri[0], scaledTri[1], scaledTri[2]}, flipU, flipV);
    };
    if (nativeTri != nullptr && !nearEachOther(nativeTri, 1)) {
      undrawn();
      return;
    }
    scaledWalk.set(scaledTri, s, multiple ? &nativeWalk : nullptr, nativeTri);
    const TriangleWalk& walk = scaledWalk;
    if (!walk.valid) {
      undrawn();
      return;
    }
    TriangleWalk* native = &scaledWalk;
    if (nativeTri != nullptr) {
      if (!multiple) nativeWalk.set(nativeTri, 1);
      native = &nativeWalk;
    }

    // Gradients, 8.24 per scaled pixel.
    const TriVertex &v0 = *walk.v[0], &v1 = *walk.v[1], &v2 = *walk.v[2];
    const std::int64_t D = walk.area;
    std::array<std::int64_t, 5> nx, ny;  // each gradient's numerators over D (read only where worked out)
    const auto gradient = [&](std::int32_t TriVertex::*a, std::size_t c, std::uint32_t& ddx, std::uint32_t& ddy) {
      const std::int64_t a0 = v0.*a, a1 = v1.*a, a2 = v2.*a;
      nx[c] = std::int64_t(v2.y - v1.y) * (a1 - a0) - std::int64_t(v1.y - v0.y) * (a2 - a1);
      ny[c] = (a2 - a1) * std::int64_t(v1.x - v0.x) - (a1 - a0) * std::int64_t(v2.x - v1.x);
      // An attribute flat along an axis (as often in quads) divides nothing.
      const auto perPixel = [D](std::int64_t n) {
        return n == 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>((n * 4096) / D) << 12);
      };
      ddx = perPixel(nx[c]);
      ddy = perPixel(ny[c]);
    };
    std::array<std::uint32_t, 5> ddx{}, ddy{}, base;
    constexpr std::int32_t TriVertex::*attrs[5] = {&TriVertex::r, &TriVertex::g, &TriVertex::b, &TriVertex::u,
                                                  &TriVertex::v};
    for (std::size_t c = 0; c < 5; ++c)
      if (c < 3 ? p.gouraud : p.textured) gradient(attrs[c], c, ddx[c], ddy[c]);
    // UV that are flat (their gradients' cross product zero) flip nothing.
    if (flipsLeft && nx[3] * ny[4] != ny[3] * nx[4]) {
      if (flips(nx[3], ny[3], D)) flipU = true;
      if (flips(nx[4], ny[4], D)) flipV = true;
    }
    const TriVertex& k = *walk.v[static_cast<std::size_t>(walk.core)];
    for (std::size_t c = 0; c < 3; ++c) base[c] = static_cast<std::uint32_t>(k.*attrs[c]) << 24 | 0x800000u;
    const TexelSteps steps = texelSteps(s);
    for (std::size_t c = 3; c < 5; ++c) {
      base[c] = (static_cast<std::uint32_t>(k.*attrs[c]) << 24) + steps.centre;
      if (s > 1 && (c == 3 ? flipU : flipV)) base[c] += steps.flip;
    }
    for (std::size_t c = 0; c < 5; ++c)  // moved to scaled (0, 0) by the gradients worked out above
      if (c < 3 ? p.gouraud : p.textured) base[c] -= static_cast<std::uint32_t>(k.x) * ddx[c] + static_cast<std::uint32_t>(k.y) * ddy[c];

    if (clipList.size() == 1 && clipList[0].target == 0 && !givenReadBack && (depth == nullptr || p.placingSite == 0)) {
      addPlainTriangle(walk, *native, clipList[0], header, base, ddx, ddy, p, p.semiTransparent || p.state.maskCheck);
      return;
    }

    for (const Clip& clip : clipList) {
      target(clip.target);
      const bool unmasked = widescreenTarget();
      for (std::uint32_t slot = 0; slot < 2; ++slot) {
        const PartInClip in = partInClip(walk, *native, slot, clip.r, s, unmasked);
        if (in.queued) place(in.quad, slot);
        if (native->valid) {
          const TrianglePart& np = native->part(slot);
          if (planeKind != 2) {
            if (in.marked) {
              // Field by field: a whole-struct assignment goes through a stack copy whose wide
              // loads wait on the narrower stores that built it.
              PendingRows& pending = pendingRows.emplace_back();
              pending.target = targetIndex;
              PartRows& rows = pending.rows;
              rows.part = np;
              rows.x0 = clip.r.x0;
              rows.x1 = clip.r.x1 + 1;
              rows.y0 = in.markFrom;
              rows.y1 = in.markTo;
              rows.offsetX = offsetX;
              rows.offsetY = offsetY;
              rows.unmasked = unmasked;
            }
          } else {
            eachPartRow(np, clip.r.x0, clip.r.x1 + 1, in.markFrom, in.markTo, unmasked,
                        [this](std::int32_t x0, std::int32_t y, std::int32_t x1) {
                          markWritten({x0, y, x1, y + 1});
                          return false;
                        });
          }
          if (in.marked) pendingHasQuads = true;
        } else if (in.queued) {
          pendingHasQuads = true;
          const RecordRect& q = in.quad;
          markReached({fdiv(q.x0, s), fdiv(q.y0, s), cdiv(q.x1, s), cdiv(q.y1, s)});
        }
      }
    }
    target(0);

    RecordOp& op = plan.ops.emplace_back(header);
    triangleWords(op, walk, base, ddx, ddy);
    if (p.textured && !remap) textureReads(p.state, texelRange(walk, base[3], ddx[3], ddy[3]),
                                           texelRange(walk, base[4], ddx[4], ddy[4]));
    addDepthCompanion(p, index);
    commit(p.semiTransparent || p.state.maskCheck);
  }

  // A triangle drawn on VRAM alone that has no depth companion and drops no read-back: its
  // commit would test only its texture reads and, checking writes, its rows against the batch
  // map, so they are tested first and the quads and marks go straight into the plan and the batch
  // map, with nothing held pending.
  void addPlainTriangle(const TriangleWalk& walk, TriangleWalk& native, const Clip& clip, const RecordOp& header,
                        const std::array<std::uint32_t, 5>& base, const std::array<std::uint32_t, 5>& ddx,
                        const std::array<std::uint32_t, 5>& ddy, const DrawPrimitive& p, bool checkWrites) {
    const std::array<PartInClip, 2> in = {partInClip(walk, native, 0, clip.r, currentScale, false),
                                          partInClip(walk, native, 1, clip.r, currentScale, false)};
    if (native.valid ? !(in[0].marked || in[1].marked) : !(in[0].queued || in[1].queued)) return;  // nothing to draw

    RecordOp& op = plan.ops.emplace_back(header);
    triangleWords(op, walk, base, ddx, ddy);
    WrittenMap& map = batchMaps[0];
    std::array<PartRows, 2>& rows = native.rows;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      rows[slot].x0 = clip.r.x0;
      rows[slot].x1 = clip.r.x1 + 1;
      rows[slot].y0 = in[slot].markFrom;
      rows[slot].y1 = in[slot].markTo;
    }
    bool hazard = false;
    // The texels the triangle reads lie in those of its whole texture page (or window), where
    // the batch most often has written nothing; its own are worked out only when it may have.
    const auto mayHold = [&](const RecordRect& r) { return map.mayHold(r); };
    const auto written = [&](const RecordRect& r) { return map.any(r); };
    if (p.textured && !map.clean) {
      if (std::any_of(polygonPage.begin(), polygonPage.end(), mayHold)) {
        const TransferRects reads = textureRects(p.state, texelRange(walk, base[3], ddx[3], ddy[3]),
                                                 texelRange(walk, base[4], ddx[4], ddy[4]));
        hazard = std::any_of(reads.begin(), reads.end(), written);
      }
    }
    if (checkWrites)
      for (std::size_t slot = 0; slot < 2 && !hazard; ++slot) hazard = in[slot].marked && rowsMeet(map, rows[slot]);
    if (hazard) closeBatch();
    Extent extent;
    RecordQuadList& list = plan.quads[0];
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      if (!in[slot].queued) continue;
      const RecordRect& q = in[slot].quad;
      noteExtent(extent, list.emplace_back(RecordQuad{q.x0, q.y0, q.x1, q.y1, nextOp, slot, 0, 0}), plan.scale);
    }
    // Both parts' marks are noted, and the map widened, once: noting more rows than hold marks
    // costs a test only the reading of a few more words.
    // Empty until a rectangle is reached: then its first column lies left of its last. Kept as
    // four values the calls below take copies of.
    std::int32_t reachX0 = INT32_MAX, reachY0 = INT32_MAX, reachX1 = INT32_MIN, reachY1 = INT32_MIN;
    const auto reachTo = [&](const RecordRect& r) {
      reachX0 = std::min(reachX0, r.x0);
      reachY0 = std::min(reachY0, r.y0);
      reachX1 = std::max(reachX1, r.x1);
      reachY1 = std::max(reachY1, r.y1);
    };
    const bool inside = native.valid && insideClip(native, clip.r);
    for (std::size_t slot = 0; slot < 2; ++slot) {
      if (!in[slot].marked) continue;
      const RecordRect bounds = inside ? rows[slot].markInside(map.bitmap) : rows[slot].mark(map.bitmap);
      if (!bounds.empty()) reachTo(bounds);
    }
    if (reachX0 < reachX1) map.noteMarks({reachX0, reachY0, reachX1, reachY1});
    if (extent.any) reachTo(extent.rect);
    if (reachX0 < reachX1) map.widen({reachX0, reachY0, reachX1, reachY1});
    committedQuads[0] = static_cast<std::uint32_t>(list.size());
    nextOp = static_cast<std::uint32_t>(plan.ops.size());
  }

  // Whether a walk's vertices all lie within a clip (inclusive edges) and VRAM.
  static bool insideClip(const TriangleWalk& walk, const RecordRect& clip) {
    const TriVertex &a = *walk.v[0], &b = *walk.v[1], &c = *walk.v[2];
    const std::int32_t left = std::max(clip.x0, 0), right = std::min(clip.x1, kVramWidth - 1);
    // Sorted by row, a is the top vertex and c the bottom one.
    return a.y >= std::max(clip.y0, 0) && c.y <= std::min(clip.y1, kVramHeight - 1) &&
           std::min({a.x, b.x, c.x}) >= left && std::max({a.x, b.x, c.x}) <= right;
  }

  // A triangle op's gradient and part words (all but the header's; the texture ones only
  // without a read-back remap, whose words they would overwrite).
  void triangleWords(RecordOp& op, const TriangleWalk& walk, const std::array<std::uint32_t, 5>& base,
                     const std::array<std::uint32_t, 5>& ddx, const std::array<std::uint32_t, 5>& ddy) const {
    const bool remapped = remap.has_value();
    const auto words = [&](std::size_t at, const std::array<std::uint32_t, 5>& values) {
      if (remapped) {
        std::memcpy(&op[at], values.data(), 3 * sizeof(std::uint32_t));
      } else {
        std::memcpy(&op[at], values.data(), 5 * sizeof(std::uint32_t));
      }
    };
    words(REC_W_BASE, base);
    words(REC_W_DDX, ddx);
    words(REC_W_DDY, ddy);
    // Each 64-bit edge and step as its low word, then its high one.
    static_assert(std::endian::native == std::endian::little);
    static_assert(offsetof(TrianglePart, right) == offsetof(TrianglePart, left) + 8 &&
                  offsetof(TrianglePart, leftStep) == offsetof(TrianglePart, left) + 16 &&
                  offsetof(TrianglePart, rightStep) == offsetof(TrianglePart, left) + 24);
    for (std::size_t slot = 0; slot < 2; ++slot) {
      const TrianglePart& part = walk.part(slot);
      std::uint32_t* w = &op[REC_W_PART0 + slot * REC_W_PART_WORDS];
      w[0] = static_cast<std::uint32_t>(part.shift);
      std::memcpy(w + 1, &part.left, 4 * sizeof(std::int64_t));
    }
  }

  // The texels of one texture coordinate (8.24 base and gradients) over a triangle's vertices,
  // widened by a pixel's step; the whole range when the values pass a wrap.
  static TexelRange texelRange(const TriangleWalk& walk, std::uint32_t base, std::uint32_t ddx, std::uint32_t ddy) {
    const std::int64_t b = base;
    const std::int64_t dx = static_cast<std::int32_t>(ddx);
    const std::int64_t dy = static_cast<std::int32_t>(ddy);
    std::int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (const TriVertex* t : walk.v) {
      const std::int64_t value = b + t->x * dx + t->y * dy;
      mn = std::min(mn, value);
      mx = std::max(mx, value);
    }
    const std::int64_t widen = std::abs(dx) + std::abs(dy) + 1;
    mn -= widen;
    mx += widen;
    TexelRange r;
    if ((mn >> 32) == (mx >> 32)) {
      r.low = static_cast<std::int32_t>((mn >> 24) & 0xFF);
      r.high = static_cast<std::int32_t>((mx >> 24) & 0xFF);
    } else {
      r.low = 0;
      r.high = 255;
    }
    return r;
  }

  // Marks the op being built as depth tested and appends its depth companion, when the polygon
  // is placed by a routine of the depth test.
  void addDepthCompanion(const DrawPrimitive& p, std::int32_t index) {
    if (depth == nullptr || p.kind != DrawPrimitive::kPolygon || p.semiTransparent || p.placingSite == 0) return;
    if (cropPrePass && cropMapping) return;
    const auto entry = std::find_if(depth->entries.begin(), depth->entries.end(), [&](const auto& e) {
      return e.key == static_cast<std::int32_t>(p.placingSite);
    });
    if (entry == depth->entries.end()) return;
    const RecordVertex* used[3] = {&p.vertices[index], &p.vertices[index + 1], &p.vertices[index | 2]};
    for (const RecordVertex* u : used)
      if (!(u->depth > 0)) return;
    if (entry->kind == 2) {
      if (used[0]->projection == 0) return;
      for (const RecordVertex* u : used)
        if (u->projection != used[0]->projection) return;
    }
    plan.ops[nextOp][0] |= entry->kind == 1 ? 0x6000000u : entry->kind == 2 ? 0x12000000u : 0x2000000u;
    const auto px = [](const RecordVertex* u) { return static_cast<double>(u->x) + u->subX; };
    const auto py = [](const RecordVertex* u) { return static_cast<double>(u->y) + u->subY; };
    const double x0 = px(used[0]), y0 = py(used[0]), x1 = px(used[1]), y1 = py(used[1]), x2 = px(used[2]),
                 y2 = py(used[2]);
    const double area2 = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    const double inverse0 = 1.0 / used[0]->depth;
    double d1 = 1.0 / used[1]->depth - inverse0;
    double d2 = 1.0 / used[2]->depth - inverse0;
    double slopeX = 0, slopeY = 0;
    if (std::abs(area2) > 1e-9) {
      slopeX = ((y2 - y0) * d1 - (y1 - y0) * d2) / area2;
      slopeY = ((x1 - x0) * d2 - (x2 - x0) * d1) / area2;
    }
    const auto bits = [](double value) {
      const float f = static_cast<float>(value);
      std::uint32_t out;
      std::memcpy(&out, &f, 4);
      return out;
    };
    RecordOp& c = newOp();
    c[0] = REC_KIND_DEPTH;
    c[1] = bits(inverse0);
    c[2] = bits(slopeX);
    c[3] = bits(slopeY);
    c[4] = bits(x0);
    c[5] = bits(y0);
    const double order = std::max({0.0, static_cast<double>(used[0]->orderDepth),
                                    static_cast<double>(used[1]->orderDepth), static_cast<double>(used[2]->orderDepth)});
    c[6] = bits(order + entry->bias);
    c[7] = entry->kind == 2 ? modelId(used[0]->projection) : 0;
  }

  void addSprite(const DrawPrimitive& p) {
    const std::int32_t s = currentScale;
    const RecordVertex& v0 = p.vertices[0];
    std::int32_t u0 = 0, vv0 = 0, du = 1, dv = 1;
    if (p.textured) {
      u0 = v0.u | (p.flipX ? 1 : 0);
      vv0 = v0.v;
      du = p.flipX ? -1 : 1;
      dv = p.flipY ? -1 : 1;
    }
    const std::int32_t shiftX = subTerm(v0.subX, s);
    const std::int32_t shiftY = subTerm(v0.subY, s);
    TexelRange ur, vr;
    const auto grow = [](TexelRange& r, std::int32_t first, std::int32_t count, std::int32_t step) {
      const std::int32_t a = first & 0xFF;
      const std::int32_t b = a + count * step;
      if (b >= 0 && b <= 255) {
        r.include(a, b);
      } else {
        r.low = 0;
        r.high = 255;
      }
    };
    for (const Clip& clip : planeClips(p.state)) {
      std::int32_t x = v0.x;
      target(clip.target);
      if (widescreenTarget() && clip.r.x1 >= x + 2048) x += 2048;
      const RecordRect q{std::max(clip.r.x0 * s, x * s + shiftX), std::max(clip.r.y0 * s, v0.y * s + shiftY),
                         std::min((clip.r.x1 + 1) * s, (x + p.spriteWidth) * s + shiftX),
                         std::min((clip.r.y1 + 1) * s, (v0.y + p.spriteHeight) * s + shiftY)};
      if (q.empty()) continue;
      place(q, 0);
      markWritten({fdiv(q.x0, s), fdiv(q.y0, s), cdiv(q.x1, s), cdiv(q.y1, s)});
      pendingHasQuads = true;
      if (p.textured) {
        const std::int32_t c0 = fdiv(q.x0 - shiftX, s), c1 = fdiv(q.x1 - shiftX - 1, s);
        grow(ur, (c0 - x) * du + u0, c1 - c0, du);
        const std::int32_t r0 = fdiv(q.y0 - shiftY, s), r1 = fdiv(q.y1 - shiftY - 1, s);
        grow(vr, (r0 - v0.y) * dv + vv0, r1 - r0, dv);
      }
    }
    target(0);
    RecordOp& op = primitiveOp(p, RecordOpKind::sprite);
    op[REC_W_SHIFT_X] = static_cast<std::uint32_t>(shiftX);
    op[REC_W_SHIFT_Y] = static_cast<std::uint32_t>(shiftY);
    op[REC_W_X] = static_cast<std::uint32_t>(v0.x);
    op[REC_W_Y] = static_cast<std::uint32_t>(v0.y);
    op[REC_W_U] = static_cast<std::uint32_t>(u0);
    op[REC_W_V] = static_cast<std::uint32_t>(vv0);
    if (p.textured && !remap) textureReads(p.state, ur, vr);
    commit(p.semiTransparent || p.state.maskCheck);
  }

  void addLine(const DrawPrimitive& p) {
    RecordVertex a = p.vertices[0];
    RecordVertex b = p.vertices[1];
    if (std::abs(b.x - a.x) > 1023 || std::abs(b.y - a.y) > 511) return;
    ++lineCount;
    std::int32_t dk = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
    if (b.x < a.x && dk > 0) std::swap(a, b);
    const std::int32_t s = currentScale;
    const std::int64_t xstep = dk > 0 ? edgeStep(b.x - a.x, dk) : 0;
    const std::int64_t ystep = dk > 0 ? edgeStep(b.y - a.y, dk) : 0;
    std::int32_t dr = 0, dg = 0, db = 0;
    if (p.gouraud && dk > 0) {
      dr = ((b.r - a.r) * 4096) / dk;
      dg = ((b.g - a.g) * 4096) / dk;
      db = ((b.b - a.b) * 4096) / dk;
    }
    const std::uint32_t flat = packColour(a.r, a.g, a.b);
    const std::span<const Clip> clipList = planeClips(p.state);
    const bool subPixel = a.subX != 0 || b.subX != 0 || a.subY != 0 || b.subY != 0;
    const bool checkWrites = p.semiTransparent || p.state.maskCheck;
    // Visits the drawn pixels in order (their shifts only with shifts on). What it reads of the
    // primitive is held here, where writes through the plan cannot be taken to change it.
    const bool gouraud = p.gouraud;
    const std::int32_t skipParity = p.state.skipParity;
    const bool everyRow = cropPrePass || (skipParity != 0 && skipParity != 1);
    // The flags are bools, or std::bool_constant for a walk made for them.
    const std::int64_t startX =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(std::int64_t{a.x}) << 32) + 0x7FFFFC00ll;
    const std::int64_t startY = static_cast<std::int64_t>(static_cast<std::uint64_t>(std::int64_t{a.y}) << 32) +
                                0x7FFFFC00ll + (ystep >= 0 ? 1024 : 0);
    const auto eachPixel = [&](bool shifts, auto gouraudFlag, auto everyRowFlag, auto&& visit)
                               __attribute__((always_inline)) {
      std::int64_t X = startX;
      std::int64_t Y = startY;
      std::int32_t r = a.r << 12 | 0x800, g = a.g << 12 | 0x800, bl = a.b << 12 | 0x800;
      for (std::int32_t i = 0; i <= dk; ++i) {
        std::int32_t shiftX = 0, shiftY = 0;
        if (shifts) {
          const double t = dk > 0 ? static_cast<double>(i) / dk : 0.0;
          shiftX = floorInt((a.subX + t * (b.subX - a.subX)) * s);
          shiftY = floorInt((a.subY + t * (b.subY - a.subY)) * s);
        }
        const auto px = static_cast<std::int32_t>(X >> 32);
        const auto py = static_cast<std::int32_t>(Y >> 32);
        if (everyRowFlag || (py & 1) != skipParity) {
          const std::uint32_t colour = gouraudFlag ? packColour(static_cast<std::uint32_t>(r >> 12) & 0xFF,
                                                              static_cast<std::uint32_t>(g >> 12) & 0xFF,
                                                              static_cast<std::uint32_t>(bl >> 12) & 0xFF)
                                                 : flat;
          visit(LinePixel{px, py, shiftX, shiftY, colour});
        }
        X += xstep;
        Y += ystep;
        if (gouraudFlag) {
          r += dr;
          g += dg;
          bl += db;
        }
      }
    };
    if (clipList.size() == 1 && clipList[0].target == 0 && !checkWrites && !givenReadBack && (s == 1 || !subPixel)) {
      // On VRAM alone, testing nothing before it commits, in whole scaled pixels: each pixel's
      // quad and mark go straight into the plan and the batch map as it is walked.
      const RecordRect clip = clipList[0].r;
      RecordQuadList& quads = plan.quads[0];
      const std::size_t quadBase = quads.size();
      quads.resize(quadBase + static_cast<std::size_t>(dk) + 1);  // room for every pixel, given back below
      WholePixels whole(quads, quadBase, batchMaps[0].bitmap.bits.data(), s, nextOp);
      const auto clipWidth = static_cast<std::uint32_t>(clip.x1 - clip.x0);
      const auto clipHeight = static_cast<std::uint32_t>(clip.y1 - clip.y0);
      const auto place = [&](const LinePixel& l) __attribute__((always_inline)) {
        const std::int32_t x = l.x & 0x7FF, y = l.y & 0x7FF;
        if (static_cast<std::uint32_t>(x - clip.x0) > clipWidth || static_cast<std::uint32_t>(y - clip.y0) > clipHeight)
          return;
        whole.place(x, y, l.colour);
      };
      // The walk's first and last pixels: when both lie within the clip and VRAM, so does every
      // pixel between (the walk moves one way along each axis, and within VRAM's coordinates
      // its sums cannot overflow), and drawing every row the pixels' bounds are the ends'.
      const auto end = [dk](std::int64_t start, std::int64_t step) {
        return static_cast<std::int32_t>(
            static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                      static_cast<std::uint64_t>(std::int64_t{dk}) * static_cast<std::uint64_t>(step)) >>
            32);
      };
      const std::int32_t firstX = a.x, firstY = static_cast<std::int32_t>(startY >> 32);
      const std::int32_t lastX = end(startX, xstep), lastY = end(startY, ystep);
      const RecordRect pixels{std::min(firstX, lastX), std::min(firstY, lastY), std::max(firstX, lastX) + 1,
                              std::max(firstY, lastY) + 1};
      const bool within = everyRow && pixels.x0 >= std::max(clip.x0, 0) && pixels.y0 >= std::max(clip.y0, 0) &&
                          pixels.x1 <= std::min(clip.x1, kVramWidth - 1) + 1 &&
                          pixels.y1 <= std::min(clip.y1, kVramHeight - 1) + 1;
      const auto placeWithin = [&](const LinePixel& l) __attribute__((always_inline)) {
        whole.placeWithin(l.x, l.y, l.colour);
      };
      if (clip.x0 > clip.x1 || clip.y0 > clip.y1) {
        // Nothing lies within the clip.
      } else if (within) {
        if (gouraud) {
          eachPixel(false, std::true_type{}, std::true_type{}, placeWithin);
        } else {
          eachPixel(false, std::false_type{}, std::true_type{}, placeWithin);
        }
        whole.within(pixels);
      } else if (gouraud) {
        if (everyRow) {
          eachPixel(false, std::true_type{}, std::true_type{}, place);
        } else {
          eachPixel(false, std::true_type{}, std::false_type{}, place);
        }
      } else if (everyRow) {
        eachPixel(false, std::false_type{}, std::true_type{}, place);
      } else {
        eachPixel(false, std::false_type{}, std::false_type{}, place);
      }
      // Nothing else is pending, and the commit would test nothing: the op is committed here,
      // its quads and marks already in place (a line that draws nothing has no op).
      RecordQuadList& placed = plan.quads[0];
      placed.resize(static_cast<std::size_t>(whole.quad - placed.data()));
      if (whole.x0 > whole.x1) return;
      notePixelMarks(batchMaps[0], whole.x0, whole.y0, whole.x1, whole.y1);  // the quads' native extent too
      primitiveOp(p, RecordOpKind::line);
      committedQuads[0] = static_cast<std::uint32_t>(placed.size());
      nextOp = static_cast<std::uint32_t>(plan.ops.size());
      return;
    }
    // The drawn pixels first, then each plane's quads and marks for them.
    linePixels.clear();
    eachPixel(s != 1 && subPixel, gouraud, everyRow, [&](const LinePixel& l) { linePixels.push_back(l); });
    for (const Clip& clip : clipList) {
      target(clip.target);
      const bool wide = widescreenTarget();
      const RecordRect scaledClip{clip.r.x0 * s, clip.r.y0 * s, (clip.r.x1 + 1) * s, (clip.r.y1 + 1) * s};
      const auto t = static_cast<std::size_t>(targetIndex);
      // Room for a quad and a mark per pixel, given back below for the pixels outside the clip.
      RecordQuadList& quads = plan.quads[t];
      const std::size_t quadBase = quads.size();
      quads.resize(quadBase + linePixels.size());
      RecordQuad* quad = quads.data() + quadBase;
      // A line that tests nothing before it commits (no read, no write check, no read-back to
      // drop) can mark its pixels into the batch map at once, as its commit would.
      const bool direct = !checkWrites && !givenReadBack && planeKind != 2;
      std::vector<PendingPixel>& marks = pendingPixels[t];
      const std::size_t markBase = marks.size();
      if (!direct) marks.resize(markBase + linePixels.size());
      PendingPixel* mark = marks.data() + markBase;
      std::uint64_t* const bits = batchMaps[t].bitmap.bits.data();
      std::int32_t markX0 = INT32_MAX, markY0 = INT32_MAX, markX1 = INT32_MIN, markY1 = INT32_MIN;
      const auto markNow = [&](std::int32_t x, std::int32_t y) __attribute__((always_inline)) {
        markX0 = std::min(markX0, x);
        markY0 = std::min(markY0, y);
        markX1 = std::max(markX1, x);
        markY1 = std::max(markY1, y);
        if (std::uint64_t* const word = pixelWord(bits, x, y)) *word |= std::uint64_t{1} << (x % 64);
      };
      Extent extent = pendingExtents[t];
      const auto kind = static_cast<std::uint32_t>(planeKind);
      const bool wholePixels = direct && planeKind == 0 && (s == 1 || !subPixel);
      if (wholePixels) {
        // Whole scaled pixels, each inside the clip.
        WholePixels whole(quads, quadBase, bits, s, nextOp);
        for (const LinePixel& l : linePixels) {
          const std::int32_t qx = wide ? l.x : l.x & 0x7FF;
          const std::int32_t qy = wide ? ((l.y & 0x7FF) ^ 0x400) - 0x400 : l.y & 0x7FF;
          if (qx < clip.r.x0 || qx > clip.r.x1 || qy < clip.r.y0 || qy > clip.r.y1) continue;
          whole.place(qx - offsetX, qy - offsetY, l.colour);
        }
        placedWhole(whole, t);
        continue;
      }
      // The general walk, for what the whole-pixel one does not take.
      for (const LinePixel& l : linePixels) {
        const std::int32_t qx = wide ? l.x : l.x & 0x7FF;
        const std::int32_t qy = wide ? ((l.y & 0x7FF) ^ 0x400) - 0x400 : l.y & 0x7FF;
        if (qx < clip.r.x0 || qx > clip.r.x1 || qy < clip.r.y0 || qy > clip.r.y1) continue;
        const RecordRect q{std::max(scaledClip.x0, qx * s + l.shiftX), std::max(scaledClip.y0, qy * s + l.shiftY),
                           std::min(scaledClip.x1, (qx + 1) * s + l.shiftX),
                           std::min(scaledClip.y1, (qy + 1) * s + l.shiftY)};
        if (!q.empty()) {
          quad->x0 = q.x0 - originX;
          quad->y0 = q.y0 - originY;
          quad->x1 = q.x1 - originX;
          quad->y1 = q.y1 - originY;
          quad->op = nextOp;
          quad->param = l.colour;
          quad->planeKind = kind;
          quad->extra = 0;
          noteExtent(extent, *quad, extentDivisor);
          ++quad;
        }
        pendingHasQuads = true;
        if (planeKind == 2) {
          markWritten({qx, qy, qx + 1, qy + 1});
          continue;
        }
        const std::int32_t x = qx - offsetX, y = qy - offsetY;
        if (direct) {
          markNow(x, y);
        } else {
          *mark++ = {x, y};
        }
      }
      quads.resize(static_cast<std::size_t>(quad - quads.data()));
      if (!direct) marks.resize(static_cast<std::size_t>(mark - marks.data()));
      pendingExtents[t] = extent;
      if (markX0 <= markX1) notePixelMarks(batchMaps[t], markX0, markY0, markX1, markY1);
    }
    target(0);
    primitiveOp(p, RecordOpKind::line);
    commit(checkWrites);
  }

  // Called only when the plan has a widescreen canvas.
  void addCanvasMargins(const DrawPrimitive& p) {
    if (p.gouraud || (p.textured && !remap)) return;
    const std::optional<AxisRectangle> box = axisRectangle(p);
    if (!box || box->subLeft != 0 || box->subRight != 0) return;
    const std::int32_t s = plan.scale;
    const RecordRect& r = box->rect;
    for (const Clip& clip : planeClips(p.state)) {
      if (clip.target == 0 || canvasOf(clip.target).crop()) continue;
      const RecordCanvas& c = canvasOf(clip.target);
      const std::int32_t row0 = std::max(clip.r.y0 * s, r.y0 * s + subTerm(box->subTop, s));
      const std::int32_t row1 = std::min((clip.r.y1 + 1) * s, r.y1 * s + subTerm(box->subBottom, s));
      if (row0 >= row1) continue;
      const bool touchesLeft = r.x0 <= c.x0;
      const bool touchesRight = r.x1 >= c.x1;
      const bool leftOn = remap ? touchesLeft : touchesLeft && touchesRight;
      const bool rightOn = remap ? touchesRight : touchesLeft && touchesRight;
      target(clip.target);
      const auto part = [&](std::int32_t x0, std::int32_t x1) {
        if (x0 >= x1) return;
        place({x0 * s, row0, x1 * s, row1}, 0);
        markWritten({x0, row0 / s, x1, (row1 + s - 1) / s});
        pendingHasQuads = true;
      };
      if (leftOn) {
        std::int32_t x0 = std::max(clip.r.x0, c.x0 - c.leftWidening);
        if (remap) x0 = std::max(x0, remap->captured.x0 - remap->dx);
        part(x0, std::min(r.x0, c.x0));
      }
      if (rightOn) {
        std::int32_t x1 = std::min(clip.r.x1 + 1, c.x1 + c.rightWidening);
        if (remap) x1 = std::min(x1, remap->captured.x1 - remap->dx);
        part(std::max(r.x1, c.x1), x1);
      }
    }
    target(0);
    primitiveOp(p, RecordOpKind::sprite);
    commit(p.semiTransparent || p.state.maskCheck);
  }

  // ---- Transfers ---------------------------------------------------------------------------

  void emitTransferRects(const TransferRects& rects) {
    const std::int32_t s = plan.scale;
    target(0);
    for (const RecordRect& r : rects) emit(r, 0);
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop()) continue;
      target(static_cast<std::int32_t>(i + 1));
      for (const RecordRect& r : rects) {
        const RecordRect cut = intersect(r, c.rect());
        if (cut.empty()) continue;
        place(scaled(cut, s), 0);
        markWritten(cut);
        pendingHasQuads = true;
      }
    }
    target(0);
  }

  void emitCropTransferRects(const TransferRects& rects, bool unzoomed) {
    cropMapping = unzoomed;
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (!c.crop()) continue;
      currentScale = unzoomed ? c.unzoomedScale : c.zoomedScale;
      target(static_cast<std::int32_t>(i + 1));
      const RecordRect area = unzoomed ? c.source() : c.rect();
      for (const RecordRect& r : rects) {
        const RecordRect cut = intersect(r, area);
        if (cut.empty()) continue;
        place(scaled(cut, currentScale), 0);
        markWritten(cut);
        pendingHasQuads = true;
      }
    }
    cropMapping = false;
    currentScale = plan.scale;
    target(0);
  }

  void emitPlacedTransfer(const RecordRect& native, const RecordRect& quad) {
    const std::int32_t S = plan.scale;
    target(0);
    place(quad, 0);
    markWritten(native);
    pendingHasQuads = true;
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop()) continue;
      target(static_cast<std::int32_t>(i + 1));
      const RecordRect cut = intersect(native, c.rect());
      if (cut.empty()) continue;
      place({std::max(c.x0 * S, quad.x0), std::max(c.y0 * S, quad.y0), std::min(c.x1 * S, quad.x1),
             std::min(c.y1 * S, quad.y1)},
            0);
      markWritten(cut);
    }
    target(0);
  }

  void addFill(const VramFill& f) {
    const TransferRects rects = wrappedRects({f.x, f.y, f.width, f.height});
    emitTransferRects(rects);
    emitCropTransferRects(rects, false);
    const std::int32_t s = plan.scale;
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop()) continue;
      for (const RecordRect& r : rects) {
        if (r.x0 > c.x0 || r.x1 < c.x1) continue;
        const std::int32_t y0 = std::max(c.y0, r.y0), y1 = std::min(c.y1, r.y1);
        if (y0 >= y1) continue;
        target(static_cast<std::int32_t>(i + 1));
        for (const RecordRect side : {RecordRect{c.x0 - c.leftWidening, y0, c.x0, y1},
                                      RecordRect{c.x1, y0, c.x1 + c.rightWidening, y1}}) {
          if (side.empty()) continue;
          place(scaled(side, s), 0);
          markWritten(side);
        }
      }
    }
    target(0);
    RecordOp op{};
    op[0] = REC_KIND_FILL | (f.skipParity == 0 ? 0x100000u : f.skipParity == 1 ? 0x300000u : 0u);
    op[1] = f.colour;
    commit(op, false);
  }

  void plainCopy(RecordOp op, std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, std::int32_t w,
                 std::int32_t h, bool maskCheck) {
    const TransferRects dest = wrappedRects({dx, dy, w, h});
    emitTransferRects(dest);
    emitCropTransferRects(dest, false);
    for (const RecordRect& r : wrappedRects({x, y, w, h})) pendingReads.push_back(r);
    op[REC_W_X] = static_cast<std::uint32_t>(dx & 0x3FF);
    op[REC_W_Y] = static_cast<std::uint32_t>(dy & 0x1FF);
    op[REC_W_U] = static_cast<std::uint32_t>(x & 0x3FF);
    op[REC_W_V] = static_cast<std::uint32_t>(y & 0x1FF);
    commit(op, maskCheck);
  }

  void addCopy(const VramCopy& c) {
    RecordOp op{};
    op[0] = REC_KIND_COPY | (c.maskCheck ? REC_F_MASK_CHECK : 0u) | (c.maskSet ? REC_F_MASK_SET : 0u);
    if (RingRun{c.sourceX, c.width}.overlaps({c.destX, c.width}, kVramWidth) &&
        RingRun{c.sourceY, c.height}.overlaps({c.destY, c.height}, kVramHeight)) {
      for (std::int32_t i = 0; i < c.height; ++i)
        for (std::int32_t o = 0; o < c.width; o += 128)
          plainCopy(op, c.sourceX + o, c.sourceY + i, c.destX + o, c.destY + i, std::min(c.width - o, 128), 1,
                    c.maskCheck);
      return;
    }
    if (c.sourceSubX == 0 && c.sourceSubY == 0 && c.destSubX == 0 && c.destSubY == 0 && c.sizeSubX == 0 &&
        c.sizeSubY == 0) {
      plainCopy(op, c.sourceX, c.sourceY, c.destX, c.destY, c.width, c.height, c.maskCheck);
      return;
    }
    const std::int32_t S = plan.scale;
    const auto term = [S](float sub) { return subTerm(sub, S); };
    const RecordRect quad{c.destX * S + term(c.destSubX), c.destY * S + term(c.destSubY),
                          (c.destX + c.width) * S + term(c.destSubX + c.sizeSubX),
                          (c.destY + c.height) * S + term(c.destSubY + c.sizeSubY)};
    if (quad.empty()) return;
    const RecordRect dest{fdiv(quad.x0, S), fdiv(quad.y0, S), cdiv(quad.x1, S), cdiv(quad.y1, S)};
    const std::int32_t sx = c.sourceX * S + term(c.sourceSubX);
    const std::int32_t sy = c.sourceY * S + term(c.sourceSubY);
    const RecordRect source{fdiv(sx, S), fdiv(sy, S), cdiv(sx + quad.x1 - quad.x0, S), cdiv(sy + quad.y1 - quad.y0, S)};
    const auto inside = [](const RecordRect& r) { return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= kVramWidth && r.y1 <= kVramHeight; };
    if (!inside(dest) || !inside(source)) {
      plainCopy(op, c.sourceX, c.sourceY, c.destX, c.destY, c.width, c.height, c.maskCheck);
      return;
    }
    emitPlacedTransfer(dest, quad);
    emitCropTransferRects(wrappedRects({c.destX, c.destY, c.width, c.height}), false);
    pendingReads.push_back(source);
    op[REC_W_X] = static_cast<std::uint32_t>(c.destX);
    op[REC_W_Y] = static_cast<std::uint32_t>(c.destY);
    op[REC_W_U] = static_cast<std::uint32_t>(c.sourceX);
    op[REC_W_V] = static_cast<std::uint32_t>(c.sourceY);
    op[REC_W_SHIFT_X] = static_cast<std::uint32_t>(term(c.sourceSubX) - term(c.destSubX));
    op[REC_W_SHIFT_Y] = static_cast<std::uint32_t>(term(c.sourceSubY) - term(c.destSubY));
    commit(op, c.maskCheck);
  }

  void addUpload(const VramUpload& u) {
    const TransferRects rects = wrappedRects({u.x, u.y, u.width, u.height});
    emitTransferRects(rects);
    emitCropTransferRects(rects, u.height < kVramHeight || u.width < kVramWidth);
    RecordOp op{};
    op[0] = REC_KIND_UPLOAD | (u.maskCheck ? REC_F_MASK_CHECK : 0u) | (u.maskSet ? REC_F_MASK_SET : 0u);
    op[REC_W_X] = static_cast<std::uint32_t>(u.x);
    op[REC_W_Y] = static_cast<std::uint32_t>(u.y);
    op[REC_W_U] = static_cast<std::uint32_t>(u.width);
    op[REC_W_V] = static_cast<std::uint32_t>(u.height);
    op[REC_W_POOL] = u.poolOffset;
    commit(op, u.maskCheck);
  }

  void addReadBack(const ReadBackTexture& t) {
    if (!readBackEnabled || t.mode > 2 || t.mode < 0 || plan.canvases.empty()) return;
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop() || t.width <= 0 || t.height <= 0 || t.x < c.x0 || t.x + t.width > c.x1 || t.y < c.y0 ||
          t.y + t.height > c.y1)
        continue;
      closeBatch();
      givenReadBack.reset();
      const RecordRect widened{t.x - (t.x == c.x0 ? c.leftWidening : 0), t.y,
                               t.x + t.width + (t.x + t.width == c.x1 ? c.rightWidening : 0), t.y + t.height};
      plan.capture = RecordCapture{static_cast<std::uint32_t>(plan.batches.size()), static_cast<std::int32_t>(i + 1),
                                   widened};
      const std::int32_t shift = 2 - t.mode;
      producedReadBack = RecordReadBack{
          {t.textureX << shift, t.textureY, (t.textureX + t.textureWidth) << shift, t.textureY + t.textureHeight},
          {t.textureX, t.textureY, t.textureX + t.textureWidth, t.textureY + t.textureHeight},
          t.mode,
          {t.x, t.y, t.x + t.width, t.y + t.height},
          widened,
          static_cast<std::uint32_t>(t.weightRed) | static_cast<std::uint32_t>(t.weightGreen) << 8 |
              static_cast<std::uint32_t>(t.weightBlue) << 16 | static_cast<std::uint32_t>(t.weightShift) << 24};
      return;
    }
  }

  void addCropSeed() {
    for (const RecordCanvas& c : plan.canvases) {
      if (!c.crop()) continue;
      TransferRects band;
      band.push(c.rect());
      emitCropTransferRects(band, false);
      RecordOp op{};
      op[0] = REC_KIND_COPY;
      op[REC_W_X] = op[REC_W_U] = static_cast<std::uint32_t>(c.x0);
      op[REC_W_Y] = op[REC_W_V] = static_cast<std::uint32_t>(c.y0);
      commit(op, false);
    }
  }

  // ---- State -------------------------------------------------------------------------------

  std::int32_t targetIndex = 0;
  std::int32_t offsetX = 0, offsetY = 0;
  std::int32_t originX = 0, originY = 0;
  std::int32_t planeKind = 0;
  std::int32_t currentScale = 1;
  std::int32_t extentDivisor = 1;  // a quad's native extent on the current target: its pixels over this

  std::array<std::uint32_t, 3> committedQuads{};  // the quads of each plane before the pending ones
  std::uint32_t nextOp = 0;                       // the index of the next op to commit
  std::vector<PendingRows> pendingRows;
  std::vector<PendingRect> pendingWritten;
  std::array<std::vector<PendingPixel>, 3> pendingPixels;
  std::array<Extent, 3> pendingExtents;
  std::vector<LinePixel> linePixels;
  std::vector<PendingRect> pendingReached;
  std::vector<RecordRect> pendingReads;
  bool pendingHasQuads = false;
  std::array<std::uint32_t, 3> lastClose{};
  std::array<WrittenMap, 3> batchMaps;
  std::array<WrittenMap, 3> depthMaps;
  std::uint32_t depthWord = 0;
  bool groupOpen = false;
  std::int32_t depthGroups = 0;
  std::vector<std::uint32_t> modelKeys;
  std::vector<std::uint32_t> modelSlots;  // place + 1 in modelKeys, 0 for an empty slot
  std::int32_t lineCount = 0;
  bool cropPrePass = false;
  bool anyWidescreen = false;  // a canvas with margins among the plan's canvases
  bool cropMapping = false;
  std::optional<RecordReadBack> givenReadBack;
  std::optional<RecordReadBack> producedReadBack;
  bool readBackEnabled = false;
  const psx::present::DepthTest* depth = nullptr;
  std::optional<Remap> remap;
  std::vector<Clip> clips;
  TriangleWalk scaledWalk;  // the walk of the triangle being added
  TriangleWalk nativeWalk;  // a triangle's walk at scale 1 when it is drawn above it
  TransferRects polygonPage;  // the VRAM areas of a textured polygon's whole texture page (or window)
  // The words a polygon's triangles' ops share, rewritten for each polygon; the words past them
  // stay zero but for a read-back remap's.
  RecordOp polygonHeader{};
  bool headerRemapped = false;
  // The draw state (and pass) whose words, clips and page are kept.
  RecordDrawState knownState;
  bool stateKnown = false;
  bool stateCropPrePass = false;
  bool stateCropMapping = false;
  StateWords knownWords;
};

RecordPlanner::RecordPlanner() : builder_(std::make_unique<Builder>()) {}
RecordPlanner::~RecordPlanner() = default;

const RecordRasterPlan& RecordPlanner::plan(const FrameRecord& record, std::int32_t scale,
                                            std::span<const RecordCanvas> canvases,
                                            const std::optional<RecordReadBack>& readBack, bool readBackEnabled,
                                            const psx::present::DepthTest* depth) {
  Builder& b = *builder_;
  b.begin(scale, canvases, depth, readBackEnabled, readBack);
  b.plan.clutPool = record.clutPool;
  b.plan.uploadPool = record.uploadPool;
  b.addEntries(record);
  b.end(record.sequence);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planVramUpload(std::span<const std::uint16_t> pixels, std::int32_t scale,
                                                      std::span<const RecordCanvas> canvases) {
  Builder& b = *builder_;
  b.begin(scale, canvases, nullptr, false, std::nullopt);
  b.plan.uploadPool = pixels;
  b.addUpload(VramUpload{0, 0, kVramWidth, kVramHeight, false, false, 0, 0});
  b.end(0);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planCropSeed(std::int32_t scale, std::span<const RecordCanvas> canvases) {
  Builder& b = *builder_;
  b.begin(scale, canvases, nullptr, false, std::nullopt);
  b.addCropSeed();
  b.end(0);
  return b.plan;
}

}  // namespace psx::gpu
