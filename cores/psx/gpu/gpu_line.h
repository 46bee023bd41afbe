#pragma once
// GP0 lines (40h-5Fh): one command-setup template over LineAxes and one rasterizer template
// over shading, blend and mask evaluation. The setup decodes the two points, keeps the
// poly-line state and rejects over-long lines; the rasterizer steps in 32.32 fixed point from
// the left end (points are swapped so that x grows) and plots k + 1 pixels.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_simd.h"

namespace gpu_line {

using gpu_axes::Blend;
using gpu_axes::LineAxes;

using gpu_kernel::signExtend11;

inline void setPosition(const PS_GPU* g, LinePoint& p, uint32_t word) {
  p.x = signExtend11(word) + g->OffsX;
  p.y = signExtend11(word >> 16) + g->OffsY;
}

inline void setColour(LinePoint& p, uint32_t word) {
  p.r = static_cast<uint8_t>(word);
  p.g = static_cast<uint8_t>(word >> 8);
  p.b = static_cast<uint8_t>(word >> 16);
}

// Step of a delta over k pixels: d * 2^32 / k, rounded away from zero.
inline uint64_t lineStep(int32_t d, int32_t k) {
  if (k == 0) return 0;
  int64_t big = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(d)) << 32);
  if (d < 0) big -= k - 1;
  if (d > 0) big += k - 1;
  return static_cast<uint64_t>(big / k);
}

// The fixed-point walk of one line, in locals so the pixel loop keeps everything in registers.
struct LineWalk {
  int32_t k;
  uint64_t x, y, step_x, step_y;
  uint32_t r, g, b, step_r, step_g, step_b;
  uint8_t r8, g8, b8;
};

// Steps first .. end - 1 of a walk.
struct StepRun {
  int32_t first, end;
};

// The steps i in 0..k whose coordinate ((start + i * step) >> 32) & 0x7FF lies in lo..hi
// (hi - lo < 1024). The coordinate moves monotonically over fewer than 1024 values, so it meets
// at most one copy of lo..hi modulo 2048 and the steps inside are one run.
inline StepRun insideRun(uint64_t start, uint64_t step, int32_t k, uint32_t lo, uint32_t hi) {
  const auto at = [&](int32_t i) {
    return static_cast<int64_t>(start + static_cast<uint64_t>(i) * step) >> 32;
  };
  const auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  const bool falling = static_cast<int64_t>(step) < 0;
  const int64_t v0 = at(0);
  // The copy of lo..hi the walk can reach: the first ahead of v0 in its direction.
  const int64_t n = falling ? floorDiv(v0 - lo, 2048) : -floorDiv(int64_t{hi} - v0, 2048);
  const int64_t a = int64_t{lo} + 2048 * n, b = int64_t{hi} + 2048 * n;
  // The first step in 0..k + 1 where pred holds; pred is false then true along the walk.
  const auto firstWhere = [&](auto pred) {
    int32_t l = 0, h = k + 1;
    while (l < h) {
      const int32_t mid = l + (h - l) / 2;
      if (pred(at(mid))) {
        h = mid;
      } else {
        l = mid + 1;
      }
    }
    return l;
  };
  if (falling) {
    return {firstWhere([&](int64_t v) { return v <= b; }), firstWhere([&](int64_t v) { return v < a; })};
  }
  return {firstWhere([&](int64_t v) { return v >= a; }), firstWhere([&](int64_t v) { return v > b; })};
}

// Eight consecutive steps of one 32.32 coordinate, two to a 64-bit lane.
struct CoordLanes {
  __m128i p0, p1, p2, p3, step8;
  CoordLanes(uint64_t start, uint64_t step) {
    const auto pair = [&](uint64_t i) {
      return _mm_set_epi64x(static_cast<int64_t>(start + (i + 1) * step), static_cast<int64_t>(start + i * step));
    };
    p0 = pair(0);
    p1 = pair(2);
    p2 = pair(4);
    p3 = pair(6);
    step8 = _mm_set1_epi64x(static_cast<int64_t>(8 * step));
  }
  // The coordinates (integer parts & 0x7FF) of four steps in 32-bit lanes.
  static __m128i coords(__m128i a, __m128i b) {
    const __m128 hi = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm_and_si128(_mm_castps_si128(hi), _mm_set1_epi32(0x7FF));
  }
  __m128i low() const { return coords(p0, p1); }
  __m128i high() const { return coords(p2, p3); }
  void step() {
    p0 = _mm_add_epi64(p0, step8);
    p1 = _mm_add_epi64(p1, step8);
    p2 = _mm_add_epi64(p2, step8);
    p3 = _mm_add_epi64(p3, step8);
  }
};

// Draws `blocks` runs of eight pixels from step `first` on and returns how many pixels that
// was. The pixels of one line lie at distinct VRAM addresses (the major axis moves by exactly
// one per step over at most 1024 columns or 512 rows), so each block reads its eight
// backgrounds before writing any; skipped rows and, under mask evaluation, masked pixels get
// their background back.
template <bool Gouraud, bool Dither, Blend BM, bool MaskEval>
int32_t walkBlocks(PS_GPU* g, const LineWalk& w, int32_t first, int32_t blocks, uint32_t skip) {
  const uint64_t skipped = static_cast<uint64_t>(first);
  CoordLanes xs(w.x + skipped * w.step_x, w.step_x), ys(w.y + skipped * w.step_y, w.step_y);
  // Colours as 8.24 lanes: a 12-bit fraction field moved up by 12 keeps its byte on top.
  const uint32_t at = static_cast<uint32_t>(first);
  gpu_simd::ColourLanes red((w.r + at * w.step_r) << 12, w.step_r << 12);
  gpu_simd::ColourLanes green((w.g + at * w.step_g) << 12, w.step_g << 12);
  gpu_simd::ColourLanes blue((w.b + at * w.step_b) << 12, w.step_b << 12);
  const __m128i zero = _mm_setzero_si128(), five = _mm_set1_epi16(31), one = _mm_set1_epi16(1);
  const __m128i skip_vec = _mm_set1_epi16(static_cast<int16_t>(skip)), rows = _mm_set1_epi16(0x801);
  const __m128i mask_vec = _mm_set1_epi16(static_cast<int16_t>(g->MaskSetOR));
  const __m128i row_mask = _mm_set1_epi32(511);
  const __m128i dither_shift = _mm_cvtsi32_si128(g->dither_upscale_shift);
  uint16_t* const vram = g->vram;
  for (int32_t k = 0; k < blocks; ++k) {
    const __m128i x0 = xs.low(), x1 = xs.high(), y0 = ys.low(), y1 = ys.high();
    // Inside the drawing area x < 1024, so it needs no mask.
    const auto address = [&](__m128i x, __m128i y) {
      return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(y, row_mask), 10), x);
    };
    alignas(16) uint32_t addr[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(addr), address(x0, y0));
    _mm_store_si128(reinterpret_cast<__m128i*>(addr + 4), address(x1, y1));
    // An opaque block without the mask check needs its backgrounds only on skipped rows.
    __m128i old = zero;
    if (BM != Blend::Opaque || MaskEval || skip != 0x800) {
      [&]<int... I>(std::integer_sequence<int, I...>) {
        ((old = _mm_insert_epi16(old, vram[addr[I]], I)), ...);
      }(std::make_integer_sequence<int, 8>{});
    }
    const __m128i y = _mm_packs_epi32(y0, y1);
    __m128i keep = _mm_cmpeq_epi16(_mm_and_si128(_mm_xor_si128(y, skip_vec), rows), zero);
    if constexpr (MaskEval) keep = _mm_or_si128(keep, _mm_srai_epi16(old, 15));
    // The ordered-dither offset is 4 * bit 0 of x ^ y, plus 2 * bit 0 of y, plus bit 1 of
    // x ^ y, minus 4 (x and y in dither cells).
    __m128i offset = zero;
    if constexpr (Dither) {
      const __m128i cy = _mm_srl_epi16(y, dither_shift);
      const __m128i cxy = _mm_xor_si128(_mm_srl_epi16(_mm_packs_epi32(x0, x1), dither_shift), cy);
      offset = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_and_si128(cxy, one), 2),
                                           _mm_slli_epi16(_mm_and_si128(cy, one), 1)),
                             _mm_sub_epi16(_mm_and_si128(_mm_srli_epi16(cxy, 1), one), _mm_set1_epi16(4)));
    }
    const auto channel = [&](const gpu_simd::ColourLanes& l, int shift) {
      return _mm_slli_epi16(
          _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_add_epi16(l.bytes(), offset), 3), zero), five), shift);
    };
    __m128i pixel = _mm_or_si128(_mm_or_si128(channel(red, 0), channel(green, 5)), channel(blue, 10));
    if constexpr (BM != Blend::Opaque) pixel = gpu_simd::blendPixels<BM>(old, pixel);
    pixel = _mm_or_si128(pixel, mask_vec);
    const __m128i merged = _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, pixel));
    [&]<int... I>(std::integer_sequence<int, I...>) {
      ((vram[addr[I]] = static_cast<uint16_t>(_mm_extract_epi16(merged, I))), ...);
    }(std::make_integer_sequence<int, 8>{});
    xs.step();
    ys.step();
    if constexpr (Gouraud) {
      red.step();
      green.step();
      blue.step();
    }
  }
  return 8 * blocks;
}

template <bool Gouraud, bool Dither, Blend BM, bool MaskEval>
void walkLine(PS_GPU* g, LineWalk w) {
  // The draw state is fixed for the whole line: read it once. A row is drawn when
  // (y ^ skip) & 0x801 is not zero: y < 0x800, so bit 11 of skip draws every row while the
  // skip is off, and bit 0 is the parity of the rows skipped while it is on.
  const bool skip_rows = (g->DisplayMode & 0x24) == 0x24 && !g->dfe;
  const uint32_t skip = skip_rows ? (uint32_t{g->field_ram_readout} + g->DisplayFB_YStart) & 1 : 0x800;
  if (g->ClipX1 < g->ClipX0 || g->ClipY1 < g->ClipY0) return;  // an empty drawing area
  // The pixels inside the drawing area form one run of steps, so the loop tests no clip.
  const StepRun xs = insideRun(w.x, w.step_x, w.k, static_cast<uint32_t>(g->ClipX0), static_cast<uint32_t>(g->ClipX1));
  const StepRun ys = insideRun(w.y, w.step_y, w.k, static_cast<uint32_t>(g->ClipY0), static_cast<uint32_t>(g->ClipY1));
  const int32_t first = std::max(xs.first, ys.first), end = std::min(xs.end, ys.end);
  if (first >= end) return;
  // A flat line has one pixel per dither cell.
  uint16_t flat[16] = {};
  if constexpr (!Gouraud) {
    for (uint32_t cell = 0; cell < (Dither ? 16u : 1u); ++cell)
      flat[cell] = gpu_kernel::ReduceColour(Dither ? g->DitherTable[cell >> 2][cell & 3] : g->DitherTable[2][3],
                                            w.r8, w.g8, w.b8);
  }
  uint16_t* const vram = g->vram;
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  const uint32_t dither_shift = g->dither_upscale_shift;
  const auto dither_row = [&](uint32_t x, uint32_t y) -> const uint8_t* {
    return Dither ? g->DitherTable[(y >> dither_shift) & 3][(x >> dither_shift) & 3] : g->DitherTable[2][3];
  };
  const uint64_t skipped = static_cast<uint64_t>(first);
  uint64_t cx = w.x + skipped * w.step_x, cy = w.y + skipped * w.step_y;
  // The three colour counters share one register, 21 bits apart: every counter stays between
  // its two end values (0..2^20), so no field ever borrows from or carries into its neighbour.
  const auto widen = [](uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); };
  const uint64_t step_rgb = widen(w.step_r) + (widen(w.step_g) << 21) + (widen(w.step_b) << 42);
  uint64_t crgb = widen(w.r) + (widen(w.g) << 21) + (widen(w.b) << 42) + skipped * step_rgb;
  // An undithered flat opaque pixel without the mask check is one store: eight at a time gain
  // nothing there.
  constexpr bool BlocksPay = Gouraud || Dither || BM != Blend::Opaque || MaskEval;
  int32_t n = end - first;
  if (BlocksPay && n >= 8) {
    const int32_t done = walkBlocks<Gouraud, Dither, BM, MaskEval>(g, w, first, n / 8, skip);
    const uint64_t ahead = static_cast<uint64_t>(done);
    cx += ahead * w.step_x;
    cy += ahead * w.step_y;
    crgb += ahead * step_rgb;
    n -= done;
  }
  for (; n > 0; --n) {
    const uint32_t x = static_cast<uint32_t>(cx >> 32) & 0x7FF;
    const uint32_t y = static_cast<uint32_t>(cy >> 32) & 0x7FF;
    if (((y ^ skip) & 0x801) != 0) {
      uint16_t pixel;
      if constexpr (Gouraud) {
        pixel = gpu_kernel::ReduceColour(dither_row(x, y), static_cast<uint32_t>(crgb >> 12) & 0xFF,
                                         static_cast<uint32_t>(crgb >> 33) & 0xFF,
                                         static_cast<uint32_t>(crgb >> 54) & 0xFF);
      } else {
        pixel = flat[Dither ? (((y >> dither_shift) & 3) << 2 | ((x >> dither_shift) & 3)) : 0];
      }
      gpu_kernel::PlotPixelTo<BM, MaskEval, false>(vram, mask_or, x, y, pixel);
    }
    cx += w.step_x;
    cy += w.step_y;
    if constexpr (Gouraud) crgb += step_rgb;
  }
}

template <bool Gouraud, Blend BM, bool MaskEval>
void DrawLine(PS_GPU* g, LinePoint p0, LinePoint p1) {
  const int32_t k = std::max(std::abs(p1.x - p0.x), std::abs(p1.y - p0.y));
  if (k > 0 && p1.x < p0.x) std::swap(p0, p1);
  gpu_kernel::chargeDrawTime(g, 2 * static_cast<uint32_t>(k));

  LineWalk w{};
  w.k = k;
  w.r8 = p0.r;
  w.g8 = p0.g;
  w.b8 = p0.b;
  w.step_x = lineStep(p1.x - p0.x, k);
  w.step_y = lineStep(p1.y - p0.y, k);
  w.x = (static_cast<uint64_t>(static_cast<int64_t>(p0.x)) << 32) + (1ull << 31) - 1024;
  w.y = (static_cast<uint64_t>(static_cast<int64_t>(p0.y)) << 32) + (1ull << 31);
  if (static_cast<int64_t>(w.step_y) < 0) w.y -= 1024;
  w.r = (uint32_t{p0.r} << 12) + 2048;
  w.g = (uint32_t{p0.g} << 12) + 2048;
  w.b = (uint32_t{p0.b} << 12) + 2048;
  if (Gouraud && k > 0) {
    w.step_r = static_cast<uint32_t>((int32_t{p1.r} - int32_t{p0.r}) * 4096 / k);
    w.step_g = static_cast<uint32_t>((int32_t{p1.g} - int32_t{p0.g}) * 4096 / k);
    w.step_b = static_cast<uint32_t>((int32_t{p1.b} - int32_t{p0.b}) * 4096 / k);
  }
  if (g->dtd) {
    walkLine<Gouraud, true, BM, MaskEval>(g, w);
  } else {
    walkLine<Gouraud, false, BM, MaskEval>(g, w);
  }
}

template <LineAxes A>
void Command_DrawLine(PS_GPU* g, const uint32_t* cb) {
  gpu_kernel::chargeDrawTime(g, 16);
  LinePoint p0{}, p1{};
  const bool continuing = A.poly && g->InCmd == kInCmdPolyLine;
  if (continuing) {
    p0 = g->InPLine_PrevPoint;
    if constexpr (A.gouraud) {
      setColour(p1, cb[0]);
      setPosition(g, p1, cb[1]);
    } else {
      setPosition(g, p1, cb[0]);
      p1.r = p0.r;
      p1.g = p0.g;
      p1.b = p0.b;
    }
  } else {
    setColour(p0, cb[0]);
    setPosition(g, p0, cb[1]);
    if constexpr (A.gouraud) {
      setColour(p1, cb[2]);
      setPosition(g, p1, cb[3]);
    } else {
      setColour(p1, cb[0]);
      setPosition(g, p1, cb[2]);
    }
  }
  if constexpr (A.poly) {
    // Before the length test: a rejected segment still moves the poly-line on.
    g->InPLine_PrevPoint = p1;
    if (!continuing) {
      g->InCmd = kInCmdPolyLine;
      g->InCmd_CC = static_cast<uint8_t>(cb[0] >> 24);
    }
  }
  if (std::abs(p1.x - p0.x) > 1023 || std::abs(p1.y - p0.y) > 511) return;
  DrawLine<A.gouraud, A.blend, A.mask_eval>(g, p0, p1);
}

}  // namespace gpu_line
