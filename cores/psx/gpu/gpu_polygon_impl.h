#pragma once
// The polygon command setup: decodes one command (or the continuation of a four-vertex one)
// into three vertex records, charges it, loads the CLUT, adjusts one-row texel offsets, refuses
// triangles of 512 rows or 1024 columns and hands the rest to the triangle of its own axes.
//
// A four-vertex polygon is two calls: the first with the command proper (vertices 1-3), the
// second, while InCmd is kInCmdQuad, with the words of vertex 4 alone; the second triangle is
// vertices 2, 3 and 4, the first two taken back from InQuad_F3Vertices as first decoded.

#include <cstdint>
#include <cstdlib>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_internal.h"
#include "cores/psx/gpu/gpu_polygon.h"
#include "cores/psx/gpu/gpu_triangle.h"

namespace gpu_polygon {

using gpu_axes::Blend;
using gpu_axes::Depth;
using gpu_axes::PolygonAxes;

constexpr gpu_triangle::TriangleAxes triangleAxes(PolygonAxes a) {
  return {a.gouraud, a.textured, a.blend, a.modulated, a.depth, a.mask_eval};
}

// Setup charge: 82 (46 for a quad's second call), plus 180 textured, 288 gouraud, 450 both.
constexpr uint32_t setupCharge(PolygonAxes a, bool second) {
  const uint32_t extra = a.textured ? (a.gouraud ? 450 : 180) : (a.gouraud ? 288 : 0);
  return (second ? 46 : 82) + extra;
}

inline void decodePosition(const PS_GPU* g, TriangleVertex& v, uint32_t word) {
  v.x = gpu_core::signExtend11(word) + g->OffsX;
  v.y = gpu_core::signExtend11(word >> 16) + g->OffsY;
  v.precise[0] = static_cast<float>(v.x);
  v.precise[1] = static_cast<float>(v.y);
}

inline void decodeColour(TriangleVertex& v, uint32_t word) {
  v.r = static_cast<int32_t>(word & 0xFF);
  v.g = static_cast<int32_t>((word >> 8) & 0xFF);
  v.b = static_cast<int32_t>((word >> 16) & 0xFF);
}

// Vertical distances first, then horizontal, each pair in the order 0-2, 1-2, 0-1.
inline bool tooLarge(const TriangleVertex* v) {
  const auto far = [&](int32_t TriangleVertex::*c, int32_t limit) {
    return std::abs(v[0].*c - v[2].*c) >= limit || std::abs(v[1].*c - v[2].*c) >= limit ||
           std::abs(v[0].*c - v[1].*c) >= limit;
  };
  return far(&TriangleVertex::y, 512) || far(&TriangleVertex::x, 1024);
}

template <Depth D>
inline void loadClut(PS_GPU* g, uint32_t clut) {
  if constexpr (D == Depth::Clut4) {
    Update_CLUT_Cache_TM0(g, clut);
  } else if constexpr (D == Depth::Clut8) {
    Update_CLUT_Cache_TM1(g, clut);
  }
}

template <PolygonAxes A>
void G_Command_DrawPolygon(PS_GPU* g, const uint32_t* cb) {
  const bool second = A.vertices == 4 && g->InCmd == kInCmdQuad;
  gpu_kernel::chargeDrawTime(g, setupCharge(A, second));
  if (g->killQuadPart == 3) g->killQuadPart = 0;

  // Every field is written below (no zeroing pass): the records of a quad are kept in the
  // saved state.
  TriangleVertex v[3];
  if (second) {
    v[0] = g->InQuad_F3Vertices[1];
    v[1] = g->InQuad_F3Vertices[2];
  }
  const uint32_t* word = cb;
  uint32_t clut = 0;
  const auto decode = [&](int n) __attribute__((always_inline)) {
    TriangleVertex& t = v[n];
    if (A.gouraud || n == 0) {
      decodeColour(t, *word++);
    } else {
      t.r = v[0].r;
      t.g = v[0].g;
      t.b = v[0].b;
    }
    decodePosition(g, t, *word++);
    if constexpr (A.textured) {
      t.u = static_cast<int32_t>(*word & 0xFF);
      t.v = static_cast<int32_t>((*word >> 8) & 0xFF);
      if (n == 0) {
        // Before the other vertices and the size test: a refused triangle still loads it.
        clut = *word >> 16;
        loadClut<A.depth>(g, clut);
      }
      ++word;
    } else {
      t.u = t.v = 0;
    }
  };
  if (!second) {
    decode(0);
    decode(1);
  }
  decode(2);
  for (TriangleVertex& t : v) t.precise[2] = 1.0f;

  if constexpr (A.vertices == 4) {
    // The second triangle starts from vertices 2 and 3 as decoded, before any adjustment.
    if (!second) {
      g->InQuad_F3Vertices[1] = v[1];
      g->InQuad_F3Vertices[2] = v[2];
    }
  }
  if constexpr (A.textured) Calc_UVOffsets_Adjust_Verts(g, v, A.vertices);
  if constexpr (A.vertices == 4) {
    // The split state is complete before the size test: the halves never refuse each other.
    if (second) {
      g->InQuad_F3Vertices[0].precise[2] = 1.0f;
      g->InCmd = kInCmdNone;
    } else {
      g->InCmd_CC = static_cast<uint8_t>(cb[0] >> 24);
      g->InQuad_F3Vertices[0] = v[0];
      g->InQuad_clut = clut << 4;
      g->InQuad_invalidW = true;
      g->InCmd = kInCmdQuad;
    }
  }

  if (tooLarge(v)) {
    if constexpr (A.vertices == 4) g->killQuadPart |= second ? 2u : 1u;
    return;
  }
  gpu_triangle::DrawTriangle<triangleAxes(A)>(g, v);
}

}  // namespace gpu_polygon

// Explicit instantiation of the setups, by blend and mask for fixed other axes; the family's
// units use these to spread the instances over several translation units.
#define KESTRUN_POLYGON_ONE(NV, G, T, TM, MO, BM, ME)                                          \
  template void gpu_polygon::G_Command_DrawPolygon<gpu_axes::PolygonAxes{                      \
      NV, G, T, gpu_axes::Blend::BM, TM, gpu_axes::Depth::MO, ME}>(PS_GPU*, const uint32_t*);
#define KESTRUN_POLYGON_ME(NV, G, T, TM, MO, BM) \
  KESTRUN_POLYGON_ONE(NV, G, T, TM, MO, BM, false) KESTRUN_POLYGON_ONE(NV, G, T, TM, MO, BM, true)
#define KESTRUN_POLYGON_BLENDS(NV, G, T, TM, MO)                                                 \
  KESTRUN_POLYGON_ME(NV, G, T, TM, MO, Opaque)                                                   \
  KESTRUN_POLYGON_ME(NV, G, T, TM, MO, Avg) KESTRUN_POLYGON_ME(NV, G, T, TM, MO, Add)            \
  KESTRUN_POLYGON_ME(NV, G, T, TM, MO, Sub) KESTRUN_POLYGON_ME(NV, G, T, TM, MO, AddQ)
// Both vertex counts and both shadings of one texture setting.
#define KESTRUN_POLYGON_FAMILY(T, TM, MO)                                               \
  KESTRUN_POLYGON_BLENDS(3, false, T, TM, MO) KESTRUN_POLYGON_BLENDS(3, true, T, TM, MO) \
  KESTRUN_POLYGON_BLENDS(4, false, T, TM, MO) KESTRUN_POLYGON_BLENDS(4, true, T, TM, MO)
