#version 450
// The record quads: six vertices per quad from the vertex index, in target texels of the plane.
struct Quad {
  ivec4 rect;
  uvec4 info;
};
layout(set = 0, binding = 0, std430) readonly buffer Quads { Quad quads[]; };
layout(set = 1, binding = 0, std140) uniform Target { vec4 size; } target;
layout(location = 0) flat out uvec4 v_info;

void main() {
  Quad quad = quads[gl_VertexIndex / 6];
  int corner = gl_VertexIndex % 6;
  bool right = corner == 1 || corner == 3 || corner == 4;
  bool bottom = corner == 2 || corner == 4 || corner == 5;
  vec2 p = vec2(right ? quad.rect.z : quad.rect.x, bottom ? quad.rect.w : quad.rect.y);
  gl_Position = vec4(p.x / target.size.x * 2.0 - 1.0, -(p.y / target.size.y * 2.0 - 1.0), 0.0, 1.0);
  v_info = quad.info;
}
