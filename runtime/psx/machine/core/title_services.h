#pragma once
// The small records a title hands out through its runtime interface: its packet pool, outline
// fonts and glyphs, logo textures and picture, and the debug menu's base. Their consumers (the
// ordering-table attribution, the outline text, the selector's panels, the debug commands) keep
// their own logic; a title that declares none of them returns the empty forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace psx::gpu {

// Where the title's GPU packet pools lie, evaluated against guest memory: up to two windows
// [begin, end) in kseg0 form, and the guest words their bounds were read from (a store into one of
// them means the pools moved).
struct PacketPoolExtent {
  std::uint32_t begin[2] = {0, 0};
  std::uint32_t end[2] = {0, 0};
  std::uint32_t count = 0;
  // Window 0 begin, window 0 end, window 1 begin, window 1 end; 0 = none.
  std::uint32_t pointerWords[4] = {0, 0, 0, 0};
  bool declared = false;

  // Whether the span (kseg0 form) overlaps one of the valid windows. Inline: the machine's store
  // attribution asks it on tracked stores.
  bool overlaps(GuestSpan span) const {
    const std::uint32_t last = span.address + span.length;
    for (std::uint32_t i = 0; i < count && i < 2; ++i) {
      if (span.address < end[i] && begin[i] < last) return true;
    }
    return false;
  }
  // Whether the span overlaps one of the pointer words the extent was read from.
  bool readFrom(GuestSpan span) const {
    constexpr std::uint32_t kPhysical = 0x1FFFFFFF;
    const std::uint32_t first = span.address & kPhysical;
    const std::uint32_t last = first + span.length;
    for (const std::uint32_t word : pointerWords) {
      if (word == 0) continue;
      const std::uint32_t physical = word & kPhysical;
      if (first < physical + 4 && physical < last) return true;
    }
    return false;
  }
};

// A title's packet-pool declaration.
struct GuestPacketPoolWindows {
  enum Kind : std::uint8_t {
    doubled = 0,       // one window [base, base + 2 x size)
    throughWords = 1,  // up to two windows whose bounds the game keeps in guest words
    fixed = 2,         // one window [base, end)
  };

  std::uint8_t kind = doubled;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t end = 0;
  std::uint32_t beginWord0 = 0;
  std::uint32_t beginWord1 = 0;
  std::uint32_t endWord0 = 0;
  std::uint32_t endWord1 = 0;

  PacketPoolExtent extent(Core& core) const;
};

}  // namespace psx::gpu

namespace psx::present {

// One bitmap glyph of a font page, in texels of the page's depth relative to the page.
struct GlyphCell {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t code = 0;     // Unicode code point the vector font draws it with
  std::uint16_t style = 0;    // 0 the regular file at the font's weight, 1 the alternate file
  std::uint16_t button = 0;   // pad button mask when the cell shows a button prompt
  bool keepOnPlayStation = false;  // keeps its bitmap while the prompts show PlayStation buttons
};

// A bitmap font the title draws from a VRAM texture page, with the vector font that redraws it.
struct OutlineFont {
  std::int32_t pageX = 0;  // halfwords
  std::int32_t pageY = 0;
  std::int32_t tag = 0;    // the title's own value, carried along only
  std::int32_t depth = 0;  // 0 4-bit, 1 8-bit, 2 15-bit texels
  std::span<const GlyphCell> cells;
  const char* fontFile = "";  // plain file name in the UI asset directory
  double weight = 0;          // "wght" axis value; 0 leaves the axis alone
  const char* alternateFontFile = "";
  bool keepProportions = false;
  std::span<const std::uint32_t> shadowValues;  // texel values that draw the shadow
  std::int32_t shadowOffsetX = 0;  // glyph texels right of the ink
  std::int32_t shadowOffsetY = 0;  // glyph texels below the ink
};

// Which outline font, if any, the primitives of a packet draw their glyphs from.
class OutlineGlyphs {
 public:
  virtual ~OutlineGlyphs() = default;
  virtual std::optional<std::uint8_t> outlineFont(std::uint32_t packetAddress) const = 0;
};

// A texture the title's logo is drawn with: its texture page and, when matchClut is set, the
// CLUT it must be drawn through (any CLUT otherwise).
struct LogoTexture {
  std::int32_t pageX = 0;  // VRAM x of the page
  std::int32_t pageY = 0;
  std::int32_t clutX = 0;  // VRAM x of the CLUT
  std::int32_t clutY = 0;
  bool matchClut = false;
};

}  // namespace psx::present

namespace psx::host {

// A title logo picture: RGBA bytes, row by row.
struct LogoImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace psx::host

