#version 450
#extension GL_GOOGLE_include_directive : require
// The record quads: six vertices per quad from the vertex index, in target texels of the plane.
// Each vertex also hands on, as flat inputs, the op words the fragment stage reads: on a CPU
// rasterizer a storage word read per fragment is fetched lane by lane, so reading the op once per
// vertex is far cheaper. Words 0-21 keep their places; words 22-30 hold the polygon part the quad
// draws (words 22-30 or 31-39), or words 22-30 of any other op; lines and fills need fewer words.
#include "runtime/psx/gpu/record_op_layout.h"

struct Quad {
  ivec4 rect;
  uvec4 info;
};
layout(set = 0, binding = 0, std430) readonly buffer Quads { Quad quads[]; };
layout(set = 0, binding = 1, std430) readonly buffer Ops { uvec4 ops[]; };
layout(set = 1, binding = 0, std140) uniform Target { vec4 size; } target;
layout(location = 0) flat out uvec4 v_info;
layout(location = 1) flat out uvec4 v_words[8];
layout(location = 9) flat out uvec4 v_depth[2];  // depth companion words 1-6

void main() {
  Quad quad = quads[gl_VertexIndex / 6];
  int corner = gl_VertexIndex % 6;
  bool right = corner == 1 || corner == 3 || corner == 4;
  bool bottom = corner == 2 || corner == 4 || corner == 5;
  vec2 p = vec2(right ? quad.rect.z : quad.rect.x, bottom ? quad.rect.w : quad.rect.y);
  gl_Position = vec4(p.x / target.size.x * 2.0 - 1.0, -(p.y / target.size.y * 2.0 - 1.0), 0.0, 1.0);
  v_info = quad.info;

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
  v_words[0] = w0;
  v_words[1] = w1;
  v_words[2] = w2;
  v_words[3] = w3;
  v_words[4] = w4;
  v_words[5] = w5;
  v_words[6] = w6;
  v_words[7] = w7;
  v_depth[0] = uvec4(0u);
  v_depth[1] = uvec4(0u);
  if ((w0.x & REC_F_DEPTH_MODES) != 0u) {
    uvec4 d0 = ops[at + uint(REC_OP_WORDS / 4)];
    uvec4 d1 = ops[at + uint(REC_OP_WORDS / 4) + 1u];
    v_depth[0] = uvec4(d0.yzw, d1.x);
    v_depth[1] = uvec4(d1.yz, 0u, 0u);
  }
}
