#version 450
#extension GL_GOOGLE_include_directive : require
// What the console would write into one halfword of a plane at its scale: polygon edges, sprite
// texels, copies, uploads, CLUT and window texturing, outline glyphs, modulation, the four blend
// modes and the mask bit. Integer arithmetic wraps at 32 bits; 32.32 edges are stepped with
// 32 x 32 -> 64 multiplies. RECORD_DEPTH (and RECORD_DEPTH_BACK for the pushed-back depth) add
// the fragment depth of the op's depth companion.
#include "runtime/psx/gpu/record_op_layout.h"

// A program may be built for one class of ops: REC_PROGRAM_KIND names the op kind, and for polygons
// and sprites REC_PROGRAM_TEXTURE the texturing (0 none, 1 4-bit CLUT, 2 8-bit CLUT, 3 direct; no
// read-back, no outline glyphs); REC_PROGRAM_DESTINATION 0 says the ops neither blend nor check the
// mask; REC_PROGRAM_GOURAUD 0 says polygons are flat-shaded (no colour steps); REC_PROGRAM_ROW_SKIP 0
// says the ops draw every row. What the class fixes becomes a constant and the other classes' code
// drops out: a CPU rasterizer runs every branch of a shader under lane masks, so code it skips still
// costs.
#ifdef REC_PROGRAM_KIND
#define KIND_IS(k) (REC_PROGRAM_KIND == (k))
#else
#define KIND_IS(k) (kind == uint(k))
#endif
#ifdef REC_PROGRAM_TEXTURE
#define TEXTURED (REC_PROGRAM_TEXTURE != 0)
#define TEXTURE_MODE uint(REC_PROGRAM_TEXTURE - 1)
#define READS_BACK false
#define OUTLINED false
#else
#define TEXTURED ((flags & REC_F_TEXTURED) != 0u)
#define TEXTURE_MODE ((flags >> REC_F_DEPTH_SHIFT) & 3u)
#define READS_BACK ((flags & REC_F_READ_BACK) != 0u)
#define OUTLINED ((flags & REC_F_OUTLINE) != 0u && params.outline.x > 0)
#endif
#if defined(REC_PROGRAM_ROW_SKIP) && REC_PROGRAM_ROW_SKIP == 0
#define ROW_SKIP false
#else
#define ROW_SKIP ((flags & REC_F_ROW_SKIP) != 0u)
#endif
#if defined(REC_PROGRAM_GOURAUD) && REC_PROGRAM_GOURAUD == 0
#define GOURAUD false
#else
#define GOURAUD true
#endif
#if defined(REC_PROGRAM_DESTINATION) && REC_PROGRAM_DESTINATION == 0
#define SEMI false
#define MASK_CHECK false
#else
#define SEMI ((flags & REC_F_SEMI) != 0u)
#define MASK_CHECK ((flags & REC_F_MASK_CHECK) != 0u)
#endif

layout(location = 0) flat in uvec4 v_info;  // the quad's left end, param, plane kind and right end
layout(location = 1) flat in uvec4 v_words[8];  // the op's words as the vertex stage hands them on
#ifdef RECORD_DEPTH
layout(location = 9) flat in uvec4 v_depth[2];
#endif
layout(location = 0) out vec4 o_col;

layout(set = 2, binding = 0) uniform sampler2D u_target;
layout(set = 2, binding = 1) uniform sampler2D u_vram;
layout(set = 2, binding = 2) uniform sampler2D u_readBack;
layout(set = 2, binding = 3) uniform sampler2D u_outlineFields;
layout(set = 2, binding = 4) uniform sampler2D u_outlineIndices;
// The ops reach this stage through the vertex stage; the buffer keeps its binding place.
layout(set = 2, binding = 5, std430) readonly buffer Ops { uint ops[]; };
layout(set = 2, binding = 6, std430) readonly buffer Cluts { uint cluts[]; };
layout(set = 2, binding = 7, std430) readonly buffer Pixels { uint pixels[]; };
layout(set = 3, binding = 0, std140) uniform Params {
  ivec4 plane;
  ivec4 ui;  // xyz: the crop mapping's scale and origin; w: 1 / plane.x as a float's bits
  ivec4 outline;
  ivec4 faces;
  ivec4 fontPlaces[4];
  ivec4 fontSizes[4];
} params;

int S;
int Sv;

uint word(int i) { return v_words[i >> 2][i & 3]; }
int sword(int i) { return int(word(i)); }
#ifdef RECORD_DEPTH
float depthWord(int i) { return uintBitsToFloat(v_depth[(i - 1) >> 2][(i - 1) & 3]); }
#endif

uint halfword(vec4 rg) { return uint(rg.r * 255.0 + 0.5) | (uint(rg.g * 255.0 + 0.5) << 8); }
void write(uint value) { o_col = vec4(float(value & 255u) / 255.0, float((value >> 8) & 255u) / 255.0, 0.0, 1.0); }
uint fetch(ivec2 p) { return halfword(texelFetch(u_vram, p, 0)); }
uint clutEntry(uint i) { return (cluts[i >> 1] >> ((i & 1u) * 16u)) & 0xFFFFu; }
uint poolPixel(uint i) { return (pixels[i >> 1] >> ((i & 1u) * 16u)) & 0xFFFFu; }

// a / b for b > 0, rounded toward zero as integer division rounds: a float quotient put right by
// the remainder. A CPU rasterizer divides integer vectors one lane at a time; this stays in vectors.
int quot(int a, int b) {
  int q = int(float(a) / float(b));
  int r = a - q * b;
  if (a >= 0) {
    q += r >= b ? 1 : (r < 0 ? -1 : 0);
  } else {
    q += r <= -b ? -1 : (r > 0 ? 1 : 0);
  }
  return q;
}
ivec2 quot(ivec2 a, int b) { return ivec2(quot(a.x, b), quot(a.y, b)); }

// value modulo range (range > 0), never negative.
int wrap(int value, int range) {
  int r = value - quot(value, range) * range;
  return r < 0 ? r + range : r;
}

uint windowedU(uint u) { return (u & word(REC_W_WINDOW_MASK_U)) + word(REC_W_WINDOW_BASE_U); }
uint windowedV(uint v) { return (v & word(REC_W_WINDOW_MASK_V)) + word(REC_W_WINDOW_BASE_V); }

// The integer part of the 32.32 edge at target row yi (not negative).
int edgeX(int edge, int step, int yi) {
  uint eLo = word(edge), eHi = word(edge + 1);
  uint dLo = word(step), dHi = word(step + 1);
  uint pHi, pLo;
  umulExtended(dLo, uint(yi), pHi, pLo);
  pHi += dHi * uint(yi);
  uint carry;
  uaddCarry(eLo, pLo, carry);
  return int(eHi + pHi + carry);
}

float median(vec3 d) { return max(min(d.r, d.g), min(max(d.r, d.g), d.b)); }
uint pack(uint r, uint g, uint b) { return 0x8000u | (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10); }
uint channel(int value) { return uint(clamp(value >> 3, 0, 31)); }

uint texel(uint u, uint v, uint fu, uint fv, uint flags) {
  uint tm = TEXTURE_MODE;
  uint k = tm >= 2u ? 0u : 2u - tm;
  uint uext = windowedU(u);
  uint fx = (uext >> k) & 0x3FFu;
  uint fy = windowedV(v) & 0x1FFu;
  uint sx = ((((uext & ((1u << k) - 1u)) << 8) | fu) * uint(Sv)) >> (8u + k);
  uint sy = (fv * uint(Sv)) >> 8;
  uint t = fetch(ivec2(int(fx) * Sv + int(sx), int(fy) * Sv + int(sy)));
  if (tm == 0u) t = clutEntry(word(REC_W_CLUT) + ((t >> ((uext & 3u) * 4u)) & 15u));
  if (tm == 1u) t = clutEntry(word(REC_W_CLUT) + ((t >> ((uext & 1u) * 8u)) & 255u));
  return t;
}

uint readBackTexel(ivec2 p) {
  ivec2 at = p + ivec2(sword(REC_W_REMAP_X), sword(REC_W_REMAP_Y)) * S;
  uint t = halfword(texelFetch(u_readBack, at, 0));
  uint w = word(REC_W_WEIGHTS);
  uint index = ((t & 31u) * (w & 255u) + ((t >> 5) & 31u) * ((w >> 8) & 255u) + ((t >> 10) & 31u) * ((w >> 16) & 255u)) >>
               (w >> 24);
  return clutEntry(word(REC_W_CLUT) + (index & 255u));
}

uint outlineTexel(uint u, uint v, uint fu, uint fv, uint flags) {
  uint font = (flags >> REC_F_FONT_SHIFT) & 3u;
  ivec4 place = params.fontPlaces[font];
  ivec2 at = ivec2(int(windowedU(u)), int(windowedV(v))) - place.xy;
  ivec2 size = params.fontSizes[font].xy;
  if (any(lessThan(at, ivec2(0))) || any(greaterThanEqual(at, size))) return texel(u, v, fu, fv, flags);
  at.y += place.z;
  vec4 indices = texelFetch(u_outlineIndices, ivec2(2 * at.x, at.y), 0);
  if (indices.a < 0.5) return texel(u, v, fu, fv, flags);
  uvec4 tile = uvec4(texelFetch(u_outlineIndices, ivec2(2 * at.x + 1, at.y), 0) * 255.0 + 0.5);
  vec2 field = vec2(float(tile.r | (tile.g << 8)), float(tile.b | (tile.a << 8))) +
               vec2(float(fu), float(fv)) / 256.0 * float(params.outline.x);
  vec4 distance = textureLod(u_outlineFields, field / vec2(textureSize(u_outlineFields, 0)), 0.0);
  uint index;
  if (median(distance.rgb) >= 0.5) {
    index = uint(indices.r * 255.0 + 0.5);
    uint slot = uint(indices.b * 255.0 + 0.5);
    if (slot > 0u && params.faces[slot - 1u] != 0)
      return (clutEntry(word(REC_W_CLUT) + index) & 0x8000u) | uint(params.faces[slot - 1u]);
  } else if (distance.a >= 0.5) {
    index = uint(indices.g * 255.0 + 0.5);
  } else {
    return 0u;
  }
  return clutEntry(word(REC_W_CLUT) + index);
}

uint modulate(uint t, uint r, uint g, uint b) {
  uint red = channel(int(((t & 31u) * r) >> 4));
  uint green = channel(int((((t >> 5) & 31u) * g) >> 4));
  uint blue = channel(int((((t >> 10) & 31u) * b) >> 4));
  return (t & 0x8000u) | red | (green << 5) | (blue << 10);
}

uint blend(uint f, uint bg, uint mode) {
  uint result;
  if (mode == 0u) {
    bg |= 0x8000u;
    result = ((f + bg) - ((f ^ bg) & 0x421u)) >> 1;
  } else if (mode == 2u) {
    bg |= 0x8000u;
    f &= 0x7FFFu;
    uint diff = bg - f + 0x108420u;
    uint borrow = (diff - ((bg ^ f) & 0x108420u)) & 0x108420u;
    result = (diff - borrow) & (borrow - (borrow >> 5));
  } else {
    if (mode == 3u) f = ((f >> 2) & 0x1CE7u) | 0x8000u;
    bg &= 0x7FFFu;
    uint sum = f + bg;
    uint carry = (sum - ((f ^ bg) & 0x8421u)) & 0x8420u;
    result = (sum - carry) | (carry - (carry >> 5));
  }
  return (result | 0x8000u) & 0xFFFFu;
}

void main() {
  bool uiMapping = v_info.z == 2u;
  S = uiMapping ? params.ui.x : params.plane.x;
  Sv = params.plane.w;
  ivec2 target = ivec2(gl_FragCoord.xy);
  ivec2 p = target + (uiMapping ? params.ui.yz : params.plane.yz * S);
  uint flags = word(REC_W_FLAGS);
  uint kind = flags & 0xFFu;
  if (ROW_SKIP && v_info.z == 0u) {
    // p.y is not negative here. params.ui.w holds 1 / S as a float's bits: the product is at most
    // one below the row, which the remainder puts right (a CPU rasterizer divides vectors slowly).
    int row = int(float(p.y) * intBitsToFloat(params.ui.w));
    row += p.y - row * S >= S ? 1 : 0;
    if ((row & 1) == ((flags & REC_F_SKIP_ODD) != 0u ? 1 : 0)) discard;
  }
  int vramWidth = 1024 * S;
  int vramHeight = 512 * S;
  // Polygon pixels outside the triangle part leave first: a quad bounds its part, so many do.
  int yi = 0;
  uint xi = 0u;
  if (KIND_IS(REC_KIND_POLYGON)) {
    // The quad's ends and rows, which a polygon part's shape may pass.
    if (target.x < int(v_info.x) || target.x >= int(v_info.w)) discard;
    uint rows = v_words[7].w;
    if (target.y < int(rows & 0xFFFFu) || target.y >= int(rows >> 16)) discard;
    // The vertex stage moved the part's edges and values to target texel (0, 0).
    int part = REC_W_PART0;
    yi = target.y;
    int left = edgeX(part + 1, part + 5, yi);
    int right = edgeX(part + 3, part + 7, yi);
#ifdef REC_PROGRAM_KIND
    // A part whose left edge leaves -vramWidth ... vramWidth - 1 goes to the general program.
    if (!(left <= target.x && target.x < right)) discard;
    xi = uint(target.x);
#else
    int leftAt = left + (p.x - target.x);
    int x0 = leftAt;  // wrapped into -vramWidth ... vramWidth - 1 inside VRAM, where it mostly is already
    if (p.x >= 0 && p.x < vramWidth && (leftAt < -vramWidth || leftAt >= vramWidth))
      x0 = wrap(leftAt + vramWidth, 2 * vramWidth) - vramWidth;
    if (!(x0 <= p.x && p.x < x0 + (right - left))) discard;
    xi = uint(target.x + (leftAt - x0));
#endif
  }
#ifdef RECORD_DEPTH
  vec2 at = (vec2(p) + 0.5) / float(S);
  float inverse = depthWord(1) + depthWord(2) * (at.x - depthWord(4)) + depthWord(3) * (at.y - depthWord(5));
  float z = 1.0 / max(inverse, 1e-6);
#ifdef RECORD_DEPTH_BACK
  z += depthWord(6);
#endif
  gl_FragDepth = clamp(log2(max(z, 1.0)) / 16.0, 0.0, 1.0);
#endif
  // The destination matters only to blending and the mask check.
  uint dst = 0u;
  if (SEMI || MASK_CHECK) dst = halfword(texelFetch(u_target, target, 0));
  bool maskCheck = MASK_CHECK;
  uint maskSet = (flags & REC_F_MASK_SET) != 0u ? 0x8000u : 0u;

  if (KIND_IS(REC_KIND_FILL)) {
    write(word(1));
    return;
  }
  if (KIND_IS(REC_KIND_COPY)) {
    int rx = wrap(p.x - sword(REC_W_X) * S, vramWidth);
    int ry = wrap(p.y - sword(REC_W_Y) * S, vramHeight);
    ivec2 shift = v_info.z == 0u ? ivec2(sword(REC_W_SHIFT_X), sword(REC_W_SHIFT_Y)) : ivec2(0);
    ivec2 src = ivec2(wrap(sword(REC_W_U) * Sv + quot(rx * Sv, S) + shift.x, 1024 * Sv),
                      wrap(sword(REC_W_V) * Sv + quot(ry * Sv, S) + shift.y, 512 * Sv));
    if (maskCheck && (dst & 0x8000u) != 0u) discard;
    write(fetch(src) | maskSet);
    return;
  }
  if (KIND_IS(REC_KIND_UPLOAD)) {
    ivec2 n = quot(p + 1024 * S, S) - 1024;
    int rx = wrap(n.x - sword(REC_W_X), 1024);
    int ry = wrap(n.y - sword(REC_W_Y), 512);
    if (maskCheck && (dst & 0x8000u) != 0u) discard;
    write(poolPixel(word(REC_W_POOL) + uint(ry) * word(REC_W_U) + uint(rx)) | maskSet);
    return;
  }

  bool textured = TEXTURED;
  uint colour = word(REC_W_COLOUR);
  uint r = colour & 255u, g = (colour >> 8) & 255u, b = (colour >> 16) & 255u;
  uint u = 0u, v = 0u, fu = 0u, fv = 0u;
  uint fore;
  if (KIND_IS(REC_KIND_LINE)) {
    fore = pack(v_info.y & 255u, (v_info.y >> 8) & 255u, (v_info.y >> 16) & 255u);
  } else {
    if (KIND_IS(REC_KIND_POLYGON)) {
      uint value[5];
      for (int c = 0; c < 5; ++c)
        value[c] = word(REC_W_BASE + c) +
                   (c < 3 && !GOURAUD ? 0u : word(REC_W_DDX + c) * xi + word(REC_W_DDY + c) * uint(yi));
      r = value[0] >> 24;
      g = value[1] >> 24;
      b = value[2] >> 24;
      u = value[3] >> 24;
      v = value[4] >> 24;
      fu = (value[3] >> 16) & 255u;
      fv = (value[4] >> 16) & 255u;
    } else {
      int du = (flags & REC_F_FLIP_X) != 0u ? -1 : 1;
      int dv = (flags & REC_F_FLIP_Y) != 0u ? -1 : 1;
      ivec2 q = p - ivec2(sword(REC_W_SHIFT_X), sword(REC_W_SHIFT_Y));
      ivec2 m = quot(q + 1024 * S, S) - 1024;
      u = uint(sword(REC_W_U) + (m.x - sword(REC_W_X)) * du) & 255u;
      v = uint(sword(REC_W_V) + (m.y - sword(REC_W_Y)) * dv) & 255u;
      ivec2 inside = q - m * S;
      if (du < 0) inside.x = S - 1 - inside.x;
      if (dv < 0) inside.y = S - 1 - inside.y;
      fu = uint(quot(inside.x * 256 + 128, S));
      fv = uint(quot(inside.y * 256 + 128, S));
    }
    if (textured) {
      if (READS_BACK) {
        fore = readBackTexel(p);
      } else if (OUTLINED) {
        fore = outlineTexel(u, v, fu, fv, flags);
      } else {
        fore = texel(u, v, fu, fv, flags);
      }
      if (fore == 0u) discard;
      if ((flags & REC_F_MODULATED) != 0u) fore = modulate(fore, r, g, b);
    } else {
      fore = pack(r, g, b);
    }
  }
  if (SEMI && (fore & 0x8000u) != 0u) fore = blend(fore, dst, (flags >> REC_F_BLEND_SHIFT) & 3u);
  if (maskCheck && (dst & 0x8000u) != 0u) discard;
  write(textured ? (fore | maskSet) : ((fore & 0x7FFFu) | maskSet));
}
