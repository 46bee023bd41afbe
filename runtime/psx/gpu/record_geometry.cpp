// Record geometry: texel boxes and exact rectangles.

#include "runtime/psx/gpu/record_geometry.h"

#include <algorithm>

namespace psx::gpu {

using psx::present::DrawPrimitive;

// Works out two pieces of geometry from a single primitive, keeping no state between calls. The
// texel box is a half-open bound over the texture coordinates, with sprites measured from their
// size and flips and other kinds from up to four vertices. The rectangle test passes sprites
// through, widens straight lines by a pixel and accepts a quad only after matching its vertices to
// corners. Neither result is clipped or wrapped.
RecordRect texelBox(const DrawPrimitive& p) {
  const auto& first = p.vertices[0];
  if (p.kind == DrawPrimitive::kSprite) {
    const std::int32_t w = std::max(p.spriteWidth, 1);
    const std::int32_t h = std::max(p.spriteHeight, 1);
    // A flipped sprite samples downwards from its first texel: u 10 with width 4 covers 7 to 10,
    // so the box is 7 to 11.
    const std::int32_t u = first.u - (p.flipX ? w - 1 : 0);
    const std::int32_t v = first.v - (p.flipY ? h - 1 : 0);
    return {u, v, u + w, v + h};
  }
  if (p.vertexCount < 2) return {first.u, first.v, first.u + 1, first.v + 1};
  RecordRect box{first.u, first.v, first.u, first.v};
  const int count = std::min(p.vertexCount, 4);
  for (int i = 1; i < count; ++i) {
    box.x0 = std::min<std::int32_t>(box.x0, p.vertices[i].u);
    box.y0 = std::min<std::int32_t>(box.y0, p.vertices[i].v);
    box.x1 = std::max<std::int32_t>(box.x1, p.vertices[i].u);
    box.y1 = std::max<std::int32_t>(box.y1, p.vertices[i].v);
  }
  // The largest coordinates are sampled too, hence the step to an exclusive edge.
  return {box.x0, box.y0, box.x1 + 1, box.y1 + 1};
}

std::optional<AxisRectangle> axisRectangle(const DrawPrimitive& p) {
  const auto& v = p.vertices;
  if (p.kind == DrawPrimitive::kSprite)
    return AxisRectangle{{v[0].x, v[0].y, v[0].x + p.spriteWidth, v[0].y + p.spriteHeight}};
  if (p.kind == DrawPrimitive::kLine) {
    if (v[0].subX != 0 || v[0].subY != 0 || v[1].subX != 0 || v[1].subY != 0) return std::nullopt;
    if (v[0].x != v[1].x && v[0].y != v[1].y) return std::nullopt;
    // Both end pixels count: (3, 5) to (7, 5) gives 3, 5, 8, 6.
    return AxisRectangle{{std::min(v[0].x, v[1].x), std::min(v[0].y, v[1].y), std::max(v[0].x, v[1].x) + 1,
                          std::max(v[0].y, v[1].y) + 1}};
  }
  if (p.kind != DrawPrimitive::kPolygon || p.vertexCount != 4) return std::nullopt;
  float ex[4];
  float ey[4];
  for (int i = 0; i < 4; ++i) {
    ex[i] = static_cast<float>(v[i].x) + v[i].subX;
    ey[i] = static_cast<float>(v[i].y) + v[i].subY;
  }
  int left = 0, right = 0, top = 0, bottom = 0;
  for (int i = 1; i < 4; ++i) {  // strict comparisons: on ties the earlier vertex wins
    if (ex[i] < ex[left]) left = i;
    if (ex[i] > ex[right]) right = i;
    if (ey[i] < ey[top]) top = i;
    if (ey[i] > ey[bottom]) bottom = i;
  }
  bool corners[4] = {};
  for (int i = 0; i < 4; ++i) {
    const bool onLeft = ex[i] == ex[left];
    const bool onTop = ey[i] == ey[top];
    // Each vertex must match an extreme exactly on both axes, sub-pixel part included.
    if ((!onLeft && ex[i] != ex[right]) || (!onTop && ey[i] != ey[bottom])) return std::nullopt;
    // A degenerate side puts a vertex on both edges; it then counts as the left or top one.
    const int corner = (onLeft ? 0 : 1) + (onTop ? 0 : 2);
    // A repeated corner also rejects quads of zero width or height.
    if (corners[corner]) return std::nullopt;
    corners[corner] = true;
  }
  // Each edge takes its whole and sub-pixel parts from the same vertex, so that they add up to the
  // compared position.
  return AxisRectangle{{v[left].x, v[top].y, v[right].x, v[bottom].y},
                       v[left].subX,
                       v[top].subY,
                       v[right].subX,
                       v[bottom].subY};
}

}  // namespace psx::gpu
