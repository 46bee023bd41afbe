/*
 * Runs a raster plan on the CPU, turning its quads into halfwords texel by texel. Plane 0 is the
 * VRAM image made by the constructor; canvases follow in the order they are added, and the plan's
 * plane numbers index that list, so they must be added before the plan is executed. Quads write to
 * a plane's target but read destinations and textures from the sampled copies, which catch up once
 * the whole batch is drawn. Read-back ops read the capture instead, a copy of part of a plane
 * taken at a batch boundary.
 */
#include "support/record_interpreter.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "runtime/psx/present/outline_text.h"

namespace kestrun::test {

using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;

namespace {

// The floored remainder.
std::int32_t wrap(std::int32_t value, std::int32_t range) {
  // The % operator keeps the sign of the dividend, so -3 % 1024 is -3 and needs the range added to
  // become 1021.
  const std::int32_t r = value % range;
  return r < 0 ? r + range : r;
}

// floor(value / s) for value >= -1024 * s.
std::int32_t nativeOf(std::int32_t value, std::int32_t s) { return (value + 1024 * s) / s - 1024; }

// Cuts 8-bit channels to 5 bits: (255, 128, 0) gives 0x821F. Bit 15 is set so that drawQuad's
// blend test accepts untextured colours; it is masked off again before the texel is stored.
std::uint16_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint16_t>(0x8000 | r >> 3 | (g >> 3) << 5 | (b >> 3) << 10);
}

// A colour of 128 leaves a channel unchanged. With 255, a channel of 20 gives 5100 >> 7 = 39,
// which is held at 31. Bit 15 passes through, since the blend test after this still needs it.
std::uint16_t modulate(std::uint16_t t, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  const auto channel = [](std::uint32_t c, std::uint32_t colour) { return std::min<std::uint32_t>((c * colour) >> 7, 31); };
  return static_cast<std::uint16_t>((t & 0x8000) | channel(t & 31, r) | channel((t >> 5) & 31, g) << 5 |
                                    channel((t >> 10) & 31, b) << 10);
}

// Per channel, as the console blends.
std::uint16_t blend(std::uint16_t f, std::uint16_t bg, std::uint32_t mode) {
  std::uint32_t out = 0x8000;
  for (int shift = 0; shift < 15; shift += 5) {
    const std::int32_t F = (f >> shift) & 31;
    const std::int32_t B = (bg >> shift) & 31;
    std::int32_t c = 0;
    // With B = 20 and F = 16 the modes give 18, 31 (36 held at the limit), 4 and 24.
    switch (mode) {
      case 0: c = (B + F) >> 1; break;
      case 1: c = std::min(B + F, 31); break;
      case 2: c = std::max(B - F, 0); break;
      default: c = std::min(B + (F >> 2), 31); break;
    }
    out |= static_cast<std::uint32_t>(c) << shift;
  }
  return static_cast<std::uint16_t>(out);
}

// The middle of the first three channels: 0.2, 0.8, 0.6 gives 0.6. The fourth is not looked at, as
// outlineTexel tests it separately for the shadow.
float median(const std::array<float, 4>& d) { return std::max(std::min(d[0], d[1]), std::min(std::max(d[0], d[1]), d[2])); }

}  // namespace

std::array<float, 4> RecordInterpreter::fieldAt(float x, float y) const {
  const psx::present::OutlineAtlas& a = *outline_;
  const auto texel = [&](std::int32_t i, std::int32_t j, int c) {
    // Clamping repeats the edge texels, because the filter also asks for neighbours one step
    // outside the field.
    i = std::clamp(i, 0, a.fieldWidth - 1);
    j = std::clamp(j, 0, a.fieldHeight - 1);
    return static_cast<float>(a.fieldPixels[(static_cast<std::size_t>(j) * static_cast<std::size_t>(a.fieldWidth) +
                                             static_cast<std::size_t>(i)) * 4 + static_cast<std::size_t>(c)]) / 255.0f;
  };
  // Normalised and back, as the shader hands the sampler its coordinate.
  const float u = x / static_cast<float>(a.fieldWidth) * static_cast<float>(a.fieldWidth) - 0.5f;
  const float v = y / static_cast<float>(a.fieldHeight) * static_cast<float>(a.fieldHeight) - 0.5f;
  // Texel centres lie at half coordinates, so x = 3.5 reads column 3 alone. Flooring matters below
  // the first centre: x = 0.25 gives u = -0.25, column -1 and a weight of 0.75, where truncation
  // would give a negative weight.
  const auto i0 = static_cast<std::int32_t>(std::floor(u)), j0 = static_cast<std::int32_t>(std::floor(v));
  const float fx = u - static_cast<float>(i0), fy = v - static_cast<float>(j0);
  std::array<float, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const float top = texel(i0, j0, c) * (1 - fx) + texel(i0 + 1, j0, c) * fx;
    const float bottom = texel(i0, j0 + 1, c) * (1 - fx) + texel(i0 + 1, j0 + 1, c) * fx;
    out[static_cast<std::size_t>(c)] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

RecordInterpreter::RecordInterpreter(std::int32_t scale) {
  InterpretedPlane vram;
  vram.width = 1024;
  vram.height = 512;
  vram.scale = std::max(scale, 1);
  vram.target.assign(static_cast<std::size_t>(1024 * vram.scale) * static_cast<std::size_t>(512 * vram.scale), 0);
  vram.sampled = vram.target;
  planes.push_back(std::move(vram));
}

// Needs at least 1024 * 512 halfwords, as the span is indexed unchecked. At scale 2, texel (5, 3)
// takes native pixel (2, 1), element 1026.
void RecordInterpreter::load(std::span<const std::uint16_t> pixels) {
  InterpretedPlane& p = planes[0];
  const std::int32_t s = p.scale;
  for (std::int32_t y = 0; y < 512 * s; ++y)
    for (std::int32_t x = 0; x < 1024 * s; ++x)
      p.target[static_cast<std::size_t>(y) * static_cast<std::size_t>(1024 * s) + static_cast<std::size_t>(x)] =
          pixels[static_cast<std::size_t>(y / s) * 1024 + static_cast<std::size_t>(x / s)];
  // Without this copy the first batch would sample and blend with the old contents.
  p.sampled = p.target;
}

// The margin widens the plane on the left and right but not in height: x 320 to 640 with a margin
// of 40 gives a width of 400 and an origin of 280. A cropped canvas has a scale of its own; others
// share that of the VRAM plane.
void RecordInterpreter::addCanvas(const psx::gpu::RecordCanvas& key) {
  InterpretedPlane c;
  c.key = key;
  c.width = key.x1 - key.x0 + 2 * key.margin;
  c.height = key.y1 - key.y0;
  c.scale = key.crop() ? key.zoomedScale : planes[0].scale;
  c.originX = key.x0 - key.margin;
  c.originY = key.y0;
  c.target.assign(static_cast<std::size_t>(c.width * c.scale) * static_cast<std::size_t>(c.height * c.scale), 0);
  c.sampled = c.target;
  planes.push_back(std::move(c));
}

// Reads target through at(), so the capture holds everything drawn so far. Parts of the rectangle
// that fall outside the plane stay 0.
void RecordInterpreter::takeCapture(const psx::gpu::RecordCapture& c) {
  const InterpretedPlane& plane = planes[static_cast<std::size_t>(c.target)];
  const std::int32_t s = plane.scale;
  captureWidth = (c.rect.x1 - c.rect.x0) * s;
  captureHeight = (c.rect.y1 - c.rect.y0) * s;
  capture.assign(static_cast<std::size_t>(captureWidth) * static_cast<std::size_t>(captureHeight), 0);
  const std::int32_t x0 = (c.rect.x0 - plane.originX) * s;
  const std::int32_t y0 = (c.rect.y0 - plane.originY) * s;
  for (std::int32_t y = 0; y < captureHeight; ++y)
    for (std::int32_t x = 0; x < captureWidth; ++x)
      if (x0 + x >= 0 && y0 + y >= 0 && x0 + x < plane.texelsWide() && y0 + y < plane.height * s)
        capture[static_cast<std::size_t>(y * captureWidth + x)] = plane.at(x0 + x, y0 + y);
}

void RecordInterpreter::execute(const RecordRasterPlan& plan) {
  if (plan.batches.empty()) {
    if (plan.capture && plan.capture->batch == 0) takeCapture(*plan.capture);
    return;
  }
  for (std::size_t i = 0; i < plan.batches.size(); ++i) {
    // A capture numbered i is taken before batch i draws, so that batch can read it. A number
    // equal to the batch count means after the last batch, handled below the loop.
    if (plan.capture && plan.capture->batch == i) takeCapture(*plan.capture);
    const auto& batch = plan.batches[i];
    for (std::size_t j = 0; j < 3 && j < planes.size(); ++j)
      for (std::uint32_t q = batch.planes[j].quadBegin; q < batch.planes[j].quadEnd; ++q)
        drawQuad(plan, planes[j], plan.quads[j][q]);
    // Refreshing waits until the quads of all planes are drawn, so no quad sees another of its own
    // batch. The written rectangle is in the plane's native pixels and must cover all that the
    // batch drew, or later batches sample stale texels.
    for (std::size_t j = 0; j < 3 && j < planes.size(); ++j) {
      InterpretedPlane& p = planes[j];
      const auto& w = batch.planes[j].written;
      const std::int32_t s = p.scale;
      for (std::int32_t y = std::max(0, w.y0 * s); y < std::min(p.height * s, w.y1 * s); ++y)
        for (std::int32_t x = std::max(0, w.x0 * s); x < std::min(p.texelsWide(), w.x1 * s); ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(p.texelsWide()) +
                                 static_cast<std::size_t>(x);
          p.sampled[at] = p.target[at];
        }
    }
  }
  if (plan.capture && plan.capture->batch == plan.batches.size()) takeCapture(*plan.capture);
}

void RecordInterpreter::drawQuad(const RecordRasterPlan& plan, InterpretedPlane& plane, const RecordQuad& quad) {
  const std::uint32_t* w = plan.ops[quad.op].data();
  const auto word = [w](int i) { return w[i]; };
  const auto sword = [w](int i) { return static_cast<std::int32_t>(w[i]); };
  const InterpretedPlane& vram = planes[0];
  const std::int32_t Sv = plan.scale;
  // Plane kind 2 maps its texels with the canvas's unzoomed scale and a crop origin already in
  // texels. Other kinds use the plane's own scale and an origin in native pixels, hence the
  // multiplication.
  const bool ui = quad.planeKind == 2;
  const std::int32_t S = ui ? plane.key.unzoomedScale : plane.scale;
  const std::int32_t baseX = ui ? plane.key.cropOriginX : plane.originX * S;
  const std::int32_t baseY = ui ? plane.key.cropOriginY : plane.originY * S;
  const std::int32_t vramWidth = 1024 * S;
  const std::uint32_t flags = word(0);
  const std::uint32_t kind = flags & 0xFF;
  const bool maskCheck = (flags & REC_F_MASK_CHECK) != 0;
  const std::uint16_t maskSet = (flags & REC_F_MASK_SET) != 0 ? 0x8000 : 0;
  const auto clut = [&](std::uint32_t i) { return i < plan.clutPool.size() ? plan.clutPool[i] : std::uint16_t{0}; };
  // There is no bounds check, so callers mask or wrap their coordinates first. These are in units
  // of plan.scale, which must therefore match the scale of plane 0.
  const auto fetch = [&](std::int32_t x, std::int32_t y) { return vram.sampled[static_cast<std::size_t>(y) * static_cast<std::size_t>(vram.texelsWide()) + static_cast<std::size_t>(x)]; };

  const auto texelAt = [&](std::uint32_t u, std::uint32_t v, std::uint32_t fu, std::uint32_t fv) -> std::uint16_t {
    const std::uint32_t tm = (flags >> REC_F_DEPTH_SHIFT) & 3;
    // The shift from texels to halfwords: 2 for 4-bit texels, 1 for 8-bit and 0 for direct colour.
    // A 4-bit uext of 2821 reads halfword column 705 and, from its low bits, the second nibble.
    const std::uint32_t k = tm >= 2 ? 0 : 2 - tm;
    const std::uint32_t uext = (u & word(REC_W_WINDOW_MASK_U)) + word(REC_W_WINDOW_BASE_U);
    const std::uint32_t fx = (uext >> k) & 0x3FF;
    const std::uint32_t fy = ((v & word(REC_W_WINDOW_MASK_V)) + word(REC_W_WINDOW_BASE_V)) & 0x1FF;
    // Spreads the texels of one halfword over its Sv scaled columns. At scale 4, the second 4-bit
    // texel with fu = 128 gives (384 * 4) >> 10, column 1.
    const std::uint32_t sx = ((((uext & ((1u << k) - 1)) << 8) | fu) * static_cast<std::uint32_t>(Sv)) >> (8 + k);
    const std::uint32_t sy = (fv * static_cast<std::uint32_t>(Sv)) >> 8;
    std::uint16_t t = fetch(static_cast<std::int32_t>(fx * static_cast<std::uint32_t>(Sv) + sx),
                            static_cast<std::int32_t>(fy * static_cast<std::uint32_t>(Sv) + sy));
    if (tm == 0) t = clut(word(REC_W_CLUT) + ((t >> ((uext & 3) * 4)) & 15));
    if (tm == 1) t = clut(word(REC_W_CLUT) + ((t >> ((uext & 1) * 8)) & 255));
    return t;
  };

  // A glyph texel from the outline atlas; the game's texel outside the font's grid or where no
  // field is placed, 0 (transparent) outside both the glyph and its shadow.
  const bool glyphs = outline_ != nullptr && outline_->fieldScale > 0 && (flags & REC_F_OUTLINE) != 0;
  const auto outlineTexel = [&](std::uint32_t u, std::uint32_t v, std::uint32_t fu, std::uint32_t fv) -> std::uint16_t {
    const psx::present::OutlineAtlas& a = *outline_;
    const psx::present::OutlineFontPlace& place = a.fonts[(flags >> REC_F_FONT_SHIFT) & 3];
    const std::int32_t ax = static_cast<std::int32_t>((u & word(REC_W_WINDOW_MASK_U)) + word(REC_W_WINDOW_BASE_U)) - place.x;
    const std::int32_t ay = static_cast<std::int32_t>((v & word(REC_W_WINDOW_MASK_V)) + word(REC_W_WINDOW_BASE_V)) - place.y;
    if (ax < 0 || ay < 0 || ax >= place.width || ay >= place.height) return texelAt(u, v, fu, fv);
    // An entry is eight bytes: glyph and shadow CLUT offsets, face slot, a placed flag (128 or
    // more), then the field x and y, low byte first.
    const std::uint8_t* e = &a.indexMap[(static_cast<std::size_t>(ay + place.row) * static_cast<std::size_t>(a.indexWidth) +
                                         static_cast<std::size_t>(ax)) * 8];
    if (e[3] < 128) return texelAt(u, v, fu, fv);
    const float scale = static_cast<float>(a.fieldScale);
    const std::array<float, 4> d =
        fieldAt(static_cast<float>(e[4] | e[5] << 8) + static_cast<float>(fu) / 256.0f * scale,
                static_cast<float>(e[6] | e[7] << 8) + static_cast<float>(fv) / 256.0f * scale);
    std::uint32_t index = 0;
    if (median(d) >= 0.5f) {
      index = e[0];
      const std::uint32_t slot = e[2];
      // Slot 0 and a face of 0 both fall through to the CLUT colour. A replaced colour keeps bit
      // 15 of the CLUT entry, so it blends as the original would.
      if (slot > 0 && slot <= 4 && faces_[slot - 1] != 0)
        return static_cast<std::uint16_t>((clut(word(REC_W_CLUT) + index) & 0x8000) | faces_[slot - 1]);
    } else if (d[3] >= 0.5f) {
      index = e[1];
    } else {
      return 0;
    }
    return clut(word(REC_W_CLUT) + index);
  };

  const std::int32_t tx0 = std::max(quad.x0, 0), tx1 = std::min(quad.x1, plane.texelsWide());
  const std::int32_t ty0 = std::max(quad.y0, 0), ty1 = std::min(quad.y1, plane.height * plane.scale);
  for (std::int32_t ty = ty0; ty < ty1; ++ty) {
    for (std::int32_t tx = tx0; tx < tx1; ++tx) {
      const std::int32_t px = tx + baseX, py = ty + baseY;
      const std::int32_t ny = nativeOf(py, S), nx = nativeOf(px, S);
      const std::size_t at = static_cast<std::size_t>(ty) * static_cast<std::size_t>(plane.texelsWide()) +
                             static_cast<std::size_t>(tx);
      // Taken from sampled, so overlapping quads in one batch both see the texel as it was before
      // the batch.
      const std::uint16_t dst = plane.sampled[at];
      std::optional<std::uint16_t> out;
      // Parity is that of the native row, so at scale 2 texel rows 6 and 7 are both row 3 and are
      // skipped together.
      if ((flags & REC_F_ROW_SKIP) != 0 && quad.planeKind == 0 &&
          (ny & 1) == ((flags & REC_F_SKIP_ODD) != 0 ? 1 : 0))
        continue;
      if (kind == REC_KIND_FILL) {
        out = static_cast<std::uint16_t>(word(1));
      } else if (kind == REC_KIND_COPY) {
        // Wrapping lets a copy run over the right or bottom edge: at scale 1, a copy to x 1020
        // reaches column 2 with rx = 6.
        const std::int32_t rx = wrap(px - sword(REC_W_X) * S, vramWidth);
        const std::int32_t ry = wrap(py - sword(REC_W_Y) * S, 512 * S);
        const std::int32_t shx = quad.planeKind == 0 ? sword(REC_W_SHIFT_X) : 0;
        const std::int32_t shy = quad.planeKind == 0 ? sword(REC_W_SHIFT_Y) : 0;
        // Multiplying before dividing keeps the position inside a native pixel when the scales
        // differ: rx = 3 with Sv = 4 and S = 2 gives 6.
        const std::int32_t sx = wrap(sword(REC_W_U) * Sv + rx * Sv / S + shx, 1024 * Sv);
        const std::int32_t sy = wrap(sword(REC_W_V) * Sv + ry * Sv / S + shy, 512 * Sv);
        if (maskCheck && (dst & 0x8000) != 0) continue;
        out = static_cast<std::uint16_t>(fetch(sx, sy) | maskSet);
      } else if (kind == REC_KIND_UPLOAD) {
        // Works in native pixels, so all texels of one pixel take the same halfword. REC_W_U holds
        // the row length here: at length 8, rx 3 and ry 1 read the 12th halfword of the upload.
        const std::int32_t rx = wrap(nx - sword(REC_W_X), 1024);
        const std::int32_t ry = wrap(ny - sword(REC_W_Y), 512);
        if (maskCheck && (dst & 0x8000) != 0) continue;
        const std::size_t i = word(REC_W_POOL) + static_cast<std::size_t>(ry) * word(REC_W_U) + static_cast<std::size_t>(rx);
        out = static_cast<std::uint16_t>((i < plan.uploadPool.size() ? plan.uploadPool[i] : 0) | maskSet);
      } else {
        const bool textured = (flags & REC_F_TEXTURED) != 0;
        std::uint32_t r = word(1) & 255, g = (word(1) >> 8) & 255, b = (word(1) >> 16) & 255;
        std::uint32_t u = 0, v = 0, fu = 0, fv = 0;
        std::uint16_t fore = 0;
        if (kind == REC_KIND_LINE) {
          fore = pack(quad.param & 255, (quad.param >> 8) & 255, (quad.param >> 16) & 255);
        } else {
          if (kind == REC_KIND_POLYGON) {
            const int part = REC_W_PART0 + REC_W_PART_WORDS * static_cast<int>(quad.param);
            const std::int64_t yi = py - sword(part);
            // Edges are 32.32 fixed point. Unsigned 64-bit arithmetic lets negative steps wrap to
            // the right result: starting at 10 with a step of -0.5, row 3 gives 8.5, so column 8.
            const auto edgeX = [&](int e, int st) {
              const std::uint64_t E = word(e) | static_cast<std::uint64_t>(word(e + 1)) << 32;
              const std::uint64_t D = word(st) | static_cast<std::uint64_t>(word(st + 1)) << 32;
              return static_cast<std::int32_t>((E + D * static_cast<std::uint64_t>(yi)) >> 32);
            };
            const std::int32_t left = edgeX(part + 1, part + 5);
            const std::int32_t right = edgeX(part + 3, part + 7);
            // Inside VRAM the left edge is brought into -vramWidth up to vramWidth, so a span
            // wrapped round the coordinate range lands on visible columns: at scale 1, 1100
            // becomes -948. Columns outside VRAM, as in a canvas margin, use the edge unwrapped.
            const std::int32_t x0 =
                (px < 0 || px >= vramWidth) ? left : wrap(left + vramWidth, 2 * vramWidth) - vramWidth;
            if (!(x0 <= px && px < x0 + (right - left))) continue;
            // Undoes the wrap, so the gradients are evaluated at the span's original column. A
            // negative column still works, as the sums below are modulo 2^32.
            const std::uint32_t xi = static_cast<std::uint32_t>(px + (left - x0));
            std::uint32_t value[5];
            for (int c = 0; c < 5; ++c)
              value[c] = word(REC_W_BASE + c) + word(REC_W_DDX + c) * xi +
                         word(REC_W_DDY + c) * static_cast<std::uint32_t>(yi);
            // Values are 8.24 fixed point: 0x40800000 is 64 with a fraction of 128.
            r = value[0] >> 24;
            g = value[1] >> 24;
            b = value[2] >> 24;
            u = value[3] >> 24;
            v = value[4] >> 24;
            fu = (value[3] >> 16) & 255;
            fv = (value[4] >> 16) & 255;
          } else {
            const std::int32_t du = (flags & REC_F_FLIP_X) != 0 ? -1 : 1;
            const std::int32_t dv = (flags & REC_F_FLIP_Y) != 0 ? -1 : 1;
            const std::int32_t qx = px - sword(REC_W_SHIFT_X), qy = py - sword(REC_W_SHIFT_Y);
            const std::int32_t mx = nativeOf(qx, S), my = nativeOf(qy, S);
            u = static_cast<std::uint32_t>(sword(REC_W_U) + (mx - sword(REC_W_X)) * du) & 255;
            v = static_cast<std::uint32_t>(sword(REC_W_V) + (my - sword(REC_W_Y)) * dv) & 255;
            std::int32_t ix = qx - mx * S, iy = qy - my * S;
            // A flipped sprite also mirrors the position inside the native pixel; otherwise each
            // pixel's texels would run against the sprite's direction.
            if (du < 0) ix = S - 1 - ix;
            if (dv < 0) iy = S - 1 - iy;
            // Samples at texel centres: at scale 2 the fractions are 64 and 192, at scale 1 it is
            // 128.
            fu = static_cast<std::uint32_t>((ix * 256 + 128) / S);
            fv = static_cast<std::uint32_t>((iy * 256 + 128) / S);
          }
          if (textured) {
            if ((flags & REC_F_READ_BACK) != 0) {
              const std::int32_t cx = px + sword(REC_W_REMAP_X) * S, cy = py + sword(REC_W_REMAP_Y) * S;
              const std::uint16_t t =
                  cx >= 0 && cy >= 0 && cx < captureWidth && cy < captureHeight
                      ? capture[static_cast<std::size_t>(cy * captureWidth + cx)]
                      : std::uint16_t{0};
              const std::uint32_t wt = word(REC_W_WEIGHTS);
              // Weighs the three channels into a CLUT index. Channels 10, 12 and 14 with weights
              // of 8 and a shift of 3 give 288 >> 3 = 36. Outside the capture the index is 0,
              // which still goes through the CLUT.
              const std::uint32_t index = ((t & 31u) * (wt & 255) + ((t >> 5) & 31u) * ((wt >> 8) & 255) +
                                           ((t >> 10) & 31u) * ((wt >> 16) & 255)) >>
                                          (wt >> 24);
              fore = clut(word(REC_W_CLUT) + (index & 255));
            } else if (glyphs) {
              fore = outlineTexel(u, v, fu, fv);
            } else {
              fore = texelAt(u, v, fu, fv);
            }
            // Must come before modulation, which can turn a visible texel into 0: a channel of 1
            // times 64 gives 0, and that black is still drawn.
            if (fore == 0) continue;
            if ((flags & REC_F_MODULATED) != 0) fore = modulate(fore, r, g, b);
          } else {
            fore = pack(r, g, b);
          }
        }
        if ((flags & REC_F_SEMI) != 0 && (fore & 0x8000) != 0) fore = blend(fore, dst, (flags >> REC_F_BLEND_SHIFT) & 3);
        if (maskCheck && (dst & 0x8000) != 0) continue;
        // Textured results keep their own bit 15, while for untextured ones it comes from the mask
        // setting alone.
        out = static_cast<std::uint16_t>(textured ? fore | maskSet : (fore & 0x7FFF) | maskSet);
      }
      plane.target[at] = *out;
    }
  }
}

}  // namespace kestrun::test
