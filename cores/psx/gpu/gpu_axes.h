#pragma once
// The axes of the generated GP0 variant families and the names they carry in logs and the
// census. Every family is one template keyed by its axes struct; the names follow the pattern
// Family_Axis1_Axis2..., e.g. G_Command_DrawPolygon_NV3_G0_T1_BMavg_TM1_MO0_ME0.

#include <array>
#include <cstddef>
#include <cstdint>

namespace gpu_axes {

enum class Blend : uint8_t { Opaque, Avg, Add, Sub, AddQ };
// Texture depth (the MO axis): 4-bit CLUT, 8-bit CLUT, 15-bit direct.
enum class Depth : uint8_t { Clut4, Clut8, Direct15 };

struct PolygonAxes {
  uint8_t vertices;  // 3 or 4
  bool gouraud;
  bool textured;
  Blend blend;
  bool modulated;  // TM1
  Depth depth;
  bool mask_eval;
  constexpr bool operator==(const PolygonAxes&) const = default;
};

struct LineAxes {
  bool poly;
  bool gouraud;
  Blend blend;
  bool mask_eval;
  constexpr bool operator==(const LineAxes&) const = default;
};

struct SpriteAxes {
  uint8_t size;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
  bool textured;
  Blend blend;
  bool modulated;
  Depth depth;
  bool mask_eval;
  constexpr bool operator==(const SpriteAxes&) const = default;
};

// A fixed-capacity, NUL-terminated name built at compile time.
struct VariantName {
  std::array<char, 64> text{};
  std::size_t length = 0;

  constexpr void append(const char* s) {
    while (*s) text[length++] = *s++;
    text[length] = '\0';
  }
  constexpr void appendDigit(unsigned d) {
    text[length++] = static_cast<char>('0' + d);
    text[length] = '\0';
  }
  constexpr const char* c_str() const { return text.data(); }
};

constexpr const char* blendToken(Blend b) {
  switch (b) {
    case Blend::Opaque: return "BMopaque";
    case Blend::Avg: return "BMavg";
    case Blend::Add: return "BMadd";
    case Blend::Sub: return "BMsub";
    case Blend::AddQ: return "BMaddq";
  }
  return "BM?";
}

constexpr unsigned depthDigit(Depth d) { return static_cast<unsigned>(d); }

// The tail shared by polygons and rectangles: _T?_BM..._TM?_MO?_ME?.
constexpr void appendDrawAxes(VariantName& n, bool textured, Blend blend, bool modulated, Depth depth,
                              bool mask_eval) {
  n.append(textured ? "_T1_" : "_T0_");
  n.append(blendToken(blend));
  n.append(modulated ? "_TM1_MO" : "_TM0_MO");
  n.appendDigit(depthDigit(depth));
  n.append(mask_eval ? "_ME1" : "_ME0");
}

constexpr VariantName variantName(PolygonAxes a) {
  VariantName n;
  n.append("G_Command_DrawPolygon_NV");
  n.appendDigit(a.vertices);
  n.append(a.gouraud ? "_G1" : "_G0");
  appendDrawAxes(n, a.textured, a.blend, a.modulated, a.depth, a.mask_eval);
  return n;
}

constexpr VariantName variantName(LineAxes a) {
  VariantName n;
  n.append(a.poly ? "Command_DrawLine_P1" : "Command_DrawLine_P0");
  n.append(a.gouraud ? "_G1_" : "_G0_");
  n.append(blendToken(a.blend));
  n.append(a.mask_eval ? "_ME1" : "_ME0");
  return n;
}

// The rasterizer a line setup calls.
constexpr VariantName rasterizerName(LineAxes a) {
  VariantName n;
  n.append(a.gouraud ? "DrawLine_g1_" : "DrawLine_g0_");
  n.append(blendToken(a.blend));
  n.append(a.mask_eval ? "_ME1" : "_ME0");
  return n;
}

constexpr VariantName variantName(SpriteAxes a) {
  VariantName n;
  n.append("Command_DrawSprite_S");
  n.appendDigit(a.size);
  appendDrawAxes(n, a.textured, a.blend, a.modulated, a.depth, a.mask_eval);
  return n;
}

// Slot rules shared by every family: opcode bit 1 selects blending by abr; the mask half of the
// row by MaskEvalAND; the depth by TexMode (3 draws as 2).
constexpr Blend blendFor(uint32_t opcode, uint32_t abr) {
  if (!(opcode & 2)) return Blend::Opaque;
  constexpr Blend kByAbr[4] = {Blend::Avg, Blend::Add, Blend::Sub, Blend::AddQ};
  return kByAbr[abr & 3];
}
constexpr Depth depthFor(uint32_t slot) {
  constexpr Depth kBySlot[4] = {Depth::Clut4, Depth::Clut8, Depth::Direct15, Depth::Direct15};
  return kBySlot[slot & 3];
}
constexpr bool maskEvalFor(uint32_t slot) { return slot >= 4; }

}  // namespace gpu_axes
