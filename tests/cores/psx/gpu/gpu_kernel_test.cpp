// The shared per-pixel kernel: blends, the pixel store and mask bit, the texel fetch with its
// cache, the CLUT loads, modulation and the dither table.

#include <array>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_simd.h"
#include "cores/psx/gpu/gpu_texel_line.h"
#include "gpu_fixture.h"

namespace gpu_test {
namespace {

using namespace gpu_kernel;
using Kernel = GpuCore;

int naiveChannel(Blend bm, int b, int f) {
  switch (bm) {
    case Blend::Avg: return (b + f) >> 1;
    case Blend::Add: return std::min(b + f, 31);
    case Blend::Sub: return std::max(b - f, 0);
    case Blend::AddQ: return std::min(b + (f >> 2), 31);
    case Blend::Opaque: break;
  }
  return f;
}

uint16_t naiveBlend(Blend bm, uint16_t b, uint16_t f) {
  uint16_t out = 0x8000;
  for (int c = 0; c < 3; ++c) {
    out |= static_cast<uint16_t>(naiveChannel(bm, (b >> (5 * c)) & 31, (f >> (5 * c)) & 31) << (5 * c));
  }
  return out;
}

template <Blend BM>
void checkBlendExhaustivelyPerChannel() {
  std::mt19937 rng(1234);
  for (int channel = 0; channel < 3; ++channel) {
    for (int b = 0; b < 32; ++b) {
      for (int f = 0; f < 32; ++f) {
        for (int trial = 0; trial < 4; ++trial) {
          const int shift = 5 * channel;
          const uint16_t others_b = static_cast<uint16_t>(rng() & ~(31u << shift) & 0xFFFF);
          const uint16_t others_f = static_cast<uint16_t>(rng() & ~(31u << shift) & 0xFFFF);
          const uint16_t B = static_cast<uint16_t>(others_b | (b << shift));
          const uint16_t F = static_cast<uint16_t>(others_f | (f << shift) | 0x8000);
          ASSERT_EQ(PlotPixelBlend<BM>(B, F), naiveBlend(BM, B, F))
              << "channel " << channel << " b " << b << " f " << f << std::hex << " B " << B
              << " F " << F;
        }
      }
    }
  }
}

TEST_F(Kernel, PackedBlendsEqualThePerChannelRules) {
  checkBlendExhaustivelyPerChannel<Blend::Avg>();
  checkBlendExhaustivelyPerChannel<Blend::Add>();
  checkBlendExhaustivelyPerChannel<Blend::Sub>();
  checkBlendExhaustivelyPerChannel<Blend::AddQ>();
}

// The eight-lane blend gives the packed per-pixel blend in every lane, and passes unflagged
// foregrounds through.
TEST_F(Kernel, EightLaneBlendsEqualThePackedBlend) {
  std::mt19937 rng(31);
  const auto check = [&](auto blend_tag) {
    constexpr Blend BM = decltype(blend_tag)::value;
    for (int trial = 0; trial < 20000; ++trial) {
      alignas(16) uint16_t bg[8], fg[8], out[8];
      for (int k = 0; k < 8; ++k) {
        bg[k] = static_cast<uint16_t>(rng());
        fg[k] = static_cast<uint16_t>(rng());
      }
      // Every channel pair of 0..31 at least once per blend, in lane 0.
      const int b = trial & 31, f = (trial >> 5) & 31, shift = 5 * ((trial >> 10) % 3);
      bg[0] = static_cast<uint16_t>((bg[0] & ~(31 << shift)) | (b << shift));
      fg[0] = static_cast<uint16_t>((fg[0] & ~(31 << shift)) | (f << shift) | 0x8000);
      const __m128i r = gpu_simd::blendFlagged<BM>(_mm_load_si128(reinterpret_cast<const __m128i*>(bg)),
                                                   _mm_load_si128(reinterpret_cast<const __m128i*>(fg)));
      _mm_store_si128(reinterpret_cast<__m128i*>(out), r);
      for (int k = 0; k < 8; ++k) {
        const uint16_t want = (fg[k] & 0x8000) ? PlotPixelBlend<BM>(bg[k], fg[k]) : fg[k];
        ASSERT_EQ(out[k], want) << static_cast<int>(BM) << " " << bg[k] << " " << fg[k];
      }
    }
  };
  check(std::integral_constant<Blend, Blend::Avg>{});
  check(std::integral_constant<Blend, Blend::Add>{});
  check(std::integral_constant<Blend, Blend::Sub>{});
  check(std::integral_constant<Blend, Blend::AddQ>{});
}

TEST_F(Kernel, PixelStoreBlendMaskAndMaskBit) {
  struct Case {
    const char* what;
    uint16_t bg, pixel;
    bool textured, mask_eval;
    uint32_t mask_or;
    uint16_t avg, add, sub, addq, opaque;
  };
  const Case cases[] = {
      // Textured: only texels with bit 15 blend; the result keeps bit 15.
      {"tex blend", 0x0421, 0x801F, true, false, 0, 0x8010, 0x843F, 0x8420, 0x8428, 0x801F},
      {"tex opaque texel", 0x7FFF, 0x001F, true, false, 0, 0x001F, 0x001F, 0x001F, 0x001F, 0x001F},
      {"tex black flag", 0x1234, 0x8000, true, false, 0, 0x890A, 0x9234, 0x9234, 0x9234, 0x8000},
      // Untextured: every pixel blends, bit 15 only from MaskSetOR.
      {"untex", 0x8421, 0x001F, false, false, 0, 0x0010, 0x043F, 0x0420, 0x0428, 0x001F},
      {"untex mask or", 0x0000, 0x7FFF, false, false, 0x8000, 0xBDEF, 0xFFFF, 0x8000, 0x9CE7, 0xFFFF},
      // Mask evaluation: a destination with bit 15 is never written.
      {"protected", 0x8001, 0x7C00, false, true, 0, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001},
      {"unprotected", 0x0001, 0x7C00, false, true, 0, 0x3C00, 0x7C01, 0x0001, 0x1C01, 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GPU.MaskSetOR = c.mask_or;
    const uint16_t want[5] = {c.opaque, c.avg, c.add, c.sub, c.addq};
    const auto run = [&](auto plot) {
      px(3, 600) = c.bg;  // row 600 lands on row 88
      plot(&GPU, 3, 600, c.pixel);
      return px(3, 88);
    };
#define KERNEL_PLOT(BM, I)                                                              \
  if (c.textured && c.mask_eval) { EXPECT_EQ(run(PlotPixel<BM, true, true>), want[I]); }   \
  if (c.textured && !c.mask_eval) { EXPECT_EQ(run(PlotPixel<BM, false, true>), want[I]); } \
  if (!c.textured && c.mask_eval) { EXPECT_EQ(run(PlotPixel<BM, true, false>), want[I]); } \
  if (!c.textured && !c.mask_eval) { EXPECT_EQ(run(PlotPixel<BM, false, false>), want[I]); }
    KERNEL_PLOT(Blend::Opaque, 0)
    KERNEL_PLOT(Blend::Avg, 1)
    KERNEL_PLOT(Blend::Add, 2)
    KERNEL_PLOT(Blend::Sub, 3)
    KERNEL_PLOT(Blend::AddQ, 4)
#undef KERNEL_PLOT
  }
}

// A direct VRAM read of the texel at (u, v), with no cache.
uint16_t directTexel(Depth d, uint32_t u, uint32_t v) {
  const uint32_t col = (u & GPU.TexWindowAndX) + GPU.TexWindowAddX;
  const uint32_t row = (v & GPU.TexWindowAndY) + GPU.TexWindowAddY;
  const uint16_t* r = GPU_get_vram() + row * 1024;
  switch (d) {
    case Depth::Clut4: return GPU.CLUT_Cache[(r[(col >> 2) & 1023] >> ((col & 3) * 4)) & 15];
    case Depth::Clut8: return GPU.CLUT_Cache[(r[(col >> 1) & 1023] >> ((col & 1) * 8)) & 255];
    case Depth::Direct15: return r[col & 1023];
  }
  return 0;
}

uint16_t fetch(Depth d, uint32_t u, uint32_t v) {
  switch (d) {
    case Depth::Clut4: return GetTexel<Depth::Clut4>(&GPU, u, v);
    case Depth::Clut8: return GetTexel<Depth::Clut8>(&GPU, u, v);
    case Depth::Direct15: return GetTexel<Depth::Direct15>(&GPU, u, v);
  }
  return 0;
}

TEST_F(Kernel, TexelFetchWorkedExamples) {
  struct Case {
    uint32_t tpage, window, u, v;
    Depth depth;
    uint32_t index, tag, word_x, word_y;
  };
  const Case cases[] = {
      {0x0A | 0x10, 2 | (3 << 10), 0x35, 0x13, Depth::Clut4, 79, 275 * 1024 + 652, 653, 275},
      {0x0F | (1 << 7), 0, 200, 100, Depth::Clut8, 33, 100 * 1024 + 36, 36, 100},
      {0x05 | 0x10 | (2 << 7), (3 << 5) | (5 << 15), 10, 0x5B, Depth::Direct15, 90,
       331 * 1024 + 328, 330, 331},
  };
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < 1024 * 512; ++i) GPU_get_vram()[i] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 256; ++i) GPU.CLUT_Cache[i] = static_cast<uint16_t>(0x100 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    gp0({0x01000000, 0xE1000000 | c.tpage, 0xE2000000 | c.window});
    GPU.DrawTimeAvail = 100;
    const uint16_t texel = fetch(c.depth, c.u, c.v);
    EXPECT_EQ(GPU.DrawTimeAvail, 96);
    EXPECT_EQ(GPU.TexCache[c.index].Tag, c.tag);
    const uint16_t word = px(c.word_x, c.word_y);
    if (c.depth == Depth::Clut4) { EXPECT_EQ(texel, 0x100 + ((word >> 4) & 0xF)); }
    if (c.depth == Depth::Clut8) { EXPECT_EQ(texel, 0x100 + (word & 0xFF)); }
    if (c.depth == Depth::Direct15) { EXPECT_EQ(texel, word); }
  }
  // U + 1 in the 4-bit example: same line, no charge, the next nibble.
  gp0({0x01000000, 0xE1000000 | 0x0A | 0x10, 0xE2000000 | 2 | (3 << 10)});
  fetch(Depth::Clut4, 0x35, 0x13);
  GPU.DrawTimeAvail = 100;
  EXPECT_EQ(fetch(Depth::Clut4, 0x36, 0x13), 0x100 + ((px(653, 275) >> 8) & 0xF));
  EXPECT_EQ(GPU.DrawTimeAvail, 100);
}

TEST_F(Kernel, CachedFetchEqualsDirectReadAfterInvalidation) {
  std::mt19937 rng(99);
  for (uint32_t i = 0; i < 1024 * 512; ++i) GPU_get_vram()[i] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 256; ++i) GPU.CLUT_Cache[i] = static_cast<uint16_t>(rng());
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t tpage = rng() & 0x1FF;
    const uint32_t window = rng() & 0xFFFFF;
    gp0({0x01000000, 0xE1000000 | tpage, 0xE2000000 | window});
    const Depth d = gpu_axes::depthFor(GPU.TexMode);
    for (int k = 0; k < 300; ++k) {
      const uint32_t u = rng() & 255, v = rng() & 255;
      ASSERT_EQ(fetch(d, u, v), directTexel(d, u, v)) << tpage << " " << window;
    }
  }
}

// Runs of consecutive texels read whole cache lines at once, into memory or as blocks of up to
// eight lanes; they must leave the texels, the cache contents and the charges of fetching the
// same texels one at a time.
TEST_F(Kernel, TexelRunsEqualSingleFetches) {
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < 1024 * 512; ++i) GPU_get_vram()[i] = static_cast<uint16_t>(rng());
  for (int i = 0; i < 256; ++i) GPU.CLUT_Cache[i] = static_cast<uint16_t>(rng());
  const auto check = [&](auto depth_tag) {
    constexpr Depth D = decltype(depth_tag)::value;
    for (int trial = 0; trial < 60; ++trial) {
      const uint32_t window = trial % 3 == 0 ? rng() & 0xFFFFF : 0;
      gp0({0x01000000, 0xE1000000 | static_cast<uint32_t>(rng() & 0x7F) | (static_cast<uint32_t>(D) << 7), 0xE2000000 | window});
      // A half-warm cache: some lines of the rows drawn below already loaded, possibly stale.
      for (int k = 0; k < 64; ++k) GetTexel<D>(&GPU, rng() & 255, rng() & 255);
      for (uint32_t i = 0; i < 1024 * 512; i += 1 + (rng() & 1023)) GPU_get_vram()[i] ^= 0x5555;
      const auto cache0 = std::to_array(GPU.TexCache);
      const uint32_t v = rng() & 255;
      // Pieces of a span, as the span loops ask for them; some wrap past u = 255.
      std::vector<std::pair<uint32_t, int>> pieces;
      uint32_t u = rng() & 255;
      for (int b = 0, n = 1 + static_cast<int>(rng() % 12); b < n; ++b) {
        const int len = 1 + static_cast<int>(rng() % 20);
        pieces.emplace_back(u, len);
        u += static_cast<uint32_t>(len);
      }
      struct Result {
        std::vector<uint16_t> texels;
        std::array<TexCacheEntry, 256> cache;
        int32_t time;
      };
      // 0: one at a time, 1: runs into memory, 2: blocks of at most eight.
      const auto fetchAll = [&](int how) {
        std::copy(cache0.begin(), cache0.end(), GPU.TexCache);
        GPU.DrawTimeAvail = 1000;
        Result r;
        TexelLine<D> line(&GPU);
        for (auto [start, len] : pieces) {
          if (how == 0) {
            for (int k = 0; k < len; ++k) r.texels.push_back(line((start + static_cast<uint32_t>(k)) & 255, v));
          } else if (how == 1) {
            std::vector<uint16_t> out(static_cast<size_t>(len + TexelLine<D>::kRunSlack));
            line.run(start, line.row(v), len, out.data());
            r.texels.insert(r.texels.end(), out.begin(), out.begin() + len);
          } else {
            for (int k = 0; k < len; k += 8) {
              const int n = std::min(8, len - k);
              alignas(16) uint16_t out[8];
              _mm_store_si128(reinterpret_cast<__m128i*>(out), line.block(start + static_cast<uint32_t>(k), line.row(v), n));
              r.texels.insert(r.texels.end(), out, out + n);
              for (int j = n; j < 8; ++j) EXPECT_EQ(out[j], 0) << "unused lane " << j << " of " << n;
            }
          }
        }
        r.cache = std::to_array(GPU.TexCache);
        r.time = GPU.DrawTimeAvail;
        return r;
      };
      const Result want = fetchAll(0);
      for (int how : {1, 2}) {
        const Result got = fetchAll(how);
        ASSERT_EQ(got.texels, want.texels) << "depth " << static_cast<int>(D) << " window " << window << " how " << how;
        ASSERT_EQ(got.time, want.time) << how;
        for (int i = 0; i < 256; ++i) {
          ASSERT_EQ(got.cache[i].Tag, want.cache[i].Tag) << i << " how " << how;
          ASSERT_EQ(0, std::memcmp(got.cache[i].Data, want.cache[i].Data, sizeof got.cache[i].Data)) << i << " how " << how;
        }
      }
    }
  };
  check(std::integral_constant<Depth, Depth::Clut4>{});
  check(std::integral_constant<Depth, Depth::Clut8>{});
  check(std::integral_constant<Depth, Depth::Direct15>{});
}

TEST_F(Kernel, CachedTexelsStayStaleUntilACommandEmptiesTheCache) {
  gp0({0xE1000000 | (2 << 7)});  // 15-bit page at 0,0
  px(4, 0) = 0x1111;
  EXPECT_EQ(fetch(Depth::Direct15, 4, 0), 0x1111);
  gp0({0x02FFFFFF, 0x00000000, 0x00010010});  // fill over the texel: cache keeps the old one
  EXPECT_EQ(fetch(Depth::Direct15, 4, 0), 0x1111);
  gp0({0xE1000000 | (1 << 7)});  // depth 2 -> 1 keeps it too
  gp0({0xE1000000 | (2 << 7)});
  EXPECT_EQ(fetch(Depth::Direct15, 4, 0), 0x1111);
  gp0({0xA0000000, 0x00000008, 0x00010002, 0});  // an upload elsewhere empties it
  EXPECT_EQ(fetch(Depth::Direct15, 4, 0), px(4, 0));
  // Rows 32 apart share an entry and evict each other, at 4 units a miss.
  GPU.DrawTimeAvail = 100;
  for (int i = 0; i < 3; ++i) {
    fetch(Depth::Direct15, 0, 0);
    fetch(Depth::Direct15, 0, 32);
  }
  EXPECT_EQ(GPU.DrawTimeAvail, 100 - 6 * 4);
}

// Which written pixels a texture-cache line of the page may load: the page's columns by depth,
// wrapping past 1023, and its half of VRAM's rows, which written rows reach through & 511.
TEST_F(Kernel, WritesIntoTexturePageEdges) {
  struct Case {
    uint32_t tpage;  // page x / 64, bit 4 rows 256.., depth << 7
    int32_t x0, x1, y0, y1;
    bool hit;
  };
  constexpr uint32_t k8 = 1u << 7, k15 = 2u << 7, k3 = 3u << 7, kLow = 0x10;
  const Case cases[] = {
      // Columns of a page at 960: 64 at 4 bits, 128 and 256 wrapping to 0.
      {15, 960, 960, 0, 0, true}, {15, 1023, 1023, 0, 0, true}, {15, 959, 959, 0, 0, false}, {15, 0, 0, 0, 0, false},
      {15 | k8, 63, 63, 0, 0, true}, {15 | k8, 64, 64, 0, 0, false}, {15 | k8, 959, 959, 0, 0, false},
      {15 | k15, 191, 191, 0, 0, true}, {15 | k15, 192, 959, 0, 0, false}, {15 | k3, 191, 191, 0, 0, true},
      {15 | k15, 100, 1000, 0, 0, true}, {15 | k15, 0, 1023, 0, 0, true},
      // Pages at 0 and 512: a range ending just before or starting just after.
      {0, 63, 63, 5, 5, true}, {0, 64, 1023, 5, 5, false}, {8 | k8, 400, 511, 5, 5, false}, {8 | k8, 500, 512, 5, 5, true},
      {8 | k8, 639, 700, 5, 5, true}, {8 | k8, 640, 1023, 5, 5, false}, {8 | k15, 768, 768, 5, 5, false},
      // Rows: page rows 0..255 or 256..511; drawn rows wrap at 512.
      {k15, 0, 0, 255, 255, true}, {k15, 0, 0, 256, 256, false}, {k15, 0, 0, 511, 511, false},
      {k15, 0, 0, 512, 512, true}, {k15, 0, 0, 767, 767, true}, {k15, 0, 0, 768, 1023, false},
      {k15 | kLow, 0, 0, 255, 255, false}, {k15 | kLow, 0, 0, 256, 256, true}, {k15 | kLow, 0, 0, 1023, 1023, true},
      {k15 | kLow, 0, 0, 512, 767, false}, {k15 | kLow, 0, 0, 100, 255, false}, {k15 | kLow, 0, 0, 200, 300, true},
      // Exactly one half's 256 rows, and ranges touching both through the wrap.
      {k15, 0, 0, 256, 511, false}, {k15 | kLow, 0, 0, 0, 255, false}, {k15, 0, 0, 257, 512, true},
      {k15 | kLow, 0, 0, 511, 767, true}, {k15, 0, 0, 300, 811, true}, {k15 | kLow, 0, 0, 0, 511, true},
      // Rows hit but columns miss, and the reverse.
      {4 | kLow, 100, 200, 300, 300, false}, {4, 300, 300, 300, 300, false}, {4, 256, 256, 255, 255, true},
  };
  for (uint32_t window : {0u, 0xFFFFFu, 0x1084Au}) {  // a window only narrows the page
    for (const Case& c : cases) {
      gp0({0xE1000000 | c.tpage, 0xE2000000 | window});
      EXPECT_EQ(WritesIntoTexturePage(&GPU, c.x0, c.x1, c.y0, c.y1), c.hit)
          << std::hex << "tpage " << c.tpage << std::dec << " x " << c.x0 << ".." << c.x1 << " y " << c.y0 << ".."
          << c.y1 << " window " << window;
    }
  }
  // Every line any texel of any page and window loads is a pixel the check counts.
  std::mt19937 rng(11);
  for (uint32_t tpage = 0; tpage < 0x200; tpage += 1 + rng() % 3) {
    const uint32_t window = rng() % 4 == 0 ? 0 : rng() & 0xFFFFF;
    gp0({0x01000000, 0xE1000000 | tpage, 0xE2000000 | window});
    const Depth d = gpu_axes::depthFor(GPU.TexMode);
    for (uint32_t v : {0u, 255u, uint32_t(rng() & 255)})
      for (uint32_t u = 0; u < 256; ++u) {
        const uint32_t col = (u & GPU.TexWindowAndX) + GPU.TexWindowAddX, row = (v & GPU.TexWindowAndY) + GPU.TexWindowAddY;
        const uint32_t tag = d == Depth::Clut4   ? TexCacheLine<Depth::Clut4>(&GPU, col, row).Tag
                             : d == Depth::Clut8 ? TexCacheLine<Depth::Clut8>(&GPU, col, row).Tag
                                                 : TexCacheLine<Depth::Direct15>(&GPU, col, row).Tag;
        const int32_t x = int32_t(tag & 1023), y = int32_t((tag >> 10) & 511);
        for (int32_t k = 0; k < 4; ++k)
          ASSERT_TRUE(WritesIntoTexturePage(&GPU, x + k, x + k, y, y)) << "tpage " << tpage << " window " << window << " u " << u << " v " << v;
      }
  }
}

TEST_F(Kernel, ClutLoadsTagsChargesAndWrap) {
  for (uint32_t x = 0; x < 1024; ++x) px(x, 511) = static_cast<uint16_t>(x);
  for (uint32_t x = 0; x < 1024; ++x) px(x, 0) = static_cast<uint16_t>(0x4000 | x);
  struct Step {
    bool eight_bit;
    uint32_t clut;
    uint32_t key;
    int charge;
  };
  const Step steps[] = {
      {false, 0x0000, 0x0000, 16},           // tag starts all ones: clut 0 loads
      {false, 0x8000, 0x0000, 0},            // bit 15 ignored
      {true, 0x0000, 0x10000, 256},          // same word at 8 bits loads again
      {false, 0x0000, 0x0000, 16},           // and back
      {true, 0x7FFF, 0x17FFF, 256},          // row 511, columns 1008.. wrapping to 0
      {true, 0xFFFF, 0x17FFF, 0},
      {true, 0x0031, 0x10031, 256},          // columns 784..1023 then 0..15 of row 0
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.clut);
    GPU.DrawTimeAvail = 1000;
    if (s.eight_bit) {
      Update_CLUT_Cache_TM1(&GPU, s.clut);
    } else {
      Update_CLUT_Cache_TM0(&GPU, s.clut);
    }
    EXPECT_EQ(GPU.CLUT_Cache_Key, s.key);
    EXPECT_EQ(GPU.DrawTimeAvail, 1000 - s.charge);
  }
  EXPECT_EQ(GPU.CLUT_Cache[0], 0x4000 | 784);
  EXPECT_EQ(GPU.CLUT_Cache[239], 0x4000 | 1023);
  EXPECT_EQ(GPU.CLUT_Cache[240], 0x4000 | 0);
  EXPECT_EQ(GPU.CLUT_Cache[255], 0x4000 | 15);
  Update_CLUT_Cache_TM1(&GPU, 0x7FFF);
  EXPECT_EQ(GPU.CLUT_Cache[15], 1023);
  EXPECT_EQ(GPU.CLUT_Cache[16], 0);
  EXPECT_EQ(GPU.CLUT_Cache[255], 239);
  // A 4-bit load over an 8-bit palette leaves entries 16..255 alone.
  Update_CLUT_Cache_TM0(&GPU, 0x0000);
  EXPECT_EQ(GPU.CLUT_Cache[0], 0x4000);
  EXPECT_EQ(GPU.CLUT_Cache[16], 0);
  // A palette rewritten in VRAM is not seen until the cache is cleared.
  px(0, 0) = 0x7777;
  Update_CLUT_Cache_TM0(&GPU, 0x0000);
  EXPECT_EQ(GPU.CLUT_Cache[0], 0x4000);
  gp0({0x01000000});
  Update_CLUT_Cache_TM0(&GPU, 0x0000);
  EXPECT_EQ(GPU.CLUT_Cache[0], 0x7777);
}

TEST_F(Kernel, ModulationMatchesItsClosedForm) {
  const uint8_t* neutral = DitherRow(&GPU, false, 0, 0);
  for (uint32_t t = 0; t < 32; ++t) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint16_t texel = static_cast<uint16_t>(t | (t << 5) | (t << 10));
      const uint32_t want = std::min<uint32_t>((t * c) >> 7, 31);
      ASSERT_EQ(ModulateTexel(neutral, texel, c, c, c), want | (want << 5) | (want << 10))
          << t << " " << c;
    }
  }
  for (uint32_t texel = 0; texel < 0x10000; ++texel) {
    ASSERT_EQ(ModulateTexel(neutral, static_cast<uint16_t>(texel), 0x80, 0x80, 0x80), texel);
  }
  struct Case {
    uint16_t texel;
    uint32_t r, g, b;
    uint16_t want;
  };
  const Case cases[] = {
      {0x7FFF, 64, 128, 255, 0x7FEF}, {0x3DEF, 255, 255, 255, 0x77BD},
      {0x4210, 255, 255, 255, 0x7FFF}, {0x001E, 0x85, 0, 0, 0x001F},
      {0x7FFF, 0, 0, 0, 0x0000},      {0x8001, 0, 0, 0, 0x8000},
      {0x4210, 0x40, 0x80, 0xFF, 0x7E08},
  };
  for (const Case& c : cases) EXPECT_EQ(ModulateTexel(neutral, c.texel, c.r, c.g, c.b), c.want);
}

TEST_F(Kernel, DitherTableAndPatterns) {
  const int kOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int v = 0; v < 512; ++v)
        ASSERT_EQ(GPU.DitherTable[y][x][v], std::clamp((v + kOffsets[y][x]) >> 3, 0, 31));
  // Red field 31 at colour 128 dithers to 30 where the offset is negative.
  const int want[4][4] = {{30, 31, 30, 31}, {31, 30, 31, 30}, {30, 31, 30, 31}, {31, 30, 31, 30}};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(ModulateTexel(DitherRow(&GPU, true, x, y), 0x001F, 128, 128, 128), want[y][x]);
  // Texel channel 10 at colour 128: 9 at cell (0, 0), 10 at cell (0, 3).
  EXPECT_EQ(ModulateTexel(DitherRow(&GPU, true, 0, 0), 10, 128, 128, 128) & 31, 9);
  EXPECT_EQ(ModulateTexel(DitherRow(&GPU, true, 3, 0), 10, 128, 128, 128) & 31, 10);
}

TEST_F(Kernel, LineSkipFollowsTheDisplayedFieldParity) {
  struct Case {
    uint32_t mode;
    bool dfe;
    uint32_t ystart;
    bool readout;
    bool skips_even;
    bool skips_odd;
  };
  const Case cases[] = {
      {0x24, false, 0, false, true, false}, {0x24, false, 0, true, false, true},
      {0x24, false, 1, false, false, true}, {0x24, true, 0, false, false, false},
      {0x20, false, 0, false, false, false}, {0x04, false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    GPU.DisplayMode = c.mode;
    GPU.dfe = c.dfe;
    GPU.DisplayFB_YStart = c.ystart;
    GPU.field_ram_readout = c.readout;
    EXPECT_EQ(LineSkipTest(&GPU, 10), c.skips_even);
    EXPECT_EQ(LineSkipTest(&GPU, 11), c.skips_odd);
  }
}

}  // namespace
}  // namespace gpu_test
