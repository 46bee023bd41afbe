// GP0 draw-state tracking. The texture-disable bit of E1 and of a textured polygon's page only
// counts while GP1 09h allows it; dfe (E1 bit 10) lifts interlaced row skipping, so every change
// of dfe or of the display's skip parity recomputes the parity that applies to drawing.

#include "runtime/psx/gpu/gp0_draw_state.h"

#include <fmt/format.h>

#include "runtime/psx/gpu/gp0_decode.h"

namespace psx::gpu {
namespace {

// Keeps a running copy of the draw registers and stamps it onto decoded primitives.
// Gp0DrawState::execute folds E1-E6 commands and the page of textured polygons into the shared
// regs; apply then copies regs.draw into a primitive and offsets its vertices, so a textured
// polygon has to go through execute before apply to get its own page. DrawModeTracker is a smaller
// variant that remembers just the last E1 halfword, and both decode it through
// applyTexPageAttribute.
constexpr bool texturedPolygon(std::uint32_t op) { return (op & 0xE4) == 0x24; }

}  // namespace

// For example 0x0115 gives page (320, 256), blend 0 and texture mode 2. Mode 3 can come out of
// here; Gp0DrawState::texturePage caps it afterwards.
void applyTexPageAttribute(psx::present::RecordDrawState& state, std::uint16_t attribute) {
  state.pageX = (attribute & 0xF) * 64;
  state.pageY = (attribute & 0x10) != 0 ? 256 : 0;
  state.blendMode = (attribute >> 5) & 3;
  state.textureMode = (attribute >> 7) & 3;
}

// The second vertex's texel word carries the page: word 4 when flat, word 5 when gouraud, because
// that vertex's colour word comes first. Nothing is checked here, so the caller must pass a
// textured polygon with at least 5 or 6 words.
std::uint32_t polygonTexture(std::span<const std::uint32_t> words) {
  const bool gouraud = (words[0] & (1u << 28)) != 0;
  const std::uint32_t page = words[gouraud ? 5 : 4] >> 16;
  return page << 16 | ((words[2] >> 16) & 0x7FFF);
}

Gp0DrawState::Gp0DrawState(const psx::present::RecordDrawState& draw) {
  softReset();
  regs.draw = draw;
  // The reset has cleared dfe, so taking the same parity here keeps the rule that both parities
  // agree while dfe is off.
  regs.displaySkip = draw.skipParity;
}

void Gp0DrawState::softReset() {
  regs = Gp0DrawRegisters{};
  regs.draw = psx::present::RecordDrawState{};
  regs.draw.skipParity = -1;
  regs.displaySkip = -1;
}

void Gp0DrawState::texturePage(std::uint16_t attribute) {
  applyTexPageAttribute(regs.draw, attribute);
  if (regs.draw.textureMode > 2) regs.draw.textureMode = 2;
  // Recomputed only when a page is selected: withdrawing the permission in setControl leaves a set
  // flag standing until the next E1 or textured polygon.
  regs.texDisable = regs.texDisableAllowChange && (attribute & 0x800) != 0;
}

void Gp0DrawState::setTexPage(std::uint16_t attribute) { texturePage(attribute); }

void Gp0DrawState::setControl(bool allowTexDisable, std::int32_t displaySkip) {
  regs.texDisableAllowChange = allowTexDisable;
  regs.displaySkip = displaySkip;
  updateSkipParity();
}

void Gp0DrawState::execute(std::span<const std::uint32_t> words) {
  if (words.empty()) return;
  const std::uint32_t w = words[0];
  const std::uint32_t op = w >> 24;
  auto& d = regs.draw;
  switch (op) {
    case 0xE1:
      texturePage(static_cast<std::uint16_t>(w));
      regs.flipX = (w & (1u << 12)) != 0;
      regs.flipY = (w & (1u << 13)) != 0;
      regs.dfe = (w & (1u << 10)) != 0;
      // Has to follow the dfe assignment, since the parity is derived from it.
      updateSkipParity();
      return;
    case 0xE2:
      d.windowMaskX = static_cast<std::int32_t>(w & 0x1F);
      d.windowMaskY = static_cast<std::int32_t>((w >> 5) & 0x1F);
      d.windowOffsetX = static_cast<std::int32_t>((w >> 10) & 0x1F);
      d.windowOffsetY = static_cast<std::int32_t>((w >> 15) & 0x1F);
      return;
    case 0xE3:
      d.areaLeft = static_cast<std::int32_t>(w & 0x3FF);
      d.areaTop = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      return;
    case 0xE4:
      d.areaRight = static_cast<std::int32_t>(w & 0x3FF);
      d.areaBottom = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      return;
    case 0xE5:
      // Both offsets are signed 11-bit fields, so 0x7FF means -1; signExtend11 masks off the
      // neighbouring bits.
      d.offsetX = signExtend11(w);
      d.offsetY = signExtend11(w >> 11);
      return;
    case 0xE6:
      d.maskSet = (w & 1) != 0;
      d.maskCheck = (w & 2) != 0;
      return;
    default:
      // A textured polygon selects its own page for itself and everything drawn after it.
      if (texturedPolygon(op) && words.size() >= ((w & (1u << 28)) != 0 ? 6u : 5u))
        texturePage(static_cast<std::uint16_t>(polygonTexture(words) >> 16));
      return;
  }
}

void Gp0DrawState::apply(psx::present::DrawPrimitive& primitive) const {
  primitive.state = regs.draw;
  if (primitive.kind == psx::present::DrawPrimitive::kSprite) {
    auto& v = primitive.vertices[0];
    // Sprite positions wrap after the offset is added: 1000 + 100 becomes -948. Other primitives
    // keep the plain sum.
    v.x = signExtend11(static_cast<std::uint32_t>(v.x + regs.draw.offsetX));
    v.y = signExtend11(static_cast<std::uint32_t>(v.y + regs.draw.offsetY));
    if (primitive.textured) {
      primitive.flipX = regs.flipX;
      primitive.flipY = regs.flipY;
    }
    return;
  }
  const int count = std::min(primitive.vertexCount, 4);
  for (int i = 0; i < count; ++i) offset(primitive.vertices[i]);
}

std::string describe(const Gp0DrawRegisters& r) {
  const auto& d = r.draw;
  return fmt::format(
      "area ({},{})-({},{}) offset ({},{}) page ({},{}) mode {} blend {} window {}/{} {}/{} mask set {} "
      "check {} skip {} texDisable {}/{} flip {}{} dfe {} displaySkip {}",
      d.areaLeft, d.areaTop, d.areaRight, d.areaBottom, d.offsetX, d.offsetY, d.pageX, d.pageY,
      d.textureMode, d.blendMode, d.windowMaskX, d.windowMaskY, d.windowOffsetX, d.windowOffsetY,
      d.maskSet, d.maskCheck, d.skipParity, r.texDisable, r.texDisableAllowChange, r.flipX ? "x" : "-",
      r.flipY ? "y" : "-", r.dfe, r.displaySkip);
}

}  // namespace psx::gpu

namespace psx::present {

bool DrawModeTracker::take(std::span<const std::uint32_t> words) {
  if (words.empty() || (words[0] >> 24) != 0xE1) return false;
  drawMode = static_cast<std::uint16_t>(words[0]);
  return true;
}

// A textured polygon keeps the page it brought along. Until take has seen an E1 word, drawMode is
// 0, which selects page (0, 0), blend 0 and mode 0.
void DrawModeTracker::apply(DrawPrimitive& primitive) const {
  if (primitive.kind == DrawPrimitive::kPolygon && primitive.textured) return;
  psx::gpu::applyTexPageAttribute(primitive.state, drawMode);
}

}  // namespace psx::present
