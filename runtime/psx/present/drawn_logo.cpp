/*
 * Draws a record's logo primitives again on a private GPU device and reads them back as RGBA.
 * drawnLogo() picks the textured primitives that match a logo and unites their clipped boxes,
 * clears that box in a copy of the VRAM, then sends each primitive as GP0 words in record order.
 * Pixels that come back with the mask bit set form the picture. The drawing state is sent before
 * each primitive, so none depends on what the one before it left.
 */
#include "runtime/psx/present/drawn_logo.h"

#include <algorithm>
#include <variant>

#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace psx::present {

namespace {

const LogoTexture* logoOf(const DrawPrimitive& p, std::span<const LogoTexture> logos) {
  // The CLUT word holds x in steps of 16 pixels in bits 0-5 and y in bits 6-14: 0x7801 is x 16, y
  // 480.
  const std::int32_t clutX = (p.clutWord & 0x3F) * 16, clutY = (p.clutWord >> 6) & 0x1FF;
  for (const LogoTexture& logo : logos) {
    if (logo.pageX != p.state.pageX || logo.pageY != p.state.pageY) continue;
    if (logo.matchClut && (logo.clutX != clutX || logo.clutY != clutY)) continue;
    return &logo;
  }
  return nullptr;
}

std::uint32_t colourOf(const RecordVertex& v) { return std::uint32_t(v.r) | std::uint32_t(v.g) << 8 | std::uint32_t(v.b) << 16; }

// The page, semi-transparency mode and depth bits of a draw-mode word.
std::uint32_t pageBits(const RecordDrawState& s) {
  // Page x 640, y 256, blend mode 1 and texture mode 1 give 0xA | 0x10 | 0x20 | 0x80 = 0xBA.
  return (std::uint32_t(s.pageX / 64) & 0xF) | (std::uint32_t(s.pageY / 256) & 1) << 4 | (std::uint32_t(s.blendMode) & 3) << 5 |
         (std::uint32_t(s.textureMode) & 3) << 7;
}

std::uint32_t areaWord(std::uint32_t command, std::int32_t x, std::int32_t y) {
  // The clamp keeps a negative or oversized edge from spilling into the neighbouring bit field or
  // the command byte.
  return command << 24 | std::uint32_t(std::clamp(x, 0, 1023)) | std::uint32_t(std::clamp(y, 0, 511)) << 10;
}

}  // namespace

std::optional<RgbaPicture> drawnLogo(Core& machine, const FrameRecord& record, std::span<const std::uint16_t> vram,
                                     std::span<const LogoTexture> logos) {
  std::vector<const DrawPrimitive*> drawn;
  bool anyBox = false;
  std::int32_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
  for (const RecordEntry& entry : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr || !p->textured || p->kind == DrawPrimitive::kLine || logoOf(*p, logos) == nullptr) continue;
    drawn.push_back(p);
    std::int32_t x0, y0, x1, y1;
    if (p->kind == DrawPrimitive::kSprite) {
      x0 = p->vertices[0].x;
      y0 = p->vertices[0].y;
      x1 = x0 + p->spriteWidth;
      y1 = y0 + p->spriteHeight;
    } else {
      x0 = x1 = p->vertices[0].x;
      y0 = y1 = p->vertices[0].y;
      for (int i = 1; i < std::clamp(p->vertexCount, 1, 4); ++i) {
        x0 = std::min(x0, p->vertices[i].x);
        y0 = std::min(y0, p->vertices[i].y);
        x1 = std::max(x1, p->vertices[i].x);
        y1 = std::max(y1, p->vertices[i].y);
      }
    }
    x0 = std::max({x0, p->state.areaLeft, 0});
    y0 = std::max({y0, p->state.areaTop, 0});
    // Area edges are inclusive and the box is exclusive, hence the + 1: a sprite at x 300, 40
    // wide, under a right edge of 319 ends at 320.
    x1 = std::min({x1, p->state.areaRight + 1, 1024});
    y1 = std::min({y1, p->state.areaBottom + 1, 512});
    // A primitive clipped away entirely does not widen the box; it stays in the list, and the
    // drawing area clips it again when it is redrawn.
    if (x0 >= x1 || y0 >= y1) continue;
    if (!anyBox) {
      bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
      anyBox = true;
    } else {
      bx0 = std::min(bx0, x0), by0 = std::min(by0, y0), bx1 = std::max(bx1, x1), by1 = std::max(by1, y1);
    }
  }
  if (!anyBox || vram.size() < size_t(1024 * 512)) return std::nullopt;
  const std::int32_t w = bx1 - bx0, h = by1 - by0;

  // The copy comes first: the span may be the machine's own VRAM, which the private device's
  // power-on takes over until the machine's device binds again.
  const std::vector<std::uint16_t> copy(vram.begin(), vram.begin() + 1024 * 512);
  psx::gpu::GpuDevice device(machine);
  device.loadImage({0, 0, 1024, 512}, copy, 0);
  // Zeroing the box removes mask bits the game's own picture left there, which would otherwise
  // pass for logo pixels below. Semi-transparent primitives therefore blend over black.
  device.loadImage({bx0, by0, w, h}, std::vector<std::uint16_t>(size_t(w) * size_t(h), 0), 0);
  const psx::gpu::Gp0Origin origin{};
  auto send = [&](std::uint32_t word) { device.gp0(word, origin); };
  send(0xE6000001);  // every pixel drawn sets the mask bit; no mask test
  auto relative = [&](const RecordVertex& v) {
    return (std::uint32_t(v.y - by0) & 0x7FF) << 16 | (std::uint32_t(v.x - bx0) & 0x7FF);
  };
  auto texel = [](const RecordVertex& v) { return std::uint32_t(v.u) | std::uint32_t(v.v) << 8; };
  for (const DrawPrimitive* p : drawn) {
    const RecordDrawState& s = p->state;
    // Bit 10 permits drawing into the display area; bit 9 stays clear, so the redraw is not
    // dithered.
    send(0xE1000000 | 1u << 10 | pageBits(s) | std::uint32_t(p->flipX) << 12 | std::uint32_t(p->flipY) << 13);
    send(0xE2000000 | (std::uint32_t(s.windowMaskX) & 0x1F) | (std::uint32_t(s.windowMaskY) & 0x1F) << 5 |
         (std::uint32_t(s.windowOffsetX) & 0x1F) << 10 | (std::uint32_t(s.windowOffsetY) & 0x1F) << 15);
    send(areaWord(0xE3, s.areaLeft, s.areaTop));
    send(areaWord(0xE4, s.areaRight, s.areaBottom));
    // The drawing offset is the box corner and vertices are sent relative to it: with bx0 at 700,
    // a vertex at 720 goes out as 20 and lands on 720 again.
    send(0xE5000000 | (std::uint32_t(bx0) & 0x7FF) | (std::uint32_t(by0) & 0x7FF) << 11);
    const std::uint32_t raw = p->modulated ? 0 : 1;
    const std::uint32_t semi = p->semiTransparent ? 1 : 0;
    if (p->kind == DrawPrimitive::kSprite) {
      send((0x64u | raw | semi << 1) << 24 | colourOf(p->vertices[0]));
      send(relative(p->vertices[0]));
      send(std::uint32_t(p->clutWord) << 16 | texel(p->vertices[0]));
      send(std::uint32_t(p->spriteHeight & 0xFFFF) << 16 | std::uint32_t(p->spriteWidth & 0xFFFF));
      continue;
    }
    // Any vertex count other than 4 is sent as a triangle.
    const int n = p->vertexCount == 4 ? 4 : 3;
    // The command byte is 0x24 for a textured triangle plus flag bits; a modulated,
    // semi-transparent, gouraud quad is 0x24 | 0x08 | 0x10 | 0x02 = 0x3E.
    send((0x24u | (n == 4 ? 0x08u : 0) | (p->gouraud ? 0x10u : 0) | semi << 1 | raw) << 24 | colourOf(p->vertices[0]));
    for (int i = 0; i < n; ++i) {
      // The first colour travels in the command word, so only later vertices of a gouraud polygon
      // carry their own.
      if (i > 0 && p->gouraud) send(colourOf(p->vertices[i]));
      send(relative(p->vertices[i]));
      // A textured polygon takes its CLUT from the first vertex's upper half and its texture page
      // from the second's; the rest leave it zero.
      const std::uint32_t attribute = i == 0 ? p->clutWord : i == 1 ? (0x400 | pageBits(s)) : 0;
      send(attribute << 16 | texel(p->vertices[i]));
    }
  }

  const std::span<const std::uint16_t> drawnVram = device.vram();
  RgbaPicture picture{{std::uint32_t(w), std::uint32_t(h)}, std::vector<std::uint8_t>(size_t(w) * size_t(h) * 4, 0)};
  bool any = false;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      const std::uint16_t px = drawnVram[size_t(by0 + y) * 1024 + size_t(bx0 + x)];
      if (!(px & 0x8000)) continue;
      any = true;
      std::uint8_t* out = &picture.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // Repeating the top three bits of a 5-bit channel below it spreads it over the full 8-bit
      // range: 31 becomes 255 and 16 becomes 132.
      out[0] = std::uint8_t((px & 0x1F) << 3 | ((px >> 2) & 7));
      out[1] = std::uint8_t(((px >> 5) & 0x1F) << 3 | ((px >> 7) & 7));
      out[2] = std::uint8_t(((px >> 10) & 0x1F) << 3 | ((px >> 12) & 7));
      out[3] = 255;
    }
  if (!any) return std::nullopt;
  return picture;
}

}  // namespace psx::present
