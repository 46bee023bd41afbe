#pragma once
// The triangle rasterizers: one walk template and one span template over TriangleAxes. The walk
// picks the core (leftmost) vertex, sorts by y, computes 8.24 gradients, and walks two halves
// away from the core vertex with 32.32 edges; the span skips the shown field's rows, clips,
// charges and fills one row through the shared per-pixel kernel.
//
// Flat untextured spans are never dithered and charge w (opaque without mask check) or
// w + (w+1)/2; every other span charges 2w. Raw-texel spans ignore the shading axis, so the flat
// and gouraud families share them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_internal.h"
#include "cores/psx/gpu/gpu_simd.h"
#include "cores/psx/gpu/gpu_texel_line.h"

namespace gpu_triangle {

using gpu_axes::Blend;
using gpu_axes::Depth;

struct TriangleAxes {
  bool gouraud;
  bool textured;
  Blend blend;
  bool modulated;
  Depth depth;
  bool mask_eval;
  constexpr bool operator==(const TriangleAxes&) const = default;
};

// Gradients, 8.24 per pixel (x) and per row (y); low 12 bits always 0.
struct IDeltas {
  uint32_t du_dx, dv_dx, dr_dx, dg_dx, db_dx;
  uint32_t du_dy, dv_dy, dr_dy, dg_dy, db_dy;
};

// Interpolants extrapolated to drawing coordinate (0, 0), 8.24.
struct IGroup {
  uint32_t u, v, r, g, b;
};

inline int64_t MakePolyXFP(int32_t x) { return static_cast<int64_t>(x) * (int64_t{1} << 32) + 0xFFFFF800; }

// n / d truncated toward zero, for |n| < 2^53 and d != 0, through one double division.
// Both operands convert exactly. A quotient q that is an integer is representable and comes
// out exact. Otherwise q = k + f/|d| with 1 <= f < |d|, so it lies at least 1/|d| away from
// every integer, while the rounded quotient errs by at most |q| * 2^-53 = |n| / |d| * 2^-53,
// less than 1/|d|: it stays strictly between the same two integers and truncates alike.
inline int64_t divideTruncating(int64_t n, int64_t d) {
  return static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(d));
}

// dx * 2^32 / dy rounded away from zero (0 < dy < 2^20, |dx| < 2^20: well inside 2^53).
inline int64_t MakePolyXFPStep(int32_t dx, int32_t dy) {
  int64_t n = static_cast<int64_t>(dx) * (int64_t{1} << 32);
  if (dx < 0) n -= dy - 1;
  if (dx > 0) n += dy - 1;
  return divideTruncating(n, dy);
}

inline int32_t GetPolyXFP_Int(int64_t p) { return static_cast<int32_t>(p >> 32); }

// Division of 32-bit numerators by one fixed non-zero 32-bit divisor, truncating toward zero:
// one reciprocal per divisor, then a multiply per quotient. The reciprocal is raised by a
// relative 2^-40, so every computed quotient is q * (1 + e) with 2^-40 - 3 * 2^-53 <= e <
// 2^-39 (three roundings of at most 2^-53 each): never nearer zero than q itself, and farther
// by less than |q| * 2^-39 <= 2^31 / |d| * 2^-39 = 2^-8 / |d|. A non-integer q lies at least
// 1/|d| short of the next integer away from zero, so the product never reaches it and the
// truncation equals the integer quotient; an integer q stays at or just past itself. The
// quotient of -2^31 by -1 comes out as 2^31 and wraps to 0x80000000 like the integer one.
class ExactDivider {
 public:
  explicit ExactDivider(int32_t d) : recip_((1.0 / d) * (1.0 + 0x1p-40)) {}
  uint32_t operator()(int32_t n) const {
    return static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(n) * recip_));
  }

 private:
  double recip_;
};

// One gradient pair of attribute a over the sorted vertices, divided by the non-zero
// denominator. The numerators wrap like 32-bit registers: decoded vertices never come close.
inline void calcDelta(const TriangleVertex* p, const ExactDivider& D, int32_t TriangleVertex::*a,
                      uint32_t& dx, uint32_t& dy) {
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  const uint32_t a0 = u(p[0].*a), a1 = u(p[1].*a), a2 = u(p[2].*a);
  const uint32_t nx = (a1 - a0) * u(p[2].y - p[1].y) - (a2 - a1) * u(p[1].y - p[0].y);
  const uint32_t ny = u(p[1].x - p[0].x) * (a2 - a1) - u(p[2].x - p[1].x) * (a1 - a0);
  dx = D(static_cast<int32_t>(nx << 12)) << 12;
  dy = D(static_cast<int32_t>(ny << 12)) << 12;
}

// The value at (0, 0) of a plane through the core vertex's value plus one half.
inline uint32_t seed(int32_t value, const TriangleVertex& k, uint32_t dx, uint32_t dy) {
  return (static_cast<uint32_t>(value) << 24) + 0x800000 + dx * static_cast<uint32_t>(-k.x) +
         dy * static_cast<uint32_t>(-k.y);
}

// Picks the core (leftmost) vertex, sorts the records by y in place and returns the core's
// position after the sort.
inline unsigned sortVertices(TriangleVertex* p) {
  // A one-hot mark that follows its record through the swaps.
  unsigned mark;
  if (p[1].x <= p[0].x) {
    mark = p[2].x <= p[1].x ? 4 : 2;
  } else {
    mark = p[2].x < p[0].x ? 4 : 1;
  }
  const auto swapRecords = [&](unsigned a, unsigned b) {
    std::swap(p[a], p[b]);
    if (((mark >> a) ^ (mark >> b)) & 1) mark ^= (1u << a) | (1u << b);
  };
  if (p[2].y < p[1].y) swapRecords(1, 2);
  if (p[1].y < p[0].y) swapRecords(0, 1);
  if (p[2].y < p[1].y) swapRecords(1, 2);
  return mark >> 1;
}

// Twice the signed area of the sorted triangle; 0 when the vertices are collinear.
inline int32_t denominator(const TriangleVertex* p) {
  return (p[1].x - p[0].x) * (p[2].y - p[1].y) - (p[2].x - p[1].x) * (p[1].y - p[0].y);
}

// Gradients and origin values of the sorted triangle (D != 0): u, v when Textured, the colour
// steps when Colours (else the colour stays that of the core vertex).
template <bool Textured, bool Colours>
[[gnu::always_inline]] inline void interpolants(const TriangleVertex* p, unsigned core, int32_t denom, IGroup& ig,
                                                IDeltas& d) {
  const ExactDivider D(denom);
  d = IDeltas{};
  ig = IGroup{};
  const TriangleVertex& k = p[core];
  if constexpr (Textured) {
    calcDelta(p, D, &TriangleVertex::u, d.du_dx, d.du_dy);
    calcDelta(p, D, &TriangleVertex::v, d.dv_dx, d.dv_dy);
    ig.u = seed(k.u, k, d.du_dx, d.du_dy);
    ig.v = seed(k.v, k, d.dv_dx, d.dv_dy);
  }
  if constexpr (Colours) {
    calcDelta(p, D, &TriangleVertex::r, d.dr_dx, d.dr_dy);
    calcDelta(p, D, &TriangleVertex::g, d.dg_dx, d.dg_dy);
    calcDelta(p, D, &TriangleVertex::b, d.db_dx, d.db_dy);
  }
  ig.r = seed(k.r, k, d.dr_dx, d.dr_dy);
  ig.g = seed(k.g, k, d.dg_dx, d.dg_dy);
  ig.b = seed(k.b, k, d.db_dx, d.db_dy);
}

// ---- Pixel trace of the modulated spans (KESTRUN_PIXTRACE="x,y"). -------------------------

struct PixTrace {
  int32_t x = -2;  // -2 not read yet, -1 off for good
  int32_t y = 0;
};

[[gnu::noinline, gnu::cold]] inline void pixTrace(PixTrace& t, int32_t x, int32_t y, uint16_t texel,
                                                   uint32_t r8, uint32_t g8, uint32_t b8, uint16_t mod) {
  if (t.x == -2) {
    const char* text = std::getenv("KESTRUN_PIXTRACE");
    if (!text) {
      t.x = -1;
    } else {
      std::sscanf(text, "%d,%d", &t.x, &t.y);
    }
  }
  if (t.x >= 0 && x == t.x && y == t.y) {
    std::fprintf(stderr,
                 "[pixtrace rudave] (%d,%d) texel=%04X vcol=(%d,%d,%d) mod=%04X out5=(%d,%d,%d)\n", x, y,
                 texel, static_cast<int>(r8), static_cast<int>(g8), static_cast<int>(b8), mod, mod & 0x1F,
                 (mod >> 5) & 0x1F, (mod >> 10) & 0x1F);
  }
}

// ---- Spans. ----------------------------------------------------------------------------

// The clipped row: first column x, the column xi the interpolants are evaluated at, width w.
struct SpanClip {
  int32_t x, xi, w;
};

// Line skip and horizontal clip; false when nothing is to be drawn (and nothing charged).
inline bool clipSpan(const PS_GPU* g, int32_t y, int32_t x_start, int32_t x_bound, SpanClip& c) {
  if (gpu_kernel::LineSkipTest(g, static_cast<uint32_t>(y))) return false;
  c.x = gpu_core::signExtend11(static_cast<uint32_t>(x_start));
  c.xi = x_start;
  c.w = x_bound - x_start;
  if (c.x < g->ClipX0) {
    const int32_t d = g->ClipX0 - c.x;
    c.x += d;
    c.xi += d;
    c.w -= d;
  }
  if (c.x + c.w > g->ClipX1 + 1) c.w = g->ClipX1 + 1 - c.x;
  return c.w > 0;
}

template <Blend BM, bool ME>
void flatUntexturedRow(PS_GPU* g, uint32_t y, const SpanClip& c, uint16_t colour) {
  uint16_t* const vram = g->vram;
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  uint16_t* const dst = vram + ((y & 511) << 10) + c.x;
  if constexpr (BM == Blend::Opaque && !ME) {
    gpu_simd::fillRun(dst, c.w, static_cast<uint16_t>(colour | mask_or));
  } else {
    const __m128i pixel = _mm_set1_epi16(static_cast<int16_t>(colour));
    const __m128i mask_vec = _mm_set1_epi16(static_cast<int16_t>(mask_or));
    const int32_t end = gpu_simd::forEachBlock(c.x, c.w, [&](int32_t i, int, __m128i unused) __attribute__((always_inline)) {
      gpu_simd::writeBlock<BM, ME, false>(dst + i, pixel, unused, mask_vec);
    });
    for (int32_t i = end; i < c.w; ++i)
      gpu_kernel::PlotPixelTo<BM, ME, false>(vram, mask_or, static_cast<uint32_t>(c.x + i), y, colour);
  }
}

// Untextured gouraud pixels eight at a time, with exactly the per-pixel values: colour bytes,
// dither and clamp, blend and mask check. Draws the blocks gpu_simd::forEachBlock allows,
// advances the colours past them and returns how many pixels that was.
template <Blend BM, bool ME, bool Dither>
int32_t gouraudBlocks(PS_GPU* g, uint32_t y, const SpanClip& c, uint32_t& r, uint32_t& gr, uint32_t& b,
                      const IDeltas& d) {
  uint16_t* const dst = g->vram + ((y & 511) << 10) + c.x;
  const __m128i dither = Dither ? gpu_simd::ditherLanes(y, static_cast<uint32_t>(c.x)) : _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128(), five = _mm_set1_epi16(31);
  const __m128i mask_vec = _mm_set1_epi16(static_cast<int16_t>(g->MaskSetOR));
  gpu_simd::ColourLanes red(r, d.dr_dx), green(gr, d.dg_dx), blue(b, d.db_dx);
  const auto channel = [&](const gpu_simd::ColourLanes& l) __attribute__((always_inline)) {
    return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_add_epi16(l.bytes(), dither), 3), zero), five);
  };
  const int32_t end = gpu_simd::forEachBlock(c.x, c.w, [&](int32_t i, int, __m128i unused) __attribute__((always_inline)) {
    const __m128i pixel = _mm_or_si128(channel(red), _mm_or_si128(_mm_slli_epi16(channel(green), 5),
                                                                  _mm_slli_epi16(channel(blue), 10)));
    gpu_simd::writeBlock<BM, ME, false>(dst + i, pixel, unused, mask_vec);
    red.step();
    green.step();
    blue.step();
  });
  const uint32_t n = static_cast<uint32_t>(end);
  r += n * d.dr_dx;
  gr += n * d.dg_dx;
  b += n * d.db_dx;
  return end;
}

template <Blend BM, bool ME, bool Dither>
void gouraudUntexturedRow(PS_GPU* g, uint32_t y, const SpanClip& c, uint32_t r, uint32_t gr, uint32_t b,
                          const IDeltas& d) {
  uint16_t* const vram = g->vram;
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  const int32_t i0 = gouraudBlocks<BM, ME, Dither>(g, y, c, r, gr, b, d);  // advances r, gr, b
  for (int32_t i = i0; i < c.w; ++i) {
    const uint32_t x = static_cast<uint32_t>(c.x + i);
    const uint8_t* row = Dither ? g->DitherTable[y & 3][x & 3] : g->DitherTable[2][3];
    const uint16_t pixel = gpu_kernel::ReduceColour(row, r >> 24, gr >> 24, b >> 24);
    gpu_kernel::PlotPixelTo<BM, ME, false>(vram, mask_or, x, y, pixel);
    r += d.dr_dx;
    gr += d.dg_dx;
    b += d.db_dx;
  }
}

// Textured pixels eight at a time: the texels are fetched in pixel order (each through the
// texture cache); the colour products, dither and clamp of modulated texels, the blend and the
// mask check run on all eight at once and give exactly the per-pixel values. Draws the blocks
// gpu_simd::forEachBlock allows (a partial block's unused lanes take no texel and are left
// alone) and returns how many pixels that was; the caller finishes the rest.
template <TriangleAxes A, bool Dither>
int32_t texturedBlocks(PS_GPU* g, uint32_t y, const SpanClip& c, IGroup& v, const IDeltas& d,
                       gpu_kernel::TexelLine<A.depth>& texels) {
  uint16_t* const dst = g->vram + ((y & 511) << 10) + c.x;
  const __m128i dither = Dither ? gpu_simd::ditherLanes(y, static_cast<uint32_t>(c.x)) : _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128(), five = _mm_set1_epi16(31), flag = _mm_set1_epi16(-32768);
  const __m128i mask_vec = _mm_set1_epi16(static_cast<int16_t>(g->MaskSetOR));
  gpu_simd::ColourLanes red(v.r, A.gouraud ? d.dr_dx : 0), green(v.g, A.gouraud ? d.dg_dx : 0),
      blue(v.b, A.gouraud ? d.db_dx : 0);
  // One channel: clamp((((t * c) >> 4) + dither) >> 3, 0, 31).
  const auto channel = [&](__m128i t5, __m128i c8) __attribute__((always_inline)) {
    const __m128i i = _mm_srli_epi16(_mm_mullo_epi16(t5, c8), 4);
    return _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_add_epi16(i, dither), 3), zero), five);
  };
  // One texel per pixel along one texture row: whole cache lines at a time.
  const bool unit_run = d.du_dx == (1u << 24) && d.dv_dx == 0;
  const uint32_t run_row = texels.row(v.v >> 24);
  const int32_t end = gpu_simd::forEachBlock(c.x, c.w, [&](int32_t i, int n, __m128i) __attribute__((always_inline)) {
    __m128i t;
    if (unit_run) {
      t = texels.block(v.u >> 24, run_row, n);
      v.u += static_cast<uint32_t>(n) << 24;
    } else {
      t = texels.gather(n, [&](int) __attribute__((always_inline)) {
        const uint16_t texel = texels(v.u >> 24, v.v >> 24);
        v.u += d.du_dx;
        v.v += d.dv_dx;
        return texel;
      });
    }
    __m128i mod = t;
    if constexpr (A.modulated) {
      const __m128i r5 = channel(_mm_and_si128(t, five), red.bytes());
      const __m128i g5 = channel(_mm_and_si128(_mm_srli_epi16(t, 5), five), green.bytes());
      const __m128i b5 = channel(_mm_and_si128(_mm_srli_epi16(t, 10), five), blue.bytes());
      mod = _mm_or_si128(_mm_or_si128(_mm_and_si128(t, flag), r5),
                         _mm_or_si128(_mm_slli_epi16(g5, 5), _mm_slli_epi16(b5, 10)));
    }
    // Unused lanes hold no texel: like transparent ones they keep the destination.
    gpu_simd::writeBlock<A.blend, A.mask_eval, true>(dst + i, mod, _mm_cmpeq_epi16(t, zero), mask_vec);
    if constexpr (A.gouraud && A.modulated) {
      red.step();
      green.step();
      blue.step();
    }
  });
  if constexpr (A.gouraud && A.modulated) {
    const uint32_t n = static_cast<uint32_t>(end);
    v.r += n * d.dr_dx;
    v.g += n * d.dg_dx;
    v.b += n * d.db_dx;
  }
  return end;
}

// Dither: modulate through the pixel's dither cell, else through the neutral row. Single: pixel
// by pixel only, each texel fetched just before its pixel is written.
template <TriangleAxes A, bool Dither>
void texturedRow(PS_GPU* g, int32_t y, const SpanClip& c, IGroup v, const IDeltas& d, PixTrace& trace, bool single) {
  uint16_t* const vram = g->vram;
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  const uint32_t vy = static_cast<uint32_t>(y);
  gpu_kernel::TexelLine<A.depth> texels(g);
  int32_t i = 0;
  // The pixel trace looks at single pixels: blocks only once it is known to be off.
  if (!single && (!A.modulated || trace.x == -1)) i = texturedBlocks<A, Dither>(g, vy, c, v, d, texels);
  for (; i < c.w; ++i) {
    const uint32_t x = static_cast<uint32_t>(c.x + i);
    const uint16_t texel = texels(v.u >> 24, v.v >> 24);
    if (texel) {
      uint16_t pixel = texel;
      if constexpr (A.modulated) {
        const uint32_t r8 = v.r >> 24, g8 = v.g >> 24, b8 = v.b >> 24;
        const uint8_t* row = Dither ? g->DitherTable[vy & 3][x & 3] : g->DitherTable[2][3];
        pixel = gpu_kernel::ModulateTexel(row, texel, r8, g8, b8);
        if (trace.x != -1) [[unlikely]]
          pixTrace(trace, static_cast<int32_t>(x), y, texel, r8, g8, b8, pixel);
      }
      gpu_kernel::PlotPixelTo<A.blend, A.mask_eval, true>(vram, mask_or, x, vy, pixel);
    }
    v.u += d.du_dx;
    v.v += d.dv_dx;
    if constexpr (A.modulated && A.gouraud) {
      v.r += d.dr_dx;
      v.g += d.dg_dx;
      v.b += d.db_dx;
    }
  }
}

// One row of a triangle of axes A. Only the walk of the same axes calls it. Single: textured
// pixels one at a time (see texturedRow).
template <TriangleAxes A>
void DrawSpan(PS_GPU* g, int32_t y, int32_t x_start, int32_t x_bound, const IGroup& ig, const IDeltas& d,
              bool single) {
  SpanClip c;
  if (!clipSpan(g, y, x_start, x_bound, c)) return;
  const uint32_t w = static_cast<uint32_t>(c.w);
  const uint32_t xi = static_cast<uint32_t>(c.xi), yy = static_cast<uint32_t>(y);
  if constexpr (!A.textured && !A.gouraud) {
    gpu_kernel::chargeDrawTime(g, (A.blend == Blend::Opaque && !A.mask_eval) ? w : w + ((w + 1) >> 1));
    // Written with bit 15 from MaskSetOR alone.
    const uint16_t colour = static_cast<uint16_t>((ig.r >> 27) | ((ig.g >> 27) << 5) | ((ig.b >> 27) << 10));
    flatUntexturedRow<A.blend, A.mask_eval>(g, yy, c, colour);
  } else if constexpr (!A.textured) {
    gpu_kernel::chargeDrawTime(g, 2 * w);
    const uint32_t r = ig.r + xi * d.dr_dx + yy * d.dr_dy;
    const uint32_t gr = ig.g + xi * d.dg_dx + yy * d.dg_dy;
    const uint32_t b = ig.b + xi * d.db_dx + yy * d.db_dy;
    if (g->dtd) {
      gouraudUntexturedRow<A.blend, A.mask_eval, true>(g, yy, c, r, gr, b, d);
    } else {
      gouraudUntexturedRow<A.blend, A.mask_eval, false>(g, yy, c, r, gr, b, d);
    }
  } else {
    gpu_kernel::chargeDrawTime(g, 2 * w);
    IGroup v = ig;
    v.u += xi * d.du_dx + yy * d.du_dy;
    v.v += xi * d.dv_dx + yy * d.dv_dy;
    static PixTrace trace;  // one per modulated routine, for the life of the process
    if constexpr (A.modulated) {
      if constexpr (A.gouraud) {
        v.r += xi * d.dr_dx + yy * d.dr_dy;
        v.g += xi * d.dg_dx + yy * d.dg_dy;
        v.b += xi * d.db_dx + yy * d.db_dy;
      }
      if (g->dtd) {
        texturedRow<A, true>(g, y, c, v, d, trace, single);
        return;
      }
    }
    texturedRow<A, false>(g, y, c, v, d, trace, single);
  }
}

// Raw-texel spans take nothing from the colour: the flat family draws with the gouraud ones.
constexpr TriangleAxes spanAxes(TriangleAxes a) {
  if (a.textured && !a.modulated) a.gouraud = true;
  return a;
}

// ---- The walk. ---------------------------------------------------------------------------

// One edge of a half: its 32.32 x at the half's first row and its step per row.
struct Edge {
  int64_t x, step;
};

// Draws the rows of one half, walking away from the core vertex: down from row y to bound - 1,
// or up from y - 1 to bound. Rows outside the drawing area on the near side cost 2 each; the
// first one past the far side ends the half.
template <TriangleAxes A, bool Upward>
[[gnu::always_inline]] inline void walkHalf(PS_GPU* g, int32_t y, int32_t bound, Edge left, Edge right,
                                            const IGroup& ig, const IDeltas& d, bool single) {
  constexpr TriangleAxes kSpan = spanAxes(A);
  const int32_t clip_y0 = g->ClipY0, clip_y1 = g->ClipY1;
  int64_t lx = left.x, rx = right.x;
  if constexpr (!Upward) {
    for (; y < bound; ++y, lx += left.step, rx += right.step) {
      const int32_t row = gpu_core::signExtend11(static_cast<uint32_t>(y));
      if (row > clip_y1) break;
      if (row < clip_y0) {
        gpu_kernel::chargeDrawTime(g, 2);
        continue;
      }
      DrawSpan<kSpan>(g, y, GetPolyXFP_Int(lx), GetPolyXFP_Int(rx), ig, d, single);
    }
  } else {
    while (y > bound) {
      --y;
      lx -= left.step;
      rx -= right.step;
      const int32_t row = gpu_core::signExtend11(static_cast<uint32_t>(y));
      if (row < clip_y0) break;
      if (row > clip_y1) {
        gpu_kernel::chargeDrawTime(g, 2);
        continue;
      }
      DrawSpan<kSpan>(g, y, GetPolyXFP_Int(lx), GetPolyXFP_Int(rx), ig, d, single);
    }
  }
}

// True when the sorted triangle p may write a pixel that a texture-cache line of the page loads
// (see WritesIntoTexturePage); its textured rows must then be drawn pixel by pixel. Only a
// row's own writes can come between its fetches: the rows before it are written whole, the
// rows after it not yet. Rows and spans lie within the vertices' bounding box (one column
// more each side against the rounding of the edges), cut to the drawing area; where 11-bit
// wrapping moves them, anywhere in the drawing area.
[[gnu::always_inline]] inline bool writesIntoTexture(const PS_GPU* g, const TriangleVertex* p) {
  const auto cut = [](int32_t lo, int32_t hi, int32_t clip_lo, int32_t clip_hi, int32_t& from, int32_t& to) {
    const bool unwrapped = (lo >= -1024) & (hi <= 1023);
    from = unwrapped ? std::max(lo, clip_lo) : clip_lo;
    to = unwrapped ? std::min(hi, clip_hi) : clip_hi;
  };
  int32_t x0, x1, y0, y1;
  cut(std::min({p[0].x, p[1].x, p[2].x}) - 1, std::max({p[0].x, p[1].x, p[2].x}) + 1, g->ClipX0, g->ClipX1, x0, x1);
  cut(p[0].y, p[2].y - 1, g->ClipY0, g->ClipY1, y0, y1);
  return (x0 <= x1) & (y0 <= y1) && gpu_kernel::WritesIntoTexturePage(g, x0, x1, y0, y1);
}

// Draws one triangle; sorts the caller's three records by y in place.
template <TriangleAxes A>
void DrawTriangle(PS_GPU* g, TriangleVertex* p) {
  const unsigned core = sortVertices(p);
  if (p[0].y == p[2].y) return;
  const int32_t D = denominator(p);
  if (D == 0) return;
  IGroup ig;
  IDeltas d;
  interpolants<A.textured, A.gouraud && (!A.textured || A.modulated)>(p, core, D, ig, d);
  const bool single = A.textured && writesIntoTexture(g, p);

  const TriangleVertex &P0 = p[0], &P1 = p[1], &P2 = p[2];
  const int64_t base_step = MakePolyXFPStep(P2.x - P0.x, P2.y - P0.y);
  int64_t upper_step;
  bool right_facing;
  if (P1.y == P0.y) {
    upper_step = 0;
    right_facing = P1.x > P0.x;
  } else {
    upper_step = MakePolyXFPStep(P1.x - P0.x, P1.y - P0.y);
    right_facing = upper_step > base_step;
  }
  const int64_t lower_step = P2.y == P1.y ? 0 : MakePolyXFPStep(P2.x - P1.x, P2.y - P1.y);

  // The half from row y: the short edge from short_x, the long one where it crosses row y;
  // the short edge is the right one when the triangle faces right.
  const auto half = [&](auto upward, int32_t y, int32_t bound, int32_t short_x,
                        int64_t short_step) __attribute__((always_inline)) {
    const Edge short_edge{MakePolyXFP(short_x), short_step};
    const Edge long_edge{MakePolyXFP(P0.x) + static_cast<int64_t>(y - P0.y) * base_step, base_step};
    walkHalf<A, decltype(upward)::value>(g, y, bound, right_facing ? long_edge : short_edge,
                                         right_facing ? short_edge : long_edge, ig, d, single);
  };
  if (core == 0) {
    half(std::false_type{}, P0.y, P1.y, P0.x, upper_step);
    half(std::false_type{}, P1.y, P2.y, P1.x, lower_step);
  } else if (core == 1) {
    half(std::false_type{}, P1.y, P2.y, P1.x, lower_step);
    half(std::true_type{}, P1.y, P0.y, P1.x, upper_step);
  } else {
    half(std::true_type{}, P2.y, P1.y, P2.x, lower_step);
    half(std::true_type{}, P1.y, P0.y, P1.x, upper_step);
  }
}

}  // namespace gpu_triangle
