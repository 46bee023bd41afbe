#pragma once
// The per-pixel kernel shared by every primitive family: the interlace line skip, the texel
// fetch through the texture window and cache, the CLUT lookup, colour modulation with the
// dither table, the four semi-transparency blends, the mask test and the pixel store.
//
// Every step is a template or inline function whose mode is a compile-time constant of the
// variant that expands it, so no pixel loop tests a mode. The caches are not kept coherent
// with VRAM: drawing and fills leave cached texels and palettes as they were until the core
// empties the caches.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_kernel {

using gpu_axes::Blend;
using gpu_axes::Depth;

// The pixel store: exactly one halfword at ((y & 511) << 10) | x.
inline void texel_put(PS_GPU* g, uint32_t x, uint32_t y, uint16_t value) {
  g->vram[((y & 511) << 10) | (x & 1023)] = value;
}

inline uint16_t vram_at(const PS_GPU* g, uint32_t x, uint32_t y) {
  return g->vram[((y & 511) << 10) | (x & 1023)];
}

// True when row y belongs to the field on display in 480-line interlace and must not be drawn.
inline bool LineSkipTest(const PS_GPU* g, uint32_t y) {
  return (g->DisplayMode & 0x24) == 0x24 && !g->dfe &&
         ((y ^ (static_cast<uint32_t>(g->field_ram_readout) + g->DisplayFB_YStart)) & 1) == 0;
}

inline int32_t signExtend11(uint32_t v) { return static_cast<int32_t>((v & 0x7FF) << 21) >> 21; }

// Draw-time charges wrap like a counter instead of overflowing a signed int.
inline void chargeDrawTime(PS_GPU* g, uint32_t units) {
  g->DrawTimeAvail = static_cast<int32_t>(static_cast<uint32_t>(g->DrawTimeAvail) - units);
}

// The texture-cache line holding texel column col (window and page applied) of texture row
// row. A miss refills the line's four halfwords from VRAM and costs 4.
template <Depth D>
[[gnu::always_inline]] inline const TexCacheEntry& TexCacheLine(PS_GPU* g, uint32_t col, uint32_t row) {
  uint32_t h, index;
  if constexpr (D == Depth::Clut4) {
    h = col >> 2;
    index = ((col >> 4) & 3) | ((row & 63) << 2);
  } else if constexpr (D == Depth::Clut8) {
    h = col >> 1;
    index = ((col >> 3) & 7) | ((row & 31) << 3);
  } else {
    h = col;
    index = ((col >> 2) & 7) | ((row & 31) << 3);
  }
  const uint32_t line_start = h & 0x3FC;
  const uint32_t tag = (row << 10) | line_start;
  TexCacheEntry& e = g->TexCache[index];
  if (e.Tag != tag) {
    chargeDrawTime(g, 4);
    const uint16_t* src = g->vram + ((row & 511) << 10) + line_start;
    std::memcpy(e.Data, src, sizeof e.Data);
    e.Tag = tag;
  }
  return e;
}

// True when the count values from a and the span values from b, both wrapping at m (a power of
// two), share one: when either range holds the other's first value. count and span are at
// least 1, span below m; a count of m or more holds every value.
[[gnu::always_inline]] inline bool rangesMeet(uint32_t a, uint32_t count, uint32_t b, uint32_t span, uint32_t m) {
  return (((b - a) & (m - 1)) < count) | (((a - b) & (m - 1)) < span);
}

// True when a primitive writing columns x0..x1 of rows y0..y1 (inclusive and not empty, inside
// the drawing area, rows as drawn before they wrap at 512) may write a pixel that a texture-cache
// line of the current page loads. Texels must then be fetched pixel by pixel between the writes:
// a line loaded ahead would miss the pixels written before its first texel is reached. Lines of
// the page lie in its 256 rows from TexPageY and in the columns from TexPageX (a multiple of 64)
// that its 256 texels take, wrapping at 1024: 64 at 4 bits, 128 at 8, 256 at 15; a texture
// window only picks columns and rows inside those.
[[gnu::always_inline]] inline bool WritesIntoTexturePage(const PS_GPU* g, int32_t x0, int32_t x1, int32_t y0,
                                                         int32_t y1) {
  const uint32_t columns = 64u << std::min<uint32_t>(g->TexMode, 2);
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  return rangesMeet(u(y0), u(y1 - y0) + 1, g->TexPageY, 256, 512) &
         rangesMeet(u(x0), u(x1 - x0) + 1, g->TexPageX, columns, 1024);
}

// The texel at column col of the cache line that holds it, through the CLUT for 4 and 8 bits.
template <Depth D>
inline uint16_t TexelOf(const PS_GPU* g, const TexCacheEntry& e, uint32_t col) {
  if constexpr (D == Depth::Clut4) {
    return g->CLUT_Cache[(e.Data[(col >> 2) & 3] >> ((col & 3) * 4)) & 0xF];
  } else if constexpr (D == Depth::Clut8) {
    return g->CLUT_Cache[(e.Data[(col >> 1) & 3] >> ((col & 1) * 8)) & 0xFF];
  } else {
    return e.Data[col & 3];
  }
}

// Texel fetch for u, v in 0..255.
template <Depth D>
inline uint16_t GetTexel(PS_GPU* g, uint32_t u, uint32_t v) {
  const uint32_t col = (u & g->TexWindowAndX) + g->TexWindowAddX;
  const uint32_t row = (v & g->TexWindowAndY) + g->TexWindowAddY;
  return TexelOf<D>(g, TexCacheLine<D>(g, col, row), col);
}

// One dither row: the dithered row of the pixel when dithering, else the neutral row [2][3]
// (offset 0), which only clamps.
inline const uint8_t* DitherRow(const PS_GPU* g, bool dither, uint32_t x, uint32_t y) {
  if (!dither) return g->DitherTable[2][3];
  const uint32_t s = g->dither_upscale_shift;
  return g->DitherTable[(y >> s) & 3][(x >> s) & 3];
}

// Texel modulation by an 8-bit colour (0x80 = 1.0): each channel becomes
// row[(t * c) >> 4], which with the neutral row is min((t * c) >> 7, 31). Bit 15 passes through.
inline uint16_t ModulateTexel(const uint8_t* row, uint16_t texel, uint32_t r8, uint32_t g8,
                              uint32_t b8) {
  const uint32_t r = row[((texel & 0x1F) * r8) >> 4];
  const uint32_t g = row[(((texel >> 5) & 0x1F) * g8) >> 4];
  const uint32_t b = row[(((texel >> 10) & 0x1F) * b8) >> 4];
  return static_cast<uint16_t>((texel & 0x8000) | r | (g << 5) | (b << 10));
}

// An 8-bit-per-channel colour reduced to a 15-bit pixel, dithered when asked (bit 15 clear).
inline uint16_t ReduceColour(const uint8_t* row, uint32_t r8, uint32_t g8, uint32_t b8) {
  return static_cast<uint16_t>(row[r8] | (row[g8] << 5) | (row[b8] << 10));
}

// Blend of background B and foreground F, all three channels at once. F is taken with bit 15
// set; the result has bit 15 set and equals the per-channel rules:
// avg (B+F)>>1, add min(B+F,31), sub max(B-F,0), addq min(B+(F>>2),31).
template <Blend BM>
inline uint16_t PlotPixelBlend(uint32_t bg, uint32_t fg) {
  static_assert(BM != Blend::Opaque);
  fg |= 0x8000;
  if constexpr (BM == Blend::Avg) {
    return static_cast<uint16_t>(((bg | 0x8000) + fg - ((bg ^ fg) & 0x0421)) >> 1);
  } else if constexpr (BM == Blend::Sub) {
    const uint32_t b = bg | 0x8000;
    const uint32_t f = fg & 0x7FFF;
    const uint32_t d = b - f + 0x108420;
    const uint32_t k = (d - ((f ^ b) & 0x8420)) & 0x108420;
    return static_cast<uint16_t>((d - k) & (k - (k >> 5)));
  } else {
    if constexpr (BM == Blend::AddQ) fg = ((fg >> 2) & 0x1CE7) | 0x8000;
    const uint32_t b = bg & 0x7FFF;
    const uint32_t s = b + fg;
    const uint32_t k = (s - ((b ^ fg) & 0x8421)) & 0x8420;
    return static_cast<uint16_t>((s - k) | (k - (k >> 5)));
  }
}

// The last step of every pixel. Untextured pixels (Textured false) always blend in a blending
// variant and take bit 15 from MaskSetOR alone; textured ones blend only when their bit 15 is
// set and keep it. With mask evaluation a destination whose bit 15 is set is left alone.
template <Blend BM, bool MaskEval, bool Textured>
inline void PlotPixelTo(uint16_t* vram, uint16_t mask_or, uint32_t x, uint32_t y, uint16_t pixel) {
  uint16_t* dst = vram + (((y & 511) << 10) | (x & 1023));
  uint32_t bg = 0;
  if constexpr (MaskEval) bg = *dst;
  uint32_t out = pixel;
  if constexpr (BM != Blend::Opaque) {
    if constexpr (!MaskEval) bg = *dst;
    if constexpr (Textured) {
      // Chosen without a branch: the texel flags are data, and a mispredicted branch costs
      // more than the blend. Reading the destination of an unblended texel changes nothing.
      const uint32_t take = 0u - (uint32_t{pixel} >> 15);
      out = (PlotPixelBlend<BM>(bg, pixel) & take) | (out & ~take);
    } else {
      out = PlotPixelBlend<BM>(bg, pixel);
    }
  }
  if constexpr (MaskEval) {
    if (bg & 0x8000) return;
  }
  if constexpr (!Textured) out &= 0x7FFF;
  *dst = static_cast<uint16_t>(out | mask_or);
}

template <Blend BM, bool MaskEval, bool Textured>
inline void PlotPixel(PS_GPU* g, uint32_t x, uint32_t y, uint16_t pixel) {
  PlotPixelTo<BM, MaskEval, Textured>(g->vram, static_cast<uint16_t>(g->MaskSetOR), x, y, pixel);
}

}  // namespace gpu_kernel
