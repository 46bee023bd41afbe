// Texel offsets of a textured triangle: whether U or V runs against the screen axes (so the
// rasterizer should sample one texel over), and the V correction of one-pixel-high triangles
// whose texture runs upwards. Computed here for every textured triangle setup; the quad's
// second half starts from what its first half left.

#include <xmmintrin.h>
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "cores/psx/gpu/gpu.h"

extern "C" void Calc_UVOffsets_Adjust_Verts(PS_GPU* g, TriangleVertex* v, int32_t /*count*/) {
  uint16_t u_offset = 0, v_offset = 0;
  uint8_t flags = 0;
  if (g->InCmd == kInCmdQuad) {
    u_offset = g->UVOffsets[0];
    v_offset = g->UVOffsets[1];
    flags = g->UVFlags;
  }
  const auto store = [&] {
    g->UVOffsets[0] = u_offset;
    g->UVOffsets[1] = v_offset;
    g->UVFlags = flags;
  };

  if (!(v[0].precise[2] == v[1].precise[2] && v[1].precise[2] == v[2].precise[2])) return store();

  const int32_t x0 = v[0].x, x1 = v[1].x, x2 = v[2].x;
  const int32_t y0 = v[0].y, y1 = v[1].y, y2 = v[2].y;
  const float area = float(x2 - x1) * float(y0 - y2) - float(x0 - x2) * float(y2 - y1);
  if (area == 0.0f) return store();

  // Collinear texture coordinates, compared as 32-bit products.
  const auto u32 = [](int32_t a) { return static_cast<uint32_t>(a); };
  if (u32(v[2].u - v[0].u) * u32(v[0].v - v[1].v) == u32(v[1].u - v[0].u) * u32(v[0].v - v[2].v))
    return store();

  // The gradients du/dx, du/dy, dv/dx, dv/dy are numerators over the area, one lane each,
  // summed in the same order and precision as one at a time, and only their signs and zeros
  // matter. Numerators and area are sums of products of whole numbers below 2^31: finite, and
  // at least 1 in size unless 0. So no quotient would overflow into a NaN or underflow to 0,
  // and the sign of each is that of numerator times area (0 with the numerator), no division.
  // Each record starts x, y, u, v.
  static_assert(offsetof(TriangleVertex, y) == 4 && offsetof(TriangleVertex, u) == 8 &&
                offsetof(TriangleVertex, v) == 12);
  const auto load = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&v[k])); };
  const __m128i p0 = load(0), p1 = load(1), p2 = load(2);
  const __m128 neg_x = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
  // (dy, dx, dy, dx) of an edge, as -dy for the d/dx lanes.
  const auto coefficients = [&](__m128i to, __m128i from) {
    const __m128i d = _mm_sub_epi32(to, from);
    return _mm_xor_ps(_mm_cvtepi32_ps(_mm_shuffle_epi32(d, _MM_SHUFFLE(0, 1, 0, 1))), neg_x);
  };
  const auto texels = [](__m128i p) { return _mm_cvtepi32_ps(_mm_shuffle_epi32(p, _MM_SHUFFLE(3, 3, 2, 2))); };
  const __m128 numerators = _mm_add_ps(_mm_add_ps(_mm_mul_ps(coefficients(p1, p0), texels(p2)),
                                                  _mm_mul_ps(coefficients(p2, p1), texels(p0))),
                                       _mm_mul_ps(coefficients(p0, p2), texels(p1)));
  unsigned below = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(numerators, _mm_setzero_ps())));
  unsigned above = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(numerators, _mm_setzero_ps())));
  if (area < 0.0f) std::swap(below, above);
  // Bits by lane: 1 du/dx, 2 du/dy, 4 dv/dx, 8 dv/dy.
  const unsigned zero = ~(below | above) & 15;
  const auto zeroThenNegative = [&](unsigned x, unsigned y) {
    return ((zero & x) && (below & y)) || ((below & x) && (zero & y));
  };
  if (zero) flags = 1;
  if (zeroThenNegative(1, 2)) u_offset = 1;
  if (zeroThenNegative(4, 8)) v_offset = 1;

  if ((zero & 4) && (below & 8)) {
    const int32_t d01 = y1 - y0, d12 = y2 - y1, d20 = y0 - y2;
    const auto any = [&](int32_t want) { return d01 == want || d12 == want || d20 == want; };
    const auto less1 = [](int32_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a) - 1); };
    if (any(1) && any(-1) && any(0)) {
      if (d01 == -1) v[0].v = less1(v[1].v);
      else if (d12 == -1) v[1].v = less1(v[2].v);
      else if (d20 == -1) v[2].v = less1(v[0].v);
      if (d01 == 1) v[1].v = less1(v[0].v);
      else if (d12 == 1) v[2].v = less1(v[1].v);
      else if (d20 == 1) v[0].v = less1(v[2].v);
    }
  }
  store();
}
