// Triangle rows and rectangle lines, which draw eight pixels at a time, against a plain
// per-pixel model: the pixels of the row and the row after it, the texture-cache contents and
// the draw-time charges, for every blend, mask check, depth, modulation, shading and dither;
// short rows at every column phase, rows ending at or near the right edge of VRAM, unit and
// other texel steps, with and without a texture window, apart from their texture page and
// drawing over it.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tests/cores/psx/gpu/gpu_raster_model.h"
#include "tests/cores/psx/gpu/gpu_raster_span.h"

namespace gpu_test {
namespace {

TEST_F(SpanBlocks, TriangleRowsEqualThePerPixelModel) {
  std::mt19937 rng(41);
  for (auto check : {checkRowsOfBlend<Blend::Opaque>, checkRowsOfBlend<Blend::Avg>, checkRowsOfBlend<Blend::Add>,
                     checkRowsOfBlend<Blend::Sub>, checkRowsOfBlend<Blend::AddQ>}) {
    check(rng);
    if (HasFatalFailure()) return;
  }
}

// ---- Rectangle lines, through the command port. ----------------------------------------------

uint32_t pos(int32_t x, int32_t y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

TEST_F(SpanBlocks, RectangleLinesEqualThePerPixelModel) {
  std::mt19937 rng(43);
  for (uint32_t y = 0, x = 0; x < 256; ++x) px(x, y) = static_cast<uint16_t>(rng());  // the palettes
  int trial = 0;
  for (uint32_t op : {0x60u, 0x62u, 0x64u, 0x65u, 0x66u, 0x67u})
    for (int abr = 0; abr < 4; ++abr)
      for (Depth depth : {Depth::Clut4, Depth::Clut8, Depth::Direct15})
        for (bool mask_eval : {false, true})
          for (int k = 0; k < 4; ++k, ++trial) {
            const bool textured = op & 4, blended = op & 2, raw = op & 1;
            const int32_t w = 1 + int32_t(rng() % 20), h = 2;
            const int32_t x0 = trial % 4 == 3 ? 1024 - w - int32_t(rng() % 3) : int32_t(rng() % 1000);
            const int32_t y0 = 256 + int32_t(rng() % 250);
            const uint32_t flips = rng() & 3, mask_set = rng() & 1, u0 = rng() & 255, v0 = rng() & 255;
            const uint32_t colour = trial % 5 == 0 ? 0x808080 : rng() & 0xFFFFFF;
            const uint32_t clut = rng() % 16;  // x 0..240 of row 0
            gp0({0xE1000000 | 8u | uint32_t(abr) << 5 | uint32_t(depth) << 7 | flips << 12,
                 0xE2000000 | (trial % 7 == 0 ? uint32_t(rng() & 0xFFFFF) : 0u),
                 0xE6000000 | (mask_eval ? 2u : 0u) | mask_set});
            if (depth == Depth::Clut4) Update_CLUT_Cache_TM0(&GPU, clut);
            if (depth == Depth::Clut8) Update_CLUT_Cache_TM1(&GPU, clut);
            warmCache(rng, depth);
            const auto draw = [&](uint32_t opcode) {
              if (opcode & 4) {
                gp0Raw({opcode << 24 | colour, pos(x0, y0), clut << 16 | v0 << 8 | u0, uint32_t(h) << 16 | uint32_t(w)});
              } else {
                gp0Raw({opcode << 24 | colour, pos(x0, y0), uint32_t(h) << 16 | uint32_t(w)});
              }
            };
            kestrun_gpu_grant_drawtime();
            const Picture before = picture(uint32_t(y0), uint32_t(y0 + h));
            draw(op);
            const Picture got = picture(uint32_t(y0), uint32_t(y0 + h));

            // The same lines untextured cost what these cost without the texture cache.
            restore(before, uint32_t(y0), uint32_t(y0 + h));
            draw(op & ~5u);
            const int32_t lines_charge = before.time - GPU.DrawTimeAvail;
            restore(before, uint32_t(y0), uint32_t(y0 + h));
            GPU.DrawTimeAvail -= lines_charge;
            const uint16_t mask_or = static_cast<uint16_t>(GPU.MaskSetOR);
            const Blend bm = blended ? gpu_axes::blendFor(2, uint32_t(abr)) : Blend::Opaque;
            for (int32_t r = 0; r < h; ++r)
              for (int32_t c = 0; c < w; ++c) {
                uint16_t& dst = px(uint32_t(x0 + c), uint32_t(y0 + r));
                if (!textured) {
                  const uint16_t f = static_cast<uint16_t>(((colour >> 3) & 0x1F) | ((colour >> 11) & 0x1F) << 5 |
                                                           ((colour >> 19) & 0x1F) << 10);
                  dst = plotModel(bm, mask_eval, false, mask_or, dst, f);
                  continue;
                }
                // Flipped, u steps down from the corner's odd neighbour.
                const uint32_t u = (flips & 1) ? (u0 | 1) - uint32_t(c) : u0 + uint32_t(c);
                const uint32_t v = (flips & 2) ? v0 - uint32_t(r) : v0 + uint32_t(r);
                const uint16_t t = texelModel(depth, u, v);
                if (t == 0) continue;
                dst = plotModel(bm, mask_eval, true, mask_or, dst, raw ? t : gpu_test::modulateModel(t, colour));
              }
            SCOPED_TRACE("op " + std::to_string(op) + " abr " + std::to_string(abr) + " depth " +
                         std::to_string(int(depth)) + " mask " + std::to_string(mask_eval) + " x " +
                         std::to_string(x0) + " w " + std::to_string(w) + " flips " + std::to_string(flips));
            expectSame(got, picture(uint32_t(y0), uint32_t(y0 + h)), "rectangle");
            if (HasFatalFailure()) return;
          }
}

}  // namespace
}  // namespace gpu_test
