#pragma once
// Eight-pixel steps of the span loops (SSE2), each giving exactly the per-pixel kernel's values:
// dither offsets, the channel blends, colour interpolants across eight pixels, and the write of
// eight pixels with transparency, blend, mask check and mask bit.

#include <emmintrin.h>

#include <cstdint>

#include "cores/psx/gpu/gpu_axes.h"

namespace gpu_simd {

using gpu_axes::Blend;

// Ordered-dither offsets by row and column (the dither lookup table is built from them).
inline constexpr int16_t kDitherOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

// The three channels of eight pixels blended with their destinations, bit 15 clear, as the
// packed per-pixel blend gives them. Red and blue sit in separate bytes (bits 0-4 and 10-14),
// so byte-wise saturating steps treat them at once; green straddles the bytes and takes a
// halfword step in place.
template <Blend BM>
inline __m128i blendPixels(__m128i bg, __m128i fg) {
  const __m128i red_blue = _mm_set1_epi16(0x7C1F), green = _mm_set1_epi16(0x03E0);
  if constexpr (BM == Blend::Avg) {
    // Halving the sum of each pair after dropping the low bits they would carry in.
    const __m128i low = _mm_set1_epi16(0x7FFF);
    const __m128i sum = _mm_add_epi16(_mm_and_si128(bg, low), _mm_and_si128(fg, low));
    return _mm_srli_epi16(_mm_sub_epi16(sum, _mm_and_si128(_mm_xor_si128(bg, fg), _mm_set1_epi16(0x0421))), 1);
  } else if constexpr (BM == Blend::Sub) {
    return _mm_or_si128(_mm_subs_epu8(_mm_and_si128(bg, red_blue), _mm_and_si128(fg, red_blue)),
                        _mm_subs_epu16(_mm_and_si128(bg, green), _mm_and_si128(fg, green)));
  } else {
    __m128i f = fg;
    if constexpr (BM == Blend::AddQ) f = _mm_and_si128(_mm_srli_epi16(f, 2), _mm_set1_epi16(0x1CE7));
    // Sums stay below 256 per byte and 0x800 for green; each is clamped to its full channel.
    const __m128i rb = _mm_min_epu8(_mm_add_epi8(_mm_and_si128(bg, red_blue), _mm_and_si128(f, red_blue)), red_blue);
    const __m128i gg = _mm_min_epi16(_mm_add_epi16(_mm_and_si128(bg, green), _mm_and_si128(f, green)), green);
    return _mm_or_si128(rb, gg);
  }
}

// Eight pixels blended with their destinations where their flag (bit 15) is set, which the
// blended ones keep; the others pass through.
template <Blend BM>
inline __m128i blendFlagged(__m128i bg, __m128i fg) {
  const __m128i blended = _mm_or_si128(blendPixels<BM>(bg, fg), _mm_set1_epi16(-32768));
  const __m128i flagged = _mm_srai_epi16(fg, 15);
  return _mm_or_si128(_mm_and_si128(flagged, blended), _mm_andnot_si128(flagged, fg));
}

// One colour interpolant at eight consecutive pixels (two registers of 32-bit lanes).
struct ColourLanes {
  __m128i lo, hi, step8;
  ColourLanes(uint32_t base, uint32_t step) {
    lo = _mm_setr_epi32(static_cast<int32_t>(base), static_cast<int32_t>(base + step),
                        static_cast<int32_t>(base + 2 * step), static_cast<int32_t>(base + 3 * step));
    hi = _mm_add_epi32(lo, _mm_set1_epi32(static_cast<int32_t>(4 * step)));
    step8 = _mm_set1_epi32(static_cast<int32_t>(8 * step));
  }
  // The top bytes, in 16-bit lanes.
  __m128i bytes() const { return _mm_packs_epi32(_mm_srli_epi32(lo, 24), _mm_srli_epi32(hi, 24)); }
  void step() {
    lo = _mm_add_epi32(lo, step8);
    hi = _mm_add_epi32(hi, step8);
  }
};

// Writes eight pixels at out: blended with the destination (textured pixels only where their
// flag is set; untextured ones always, bit 15 cleared), the destination kept where `skip` is
// all ones or, with the mask check, where its bit 15 is set; `mask_or` or-ed into the rest.
template <Blend BM, bool ME, bool Textured>
inline void writeBlock(uint16_t* out, __m128i pixel, __m128i skip, __m128i mask_or) {
  __m128i* const p = reinterpret_cast<__m128i*>(out);
  const __m128i old = _mm_loadu_si128(p);
  if constexpr (BM != Blend::Opaque) {
    if constexpr (Textured) {
      pixel = blendFlagged<BM>(old, pixel);
    } else {
      pixel = blendPixels<BM>(old, pixel);
    }
  }
  if constexpr (ME) skip = _mm_or_si128(skip, _mm_srai_epi16(old, 15));
  pixel = _mm_or_si128(pixel, mask_or);
  _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(skip, old), _mm_andnot_si128(skip, pixel)));
}

// Eight texels modulated by one undithered colour: min((t * c) >> 7, 31) per channel, bit 15
// kept.
struct Modulator {
  __m128i r, g, b;
  explicit Modulator(uint32_t colour)
      : r(_mm_set1_epi16(static_cast<int16_t>(colour & 0xFF))),
        g(_mm_set1_epi16(static_cast<int16_t>((colour >> 8) & 0xFF))),
        b(_mm_set1_epi16(static_cast<int16_t>((colour >> 16) & 0xFF))) {}
  __m128i operator()(__m128i t) const {
    const __m128i five = _mm_set1_epi16(31);
    const auto channel = [&](__m128i t5, __m128i f) {
      return _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(t5, f), 7), five);
    };
    return _mm_or_si128(
        _mm_or_si128(_mm_and_si128(t, _mm_set1_epi16(-32768)), channel(_mm_and_si128(t, five), r)),
        _mm_or_si128(_mm_slli_epi16(channel(_mm_and_si128(_mm_srli_epi16(t, 5), five), g), 5),
                     _mm_slli_epi16(channel(_mm_and_si128(_mm_srli_epi16(t, 10), five), b), 10)));
  }
};

// All ones in the lanes outside [from, to) (0 <= from <= to <= 8), zero inside.
inline __m128i lanesOutside(int from, int to) {
  alignas(16) static constexpr int16_t kEdges[24] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0,
                                                     0,  0,  0,  0,  -1, -1, -1, -1, -1, -1, -1, -1};
  return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kEdges + 8 - from)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kEdges + 16 - to)));
}

// The dither offsets of eight consecutive pixels, by row and first column (both mod 4).
struct DitherLanes {
  alignas(16) int16_t lanes[4][4][8];
  constexpr DitherLanes() : lanes{} {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 8; ++k) lanes[y][x][k] = kDitherOffsets[y][(x + k) & 3];
  }
};
inline constexpr DitherLanes kDitherLanes{};

inline __m128i ditherLanes(uint32_t y, uint32_t x) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kDitherLanes.lanes[y & 3][x & 3]));
}

// Calls block(i, n, unused) for the blocks of a run of w pixels from column x: the whole ones
// (n 8, `unused` all zero), then a partial one (n below 8, `unused` all ones in lanes n..7)
// when its eight columns stay inside the VRAM row, for it reads and writes back the columns
// past the run. Returns how many pixels the blocks cover.
template <class Block>
[[gnu::always_inline]] inline int32_t forEachBlock(int32_t x, int32_t w, Block block) {
  int32_t i = 0;
  for (; i + 8 <= w; i += 8) block(i, 8, _mm_setzero_si128());
  if (i < w && x + i + 8 <= 1024) {
    block(i, w - i, lanesOutside(0, w - i));
    i = w;
  }
  return i;
}

// w copies of value from dst on, eight at a time (the plain loop is not vectorised at the
// optimisation level of the build).
inline void fillRun(uint16_t* dst, int32_t w, uint16_t value) {
  const __m128i v = _mm_set1_epi16(static_cast<int16_t>(value));
  int32_t i = 0;
  for (; i + 8 <= w; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  for (; i < w; ++i) dst[i] = value;
}

}  // namespace gpu_simd
