// Texel offsets of a textured triangle: whether U or V runs against the screen axes (so the
// rasterizer should sample one texel over), and the V correction of one-pixel-high triangles
// whose texture runs upwards. Computed here for every textured triangle setup; the quad's
// second half starts from what its first half left.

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

  // The gradients are these numerators over the area, and only their signs and zeros matter.
  // Numerators and area are sums of products of whole numbers below 2^31: finite, and at least
  // 1 in size unless 0. So no quotient overflows into a NaN or underflows to 0, and the sign of
  // each is that of numerator times area (0 with the numerator) without dividing.
  const auto ddx = [&](int32_t t0, int32_t t1, int32_t t2) {
    return -(float(y1 - y0) * float(t2) + float(y2 - y1) * float(t0) + float(y0 - y2) * float(t1));
  };
  const auto ddy = [&](int32_t t0, int32_t t1, int32_t t2) {
    return float(x1 - x0) * float(t2) + float(x2 - x1) * float(t0) + float(x0 - x2) * float(t1);
  };
  const bool area_negative = area < 0.0f;
  const auto sign = [&](float numerator) {
    if (numerator == 0.0f) return 0;
    return (numerator < 0.0f) != area_negative ? -1 : 1;
  };
  const int dudx = sign(ddx(v[0].u, v[1].u, v[2].u)), dudy = sign(ddy(v[0].u, v[1].u, v[2].u));
  const int dvdx = sign(ddx(v[0].v, v[1].v, v[2].v)), dvdy = sign(ddy(v[0].v, v[1].v, v[2].v));

  if (dudx == 0 || dvdx == 0 || dudy == 0 || dvdy == 0) flags = 1;
  if ((dudx == 0 && dudy < 0) || (dudx < 0 && dudy == 0)) u_offset = 1;
  if ((dvdx == 0 && dvdy < 0) || (dvdx < 0 && dvdy == 0)) v_offset = 1;

  if (dvdx == 0 && dvdy < 0) {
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
