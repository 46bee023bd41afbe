#version 450
// Turns VRAM words (low byte in red, high byte in green) into the present image: picks the
// displayed rectangle, blacks out rows and columns outside the picture, decodes 15-bit or packed
// 24-bit pixels and applies a fade.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_vram;
layout(set = 3, binding = 0, std140) uniform PC {
  ivec4 disp;  // source x, y, width, height (x in bytes for 24-bit)
  ivec4 fade;  // kind (1 add, 2 subtract), red, green, blue
  ivec4 fmt;   // 24-bit flag, first visible row, end row
  ivec4 cols;  // first visible column, end column
};

float vramByte(int b, int y) {
  vec2 texel = texelFetch(u_vram, ivec2((b >> 1) & 1023, y), 0).rg;
  return (b & 1) == 0 ? texel.r : texel.g;
}

void main() {
  ivec2 t = disp.xy + ivec2(v_uv * vec2(disp.zw));
  if (t.y < fmt.y || t.y >= fmt.z || t.x < cols.x || t.x >= cols.y) {
    o_col = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  t = clamp(t, disp.xy, disp.xy + disp.zw - 1);
  vec3 colour;
  if (fmt.x == 1) {
    int lx = clamp(int(v_uv.x * float(disp.z)), 0, disp.z - 1);
    int bx = disp.x + 3 * lx;
    colour = vec3(vramByte(bx, t.y), vramByte(bx + 1, t.y), vramByte(bx + 2, t.y));
  } else {
    vec2 texel = texelFetch(u_vram, t, 0).rg;
    int word = int(texel.r * 255.0 + 0.5) + int(texel.g * 255.0 + 0.5) * 256;
    colour = vec3(ivec3(word & 31, (word >> 5) & 31, (word >> 10) & 31)) / 31.0;
  }
  vec3 amount = vec3(fade.yzw) / 255.0;
  if (fade.x == 1) {
    colour = min(colour + amount, vec3(1.0));
  } else if (fade.x == 2) {
    colour = max(colour - amount, vec3(0.0));
  }
  o_col = vec4(colour, 1.0);
}
