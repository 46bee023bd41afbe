#pragma once
// The draw registers the recording keeps beside the software core: drawing area and offset,
// texture page, mode and window, mask bits, interlaced row skipping and sprite flips, updated from
// the GP0 words as they pass, the way the core updates its own (E1-E6, and the texture-page
// attribute of textured polygons). The record tap runs one beside the core and compares the two
// after every access; the packet decoder runs one over captured packets, with no core at all.

#include <cstdint>
#include <span>
#include <string>

#include "runtime/psx/gpu/gpu_probe.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

class Gp0DrawState {
 public:
  Gp0DrawState() { softReset(); }
  explicit Gp0DrawState(const Gp0DrawRegisters& registers) : regs(registers) {}
  // The soft-reset state with the record state copied over it; displaySkip takes its parity.
  explicit Gp0DrawState(const psx::present::RecordDrawState& draw);

  // Applies one whole command; an empty span does nothing.
  void execute(std::span<const std::uint32_t> words);
  void setTexPage(std::uint16_t attribute);
  // What a GP1 reset leaves: everything 0 or false, both skip parities -1.
  void softReset();
  void setControl(bool allowTexDisable, std::int32_t displaySkip);
  void updateSkipParity() { regs.draw.skipParity = regs.dfe ? -1 : regs.displaySkip; }

  void offset(psx::present::RecordVertex& vertex) const {
    vertex.x += regs.draw.offsetX;
    vertex.y += regs.draw.offsetY;
  }
  // Stores the draw state in the primitive and adds the drawing offset (sprites wrap to 11 bits
  // and take the flips when textured).
  void apply(psx::present::DrawPrimitive& primitive) const;

  const Gp0DrawRegisters& registers() const { return regs; }
  const psx::present::RecordDrawState& draw() const { return regs.draw; }

 private:
  void texturePage(std::uint16_t attribute);

  Gp0DrawRegisters regs;
};

// Page, blend and texture mode from a texture-page attribute (the mode not capped).
void applyTexPageAttribute(psx::present::RecordDrawState& state, std::uint16_t attribute);
// (texture-page attribute << 16) | CLUT attribute & 0x7FFF of a textured polygon's words.
std::uint32_t polygonTexture(std::span<const std::uint32_t> words);
// One line naming every register, for divergence reports.
std::string describe(const Gp0DrawRegisters& registers);

}  // namespace psx::gpu

namespace psx::present {

// The last E1 word's texture page, for primitives decoded without one of their own.
class DrawModeTracker {
 public:
  // Remembers an E1 command's low halfword; false for any other command.
  bool take(std::span<const std::uint32_t> words);
  // Gives a primitive that is not a textured polygon the remembered page, blend and mode.
  void apply(DrawPrimitive& primitive) const;

 private:
  std::uint16_t drawMode = 0;
};

}  // namespace psx::present
