#pragma once
// The per-pixel model the eight-pixel rows are checked against, and the row checks by blend
// (each blend's row variants are compiled in a unit of their own).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_triangle.h"
#include "tests/cores/psx/gpu/gpu_fixture.h"
#include "tests/cores/psx/gpu/gpu_raster_model.h"

namespace gpu_test {

using gpu_axes::Blend;
using gpu_axes::Depth;
using gpu_triangle::TriangleAxes;

inline int abrOf(Blend b) { return b == Blend::Avg ? 0 : b == Blend::Add ? 1 : b == Blend::Sub ? 2 : 3; }

// One pixel f written over bg by the per-pixel rules. Textured pixels blend only when their
// bit 15 is set and keep it; untextured ones always blend and lose it.
inline uint16_t plotModel(Blend bm, bool mask_eval, bool textured, uint16_t mask_or, uint16_t bg, uint16_t f) {
  if (mask_eval && (bg & 0x8000)) return bg;
  uint16_t out = f;
  if (bm != Blend::Opaque && (!textured || (f & 0x8000))) out = gpu_test::blendModel(abrOf(bm), bg, f);
  if (!textured) out &= 0x7FFF;
  return static_cast<uint16_t>(out | mask_or);
}

inline uint16_t texelModel(Depth d, uint32_t u, uint32_t v) {
  switch (d) {
    case Depth::Clut4: return gpu_kernel::GetTexel<Depth::Clut4>(&GPU, u & 255, v & 255);
    case Depth::Clut8: return gpu_kernel::GetTexel<Depth::Clut8>(&GPU, u & 255, v & 255);
    case Depth::Direct15: return gpu_kernel::GetTexel<Depth::Direct15>(&GPU, u & 255, v & 255);
  }
  return 0;
}

// VRAM of texels (about one in eight zero), random palette. Pages at x 512 of rows 0..255 lie
// apart from the rows drawn in 256..511; other pages may be drawn over.
class SpanBlocks : public GpuCore {
 protected:
  void SetUp() override {
    GpuCore::SetUp();
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023});
    std::mt19937 rng(5);
    for (uint32_t y = 0; y < 512; ++y)
      for (uint32_t x = 0; x < 1024; ++x) px(x, y) = static_cast<uint16_t>(rng() % 8 == 0 ? 0 : rng());
    for (uint16_t& c : GPU.CLUT_Cache) c = static_cast<uint16_t>(rng() % 8 == 0 ? 0 : rng());
  }

  // Texture page (x / 64, bit 4 rows 256..) of depth d, dithering, a texture window or none,
  // mask bits.
  static void drawMode(std::mt19937& rng, Depth d, bool dither, bool window, bool mask_eval, bool mask_set,
                       uint32_t page = 8) {
    gp0({0xE1000000 | page | uint32_t(d) << 7 | (dither ? 0x200u : 0u),
         0xE2000000 | (window ? uint32_t(rng() & 0xFFFFF) : 0u),
         0xE6000000 | (mask_eval ? 2u : 0u) | (mask_set ? 1u : 0u)});
  }

  // A cache partly holding lines of the texture, some of them stale.
  static void warmCache(std::mt19937& rng, Depth d) {
    for (int k = 0; k < 48; ++k) texelModel(d, rng(), rng());
    const uint32_t x = 512 + rng() % 500, y = rng() % 256;
    px(x, y) ^= 0x5555;  // now stale wherever cached
  }

  struct Picture {
    std::vector<uint16_t> rows;
    std::array<TexCacheEntry, 256> cache;
    int32_t time;
  };
  // Rows y0..y1 (inclusive, wrapping at 512), the texture cache and the time left.
  static Picture picture(uint32_t y0, uint32_t y1) {
    Picture p;
    for (uint32_t y = y0;; y = (y + 1) & 511) {
      for (uint32_t x = 0; x < 1024; ++x) p.rows.push_back(px(x, y));
      if (y == y1) break;
    }
    std::memcpy(p.cache.data(), GPU.TexCache, sizeof GPU.TexCache);
    p.time = GPU.DrawTimeAvail;
    return p;
  }
  static void restore(const Picture& p, uint32_t y0, uint32_t y1) {
    size_t i = 0;
    for (uint32_t y = y0;; y = (y + 1) & 511) {
      for (uint32_t x = 0; x < 1024; ++x) px(x, y) = p.rows[i++];
      if (y == y1) break;
    }
    std::memcpy(GPU.TexCache, p.cache.data(), sizeof GPU.TexCache);
    GPU.DrawTimeAvail = p.time;
  }
  static void expectSame(const Picture& got, const Picture& want, const char* what) {
    for (size_t i = 0; i < want.rows.size(); ++i)
      ASSERT_EQ(got.rows[i], want.rows[i]) << what << ": pixel " << i % 1024 << " of row " << i / 1024;
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(got.cache[i].Tag, want.cache[i].Tag) << what << ": cache entry " << i;
      ASSERT_EQ(0, std::memcmp(got.cache[i].Data, want.cache[i].Data, sizeof got.cache[i].Data)) << what << ": cache entry " << i;
    }
    ASSERT_EQ(got.time, want.time) << what << ": draw time";
  }

  // Rows of every span variant of blend BM against the model.
  template <Blend BM>
  static void checkRowsOfBlend(std::mt19937& rng);

 private:
  template <TriangleAxes A>
  static void checkRows(std::mt19937& rng);
};

// ---- Triangle rows. -----------------------------------------------------------------------

// Every span variant of blend BM once: raw-texel spans do not depend on the shading.
template <Blend BM>
constexpr std::array<TriangleAxes, 22> kSpanAxes = [] {
  std::array<TriangleAxes, 22> out{};
  size_t n = 0;
  for (bool me : {false, true}) {
    for (bool gouraud : {false, true}) out[n++] = {gouraud, false, BM, false, Depth::Clut4, me};
    for (Depth d : {Depth::Clut4, Depth::Clut8, Depth::Direct15}) {
      out[n++] = {true, true, BM, false, d, me};
      for (bool gouraud : {false, true}) out[n++] = {gouraud, true, BM, true, d, me};
    }
  }
  return out;
}();

inline std::string describe(TriangleAxes a) {
  return std::string(a.gouraud ? "G1" : "G0") + (a.textured ? "_T1_" : "_T0_") + gpu_axes::blendToken(a.blend) +
         (a.modulated ? "_TM1_MO" : "_TM0_MO") + std::to_string(int(a.depth)) + (a.mask_eval ? "_ME1" : "_ME0");
}

template <TriangleAxes A>
void SpanBlocks::checkRows(std::mt19937& rng) {
  for (int trial = 0; trial < 80; ++trial) {
    const int w = 1 + trial % 20;
    // Every column phase; a quarter of the rows end at or just before the VRAM edge.
    const int32_t x0 = trial % 4 == 3 ? 1024 - w - int32_t(rng() % 3) : int32_t(rng() % 120) * 8 + trial % 8;
    // Half the rows draw over their own texture page, reading their own VRAM row near the
    // pixels they write; the others lie apart from it.
    const bool over = rng() & 1;
    const uint32_t y = over ? rng() % 511 : 256 + rng() % 255;
    const uint32_t columns = 64u << int(A.depth);
    const uint32_t page_x = ((uint32_t(x0) >> 6) - rng() % (columns / 64)) & 15, page_y = y & 256;
    const bool dither = (trial / 2) % 2, window = trial % 5 == 0, mask_set = rng() & 1;
    drawMode(rng, A.depth, dither, window, A.mask_eval, mask_set, over ? page_x | page_y >> 4 : 8);
    if (A.textured) warmCache(rng, A.depth);
    gpu_triangle::IGroup ig{uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
    gpu_triangle::IDeltas d{};
    const auto step = [&](uint32_t range) { return (uint32_t(rng() % (2 * range)) - range) & ~0xFFFu; };
    const bool unit = trial % 3 != 0;
    d.du_dx = unit ? 1u << 24 : step(3u << 24);
    d.dv_dx = unit ? 0 : step(2u << 24);
    d.du_dy = step(1u << 30);
    d.dv_dy = step(1u << 30);
    for (uint32_t* c : {&d.dr_dx, &d.dg_dx, &d.db_dx}) *c = step(1u << 26);
    for (uint32_t* c : {&d.dr_dy, &d.dg_dy, &d.db_dy}) *c = step(1u << 30);
    if (over) {
      // At x0: texture row y, a column a few texels from x0.
      const uint32_t u0 = (((uint32_t(x0) - page_x * 64) & 1023) << (2 - int(A.depth))) + rng() % 33 - 16;
      const uint32_t v0 = y - page_y;
      ig.u = ((u0 & 255) << 24 | (rng() & 0xFFFFFF)) - uint32_t(x0) * d.du_dx - y * d.du_dy;
      ig.v = (v0 << 24 | (rng() & 0xFFFFFF)) - uint32_t(x0) * d.dv_dx - y * d.dv_dy;
    }
    GPU.DrawTimeAvail = 100000;

    const Picture before = picture(y, y + 1);
    gpu_triangle::DrawSpan<gpu_triangle::spanAxes(A)>(&GPU, int32_t(y), x0, x0 + w, ig, d,
                                                       gpu_kernel::WritesIntoTexturePage(&GPU, x0, x0 + w - 1, int32_t(y), int32_t(y)));
    const Picture got = picture(y, y + 1);

    restore(before, y, y + 1);
    const uint16_t mask_or = static_cast<uint16_t>(GPU.MaskSetOR);
    const auto at = [&](uint32_t base, uint32_t dx, uint32_t dy, int32_t x) {
      return (base + uint32_t(x) * dx + y * dy) >> 24;
    };
    if (!A.textured && !A.gouraud) {
      GPU.DrawTimeAvail -= A.blend == Blend::Opaque && !A.mask_eval ? w : w + (w + 1) / 2;
    } else {
      GPU.DrawTimeAvail -= 2 * w;
    }
    for (int32_t x = x0; x < x0 + w; ++x) {
      const int offset = dither ? gpu_test::kDitherOffsets[y & 3][x & 3] : 0;
      // Flat rows keep the colour of the setup.
      const uint32_t colour = A.gouraud ? at(ig.r, d.dr_dx, d.dr_dy, x) | at(ig.g, d.dg_dx, d.dg_dy, x) << 8 |
                                              at(ig.b, d.db_dx, d.db_dy, x) << 16
                                        : ig.r >> 24 | (ig.g >> 24) << 8 | (ig.b >> 24) << 16;
      uint16_t& dst = px(uint32_t(x), y);
      if (A.textured) {
        const uint16_t t = texelModel(A.depth, at(ig.u, d.du_dx, d.du_dy, x), at(ig.v, d.dv_dx, d.dv_dy, x));
        if (t == 0) continue;
        const uint16_t f = A.modulated ? gpu_test::modulateModel(t, colour, offset) : t;
        dst = plotModel(A.blend, A.mask_eval, true, mask_or, dst, f);
      } else {
        // Flat rows are never dithered.
        uint16_t f = 0;
        for (int c = 0; c < 3; ++c)
          f |= static_cast<uint16_t>(std::clamp((int((colour >> (8 * c)) & 0xFF) + (A.gouraud ? offset : 0)) >> 3, 0, 31) << (5 * c));
        dst = plotModel(A.blend, A.mask_eval, false, mask_or, dst, f);
      }
    }
    SCOPED_TRACE(describe(A) + " x " + std::to_string(x0) + " w " + std::to_string(w) + " trial " + std::to_string(trial));
    expectSame(got, picture(y, y + 1), "row");
    if (HasFatalFailure()) return;
  }
}

template <Blend BM>
void SpanBlocks::checkRowsOfBlend(std::mt19937& rng) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (..., (HasFatalFailure() ? void() : checkRows<kSpanAxes<BM>[I]>(rng)));
  }(std::make_index_sequence<kSpanAxes<BM>.size()>{});
}

extern template void SpanBlocks::checkRowsOfBlend<Blend::Opaque>(std::mt19937&);
extern template void SpanBlocks::checkRowsOfBlend<Blend::Avg>(std::mt19937&);
extern template void SpanBlocks::checkRowsOfBlend<Blend::Add>(std::mt19937&);
extern template void SpanBlocks::checkRowsOfBlend<Blend::Sub>(std::mt19937&);
extern template void SpanBlocks::checkRowsOfBlend<Blend::AddQ>(std::mt19937&);

}  // namespace gpu_test
