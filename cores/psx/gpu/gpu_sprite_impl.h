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
#include <cstring>
#include <optional>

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

// Pixels from which an 8-bit rectangle modulates its 256 palette entries instead of its pixels
// (an entry costs about what a pixel does).
inline constexpr int64_t kModulatedPaletteMinPixels = 512;

// The modulated copy of a CLUT's first N entries (N a multiple of 8), returning the value that
// stands for transparent texels: raw zero entries are set to it, and no other entry equals it
// (a non-zero texel may modulate to 0 and still draw).
template <int N>
uint16_t modulatePalette(const uint16_t* clut, const gpu_simd::Modulator& modulator, uint16_t* out) {
  bool black = false;
  for (int i = 0; i < N; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(clut + i));
    const __m128i m = modulator(raw);
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i), m);
    // Non-zero texels that modulate to zero.
    const __m128i zero = _mm_setzero_si128();
    black |= _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(raw, zero), _mm_cmpeq_epi16(m, zero))) != 0;
  }
  if (!black) return 0;
  // One of 1..N+1 is no entry's value.
  bool used[N + 2] = {};
  for (int i = 0; i < N; ++i)
    if (clut[i] && out[i] <= N + 1) used[out[i]] = true;
  uint16_t stand_in = 1;
  while (used[stand_in]) ++stand_in;
  for (int i = 0; i < N; ++i)
    if (!clut[i]) out[i] = stand_in;
  return stand_in;
}

// The texel pairs of a 4-bit palette by index byte: entry b holds the texels of indices b & 15
// (first) and b >> 4. Kept for the next rectangle, which mostly has the same palette; the
// zeroed start is the table of the all-zero palette.
inline const uint32_t* pairTable(const uint16_t* palette) {
  struct Table {
    alignas(16) uint16_t palette[16];
    alignas(16) uint32_t pairs[256];
  };
  static thread_local Table table;
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette + 8));
  __m128i* const kept = reinterpret_cast<__m128i*>(table.palette);
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi16(low, _mm_load_si128(kept)), _mm_cmpeq_epi16(high, _mm_load_si128(kept + 1)));
  if (_mm_movemask_epi8(same) != 0xFFFF) {
    _mm_store_si128(kept, low);
    _mm_store_si128(kept + 1, high);
    for (int second = 0; second < 16; ++second) {
      const __m128i s = _mm_set1_epi16(static_cast<int16_t>(palette[second]));
      __m128i* const out = reinterpret_cast<__m128i*>(table.pairs + 16 * second);
      _mm_store_si128(out, _mm_unpacklo_epi16(low, s));
      _mm_store_si128(out + 1, _mm_unpackhi_epi16(low, s));
      _mm_store_si128(out + 2, _mm_unpacklo_epi16(high, s));
      _mm_store_si128(out + 3, _mm_unpackhi_epi16(high, s));
    }
  }
  return table.pairs;
}

// Rows of texels for rectangles without a texture window: cache lines fetched in the order
// single fetches would touch them, decoded into whole groups of eight texels stored aligned, so
// that the blocks reading a group back take it straight from its store.
template <Depth D>
class TexelStream {
 public:
  // `palette` stands in for the CLUT cache's entries (at 4 bits it makes the pair table).
  TexelStream(PS_GPU* g, const uint16_t* palette) : g_(g), palette_(palette), add_x_(g->TexWindowAddX) {
    if constexpr (D == Depth::Clut4) pairs_ = pairTable(palette);
  }

  // The texels of u0 - lead + k (u0 + lead - k when Backward) for k = 0 .. lead + count - 1, u
  // wrapping at 256, on texture row `row`, into out rounded up to whole groups; lead is u0 & 7
  // (7 - (u0 & 7) when Backward), so groups start on multiples of 8. Only the lines holding the
  // count texels from u0 on are fetched.
  template <bool Backward>
  void row(uint32_t row, uint32_t u0, int lead, int count, uint16_t* out) {
    const int end = lead + count;
    // The lowest u of each group.
    uint32_t base = Backward ? u0 & 0xF8 : (u0 - static_cast<uint32_t>(lead)) & 0xFF;
    constexpr uint32_t kStep = Backward ? 0xF8 : 8;
    uint64_t bits = 0;
    for (int i = 0; i < end; i += 8, base = (base + kStep) & 0xFF) {
      __m128i group;  // u from base up
      if constexpr (D == Depth::Clut4) {
        if (i == 0 || (base & 15) == (Backward ? 8 : 0)) bits = line(base, row);
        const uint32_t half = static_cast<uint32_t>(bits >> ((base & 8) * 4));
        const auto pair = [&](int shift) { return _mm_cvtsi32_si128(static_cast<int32_t>(pairs_[(half >> shift) & 0xFF])); };
        group = _mm_unpacklo_epi64(_mm_unpacklo_epi32(pair(0), pair(8)), _mm_unpacklo_epi32(pair(16), pair(24)));
      } else if constexpr (D == Depth::Clut8) {
        bits = line(base, row);
        const auto at = [&](int k) { return static_cast<int16_t>(palette_[(bits >> (8 * k)) & 0xFF]); };
        group = _mm_setr_epi16(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
      } else {
        // Two lines of four, in walking order; one wholly outside the texels asked for is not
        // fetched.
        const uint32_t near = Backward ? base + 4 : base, far = Backward ? base : base + 4;
        const uint64_t first = i + 4 > lead ? line(near, row) : 0;
        const uint64_t second = i + 4 < end ? line(far, row) : 0;
        group = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(Backward ? second : first)),
                                   _mm_cvtsi64_si128(static_cast<int64_t>(Backward ? first : second)));
      }
      if constexpr (Backward) {
        group = _mm_shuffle_epi32(group, 0x4E);
        group = _mm_shufflehi_epi16(_mm_shufflelo_epi16(group, 0x1B), 0x1B);
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(out + i), group);
    }
  }

 private:
  uint64_t line(uint32_t u, uint32_t row) {
    uint64_t bits;
    std::memcpy(&bits, gpu_kernel::TexCacheLine<D>(g_, (u & 0xFF) + add_x_, row).Data, sizeof bits);
    return bits;
  }

  PS_GPU* g_;
  const uint16_t* palette_;
  uint32_t add_x_;
  const uint32_t* pairs_ = nullptr;
};

// A textured rectangle pixel by pixel, each texel fetched just before its pixel is written: for
// rectangles that may write into their own texture, where a line of texels fetched ahead would
// miss the line's own earlier writes. Lines as DrawSprite draws them; R has no flips, u and v
// step by step_u and step_v (1 or 255) instead.
template <SpriteRasterAxes R>
[[gnu::noinline]] void drawSingly(PS_GPU* g, int32_t xs, int32_t xe, int32_t ys, int32_t ye, uint8_t u0, uint8_t tv,
                                  uint8_t step_u, uint8_t step_v, uint32_t colour, uint32_t charge) {
  gpu_kernel::TexelLine<R.depth> texels(g);
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  for (int32_t line = ys; line < ye; ++line, tv = static_cast<uint8_t>(tv + step_v)) {
    const uint32_t ly = static_cast<uint32_t>(line);
    if (gpu_kernel::LineSkipTest(g, ly)) continue;
    gpu_kernel::chargeDrawTime(g, charge);
    const uint32_t row = texels.row(tv);
    uint8_t tu = u0;
    for (int32_t col = xs; col < xe; ++col, tu = static_cast<uint8_t>(tu + step_u)) {
      const uint16_t t = texels.fetch(texels.column(tu), row);
      if (t == 0) continue;
      // Never dithered: through the neutral row.
      const uint16_t pixel = R.modulated ? gpu_kernel::ModulateTexel(g->DitherTable[2][3], t, colour & 0xFF,
                                                                     (colour >> 8) & 0xFF, (colour >> 16) & 0xFF)
                                         : t;
      gpu_kernel::PlotPixelTo<R.blend, R.mask_eval, true>(g->vram, mask_or, static_cast<uint32_t>(col), ly, pixel);
    }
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
        // Eight at a time, the last eight ending at the right edge (rewriting some with the
        // same value).
        uint16_t* const dst = vram + ((ly & 511) << 10);
        const uint16_t value = static_cast<uint16_t>(c15 | mask_or);
        if (count < 8) {
          std::fill_n(dst + xs, count, value);
          continue;
        }
        const __m128i fill = _mm_set1_epi16(static_cast<int16_t>(value));
        for (int32_t col = xs; col + 8 <= xe; col += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + col), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + xe - 8), fill);
      } else {
        int32_t col = xs;
        uint16_t* const dst = vram + ((ly & 511) << 10);
        for (; col + 8 <= xe; col += 8)
          gpu_simd::writeBlock<R.blend, R.mask_eval, false>(dst + col, _mm_set1_epi16(static_cast<int16_t>(c15)),
                                                              _mm_setzero_si128(), mask_vec);
        if (col < xe) {
          // The rest as one block kept inside the VRAM row, its other lanes left as they are.
          const int32_t at = std::min(col, 1024 - 8);
          gpu_simd::writeBlock<R.blend, R.mask_eval, false>(dst + at, _mm_set1_epi16(static_cast<int16_t>(c15)),
                                                              gpu_simd::lanesOutside(col - at, xe - at), mask_vec);
        }
      }
    }
  } else {
    using Texels = gpu_kernel::TexelLine<R.depth>;
    constexpr bool kClut = R.depth != Depth::Direct15;
    constexpr int kEntries = R.depth == Depth::Clut4 ? 16 : R.depth == Depth::Clut8 ? 256 : 8;
    constexpr uint8_t kStepV = R.flip_y ? 0xFF : 1;
    const uint8_t dx = static_cast<uint8_t>(xs - x), dy = static_cast<uint8_t>(ys - y);
    const uint8_t u0 = R.flip_x ? static_cast<uint8_t>((u | 1) - dx) : static_cast<uint8_t>(u + dx);
    uint8_t tv = R.flip_y ? static_cast<uint8_t>(v - dy) : static_cast<uint8_t>(v + dy);
    if (count > 0 && gpu_kernel::WritesIntoTexturePage(g, xs, xe - 1, ys, ye - 1)) {
      drawSingly<SpriteRasterAxes{true, R.blend, R.modulated, R.depth, R.mask_eval, false, false}>(
          g, xs, xe, ys, ye, u0, tv, R.flip_x ? 0xFF : 1, kStepV, colour, charge);
      return;
    }
    const gpu_simd::Modulator modulator(colour);

    // Rectangles never dither and have one colour, so a CLUT texel's modulated value follows
    // from its index alone: the palette is modulated once (always at 4 bits, at 8 bits when
    // there are enough pixels to pay for it). Transparency is then told by a stand-in value.
    alignas(16) uint16_t palette[kEntries];
    bool palette_modulated = false;
    uint16_t transparent = 0;  // lanes holding this value are transparent
    if constexpr (R.modulated && kClut) {
      palette_modulated = kEntries == 16 || int64_t{count} * (ye - ys) >= kModulatedPaletteMinPixels;
      if (palette_modulated) transparent = modulatePalette<kEntries>(g->CLUT_Cache, modulator, palette);
    }
    const bool modulate_blocks = R.modulated && !palette_modulated;
    const __m128i transparent_vec = _mm_set1_epi16(static_cast<int16_t>(transparent));

    // One row of texels at a time: texel k at index lead + k of row_texels, blocks of eight
    // from pixel xs - lead. Room for 8 before (an edge block moved left to stay inside the VRAM
    // row) and for the lead, 1024 texels and the rounding up to a whole block.
    const bool stream = (g->TexWindowAndX & 0xFF) == 0xFF;
    const int32_t lead = !stream ? 0 : R.flip_x ? 7 - (u0 & 7) : u0 & 7;
    alignas(16) uint16_t buffer[8 + 8 + 1024 + 8 + Texels::kRunSlack];
    uint16_t* const row_texels = buffer + 8;
    _mm_store_si128(reinterpret_cast<__m128i*>(buffer), _mm_setzero_si128());
    const auto block = [&](uint16_t* out, const uint16_t* in, __m128i outside) {
      const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i pixel = modulate_blocks ? modulator(t) : t;
      gpu_simd::writeBlock<R.blend, R.mask_eval, true>(
          out, pixel, _mm_or_si128(_mm_cmpeq_epi16(t, transparent_vec), outside), mask_vec);
    };
    const uint16_t* const clut = palette_modulated ? palette : g->CLUT_Cache;
    Texels texels(g, clut);
    std::optional<TexelStream<R.depth>> streamed;
    if (stream) streamed.emplace(g, clut);
    const int32_t first = xs - lead, total = lead + count;
    for (int32_t line = ys; line < ye; ++line, tv = static_cast<uint8_t>(tv + kStepV)) {
      const uint32_t ly = static_cast<uint32_t>(line);
      if (gpu_kernel::LineSkipTest(g, ly)) continue;
      gpu_kernel::chargeDrawTime(g, charge);
      if (count == 0) continue;
      const uint32_t row = texels.row(tv);
      if (stream) {
        streamed->template row<R.flip_x>(row, u0, lead, count, row_texels);
      } else if constexpr (R.flip_x) {
        uint8_t tu = u0;
        for (int32_t k = 0; k < count; ++k, --tu) row_texels[k] = texels.fetch(texels.column(tu), row);
      } else {
        texels.run(u0, row, count, row_texels);
      }
      uint16_t* const dst = vram + ((ly & 511) << 10);
      // A partial block at either end, placed inside the VRAM row, leaves the lanes outside
      // the rectangle as they are.
      const auto edge = [&](int32_t k) {
        const int32_t from = std::max(first + k, xs), to = std::min(first + k + 8, xe);
        const int32_t at = std::clamp(first + k, 0, 1024 - 8);
        block(dst + at, row_texels + (at - first), gpu_simd::lanesOutside(from - at, to - at));
      };
      int32_t k = 0;
      if (lead != 0 || total < 8) {
        edge(0);
        k = 8;
      }
      for (; k + 8 <= total; k += 8) block(dst + first + k, row_texels + k, _mm_setzero_si128());
      if (k < total) edge(k);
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
