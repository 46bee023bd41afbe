#version 450
// Draws a picture scaled by the bound sampler, dimmed by the fade factor.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_img;
layout(set = 3, binding = 0, std140) uniform PC {
  vec4 fade;    // x: brightness factor
  vec4 source;  // normalised x, y, width, height of the source rectangle
};

void main() {
  vec4 t = texture(u_img, source.xy + v_uv * source.zw);
  o_col = vec4(t.rgb * fade.x, 1.0);
}
