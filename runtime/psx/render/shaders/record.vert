#version 450
#extension GL_GOOGLE_include_directive : require
// The record quads: four vertices per quad from the vertex index (top left, top right, bottom left,
// bottom right; an index buffer makes the two triangles), in target texels of the plane.
// Each vertex also hands on, as flat inputs, the op words the fragment stage reads: on a CPU
// rasterizer a storage word read per fragment is fetched lane by lane, so reading the op once per
// vertex is far cheaper. Words 0-21 keep their places; words 22-30 hold the polygon part the quad
// draws (words 22-30 or 31-39), or words 22-30 of any other op; lines and fills need fewer words.
// A polygon part's quad is narrowed to the part's edges widened by five eighths of a pixel, which holds
// every pixel the fragment stage keeps; the fragment stage still tests edges and the quad. A part that
// narrows to a point (most triangle parts) becomes one triangle, which halves the set-up work.
// RECORD_DEPTH adds the depth companion's words for the depth programs; the others go without them,
// since every word handed on costs the rasterizer's set-up of each vertex and triangle.
#include "runtime/psx/gpu/record_op_layout.h"

struct Quad {
  ivec4 rect;
  uvec4 info;
};
layout(set = 0, binding = 0, std430) readonly buffer Quads { Quad quads[]; };
layout(set = 0, binding = 1, std430) readonly buffer Ops { uvec4 ops[]; };
// size: the target in texels; origin: the fragment stage's position of target texel 0 for plane
// quads (xy) and crop quads (zw); widths: the scaled VRAM width for each of the two.
layout(set = 1, binding = 0, std140) uniform Target {
  vec4 size;
  ivec4 origin;
  ivec4 widths;
} target;
// v_info: the quad's left end, its param, its plane kind and its right end (what the fragment stage
// reads of the quad, in one input).
layout(location = 0) flat out uvec4 v_info;
layout(location = 1) flat out uvec4 v_words[8];
#ifdef RECORD_DEPTH
layout(location = 9) flat out uvec4 v_depth[2];  // depth companion words 1-6
#endif

uvec4 words[8];
uint word(int i) { return words[i >> 2][i & 3]; }

// The 32.32 edge stepped to row yi and moved left by x whole pixels, with 64-bit wrapping arithmetic.
uvec2 moved(int edge, int step, int yi, int x) {
  uint eLo = word(edge), eHi = word(edge + 1);
  uint dLo = word(step), dHi = word(step + 1);
  uint yLo = uint(yi), yHi = yi < 0 ? 0xFFFFFFFFu : 0u;
  uint pHi, pLo;
  umulExtended(dLo, yLo, pHi, pLo);
  pHi += dHi * yLo + dLo * yHi;
  uint carry;
  uint lo = uaddCarry(eLo, pLo, carry);
  return uvec2(lo, eHi + pHi + carry - uint(x));
}

// The integer part of the 32.32 edge at row yi.
int edgeX(int edge, int step, int yi) { return int(moved(edge, step, yi, 0).y); }

void main() {
  Quad quad = quads[gl_VertexIndex >> 2];
  bool right = (gl_VertexIndex & 1) != 0;
  bool bottom = (gl_VertexIndex & 2) != 0;
  v_info = uvec4(uint(quad.rect.x), quad.info.y, quad.info.z, uint(quad.rect.z));

  uint at = quad.info.x * uint(REC_OP_WORDS / 4);
  uvec4 w0 = ops[at];
  uint kind = w0.x & 255u;
  uvec4 w1 = uvec4(0u), w2 = uvec4(0u), w3 = uvec4(0u), w4 = uvec4(0u), w5 = uvec4(0u), w6 = uvec4(0u),
        w7 = uvec4(0u);
  if (kind != uint(REC_KIND_FILL)) w1 = ops[at + 1u];
  if (kind != uint(REC_KIND_FILL) && kind != uint(REC_KIND_LINE)) {
    w2 = ops[at + 2u];
    w3 = ops[at + 3u];
    w4 = ops[at + 4u];
    w5 = ops[at + 5u];
    w6 = ops[at + 6u];
  }
  if (kind == uint(REC_KIND_POLYGON)) {
    uvec4 a = ops[at + 7u];
    if (quad.info.y == 0u) {
      w7 = a;
    } else {
      uvec4 b = ops[at + 8u];
      uvec4 c = ops[at + 9u];
      w5.zw = uvec2(a.w, b.x);
      w6 = uvec4(b.yzw, c.x);
      w7 = uvec4(c.yzw, 0u);
    }
  }
  words = uvec4[8](w0, w1, w2, w3, w4, w5, w6, w7);
  v_words = words;
#ifdef RECORD_DEPTH
  v_depth[0] = uvec4(0u);
  v_depth[1] = uvec4(0u);
  if ((w0.x & REC_F_DEPTH_MODES) != 0u) {
    uvec4 d0 = ops[at + uint(REC_OP_WORDS / 4)];
    uvec4 d1 = ops[at + uint(REC_OP_WORDS / 4) + 1u];
    v_depth[0] = uvec4(d0.yzw, d1.x);
    v_depth[1] = uvec4(d1.yz, 0u, 0u);
  }
#endif

  float x0 = float(quad.rect.x), x1 = float(quad.rect.z);
  vec2 p = vec2(right ? x1 : x0, bottom ? float(quad.rect.w) : float(quad.rect.y));
  int rows = quad.rect.w - quad.rect.y;
  if (kind == uint(REC_KIND_POLYGON) && rows > 0 && quad.rect.z > quad.rect.x) {
    bool crop = quad.info.z == 2u;
    ivec2 origin = crop ? target.origin.zw : target.origin.xy;
    int width = crop ? target.widths.y : target.widths.x;
    int part = REC_W_PART0;
    int top = quad.rect.y + origin.y - int(word(part));
    int left0 = edgeX(part + 1, part + 5, top), left1 = edgeX(part + 1, part + 5, top + rows - 1);
    // An edge leaving -width ... width - 1 is wrapped by the fragment stage: such parts keep the quad.
    if (left0 >= -width && left0 < width && left1 >= -width && left1 < width) {
      int right0 = edgeX(part + 3, part + 7, top), right1 = edgeX(part + 3, part + 7, top + rows - 1);
      // Kept pixels of a row lie in left ... right - 1. Each edge's integer parts at the first and
      // last row centre, joined by a line, stay less than a pixel from the edge's integer part on
      // every row between, so lines moved half a pixel outward hold every kept pixel centre; the
      // extra eighth is room for rounding.
      float reach = rows > 1 ? 0.5 / float(rows - 1) : 0.0;
      float l0 = float(left0 - origin.x) - 0.625, l1 = float(left1 - origin.x) - 0.625;
      float r0 = float(right0 - origin.x) + 0.625, r1 = float(right1 - origin.x) + 0.625;
      vec2 topLeft = vec2(l0 - (l1 - l0) * reach, float(quad.rect.y));
      vec2 topRight = vec2(r0 - (r1 - r0) * reach, float(quad.rect.y));
      vec2 bottomLeft = vec2(l1 + (l1 - l0) * reach, float(quad.rect.w));
      vec2 bottomRight = vec2(r1 + (r1 - r0) * reach, float(quad.rect.w));
      // A part whose shape narrows to a quarter of its width or less is drawn as one triangle: its
      // sides run on to where they meet, beyond the part's rows (the fragment stage keeps to the
      // quad's rows), moved out a sixteenth more for the rounding of that point. The second
      // triangle then has no area, and the rasterizer drops it before setting it up.
      float top = topRight.x - topLeft.x + 0.125, base = bottomRight.x - bottomLeft.x + 0.125;
      vec2 slack = vec2(0.0625, 0.0);
      if (top > 0.0 && 4.0 * top <= base) {
        vec2 apex = topLeft - slack + (topLeft - bottomLeft) * (top / (base - top));
        p = (gl_VertexIndex & 3) == 0 ? apex : (right ? bottomRight + slack : bottomLeft - slack);
      } else if (base > 0.0 && 4.0 * base <= top) {
        vec2 apex = bottomLeft - slack + (bottomLeft - topLeft) * (base / (top - base));
        p = (gl_VertexIndex & 3) == 2 ? apex : (right ? topRight + slack : topLeft - slack);
      } else {
        p = bottom ? (right ? bottomRight : bottomLeft) : (right ? topRight : topLeft);
      }
    }
  }
  if (kind == uint(REC_KIND_POLYGON)) {
    // The quad's rows, which a part drawn as one triangle passes.
    v_words[7].w = uint(quad.rect.y) | (uint(quad.rect.w) << 16);
    // The fragment stage steps a polygon part from target texel (0, 0): its edges, and its values
    // but for the texel place of ops that read back, move there.
    bool crop = quad.info.z == 2u;
    ivec2 origin = crop ? target.origin.zw : target.origin.xy;
    int part = REC_W_PART0;
    int row = origin.y - int(word(part));
    uvec2 left = moved(part + 1, part + 5, row, origin.x);
    uvec2 right = moved(part + 3, part + 7, row, origin.x);
    v_words[5].w = left.x;
    v_words[6].xyz = uvec3(left.y, right.x, right.y);
    int values = (w0.x & REC_F_READ_BACK) != 0u ? 3 : 5;
    for (int c = 0; c < values; ++c) {
      int i = REC_W_BASE + c;
      v_words[i >> 2][i & 3] = word(i) + word(REC_W_DDX + c) * uint(origin.x) + word(REC_W_DDY + c) * uint(row);
    }
  }
  gl_Position = vec4(p.x / target.size.x * 2.0 - 1.0, -(p.y / target.size.y * 2.0 - 1.0), 0.0, 1.0);
}
