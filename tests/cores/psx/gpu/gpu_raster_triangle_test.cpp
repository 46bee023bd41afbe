// Triangle rasterizer: coverage against an exact-arithmetic oracle, vertex order, shared
// edges, the drawing area, interpolants at the vertices and the worked examples.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_triangle.h"
#include "tests/cores/psx/gpu/gpu_fixture.h"
#include "tests/cores/psx/gpu/gpu_raster_model.h"

namespace {

using gpu_axes::Blend;
using gpu_axes::Depth;
using gpu_test::GpuCore;
using gpu_test::kSentinel;
using gpu_triangle::TriangleAxes;

// Signed coordinates, so differences between vertices can be taken directly. They are cut to the
// command format only when pos packs them.
struct Pt {
  int32_t x, y;
};

// Packs y from bit 16 and x from bit 0, each cut to 11 bits, so a negative coordinate goes out as
// its two's complement: (-1, 2) becomes 0x000207FF.
uint32_t pos(Pt p) { return (static_cast<uint32_t>(p.y & 0x7FF) << 16) | static_cast<uint32_t>(p.x & 0x7FF); }

// Exact coverage: rows A.y..C.y-1, columns from the left edge crossing (inclusive) to the right
// one (exclusive), decided with integer cross-products only.
bool covers(std::array<Pt, 3> t, int32_t c, int32_t y) {
  // The order of vertices on equal rows does not matter. With a flat top, swapping A and B flips
  // the sign of the cross-product and swaps the two edges' roles, which gives the same columns.
  std::sort(t.begin(), t.end(), [](Pt a, Pt b) { return a.y < b.y; });
  const Pt A = t[0], B = t[1], C = t[2];
  if (y < A.y || y >= C.y) return false;
  // Positive when B lies to the right of the long edge A-C: (0,0), (10,0), (0,10) gives 10 * 10 -
  // 0 = 100. Zero means collinear vertices, which cover nothing. The 64-bit products keep the sign
  // exact.
  const int64_t cross = int64_t(B.x - A.x) * (C.y - A.y) - int64_t(C.x - A.x) * (B.y - A.y);
  if (cross == 0) return false;
  // The row test above has already placed y in A.y..C.y-1, so whichever edge is picked spans at
  // least one row. That meets the p.y < q.y condition of rightOf, whose comparison would flip or
  // collapse otherwise.
  const Pt P = y < B.y ? A : B, Q = y < B.y ? B : C;  // the short edge at this row
  // c >= crossing of edge (p, q) at y, for p.y < q.y.
  const auto rightOf = [&](Pt p, Pt q) { return int64_t(c - p.x) * (q.y - p.y) >= int64_t(q.x - p.x) * (y - p.y); };
  const bool short_right = cross > 0;
  const bool after_long = rightOf(A, C), after_short = rightOf(P, Q);
  // The left edge is inclusive and the right one exclusive, so neighbours never share a pixel. For
  // (0,0), (10,0), (0,10) at row 3, the long edge crosses at 0 and the short one at 7, which
  // covers columns 0 to 6.
  return short_right ? (after_long && !after_short) : (after_short && !after_long);
}

// Drives the rasterizer through the command port, so these tests also exercise command decoding.
// Coverage is read back by comparing VRAM with kSentinel, so a drawn colour must differ from it.
class TriangleTest : public GpuCore {
 protected:
  // Both corners are inclusive. x fills the low ten bits and y starts at bit 10, so the arguments
  // must be non-negative and fit VRAM.
  static void area(int x0, int y0, int x1, int y1) {
    gp0({0xE3000000u | (uint32_t(y0) << 10) | uint32_t(x0), 0xE4000000u | (uint32_t(y1) << 10) | uint32_t(x1)});
  }
  // The colour shares its word with the opcode in the top byte, so it must stay within 24 bits.
  static void flat(std::array<Pt, 3> t, uint32_t colour = 0x00FFFFFF) {
    gp0({0x20000000u | colour, pos(t[0]), pos(t[1]), pos(t[2])});
  }
};

// Vertices may coincide or be collinear, so callers also cover degenerate triangles. The
// generator's sequence is fixed by the standard but the distributions' mapping is not, so the
// shapes can differ between standard libraries.
std::array<Pt, 3> randomTriangle(std::mt19937& rng, int w, int h) {
  std::uniform_int_distribution<int> dx(0, w - 1), dy(0, h - 1);
  return {Pt{dx(rng), dy(rng)}, Pt{dx(rng), dy(rng)}, Pt{dx(rng), dy(rng)}};
}

TEST_F(TriangleTest, RandomTrianglesCoverExactlyTheOraclePixels) {
  std::mt19937 rng(1234);
  area(0, 0, 1023, 511);
  for (int n = 0; n < 150; ++n) {
    // Mostly small triangles, some spanning most of the accepted size.
    const int span = n % 5 == 0 ? 500 : 40;
    auto t = randomTriangle(rng, span, span);
    // The shift leaves untouched columns and rows around the triangle, where stray writes show up.
    // With a span of 500 the largest y is 499 + 4 = 503, still inside the 512 rows.
    for (Pt& p : t) p.x += 100, p.y += 4;
    fillVram(kSentinel);
    flat(t);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x)
        ASSERT_EQ(px(x, y) != kSentinel, covers(t, x, y))
            << "pixel " << x << "," << y << " of (" << t[0].x << "," << t[0].y << ") (" << t[1].x << ","
            << t[1].y << ") (" << t[2].x << "," << t[2].y << ")";
  }
}

TEST_F(TriangleTest, EveryVertexOrderCoversTheSamePixels) {
  std::mt19937 rng(99);
  area(0, 0, 1023, 511);
  for (int n = 0; n < 40; ++n) {
    auto t = randomTriangle(rng, 60, 60);
    // next_permutation visits every order only when it starts from the sorted one. The identity
    // order is drawn before the loop as the reference, and the loop adds the other five.
    std::array<int, 3> order{0, 1, 2};
    fillVram(kSentinel);
    flat(t);
    const auto first = touched();
    while (std::next_permutation(order.begin(), order.end())) {
      fillVram(kSentinel);
      flat({t[order[0]], t[order[1]], t[order[2]]});
      ASSERT_EQ(touched(), first);
    }
  }
}

TEST_F(TriangleTest, TrianglesSharingAnEdgeDrawEachPixelOnce) {
  std::mt19937 rng(7);
  area(0, 0, 1023, 511);
  gp0({0xE1000020});  // additive blending
  for (int n = 0; n < 60; ++n) {
    auto t = randomTriangle(rng, 80, 80);
    std::uniform_int_distribution<int> d(0, 79);
    const Pt fourth{d(rng), d(rng)};
    fillVram(0);
    // Red 8 per triangle: a pixel drawn twice would read 2.
    gp0({0x22000008, pos(t[0]), pos(t[1]), pos(t[2])});
    // The edge t[1]-t[2] is common to both triangles. The fourth vertex is random and may fall on
    // the same side as t[0], in which case the two really overlap.
    gp0({0x22000008, pos(t[1]), pos(t[2]), pos(fourth)});
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 80; ++x) {
        const bool a = covers(t, x, y), b = covers({t[1], t[2], fourth}, x, y);
        // The expected value is a sum, so a true overlap must read 2 while a pixel on the shared
        // edge must belong to exactly one side. A gap would read 0 and a double draw 2.
        ASSERT_EQ(px(x, y), (a ? 1 : 0) + (b ? 1 : 0)) << x << "," << y;
      }
  }
}

TEST_F(TriangleTest, PixelsOutsideTheDrawingAreaKeepTheSentinel) {
  std::mt19937 rng(42);
  for (int n = 0; n < 60; ++n) {
    std::uniform_int_distribution<int> c(0, 120);
    int x0 = c(rng), x1 = c(rng), y0 = c(rng), y1 = c(rng);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // The limits are ordered first because the area is given as its top-left and bottom-right
    // corners. Triangles reach 127 and the scan 129 while the area ends at 120 at most, so spill
    // past the right and bottom limits is seen too.
    area(x0, y0, x1, y1);
    auto t = randomTriangle(rng, 128, 128);
    fillVram(kSentinel);
    flat(t);
    for (int y = 0; y < 130; ++y)
      for (int x = 0; x < 130; ++x) {
        const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
        ASSERT_EQ(px(x, y) != kSentinel, inside && covers(t, x, y)) << x << "," << y;
      }
  }
}

// ---- Interpolants. -----------------------------------------------------------------------

TEST(TriangleInterpolants, TopByteAtEachVertexIsThatVertexsValue) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> cx(-600, 600), cy(-300, 300), byte(0, 255);
  int checked = 0;
  for (int n = 0; n < 5000; ++n) {
    TriangleVertex p[3] = {};
    // Moving the whole triangle by a signed offset makes the extrapolation back to the origin pass
    // through negative coordinates and wrap.
    const int ox = cx(rng), oy = cy(rng);
    for (auto& v : p) {
      v.x = ox + std::uniform_int_distribution<int>(0, 1023)(rng);
      v.y = oy + std::uniform_int_distribution<int>(0, 511)(rng);
      v.u = byte(rng);
      v.v = byte(rng) - 1;  // the one-row adjustment may lower v to -1
      v.r = byte(rng);
      v.g = byte(rng);
      v.b = byte(rng);
    }
    // The result is an index into the sorted array, not the input order, so it must be used with p
    // after the sort.
    const unsigned core = gpu_triangle::sortVertices(p);
    const int32_t D = gpu_triangle::denominator(p);
    // The gradients are quotients over D, so triangles without area have to be skipped before
    // interpolants is called.
    if (p[0].y == p[2].y || D == 0) continue;
    gpu_triangle::IGroup ig;
    gpu_triangle::IDeltas d;
    gpu_triangle::interpolants<true, true>(p, core, D, ig, d);
    for (const auto& v : p) {
      // The base is the value at pixel (0, 0), and everything runs modulo 2^32 in 8.24. Casting a
      // negative coordinate to unsigned is therefore harmless: the wraps cancel and the top byte
      // is the whole part.
      const auto at = [&](uint32_t base, uint32_t dx, uint32_t dy) {
        return (base + uint32_t(v.x) * dx + uint32_t(v.y) * dy) >> 24;
      };
      ASSERT_EQ(at(ig.u, d.du_dx, d.du_dy), uint32_t(v.u) & 255);
      // The mask matters for v = -1, which must come back as 255.
      ASSERT_EQ(at(ig.v, d.dv_dx, d.dv_dy), uint32_t(v.v) & 255);
      ASSERT_EQ(at(ig.r, d.dr_dx, d.dr_dy), uint32_t(v.r));
      ASSERT_EQ(at(ig.g, d.dg_dx, d.dg_dy), uint32_t(v.g));
      ASSERT_EQ(at(ig.b, d.db_dx, d.db_dy), uint32_t(v.b));
    }
    ++checked;
  }
  // Guards against the skip above quietly emptying the test: at least 4001 of the 5000 triangles
  // must have been compared.
  EXPECT_GT(checked, 4000);
}

TEST(TriangleInterpolants, SortKeepsTiesInOrderAndFollowsTheCoreVertex) {
  // Core vertex by input x (ties: 1 over 0, 2 over 1, 0 over 2), all rows distinct.
  struct Case {
    int x0, x1, x2;
    unsigned core_input;
  };
  for (const Case& c : {Case{5, 5, 9, 1}, Case{5, 9, 5, 0}, Case{9, 5, 5, 2}, Case{5, 5, 5, 2}, Case{8, 3, 9, 1}}) {
    TriangleVertex p[3] = {};
    const int ys[3] = {30, 10, 20};
    const int xs[3] = {c.x0, c.x1, c.x2};
    // u carries the input index through the sort, so the checks can tell which input vertex ended
    // up in each place.
    for (int i = 0; i < 3; ++i) p[i].x = xs[i], p[i].y = ys[i], p[i].u = i;
    const unsigned core = gpu_triangle::sortVertices(p);
    EXPECT_EQ(p[0].y, 10);
    EXPECT_EQ(p[1].y, 20);
    EXPECT_EQ(p[2].y, 30);
    // The core is the leftmost vertex. In the last case x is 8, 3, 9, so input 1 is the core; its
    // row 10 sorts first, which makes its sorted index 0.
    EXPECT_EQ(p[core].u, int(c.core_input)) << c.x0 << " " << c.x1 << " " << c.x2;
  }
  TriangleVertex tie[3] = {};
  tie[0].y = 5, tie[0].u = 0, tie[1].y = 5, tie[1].u = 1, tie[2].y = 0, tie[2].u = 2;
  gpu_triangle::sortVertices(tie);
  EXPECT_EQ(tie[0].u, 2);
  EXPECT_EQ(tie[1].u, 0);
  EXPECT_EQ(tie[2].u, 1);
}

TEST(TriangleInterpolants, FlatTexturedWorkedExamples) {
  struct Case {
    TriangleVertex vertices[3];
    int32_t du_dx, du_dy, dv_dx, dv_dy;  // in 1/4096 texel
    uint32_t u, v, r;                     // origin values, 8.24
  };
  // In the first case u is 0 at x 10 and gains one per pixel, so with the half-texel bias the
  // origin holds 0.5 - 10 = -9.5, which wraps to 246.5, or 0xF6800000. v gives 0.5 - 20 = -19.5,
  // wrapped to 236.5. Red is constant and only gets the half.
  const Case cases[] = {
      // one texel per pixel: u 246.5, v 236.5, r 128.5 at the origin
      {{{10, 20, 0, 0, 128, 64, 32, {}}, {30, 20, 20, 0, 128, 64, 32, {}}, {10, 40, 0, 20, 128, 64, 32, {}}},
       4096, 0, 0, 4096, 0xF6800000, 0xEC800000, 0x80800000},
      // -1/3 texel per pixel truncates to -1365/4096
      {{{0, 0, 1, 0, 0, 0, 0, {}}, {3, 0, 0, 0, 0, 0, 0, {}}, {0, 3, 1, 0, 0, 0, 0, {}}}, -1365, 0, 0, 0, 0x01800000,
       0x00800000, 0x00800000},
  };
  for (const Case& c : cases) {
    TriangleVertex p[3] = {c.vertices[0], c.vertices[1], c.vertices[2]};
    const unsigned core = gpu_triangle::sortVertices(p);
    gpu_triangle::IGroup ig;
    gpu_triangle::IDeltas d;
    gpu_triangle::interpolants<true, false>(p, core, gpu_triangle::denominator(p), ig, d);
    // The table has 12 fraction bits and the steps 24, hence the factor 4096. The comparison also
    // requires the low 12 bits of a step to be zero.
    EXPECT_EQ(int32_t(d.du_dx), c.du_dx * 4096);
    EXPECT_EQ(int32_t(d.du_dy), c.du_dy * 4096);
    EXPECT_EQ(int32_t(d.dv_dx), c.dv_dx * 4096);
    EXPECT_EQ(int32_t(d.dv_dy), c.dv_dy * 4096);
    EXPECT_EQ(ig.u, c.u);
    EXPECT_EQ(ig.v, c.v);
    EXPECT_EQ(ig.r, c.r);
  }
}

TEST(TriangleInterpolants, StepsTruncateTowardZero) {
  // u rising or falling by 10 over 3 pixels: +-13653/4096, never -13654.
  for (int sign : {1, -1}) {
    TriangleVertex p[3] = {};
    p[0] = {10, 20, 5, 7, 0, 0, 0, {}};
    p[1] = {13, 20, 5 + 10 * sign, 7, 0, 0, 0, {}};
    p[2] = {10, 24, 5, 15, 0, 0, 0, {}};
    const unsigned core = gpu_triangle::sortVertices(p);
    gpu_triangle::IGroup ig;
    gpu_triangle::IDeltas d;
    gpu_triangle::interpolants<true, false>(p, core, gpu_triangle::denominator(p), ig, d);
    // 10 / 3 * 4096 is 13653.33. Rounding down would agree for the rising case but give -13654 for
    // the falling one, so both signs are needed.
    EXPECT_EQ(int32_t(d.du_dx), sign * 13653 * 4096);
    EXPECT_EQ(d.dv_dy, 2u << 24);
  }
}

TEST(TriangleInterpolants, DivisionsWithoutIntegerDivideAreExact) {
  // Every edge step the walk can take: |dx| < 1024, 0 < dy < 512, against 64-bit division.
  for (int32_t dx = -1023; dx <= 1023; ++dx)
    for (int32_t dy = 1; dy < 512; ++dy) {
      // The bias of dy - 1 away from zero makes the truncating division round away from zero: 1 /
      // 3 gives (2^32 + 2) / 3 = 1431655766, where plain truncation would give 1431655765.
      const int64_t n = int64_t{dx} * (int64_t{1} << 32) + (dx < 0 ? -(dy - 1) : dx > 0 ? dy - 1 : 0);
      ASSERT_EQ(gpu_triangle::MakePolyXFPStep(dx, dy), n / dy) << dx << " / " << dy;
    }

  // The gradient quotients: any 32-bit numerator over any non-zero 32-bit divisor, truncated
  // toward zero and wrapped to 32 bits.
  const auto check = [](int32_t n, int32_t d) {
    const gpu_triangle::ExactDivider divider(d);
    // The 64-bit division is needed for INT32_MIN / -1, whose quotient 2^31 overflows 32 bits and
    // must wrap to 0x80000000. A failed assertion leaves only this lambda, so the loops go on with
    // the next pair.
    ASSERT_EQ(divider(n), static_cast<uint32_t>(int64_t{n} / d)) << n << " / " << d;
  };
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  const int32_t divisors[] = {1, -1, 2, -2, 3, -3, 7, 4096, -4095, 1045506, -1045506, 65537, kMax, kMin, kMin + 1};
  for (int32_t d : divisors) {
    // The last k is the largest multiple that fits. The divisor is widened before it is negated,
    // since -INT32_MIN does not fit in 32 bits.
    for (int32_t n : {0, 1, -1, 2, -2, kMax, kMin, kMin + 1, kMax - 1}) check(n, d);
    // Exact multiples and their neighbours, where a quotient rounded low would truncate wrong.
    for (int64_t k : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{1000}, int64_t{kMax} / (d < 0 ? -int64_t{d} : d)}) {
      // With d 7 and k 1000, 7000 must give 1000 and 6999 must give 999; a reciprocal slightly too
      // small would turn the first into 999 as well. Both signs are tried and sums outside 32 bits
      // are dropped.
      for (int64_t m : {k * d, -k * d})
        for (int64_t e : {-1, 0, 1})
          if (m + e >= kMin && m + e <= kMax) check(static_cast<int32_t>(m + e), d);
    }
  }
  std::mt19937 rng(2024);
  for (int i = 0; i < 200000; ++i) {
    // The random shift spreads the magnitudes over all bit lengths instead of leaving nearly all
    // values close to 2^32. The divisor is shifted as a signed value and so keeps its sign.
    const int32_t n = static_cast<int32_t>(rng() >> (rng() % 32));
    int32_t d = static_cast<int32_t>(rng()) >> (rng() % 32);
    if (d == 0) d = 1;
    check(i % 2 ? n : static_cast<int32_t>(0u - static_cast<uint32_t>(n)), d);
    // Quotients that come out whole.
    const int32_t small = static_cast<int32_t>(rng() % 2000001) - 1000000;
    // The product stays below 2^31, as 2047 * 1000000 is the largest magnitude, so the unsigned
    // multiplication yields the exact signed multiple.
    if (small != 0) check(static_cast<int32_t>((rng() % 2048) * uint32_t(small)), small);
  }
}

// ---- Worked examples: pixels and draw-time charges. ------------------------------------------

class TriangleExamples : public TriangleTest {
 protected:
  // Calls the rasterizer variant directly, bypassing the command port, and returns the draw time
  // it used up. The array is taken by value, so a caller can reuse its vertices for several
  // variants.
  template <TriangleAxes A>
  int32_t draw(std::array<TriangleVertex, 3> v) {
    const int32_t before = GPU.DrawTimeAvail;
    gpu_triangle::DrawTriangle<A>(&GPU, v.data());
    return before - GPU.DrawTimeAvail;
  }
  // The argument order is r, b, u, v, unlike the fields, which put the texel coordinates before
  // the colours. Green is fixed at 0.
  static TriangleVertex at(int x, int y, int r = 0, int b = 0, int u = 0, int vv = 0) {
    return TriangleVertex{x, y, u, vv, r, 0, b, {}};
  }
};

// The fields are gouraud, textured, blend, modulated, depth and mask check, in that order. The
// depth of an untextured variant is only a filler.
constexpr TriangleAxes kGouraud{true, false, Blend::Opaque, false, Depth::Clut4, false};
constexpr TriangleAxes kFlat{false, false, Blend::Opaque, false, Depth::Clut4, false};
constexpr TriangleAxes kFlatMasked{false, false, Blend::Opaque, false, Depth::Clut4, true};
constexpr TriangleAxes kFlatAvg{false, false, Blend::Avg, false, Depth::Clut4, false};
constexpr TriangleAxes kRaw15{true, true, Blend::Opaque, false, Depth::Direct15, false};
constexpr TriangleAxes kFlatRaw15Avg{false, true, Blend::Avg, false, Depth::Direct15, false};

TEST_F(TriangleExamples, GouraudRightTriangleShadesAndCharges) {
  area(0, 0, 1023, 511);
  // The rows hold 10, 9, down to 1 pixels, 55 in all, and each costs two.
  EXPECT_EQ(draw<kGouraud>({at(0, 0, 0, 0), at(10, 0, 255, 0), at(0, 10, 0, 255)}), 110);
  EXPECT_EQ(touched().size(), 55u);
  // The ramp is 255 / 10 = 25.5 per pixel plus the starting half, truncated: 0.5 + 25.5 = 26, then
  // 51.5 gives 51. The pixels keep the top five bits of these.
  const int bytes[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(px(i, 0) & 0x1F, bytes[i] >> 3) << i;       // red along row 0
    EXPECT_EQ(px(0, i) >> 10 & 0x1F, bytes[i] >> 3) << i;  // blue down column 0
    EXPECT_EQ(px(9 - i, i) != kSentinel, true);
    EXPECT_EQ(px(10 - i, i), kSentinel);
  }
}

TEST_F(TriangleExamples, RowsOutsideTheDrawingAreaCostTwoOnTheNearSide) {
  struct Case {
    std::array<TriangleVertex, 3> v;
    int clip_y0, clip_y1;
    int32_t charge;
    std::vector<int> rows;  // rows drawn, in the order first written
  };
  // In the first case five skipped rows cost 10, and rows 5 to 7 hold 5 + 4 + 3 = 12 pixels at two
  // each, so 34. In the second, five skipped rows cost 10 and the rows of 12, 9 and 6 pixels cost
  // 54, so 64.
  const Case cases[] = {
      // core on top: rows 0-4 cost 2 each, 5-7 drawn, row 8 ends the walk
      {{at(0, 0), at(10, 0), at(0, 10)}, 5, 7, 34, {5, 6, 7}},
      // core at the bottom: 9..5 cost 2, then 4, 3, 2 drawn and row 1 ends it
      {{at(10, 0), at(20, 5), at(0, 10)}, 2, 4, 64, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    fillVram(kSentinel);
    area(0, c.clip_y0, 1023, c.clip_y1);
    EXPECT_EQ(draw<kGouraud>(c.v), c.charge);
    std::vector<int> rows;
    for (auto [x, y] : touched())
      if (std::find(rows.begin(), rows.end(), y) == rows.end()) rows.push_back(y);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(TriangleExamples, DegenerateTrianglesDrawAndChargeNothing) {
  area(0, 0, 1023, 511);
  // The first triangle has all vertices on one row, the second has them on one diagonal and so a
  // zero denominator.
  EXPECT_EQ(draw<kGouraud>({at(0, 5), at(10, 5), at(20, 5)}), 0);
  EXPECT_EQ(draw<kGouraud>({at(0, 0), at(5, 5), at(10, 10)}), 0);
  EXPECT_TRUE(touched().empty());
}

TEST_F(TriangleExamples, FlatSpanChargesDependOnTheVariant) {
  area(0, 0, 1023, 511);
  // One row of 20 pixels: w opaque, w + (w+1)/2 with a mask check or blending, 2w gouraud.
  const std::array<TriangleVertex, 3> row{at(0, 0), at(20, 0), at(0, 1)};
  EXPECT_EQ(draw<kFlat>(row), 20);
  EXPECT_EQ(draw<kFlatMasked>(row), 30);
  EXPECT_EQ(draw<kFlatAvg>(row), 30);
  EXPECT_EQ(draw<kGouraud>(row), 40);
}

class TexturedExamples : public TriangleExamples {
 protected:
  void SetUp() override {
    TriangleExamples::SetUp();
    area(0, 0, 1023, 511);
    // The base SetUp must run first, as this selects the texture page on top of the state it
    // leaves.
    gp0({0xE1000000 | (2u << 7) | 8});  // 15-bit page at x 512
    // Texel (u, v) reads back as 1 + u + 256 v.
    for (int v = 0; v < 64; ++v)
      for (int u = 0; u < 256; ++u) px(512 + u, v) = static_cast<uint16_t>(1 + u + 256 * v);
  }
  // Inverts the texture pattern: 1801 gives 1800, which is u 8 and v 7. The added 1 keeps every
  // texel non-zero, since zero is transparent. The pixel must have been written raw, unblended and
  // without the mask bit.
  static std::pair<int, int> uvAt(int x, int y) {
    const int t = px(x, y) - 1;
    return {t & 255, t >> 8};
  }
};

TEST_F(TexturedExamples, GouraudTexturedWorkedExampleSamplesTheListedTexels) {
  // u rises by 10 / 3 from 5.5, giving 5.5, 8.83 and 12.17, hence 5, 8, 12. v rises by two per
  // row. The right edge moves from 13 to 10 over four rows, leaving 3, 3, 2 and 1 pixels.
  draw<kRaw15>({at(10, 20, 128, 128, 5, 7), at(13, 20, 128, 128, 15, 7), at(10, 24, 128, 128, 5, 15)});
  const std::vector<std::pair<int, int>> expected_rows[4] = {
      {{5, 7}, {8, 7}, {12, 7}}, {{5, 9}, {8, 9}, {12, 9}}, {{5, 11}, {8, 11}}, {{5, 13}}};
  for (int row = 0; row < 4; ++row) {
    std::vector<std::pair<int, int>> got;
    for (int x = 10; x < 14; ++x)
      if (px(x, 20 + row) != kSentinel) got.push_back(uvAt(x, 20 + row));
    EXPECT_EQ(got, expected_rows[row]) << "row " << 20 + row;
  }
}

TEST_F(TexturedExamples, FlatRawTriangleMapsOneTexelPerPixel) {
  // The sampled texels have bit 15 clear, so the blending variant writes them unblended.
  draw<kFlatRaw15Avg>({at(10, 20, 128, 32, 0, 0), at(30, 20, 128, 32, 20, 0), at(10, 40, 128, 32, 0, 20)});
  auto pixels = touched();
  // The texture was written after the sentinel fill, so it counts as touched and has to be removed
  // before counting the triangle's 20 + 19 + ... + 1 = 210 pixels.
  std::erase_if(pixels, [](auto p) { return p.first >= 512; });  // the texture itself
  EXPECT_EQ(pixels.size(), 210u);
  for (auto [x, y] : pixels) EXPECT_EQ(uvAt(x, y), std::make_pair(x - 10, y - 20)) << x << "," << y;
}

// The row is 20 pixels wide, so it costs 40, and u 0 to 19 enters five lines of four texels, each
// miss adding 4. The second draw relies on the first having filled the cache.
TEST_F(TexturedExamples, TexturedSpanChargesTwoPerPixelAndFourPerCacheMiss) {
  // Row 0, columns 0..9, u 0..9: 15-bit lines of four texels miss at u 0, 4 and 8.
  EXPECT_EQ(draw<kRaw15>({at(0, 0, 0, 0, 0, 0), at(20, 0, 0, 0, 20, 0), at(0, 1, 0, 0, 0, 0)}), 40 + 4 * 5);
  // The same texels again: all cached.
  EXPECT_EQ(draw<kRaw15>({at(0, 0, 0, 0, 0, 0), at(20, 0, 0, 0, 20, 0), at(0, 1, 0, 0, 0, 0)}), 40);
}

}  // namespace

namespace {

// ---- Modulated textured pixels against a per-pixel model of the span. ------------------------

// Rows of the sorted triangle s in the order they are drawn: away from the core vertex, the
// half below it first.
std::vector<int> walkOrder(const TriangleVertex* s, unsigned core) {
  // With rows 0, 4 and 10 and the middle vertex as core, the order is 4 to 9, then 3 up to 0. The
  // bottom row 10 is never included, matching the coverage rule.
  std::vector<int> rows;
  const auto down = [&](int from, int to) { for (int y = from; y < to; ++y) rows.push_back(y); };
  const auto up = [&](int from, int to) { for (int y = from - 1; y >= to; --y) rows.push_back(y); };
  if (core == 0) {
    down(s[0].y, s[2].y);
  } else if (core == 1) {
    down(s[1].y, s[2].y);
    up(s[1].y, s[0].y);
  } else {
    up(s[2].y, s[0].y);
  }
  return rows;
}

// Pixel by pixel in drawing order, each texel fetched through a copy of the texture cache just
// before its pixel is written: half the triangles sample the 15-bit page at x 512, the others
// the page at (0, 0) they draw over, each pixel a texel just left of itself on its own row.
TEST_F(TriangleTest, ModulatedTexelsFollowTheInterpolantsDitherAndBlend) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> byte(0, 255), coord(0, 250), word(0, 0xFFFF);
  area(0, 0, 1023, 511);
  for (int y = 0; y < 256; ++y)
    for (int x = 512; x < 768; ++x) px(x, y) = static_cast<uint16_t>(word(rng) % 8 == 0 ? 0 : word(rng));
  int drawn = 0;
  for (int n = 0; n < 96; ++n) {
    // The differing periods mix the options instead of letting them change in step.
    const bool gouraud = n % 2, dither = (n / 2) % 2, blended = n % 3 == 0, check = n % 5 < 2, over = (n / 4) % 2;
    const uint32_t mask_set = n % 7 < 3 ? 0x8000 : 0;
    const int abr = n % 4;
    TriangleVertex v[3] = {};
    for (auto& p : v) p = {coord(rng), coord(rng), byte(rng), byte(rng), byte(rng), byte(rng), byte(rng), {}};
    // In the 15-bit page at (0, 0) texel coordinates equal VRAM coordinates, so u just below x and
    // v = y sample pixels the same row may just have written. Stale cached texels then become
    // visible.
    if (over)
      for (auto& p : v) p.u = std::max(p.x - 1 - byte(rng) % 6, 0), p.v = p.y;
    // A flat command carries one colour, so the model's vertices must all hold the first one.
    // Their colour gradients are then zero and the gouraud interpolants serve both kinds.
    if (!gouraud)
      for (auto& p : v) p.r = v[0].r, p.g = v[0].g, p.b = v[0].b;
    const int top = std::min({v[0].y, v[1].y, v[2].y}), bottom = std::max({v[0].y, v[1].y, v[2].y});
    if (bottom - top <= 1) continue;  // one-row texel adjustment territory

    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) px(x, y) = static_cast<uint16_t>(word(rng) % 8 == 0 ? 0 : word(rng));
    const uint32_t op = (gouraud ? 0x34u : 0x24u) | (blended ? 2u : 0u);
    const uint32_t tpage = (over ? 0u : 8u) | (2u << 7) | uint32_t(abr) << 5;
    gp0({0xE1000000 | tpage | (dither ? 0x200u : 0u), 0xE6000000 | (check ? 2u : 0u) | (mask_set ? 1u : 0u)});
    std::vector<uint16_t> model_vram(GPU_get_vram(), GPU_get_vram() + 1024 * 512);
    // Copied after the mode commands and before the triangle, so the model starts with the same
    // settings and cache contents, stale lines included. The vram pointer must then be redirected,
    // or the model would read the pixels just drawn by the code under test.
    PS_GPU model = GPU;
    model.vram = model_vram.data();
    std::vector<uint32_t> words;
    for (int k = 0; k < 3; ++k) {
      const uint32_t colour = uint32_t(v[k].r) | uint32_t(v[k].g) << 8 | uint32_t(v[k].b) << 16;
      // Gouraud triangles send a colour before every vertex, flat ones only before the first. The
      // second vertex's texel word also carries the page, which has to agree with the mode word
      // sent earlier.
      if (k == 0 || gouraud) words.push_back((k == 0 ? op << 24 : 0) | colour);
      words.push_back(pos({v[k].x, v[k].y}));
      words.push_back(uint32_t(v[k].u) | uint32_t(v[k].v) << 8 | (k == 1 ? tpage << 16 : 0));
    }
    for (uint32_t w : words) gp0({w});

    // Sorting a copy leaves v in input order for the coverage test and the messages.
    TriangleVertex s[3] = {v[0], v[1], v[2]};
    const unsigned core = gpu_triangle::sortVertices(s);
    const int32_t D = gpu_triangle::denominator(s);
    gpu_triangle::IGroup ig{};
    gpu_triangle::IDeltas d{};
    if (D != 0) gpu_triangle::interpolants<true, true>(s, core, D, ig, d);
    // The order matters here: it decides which cache lines are replaced last and whether a texel
    // is fetched before or after its VRAM pixel is overwritten.
    for (int y : walkOrder(s, core))
      for (int x = 0; x < 256; ++x) {
        if (D == 0 || !covers({Pt{v[0].x, v[0].y}, Pt{v[1].x, v[1].y}, Pt{v[2].x, v[2].y}}, x, y)) continue;
        const auto at = [&](uint32_t base, uint32_t dx, uint32_t dy) {
          return (base + uint32_t(x) * dx + uint32_t(y) * dy) >> 24;
        };
        // The fetch comes before the transparency and mask checks, because it updates the model's
        // cache even when the pixel is then skipped.
        const uint16_t t = gpu_kernel::GetTexel<Depth::Direct15>(&model, at(ig.u, d.du_dx, d.du_dy), at(ig.v, d.dv_dx, d.dv_dy));
        uint16_t& dst = model_vram[y * 1024 + x];
        if (t == 0 || (check && (dst & 0x8000))) continue;
        const uint32_t colour = at(ig.r, d.dr_dx, d.dr_dy) | at(ig.g, d.dg_dx, d.dg_dy) << 8 | at(ig.b, d.db_dx, d.db_dy) << 16;
        const uint16_t mod = gpu_test::modulateModel(t, colour, dither ? gpu_test::kDitherOffsets[y & 3][x & 3] : 0);
        // Modulation keeps the texel's bit 15, which decides whether this pixel blends at all. The
        // mask bit is ORed in last, so it cannot turn an opaque texel into a blended one.
        dst = static_cast<uint16_t>((blended && (mod & 0x8000) ? gpu_test::blendModel(abr, dst, mod) : mod) | mask_set);
        ++drawn;
      }
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) ASSERT_EQ(px(x, y), model_vram[y * 1024 + x]) << "triangle " << n << " at " << x << "," << y;
    // Matching pixels alone could hide a different fetch order, so tags and the four texels of
    // each line are compared as well.
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(GPU.TexCache[i].Tag, model.TexCache[i].Tag) << "triangle " << n << " cache line " << i;
      ASSERT_EQ(0, std::memcmp(GPU.TexCache[i].Data, model.TexCache[i].Data, 8)) << "triangle " << n << " cache line " << i;
    }
  }
  // Makes sure enough pixels survive the skips for the comparison to mean something.
  EXPECT_GT(drawn, 20000);
}

}  // namespace

namespace {

TEST_F(TriangleTest, GouraudPixelsFollowTheInterpolantsDitherBlendAndMask) {
  std::mt19937 rng(78);
  std::uniform_int_distribution<int> byte(0, 255), coord(0, 250), word(0, 0xFFFF);
  area(0, 0, 1023, 511);
  for (int n = 0; n < 40; ++n) {
    const bool dither = n % 2, blended = (n / 2) % 2, check = n % 5 < 2;
    const int abr = (n / 4) % 4;
    const uint32_t mask_set = n % 7 < 3 ? 0x8000 : 0;
    TriangleVertex v[3] = {};
    for (auto& p : v) p = {coord(rng), coord(rng), 0, 0, byte(rng), byte(rng), byte(rng), {}};
    std::vector<uint16_t> before(256 * 256);
    // The background is kept because blending and the mask check need the value from before the
    // draw. No drawing order is needed here: an untextured pixel depends only on its own
    // background.
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) before[y * 256 + x] = px(x, y) = static_cast<uint16_t>(word(rng));
    gp0({0xE1000000 | uint32_t(abr) << 5 | (dither ? 0x200u : 0u), 0xE6000000 | (check ? 2u : 0u) | (mask_set ? 1u : 0u)});
    const uint32_t op = blended ? 0x32 : 0x30;
    for (int k = 0; k < 3; ++k) {
      gp0({(k == 0 ? op << 24 : 0) | uint32_t(v[k].r) | uint32_t(v[k].g) << 8 | uint32_t(v[k].b) << 16});
      gp0({pos({v[k].x, v[k].y})});
    }
    TriangleVertex s[3] = {v[0], v[1], v[2]};
    const unsigned core = gpu_triangle::sortVertices(s);
    const int32_t D = gpu_triangle::denominator(s);
    gpu_triangle::IGroup ig{};
    gpu_triangle::IDeltas d{};
    if (D != 0) gpu_triangle::interpolants<false, true>(s, core, D, ig, d);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const uint16_t bg = before[y * 256 + x];
        // Pixels outside the triangle, in a triangle without area or protected by the mask check
        // must stay unchanged.
        uint16_t want = bg;
        if (D != 0 && covers({Pt{v[0].x, v[0].y}, Pt{v[1].x, v[1].y}, Pt{v[2].x, v[2].y}}, x, y) &&
            !(check && (bg & 0x8000))) {
          const uint32_t base[3] = {ig.r, ig.g, ig.b}, dx[3] = {d.dr_dx, d.dg_dx, d.db_dx}, dy[3] = {d.dr_dy, d.dg_dy, d.db_dy};
          // Starts without bit 15, so an untextured pixel drops the background's bit and has it
          // set only through mask_set.
          int out = 0;
          for (int ch = 0; ch < 3; ++ch) {
            const int c8 = int((base[ch] + uint32_t(x) * dx[ch] + uint32_t(y) * dy[ch]) >> 24);
            // The dither is added to the 8-bit value before it is cut to five bits, and the clamp
            // catches both ends: 2 - 4 = -2 shifts to -1 and becomes 0, while 255 + 3 = 258 shifts
            // to 32 and becomes 31. Blending then works on the dithered result.
            int f = std::clamp((c8 + (dither ? gpu_test::kDitherOffsets[y & 3][x & 3] : 0)) >> 3, 0, 31);
            if (blended) f = gpu_test::blendChannel(abr, (bg >> (5 * ch)) & 31, f);
            out |= f << (5 * ch);
          }
          want = static_cast<uint16_t>(out | mask_set);
        }
        ASSERT_EQ(px(x, y), want) << "triangle " << n << " at " << x << "," << y;
      }
  }
}

}  // namespace
