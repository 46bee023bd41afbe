#pragma once
// GP0 lines (40h-5Fh): one command-setup template over LineAxes and one rasterizer template
// over shading, blend and mask evaluation. The setup decodes the two points, keeps the
// poly-line state and rejects over-long lines; the rasterizer steps in 32.32 fixed point from
// the left end (points are swapped so that x grows) and plots k + 1 pixels.

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"

namespace gpu_line {

using gpu_axes::Blend;
using gpu_axes::LineAxes;

inline int32_t signExtend11(uint32_t v) { return static_cast<int32_t>((v & 0x7FF) << 21) >> 21; }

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

template <bool Gouraud, Blend BM, bool MaskEval>
void DrawLine(PS_GPU* g, LinePoint p0, LinePoint p1) {
  const int32_t k = std::max(std::abs(p1.x - p0.x), std::abs(p1.y - p0.y));
  if (k > 0 && p1.x < p0.x) std::swap(p0, p1);
  gpu_kernel::chargeDrawTime(g, 2 * static_cast<uint32_t>(k));

  const uint64_t step_x = lineStep(p1.x - p0.x, k);
  const uint64_t step_y = lineStep(p1.y - p0.y, k);
  uint64_t cx = (static_cast<uint64_t>(static_cast<int64_t>(p0.x)) << 32) + (1ull << 31) - 1024;
  uint64_t cy = (static_cast<uint64_t>(static_cast<int64_t>(p0.y)) << 32) + (1ull << 31);
  if (static_cast<int64_t>(step_y) < 0) cy -= 1024;

  uint32_t cr = (uint32_t{p0.r} << 12) + 2048;
  uint32_t cg = (uint32_t{p0.g} << 12) + 2048;
  uint32_t cbl = (uint32_t{p0.b} << 12) + 2048;
  uint32_t step_r = 0, step_g = 0, step_b = 0;
  if constexpr (Gouraud) {
    if (k > 0) {
      step_r = static_cast<uint32_t>((int32_t{p1.r} - int32_t{p0.r}) * 4096 / k);
      step_g = static_cast<uint32_t>((int32_t{p1.g} - int32_t{p0.g}) * 4096 / k);
      step_b = static_cast<uint32_t>((int32_t{p1.b} - int32_t{p0.b}) * 4096 / k);
    }
  }

  for (int32_t i = 0; i <= k; ++i) {
    const uint32_t x = static_cast<uint32_t>(cx >> 32) & 0x7FF;
    const uint32_t y = static_cast<uint32_t>(cy >> 32) & 0x7FF;
    if (!gpu_kernel::LineSkipTest(g, y)) {
      uint32_t r = p0.r, gg = p0.g, b = p0.b;
      if constexpr (Gouraud) {
        r = (cr >> 12) & 0xFF;
        gg = (cg >> 12) & 0xFF;
        b = (cbl >> 12) & 0xFF;
      }
      const uint16_t pixel = gpu_kernel::ReduceColour(gpu_kernel::DitherRow(g, g->dtd, x, y), r, gg, b);
      if (static_cast<int32_t>(x) >= g->ClipX0 && static_cast<int32_t>(x) <= g->ClipX1 &&
          static_cast<int32_t>(y) >= g->ClipY0 && static_cast<int32_t>(y) <= g->ClipY1) {
        gpu_kernel::PlotPixel<BM, MaskEval, false>(g, x, y, pixel);
      }
    }
    cx += step_x;
    cy += step_y;
    if constexpr (Gouraud) {
      cr += step_r;
      cg += step_g;
      cbl += step_b;
    }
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
