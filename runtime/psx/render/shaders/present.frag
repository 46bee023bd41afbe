#version 450
// Turns VRAM words (low byte in red, high byte in green) into the present image: picks the
// displayed rectangle, blacks out rows and columns outside the picture, decodes 15-bit or packed
// 24-bit pixels and applies a fade. Every pixel runs the same straight-line code, two fetches and
// selects on the uniforms: a software rasterizer runs both sides of a branch, so branching on the
// format cost it four fetches and both decodes per pixel.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_vram;
layout(set = 3, binding = 0, std140) uniform PC {
  ivec4 disp;  // source x, y, width, height (x in bytes for 24-bit)
  ivec4 fade;  // kind (1 add, 2 subtract), red, green, blue
  ivec4 fmt;   // 24-bit flag, first visible row, end row
  ivec4 cols;  // first visible column, end column
};

void main() {
  ivec2 t = disp.xy + ivec2(v_uv * vec2(disp.zw));
  bool outside = t.y < fmt.y || t.y >= fmt.z || t.x < cols.x || t.x >= cols.y;
  t = clamp(t, disp.xy, disp.xy + disp.zw - 1);
  // A 24-bit pixel's three bytes start at byte disp.x + 3 * (its column in the picture); they lie
  // in the word holding the first of them and the next word (columns wrap within the row). A
  // 15-bit pixel is the first word itself.
  bool packed = fmt.x == 1;
  int bx = disp.x + 3 * (t.x - disp.x);
  int first = packed ? (bx >> 1) & 1023 : t.x;
  // The display rectangle may reach past VRAM's rows; such rows are outside the picture, and a
  // pixel outside fetches from the corner so no fetch ever leaves the texture.
  ivec2 at = outside ? ivec2(0) : ivec2(first, t.y);
  vec2 a = texelFetch(u_vram, at, 0).rg;
  vec2 b = texelFetch(u_vram, ivec2((at.x + 1) & 1023, at.y), 0).rg;
  int word = int(a.r * 255.0 + 0.5) + int(a.g * 255.0 + 0.5) * 256;
  vec3 colour = vec3(ivec3(word & 31, (word >> 5) & 31, (word >> 10) & 31)) / 31.0;
  vec3 bytes = (bx & 1) == 0 ? vec3(a.r, a.g, b.r) : vec3(a.g, b.r, b.g);
  colour = packed ? bytes : colour;
  vec3 amount = vec3(fade.yzw) / 255.0;
  colour = fade.x == 1 ? min(colour + amount, vec3(1.0)) : colour;
  colour = fade.x == 2 ? max(colour - amount, vec3(0.0)) : colour;
  o_col = vec4(outside ? vec3(0.0) : colour, 1.0);
}
