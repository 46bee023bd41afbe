#pragma once
// The small records a title hands out through its runtime interface: its packet pool, outline
// fonts and glyphs, logo textures and picture, and the debug menu's base. Their consumers (the
// ordering-table attribution, the outline text, the selector's panels, the debug commands) keep
// their own logic; a title that declares none of them returns the empty forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/core/guest_span.h"

namespace psx::gpu {

// Where the title builds GPU packets: windows of guest RAM and the pool itself, when declared.
struct PacketPoolExtent {
  std::vector<GuestAddressRange> windows;
  std::optional<GuestAddressRange> pool;
};

}  // namespace psx::gpu

namespace psx::present {

struct OutlineFont {
  std::string_view name;
};

struct OutlineGlyphs {
  std::uint32_t count = 0;
};

// A texture the title's logo is drawn with: a VRAM rectangle.
struct LogoTexture {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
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

namespace psx::game {

// The title's debug verbs. A title without verbs of its own uses this base as it is.
class TitleDebugMenu {
 public:
  virtual ~TitleDebugMenu() = default;
  // Runs one command line; false when no verb of the title took it.
  virtual bool run(std::string_view line, std::string& reply) {
    (void)line;
    (void)reply;
    return false;
  }
};

}  // namespace psx::game
