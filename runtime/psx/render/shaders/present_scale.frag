#version 450
// Scales the picture the present shader decoded at source size up to the present image: every
// pixel takes the texel at the position the present shader computes for it, so the two steps draw
// exactly what one present pass at full size draws, decoding each source texel only once.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_picture;

void main() {
  ivec2 n = textureSize(u_picture, 0);
  ivec2 t = clamp(ivec2(v_uv * vec2(n)), ivec2(0), n - 1);
  o_col = texelFetch(u_picture, t, 0);
}
