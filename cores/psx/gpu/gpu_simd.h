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

// Eight pixels blended with their destinations where their flag (bit 15) is set, channel by
// channel, as the packed per-pixel blend does one at a time.
template <Blend BM>
inline __m128i blendFlagged(__m128i bg, __m128i fg) {
  const __m128i five = _mm_set1_epi16(31);
  __m128i blended = _mm_set1_epi16(-32768);
  for (int shift : {0, 5, 10}) {
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m128i b = _mm_and_si128(_mm_srl_epi16(bg, sh), five);
    const __m128i f = _mm_and_si128(_mm_srl_epi16(fg, sh), five);
    __m128i r;
    if constexpr (BM == Blend::Avg) {
      r = _mm_srli_epi16(_mm_add_epi16(b, f), 1);
    } else if constexpr (BM == Blend::Add) {
      r = _mm_min_epi16(_mm_add_epi16(b, f), five);
    } else if constexpr (BM == Blend::Sub) {
      r = _mm_subs_epu16(b, f);
    } else {
      r = _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), five);
    }
    blended = _mm_or_si128(blended, _mm_sll_epi16(r, sh));
  }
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
      pixel = _mm_and_si128(blendFlagged<BM>(old, _mm_or_si128(pixel, _mm_set1_epi16(-32768))),
                            _mm_set1_epi16(0x7FFF));
    }
  }
  if constexpr (ME) skip = _mm_or_si128(skip, _mm_srai_epi16(old, 15));
  pixel = _mm_or_si128(pixel, mask_or);
  _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(skip, old), _mm_andnot_si128(skip, pixel)));
}

}  // namespace gpu_simd

namespace gpu_simd {

// One 5-bit channel of eight backgrounds b blended with eight foregrounds f (16-bit lanes).
template <Blend BM>
inline __m128i blendChannel(__m128i b, __m128i f) {
  static_assert(BM != Blend::Opaque);
  const __m128i five = _mm_set1_epi16(31);
  if constexpr (BM == Blend::Avg) {
    return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
  } else if constexpr (BM == Blend::Add) {
    return _mm_min_epi16(_mm_add_epi16(b, f), five);
  } else if constexpr (BM == Blend::Sub) {
    return _mm_subs_epu16(b, f);
  } else {
    return _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), five);
  }
}

}  // namespace gpu_simd

namespace gpu_simd {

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

}  // namespace gpu_simd
