#version 450
// One triangle that covers the viewport, made from the vertex index: (0,0), (2,0), (0,2).
layout(location = 0) out vec2 v_uv;

void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  v_uv = p;
  gl_Position = vec4(2.0 * p.x - 1.0, -(2.0 * p.y - 1.0), 0.0, 1.0);
}
