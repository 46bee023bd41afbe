#pragma once
// Outline text: the glyphs of a title's bitmap fonts redrawn, on the record path, from
// multi-channel distance fields of real vector fonts. Every glyph cell a sealed record draws is
// captured from VRAM; for each cell with ink a field four times the bitmap's resolution is made
// on the glyph field worker and packed into one field atlas, and an index map tells the record
// shader, for every bitmap texel of a font's glyph grid, which atlas tile covers it and which
// palette values are the glyph's ink and shadow. Button-prompt cells take the current input
// family's prompt glyphs. Everything here runs on the emulation thread; only the worker runs
// beside it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/machine/core/title_services.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::input {
class GlyphSet;
}

namespace psx::render::msdf {
class FieldGenerator;
}

namespace psx::present {

inline constexpr int kMaxOutlineFonts = 4;
inline constexpr int kMaxFieldSide = 8192;
inline constexpr int kMaxOutlineButtons = 4;
inline constexpr int kFieldAtlasWidth = 2048;
inline constexpr int kOutlineFieldScale = 4;

struct OutlineFontPlace {
  std::int32_t x = 0, y = 0, width = 0, height = 0, row = 0;
  friend bool operator==(const OutlineFontPlace&, const OutlineFontPlace&) = default;
};

// What the record renderer draws outline glyphs from.
struct OutlineAtlas {
  std::int32_t fieldScale = kOutlineFieldScale;
  std::int32_t indexWidth = 0;   // glyph texels: the widest font grid
  std::int32_t indexHeight = 0;  // glyph texels: the font grids stacked
  std::int32_t fieldWidth = kFieldAtlasWidth;
  std::int32_t fieldHeight = 0;
  std::array<OutlineFontPlace, kMaxOutlineFonts> fonts{};
  std::array<std::uint16_t, kMaxOutlineButtons> buttons{};
  std::vector<std::uint8_t> fieldPixels;  // fieldWidth × fieldHeight RGBA8, rows top first
  // indexWidth × indexHeight entries of 8 bytes: ink value, shadow value, button slot (1-4, 0 for
  // none), 255 where a field is placed, then the glyph texel's field tile x and y (u16 LE).
  std::vector<std::uint8_t> indexMap;
  std::uint64_t generation = 0;  // grows with every change; 0 until the first
};

// For each of the atlas's button masks, the input family's face colour as a 15-bit value (0 for
// none).
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphs);

using DrawnCells = std::array<std::vector<bool>, kMaxOutlineFonts>;

class OutlineText {
 public:
  // The glyph field worker, with the fonts of the UI asset directory, starts at the first atlas
  // step.
  OutlineText();
  // With another field generator (tests).
  explicit OutlineText(std::unique_ptr<psx::render::msdf::FieldGenerator> generator);
  ~OutlineText();
  OutlineText(const OutlineText&) = delete;
  OutlineText& operator=(const OutlineText&) = delete;

  // Null until the atlas first changes.
  const OutlineAtlas* atlas() const;
  // One atlas step for the cells a sealed record drew.
  void drew(std::span<const OutlineFont> fonts, const DrawnCells& cells, std::span<const std::uint16_t> vram,
            const psx::input::GlyphSet& glyphs);

  class Builder;

 private:
  std::unique_ptr<Builder> builder_;
};

// Marks the primitives of a sealed record that draw outline glyphs and runs the atlas step for
// the cells they cover. Nothing happens without fonts or a glyph classifier.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* glyphs, std::span<RecordEntry> entries,
                OutlineText& text, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphSet);

}  // namespace psx::present
