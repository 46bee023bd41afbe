#pragma once
// Rectangles: the command setup over SpriteAxes and the rasterizer over SpriteRasterAxes (the
// setup's drawing axes plus the two texture flips, chosen per command from SpriteFlip).
//
// The setup charges 16, loads the CLUT, wraps the position to 11 bits after the drawing offset
// and calls one rasterizer; a modulated rectangle whose colour is exactly 0x808080 draws with
// the raw-texel rasterizer, which gives the same pixels. The rasterizer clips to the drawing
// area, skips the shown field's lines (still stepping v), charges per line and never dithers.

#include <algorithm>
#include <cstdint>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_internal.h"
#include "cores/psx/gpu/gpu_simd.h"
#include "cores/psx/gpu/gpu_sprite.h"
#include "cores/psx/gpu/gpu_texel_line.h"

namespace gpu_sprite {

using gpu_axes::Blend;
using gpu_axes::Depth;
using gpu_axes::SpriteAxes;

struct SpriteRasterAxes {
  bool textured;
  Blend blend;
  bool modulated;
  Depth depth;
  bool mask_eval;
  bool flip_x, flip_y;
  constexpr bool operator==(const SpriteRasterAxes&) const = default;
};

// Per-line charge: the width, plus one per touched even-aligned pixel pair when the variant
// reads the destination.
template <Blend BM, bool ME>
inline uint32_t lineCharge(int32_t xs, int32_t xe) {
  const uint32_t w = static_cast<uint32_t>(xe - xs);
  if constexpr (BM == Blend::Opaque && !ME) {
    return w;
  } else {
    return w + (static_cast<uint32_t>(xe - (xs & ~1) + 1) >> 1);
  }
}

template <SpriteRasterAxes R>
void DrawSprite(PS_GPU* g, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t u, uint8_t v, uint32_t colour) {
  const int32_t xs = std::max(x, g->ClipX0), xe = std::min(x + w, g->ClipX1 + 1);
  const int32_t ys = std::max(y, g->ClipY0), ye = std::min(y + h, g->ClipY1 + 1);
  if (ys >= ye) return;

  uint16_t* const vram = g->vram;
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  const uint32_t charge = xs < xe ? lineCharge<R.blend, R.mask_eval>(xs, xe) : 0;
  const int32_t count = std::max(xe - xs, 0);
  const __m128i mask_vec = _mm_set1_epi16(static_cast<int16_t>(mask_or));

  if constexpr (!R.textured) {
    const uint16_t c15 = static_cast<uint16_t>(((colour >> 3) & 0x1F) | ((colour >> 6) & 0x3E0) |
                                               ((colour >> 9) & 0x7C00));
    for (int32_t line = ys; line < ye; ++line) {
      const uint32_t ly = static_cast<uint32_t>(line);
      if (gpu_kernel::LineSkipTest(g, ly)) continue;
      gpu_kernel::chargeDrawTime(g, charge);
      if constexpr (R.blend == Blend::Opaque && !R.mask_eval) {
        gpu_simd::fillRun(vram + ((ly & 511) << 10) + xs, count, static_cast<uint16_t>(c15 | mask_or));
      } else {
        uint16_t* const dst = vram + ((ly & 511) << 10);
        const int32_t end = xs + gpu_simd::forEachBlock(xs, count, [&](int32_t i, int, __m128i unused) __attribute__((always_inline)) {
          gpu_simd::writeBlock<R.blend, R.mask_eval, false>(dst + xs + i, _mm_set1_epi16(static_cast<int16_t>(c15)),
                                                              unused, mask_vec);
        });
        for (int32_t col = end; col < xe; ++col)
          gpu_kernel::PlotPixelTo<R.blend, R.mask_eval, false>(vram, mask_or, static_cast<uint32_t>(col), ly, c15);
      }
    }
  } else {
    constexpr uint8_t kStepU = R.flip_x ? 0xFF : 1;
    constexpr uint8_t kStepV = R.flip_y ? 0xFF : 1;
    const uint8_t dx = static_cast<uint8_t>(xs - x), dy = static_cast<uint8_t>(ys - y);
    const uint8_t u0 = R.flip_x ? static_cast<uint8_t>((u | 1) - dx) : static_cast<uint8_t>(u + dx);
    uint8_t tv = R.flip_y ? static_cast<uint8_t>(v - dy) : static_cast<uint8_t>(v + dy);
    const uint8_t* const neutral = g->DitherTable[2][3];
    const uint32_t r8 = colour & 0xFF, g8 = (colour >> 8) & 0xFF, b8 = (colour >> 16) & 0xFF;
    // Eight texels modulated at once: min((t * c) >> 7, 31) per channel, bit 15 kept.
    const __m128i five = _mm_set1_epi16(31);
    const __m128i fr = _mm_set1_epi16(static_cast<int16_t>(colour & 0xFF));
    const __m128i fg = _mm_set1_epi16(static_cast<int16_t>((colour >> 8) & 0xFF));
    const __m128i fb = _mm_set1_epi16(static_cast<int16_t>((colour >> 16) & 0xFF));
    const auto modulate8 = [&](__m128i t) __attribute__((always_inline)) {
      const auto channel = [&](__m128i t5, __m128i f) __attribute__((always_inline)) { return _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(t5, f), 7), five); };
      return _mm_or_si128(
          _mm_or_si128(_mm_and_si128(t, _mm_set1_epi16(-32768)), channel(_mm_and_si128(t, five), fr)),
          _mm_or_si128(_mm_slli_epi16(channel(_mm_and_si128(_mm_srli_epi16(t, 5), five), fg), 5),
                       _mm_slli_epi16(channel(_mm_and_si128(_mm_srli_epi16(t, 10), five), fb), 10)));
    };
    gpu_kernel::TexelLine<R.depth> texels(g);
    for (int32_t line = ys; line < ye; ++line, tv = static_cast<uint8_t>(tv + kStepV)) {
      const uint32_t ly = static_cast<uint32_t>(line);
      if (gpu_kernel::LineSkipTest(g, ly)) continue;
      gpu_kernel::chargeDrawTime(g, charge);
      const uint32_t row = texels.row(tv);
      uint16_t* const dst = vram + ((ly & 511) << 10);
      uint8_t tu = u0;
      int32_t col = xs + gpu_simd::forEachBlock(xs, count, [&](int32_t i, int n, __m128i) __attribute__((always_inline)) {
        __m128i t;
        if constexpr (R.flip_x) {
          t = texels.gather(n, [&](int) __attribute__((always_inline)) {
            const uint16_t texel = texels.fetch(texels.column(tu), row);
            tu = static_cast<uint8_t>(tu + kStepU);
            return texel;
          });
        } else {
          t = texels.run(tu, row, n);
          tu = static_cast<uint8_t>(tu + n);
        }
        const __m128i pixel = R.modulated ? modulate8(t) : t;
        // Unused lanes hold no texel: like transparent ones they keep the destination.
        gpu_simd::writeBlock<R.blend, R.mask_eval, true>(dst + xs + i, pixel, _mm_cmpeq_epi16(t, _mm_setzero_si128()),
                                                           mask_vec);
      });
      for (; col < xe; ++col, tu = static_cast<uint8_t>(tu + kStepU)) {
        uint16_t texel = texels.fetch(texels.column(tu), row);
        if (!texel) continue;
        if constexpr (R.modulated) texel = gpu_kernel::ModulateTexel(neutral, texel, r8, g8, b8);
        gpu_kernel::PlotPixelTo<R.blend, R.mask_eval, true>(vram, mask_or, static_cast<uint32_t>(col), ly, texel);
      }
    }
  }
}

// Calls the rasterizer for the flip bits; untextured rectangles draw alike under every flip.
template <SpriteRasterAxes R>
inline void drawFlipped(PS_GPU* g, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t u, uint8_t v,
                        uint32_t colour) {
  if constexpr (!R.textured) {
    DrawSprite<R>(g, x, y, w, h, u, v, colour);
  } else {
    switch ((g->SpriteFlip >> 12) & 3) {
      case 0: DrawSprite<SpriteRasterAxes{R.textured, R.blend, R.modulated, R.depth, R.mask_eval, false, false}>(g, x, y, w, h, u, v, colour); break;
      case 1: DrawSprite<SpriteRasterAxes{R.textured, R.blend, R.modulated, R.depth, R.mask_eval, true, false}>(g, x, y, w, h, u, v, colour); break;
      case 2: DrawSprite<SpriteRasterAxes{R.textured, R.blend, R.modulated, R.depth, R.mask_eval, false, true}>(g, x, y, w, h, u, v, colour); break;
      default: DrawSprite<SpriteRasterAxes{R.textured, R.blend, R.modulated, R.depth, R.mask_eval, true, true}>(g, x, y, w, h, u, v, colour); break;
    }
  }
}

template <SpriteAxes A>
void Command_DrawSprite(PS_GPU* g, const uint32_t* cb) {
  gpu_kernel::chargeDrawTime(g, 16);
  if constexpr (A.textured) {
    if constexpr (A.depth == Depth::Clut4) {
      Update_CLUT_Cache_TM0(g, cb[2] >> 16);
    } else if constexpr (A.depth == Depth::Clut8) {
      Update_CLUT_Cache_TM1(g, cb[2] >> 16);
    }
  }
  const int32_t x = gpu_core::signExtend11(cb[1] + static_cast<uint32_t>(g->OffsX));
  const int32_t y = gpu_core::signExtend11((cb[1] >> 16) + static_cast<uint32_t>(g->OffsY));
  int32_t w, h;
  if constexpr (A.size == 0) {
    const uint32_t size = cb[A.textured ? 3 : 2];
    w = static_cast<int32_t>(size & 0x3FF);
    h = static_cast<int32_t>((size >> 16) & 0x1FF);
  } else {
    w = h = A.size == 1 ? 1 : A.size == 2 ? 8 : 16;
  }
  const uint8_t u = A.textured ? static_cast<uint8_t>(cb[2]) : 0;
  const uint8_t v = A.textured ? static_cast<uint8_t>(cb[2] >> 8) : 0;
  const uint32_t colour = cb[0] & 0xFFFFFF;
  constexpr SpriteRasterAxes kRaw{A.textured, A.blend, false, A.depth, A.mask_eval, false, false};
  if constexpr (A.textured && A.modulated) {
    if (colour != 0x808080) {
      constexpr SpriteRasterAxes kModulated{true, A.blend, true, A.depth, A.mask_eval, false, false};
      drawFlipped<kModulated>(g, x, y, w, h, u, v, colour);
      return;
    }
  }
  drawFlipped<kRaw>(g, x, y, w, h, u, v, colour);
}

}  // namespace gpu_sprite

// Explicit instantiation of the setups, by size, blend and mask for fixed texture axes.
#define KESTRUN_SPRITE_ONE(T, TM, MO, S, BM, ME)                                                        \
  template void gpu_sprite::Command_DrawSprite<gpu_axes::SpriteAxes{S, T, gpu_axes::Blend::BM, TM,     \
                                                                    gpu_axes::Depth::MO, ME}>(PS_GPU*, \
                                                                                              const uint32_t*);
#define KESTRUN_SPRITE_ME(T, TM, MO, S, BM) KESTRUN_SPRITE_ONE(T, TM, MO, S, BM, false) KESTRUN_SPRITE_ONE(T, TM, MO, S, BM, true)
#define KESTRUN_SPRITE_BLENDS(T, TM, MO, S)                                                       \
  KESTRUN_SPRITE_ME(T, TM, MO, S, Opaque) KESTRUN_SPRITE_ME(T, TM, MO, S, Avg)                    \
  KESTRUN_SPRITE_ME(T, TM, MO, S, Add) KESTRUN_SPRITE_ME(T, TM, MO, S, Sub) KESTRUN_SPRITE_ME(T, TM, MO, S, AddQ)
#define KESTRUN_SPRITE_SIZES(T, TM, MO)                                       \
  KESTRUN_SPRITE_BLENDS(T, TM, MO, 0) KESTRUN_SPRITE_BLENDS(T, TM, MO, 1) \
  KESTRUN_SPRITE_BLENDS(T, TM, MO, 2) KESTRUN_SPRITE_BLENDS(T, TM, MO, 3)
