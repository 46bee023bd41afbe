// GTE commands against hand-worked cases and against a slow reference model written here from
// the console's rules, on random register blocks built from edge values.

#include "cores/psx/gte/gte.h"
#include "cores/psx/state/state_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit 19 makes run() shift results right by 12, otherwise by 0. Bit 10 raises the lower clamp in
// lim() from -32768 to 0.
constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;

// The low half is masked so that a negative lo does not spread its sign bits over hi: pack(-1, 2)
// is 0x0002FFFF. Whatever lies above bit 15 of hi falls off in the shift.
uint32_t pack(int32_t lo, int32_t hi) {
  return (static_cast<uint32_t>(lo) & 0xFFFF) | (static_cast<uint32_t>(hi) << 16);
}

// A bound block for one test, zeroed.
class GteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    GTE_Init();
    // Clear before binding, not after: GTE_BindState stores pointers inside the block (self and
    // control), and a later memset would wipe them.
    std::memset(&st, 0, sizeof st);
    GTE_BindState(&st);
  }
  // Binding null returns to the built-in fallback block, so the library does not keep a pointer to
  // st once the fixture is gone.
  void TearDown() override { GTE_BindState(nullptr); }
  GTE_State st;
};

// ---------------------------------------------------------------------------------------------
// Reference model. Registers are decoded by name on every use; sums are plain 64-bit integers
// whose 44-bit wrap is done by modular arithmetic; every command is written out on its own.
namespace ref {

using i64 = long long;

// d and c mirror the DR and CR arrays index for index. flag gathers bits during one command and
// reaches c[31] only at the end of run(), which also sets sh and lm from the instruction word.
// pushes receives one entry per projected vertex, for the shadow comparison.
struct Machine {
  std::array<uint32_t, 32> d{};
  std::array<uint32_t, 32> c{};
  uint32_t flag = 0;
  int sh = 0;
  bool lm = false;
  struct Push { float x, y, z; };
  std::vector<Push> pushes;
};

// Sign-extends the low 16 bits and ignores the rest, so 0xFFFF gives -1 and 0x12348000 gives
// -32768.
i64 s16(uint32_t v) { i64 x = v & 0xFFFF; return x >= 0x8000 ? x - 0x10000 : x; }
i64 s16hi(uint32_t v) { return s16(v >> 16); }
i64 s32(uint32_t v) { i64 x = v; return x >= 0x80000000LL ? x - 0x100000000LL : x; }

// Arithmetic right shift as a floor division.
i64 floorDiv(i64 v, i64 d) { return v / d - ((v % d < 0) ? 1 : 0); }

// Brings v into -2^43 .. 2^43 - 1. The offset of 2^43 moves that range to start at zero; the
// remainder of a negative number is negative in C++, hence the correction by m. For example 2^43
// becomes 2^44 % 2^44 = 0 and comes back as -2^43.
i64 wrap44(i64 v) {
  const i64 m = 1LL << 44;
  i64 r = (v + (1LL << 43)) % m;
  if (r < 0) r += m;
  return r - (1LL << 43);
}

// Adds the terms strictly in the given order and wraps after each one. An intermediate overflow
// therefore leaves its flag even if a later term brings the sum back, and reordering the terms can
// change FLAG. Row 1 uses bit 30 for positive and bit 27 for negative overflow, row 3 uses bits 28
// and 25.
i64 sum(Machine& m, int row, std::initializer_list<i64> terms) {
  i64 acc = 0;
  for (i64 t : terms) {
    acc += t;
    // The range tests must precede wrap44(), since a wrapped value is back in range by definition.
    if (acc > (1LL << 43) - 1) m.flag |= 1u << (31 - row);
    if (acc < -(1LL << 43)) m.flag |= 1u << (28 - row);
    acc = wrap44(acc);
  }
  return acc;
}

// Reads look at the low 16 bits only, while setIr() stores the sign-extended 32-bit value, so -300
// sits in the register as 0xFFFFFED4. Index 0 is IR0.
i64 ir(const Machine& m, int i) { return s16(m.d[8 + i]); }
void setIr(Machine& m, int i, i64 v) { m.d[8 + i] = static_cast<uint32_t>(v); }
void setMac(Machine& m, int i, i64 v) { m.d[24 + i] = static_cast<uint32_t>(v); }
i64 macReg(const Machine& m, int i) { return s32(m.d[24 + i]); }

// IR saturation looks at the 32-bit MAC register, not at the full shifted sum.
i64 low32(i64 v) { return s32(static_cast<uint32_t>(v)); }

// Clamps and stores IRi, raising bit 24, 23 or 22 for i = 1, 2 or 3. The lower bound depends on
// lm, so with lm set a result of -300 is both flagged and turned into 0.
void lim(Machine& m, int i, i64 shifted) {
  const i64 v = low32(shifted);
  const i64 low = m.lm ? 0 : -32768;
  if (v < low || v > 32767) m.flag |= 1u << (25 - i);
  setIr(m, i, std::clamp<i64>(v, low, 32767));
}
// Shares the flag bits of lim() but ignores lm and leaves IRi alone. dc() uses it for the
// interpolation factor, which has to stay signed even when the final result is clamped at zero.
i64 sat16(Machine& m, int i, i64 shifted) {
  const i64 v = low32(shifted);
  if (v < -32768 || v > 32767) m.flag |= 1u << (25 - i);
  return std::clamp<i64>(v, -32768, 32767);
}
// Only the low 32 bits reach MAC0. Callers go on computing from their own 64-bit v, so an overflow
// here sets a flag without distorting the screen position, IR0 or OTZ derived from v.
void mac0(Machine& m, i64 v) {
  if (v < -(1LL << 31)) m.flag |= 1u << 15;
  if (v > (1LL << 31) - 1) m.flag |= 1u << 16;
  m.d[24] = static_cast<uint32_t>(v);
}
i64 colourByte(const Machine& m, int i) { return (m.d[6] >> (8 * (i - 1))) & 0xFF; }

// Turns MAC1..MAC3 into three bytes, sets bit 21, 20 or 19 for a clamped one, and pushes the word
// into the three-entry colour FIFO. The top byte is copied from d[6]. A MAC of 0x800 gives 0x80;
// 0x1000 gives 256, which is flagged and stored as 255.
void pushColour(Machine& m) {
  uint32_t out = m.d[6] & 0xFF000000u;
  for (int i = 1; i <= 3; ++i) {
    // A floor is needed for small negatives: -1 must become -1 and raise the flag, where plain
    // division would give 0 and pass unnoticed.
    const i64 v = floorDiv(macReg(m, i), 16);
    if (v < 0 || v > 255) m.flag |= 1u << (22 - i);
    out |= static_cast<uint32_t>(std::clamp<i64>(v, 0, 255)) << (8 * (i - 1));
  }
  m.d[20] = m.d[21];
  m.d[21] = m.d[22];
  m.d[22] = out;
}

// Matrix element r, k in 1..3 of the matrix whose first word is CR[base].
i64 mat(const Machine& m, int base, int r, int k) {
  // Elements are numbered 0 to 8 in row order and packed two to a word, even numbers in the low
  // half. Element (2, 2) is number 4, the low half of the third word; (3, 3) is number 8 and has
  // the fifth word to itself.
  const int n = (r - 1) * 3 + (k - 1);
  return (n % 2) ? s16hi(m.c[base + n / 2]) : s16(m.c[base + n / 2]);
}

i64 shr(i64 v, int s) { return floorDiv(v, 1LL << s); }

// Multiplies a selected matrix by a selected vector, adds a selected translation, and leaves the
// rows in MAC1..3 and IR1..3. It never pushes a colour, so the lighting commands can chain two
// calls and feed the second from IR with vx = 3.
void mv(Machine& m, int mx, int vx, int tx) {
  i64 v[4];
  // The vector is copied out before the loop because lim() overwrites IR1 while row 1 is finished,
  // and rows 2 and 3 still need the old value.
  if (vx == 3) { v[1] = ir(m, 1); v[2] = ir(m, 2); v[3] = ir(m, 3); }
  else { v[1] = s16(m.d[2 * vx]); v[2] = s16hi(m.d[2 * vx]); v[3] = s16(m.d[2 * vx + 1]); }
  for (int r = 1; r <= 3; ++r) {
    i64 a[4];
    if (mx == 3) {
      const i64 red = colourByte(m, 1);
      // Selector 3 names no stored matrix. Row 1 is built from the red byte and IR0, row 2 repeats
      // rotation element (1, 3) three times, and row 3 repeats element (2, 2).
      if (r == 1) { a[1] = -red * 16; a[2] = red * 16; a[3] = ir(m, 0); }
      else { a[1] = a[2] = a[3] = (r == 2) ? mat(m, 0, 1, 3) : mat(m, 0, 2, 2); }
    } else {
      const int base = mx == 0 ? 0 : mx == 1 ? 8 : 16;
      for (int k = 1; k <= 3; ++k) a[k] = mat(m, base, r, k);
    }
    // The translation vectors start at CR5, CR13 and CR21; selector 3 means none. The factor 4096
    // below lines them up with products of 12-bit fractions.
    const i64 t = tx == 3 ? 0 : s32(m.c[(tx == 0 ? 5 : tx == 1 ? 13 : 21) + r - 1]);
    i64 s;
    // With translation 2 the sum of the first two terms contributes only flags, and the result
    // restarts from zero with the last two products. The range test here uses the full shifted sum
    // and a lower bound of -32768, whatever lm says, unlike lim().
    if (tx == 2) {
      const i64 first = sum(m, r, {t * 4096, a[1] * v[1]});
      const i64 fs = shr(first, m.sh);
      if (fs < -32768 || fs > 32767) m.flag |= 1u << (25 - r);
      s = sum(m, r, {a[2] * v[2], a[3] * v[3]});
    } else {
      s = sum(m, r, {t * 4096, a[1] * v[1], a[2] * v[2], a[3] * v[3]});
    }
    setMac(m, r, shr(s, m.sh));
    lim(m, r, shr(s, m.sh));
  }
}

uint8_t table(int i) {
  // A rounded reciprocal less 0x101. For i = 0: 0x40000 / 0x100 = 1024, (1024 + 1) / 2 = 512,
  // minus 257 is 255. For i = 255 the result is exactly 0.
  const int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
  return static_cast<uint8_t>(std::max(0, v));
}

// Approximates h / z as a fraction with 16 bits below the point, from a table guess and one
// refinement. Take h = 0x100, z = 0x200: s is 6, n = 0x4000, d = 0x8000, u = 512, x = 0x20000, and
// the result is 0x8000, or 0.5.
i64 divide(Machine& m, i64 h, i64 z) {
  // Since h is not negative, passing this test also proves z is at least 1. Without that the
  // normalising loop below would never find a set bit 15.
  if (!(h < 2 * z)) { m.flag |= 1u << 17; return 0x1FFFF; }
  int s = 0;
  while (((z << s) & 0x8000) == 0) ++s;
  const i64 n = h << s, d = z << s;
  // Adding 0x40 rounds to the nearest table step. Depths at the very top reach index 256, which
  // min() folds onto 255.
  const i64 u = table(static_cast<int>(std::min<i64>(255, ((d & 0x7FC0) + 0x40) >> 7))) + 0x101;
  const i64 t = (0x80 - u * (d | 0x8000));
  const i64 x = floorDiv((0x20000 + shr(t, 8)) * u + 0x80, 256);
  return std::min<i64>(0x1FFFF, (n * x + 0x8000) / 65536);
}

// Projects vertex n, shifts the Z and XY FIFOs, records a float push, and returns the quotient.
// The quotient is handed back so that the caller can decide whether depth() follows; a
// three-vertex command does so only for the last one.
i64 pt(Machine& m, int n) {
  const i64 vx = s16(m.d[2 * n]), vy = s16hi(m.d[2 * n]), vz = s16(m.d[2 * n + 1]);
  i64 s[4];
  for (int r = 1; r <= 3; ++r) {
    s[r] = sum(m, r, {s32(m.c[4 + r]) * 4096, mat(m, 0, r, 1) * vx, mat(m, 0, r, 2) * vy,
                      mat(m, 0, r, 3) * vz});
    setMac(m, r, shr(s[r], m.sh));
  }
  lim(m, 1, shr(s[1], m.sh));
  lim(m, 2, shr(s[2], m.sh));
  // The IR3 flag is judged on the sum shifted by 12 even when sf is clear, while the stored IR3
  // uses the real shift and lm. With sf = 0 a sum of 0x10000 is clamped to 32767 yet raises no
  // flag, because 0x10000 >> 12 is just 16.
  const i64 z12 = shr(s[3], 12);
  if (z12 < -32768 || z12 > 32767) m.flag |= 1u << 22;
  setIr(m, 3, std::clamp<i64>(low32(shr(s[3], m.sh)), m.lm ? 0 : -32768, 32767));
  // Oldest first: each entry must be copied before its slot is overwritten, and the divide below
  // needs the new SZ3 already clamped to 0..0xFFFF.
  m.d[16] = m.d[17]; m.d[17] = m.d[18]; m.d[18] = m.d[19];
  if (z12 < 0 || z12 > 0xFFFF) m.flag |= 1u << 18;
  m.d[19] = static_cast<uint32_t>(std::clamp<i64>(z12, 0, 0xFFFF));
  const i64 h = m.c[26] & 0xFFFF, sz3 = m.d[19];
  const i64 q = divide(m, h, sz3);
  const i64 ox = s32(m.c[24]), oy = s32(m.c[25]);
  // The offset carries 16 fraction bits like q * IR1, so the shift by 16 leaves whole pixels. The
  // Y pass then replaces X in MAC0, but flags raised by X remain.
  i64 v = q * ir(m, 1) + ox;
  mac0(m, v);
  const i64 sx = shr(v, 16);
  if (sx < -1024 || sx > 1023) m.flag |= 1u << 14;
  v = q * ir(m, 2) + oy;
  mac0(m, v);
  const i64 sy = shr(v, 16);
  if (sy < -1024 || sy > 1023) m.flag |= 1u << 13;
  m.d[12] = m.d[13]; m.d[13] = m.d[14];
  // X is masked to 16 bits so that a negative X cannot overwrite Y in the upper half.
  m.d[14] = static_cast<uint32_t>(std::clamp<i64>(sx, -1024, 1023) & 0xFFFF) |
            static_cast<uint32_t>(std::clamp<i64>(sy, -1024, 1023) << 16);
  m.d[15] = m.d[14];
  const float hf = static_cast<float>(h);
  // Holding the depth at h / 2 or more limits the float quotient to 2, in step with the integer
  // cap of 0x1FFFF. With h = 4096 and SZ3 = 1024 the depth becomes 2048. It is zero only when h
  // and SZ3 both are, and then qf is 0 and the offset alone remains.
  const float zf = std::max(hf / 2.0f, static_cast<float>(sz3));
  const float qf = zf > 0 ? hf / zf : 0.0f;
  m.pushes.push_back({std::clamp(static_cast<float>(ir(m, 1)) * qf + static_cast<float>(ox) / 65536.0f, -1024.0f, 1023.0f),
                      std::clamp(static_cast<float>(ir(m, 2)) * qf + static_cast<float>(oy) / 65536.0f, -1024.0f, 1023.0f),
                      zf});
  return q;
}

// Scales the quotient by CR27, adds CR28 and keeps the result in IR0 between 0 and 0x1000. Bit 12
// marks the clamp.
void depth(Machine& m, i64 q) {
  const i64 v = q * s16(m.c[27]) + s32(m.c[28]);
  mac0(m, v);
  const i64 i0 = shr(v, 12);
  if (i0 < 0 || i0 > 0x1000) m.flag |= 1u << 12;
  setIr(m, 0, std::clamp<i64>(i0, 0, 0x1000));
}

// DC of P (and DPCS / INTPL, which are DC of their own P).
void dc(Machine& m, const i64 p[4]) {
  for (int i = 1; i <= 3; ++i) {
    // Computes p + IR0 * (far colour - p), the difference being limited to 16 bits first. IR0 = 0
    // leaves p as it is. With sf set, IR0 = 0x1000 moves it all the way to the far colour, apart
    // from rounding and clamping.
    const i64 t = sat16(m, i, shr(sum(m, i, {s32(m.c[20 + i]) * 4096, -p[i]}), m.sh));
    const i64 r = shr(p[i] + ir(m, 0) * t, m.sh);
    setMac(m, i, r);
    lim(m, i, r);
  }
  pushColour(m);
}
void dcColour(Machine& m) {
  // p carries 16 fraction bits above the colour byte. With IR = 0x1000, a byte of 0x80 gives
  // 0x800000; shifted by 12 that is 0x800, and pushColour() returns 0x80.
  i64 p[4] = {};
  for (int i = 1; i <= 3; ++i) p[i] = colourByte(m, i) * ir(m, i) * 16;
  dc(m, p);
}
void ccColour(Machine& m) {
  for (int i = 1; i <= 3; ++i) {
    // Each channel reads its own IR before lim() replaces it, so no copy is needed here.
    const i64 r = shr(colourByte(m, i) * ir(m, i) * 16, m.sh);
    setMac(m, i, r);
    lim(m, i, r);
  }
  pushColour(m);
}
// Multiplying a byte by 65536 gives the same scale as dcColour() with IR at 0x1000. The colour
// comes from the caller, but pushColour() still takes the top byte from d[6].
void dpcs(Machine& m, uint32_t c) {
  i64 p[4] = {};
  for (int i = 1; i <= 3; ++i) p[i] = static_cast<i64>((c >> (8 * (i - 1))) & 0xFF) * 65536;
  dc(m, p);
}
// Comparing against flagBefore isolates the MAC0 overflow of this step. Values below 0x10000000
// are divided by 4096, and everything else is clamped with bit 18 set: 341 * 0x900 = 785664 gives
// 191.
void otz(Machine& m, uint32_t flagBefore, i64 v) {
  const uint32_t fresh = m.flag & ~flagBefore;
  i64 o;
  bool clamp = true;
  if (fresh & (1u << 15)) o = 0;
  else if (fresh & (1u << 16)) o = 0xFFFF;
  else if (v < 0) o = 0;
  else if (v < 0x10000000) o = v / 4096, clamp = false;
  else o = 0xFFFF;
  if (clamp) m.flag |= 1u << 18;
  m.d[7] = static_cast<uint32_t>(o);
}

// AVSZ3 (SZ1..SZ3) and AVSZ4 (SZ0..SZ3).
void avsz(Machine& m, uint32_t zsf, int firstSz) {
  const uint32_t before = m.flag;
  i64 total = 0;
  // Depths count as unsigned 16-bit values, so three of 0xFFFF total 196605. The 64-bit product
  // with the signed factor cannot overflow, which lets mac0() see the true value.
  for (int i = firstSz; i <= 3; ++i) total += m.d[16 + i] & 0xFFFF;
  const i64 v = s16(zsf) * total;
  mac0(m, v);
  otz(m, before, v);
}

// Decodes sf, lm and the six-bit command number, clears the flags, runs the command and returns
// its cycle count. A number with no case costs 0 cycles and changes nothing but CR31, which
// becomes 0.
int run(Machine& m, uint32_t ins) {
  m.sh = (ins & kSf) ? 12 : 0;
  m.lm = (ins & kLm) != 0;
  m.flag = 0;
  int cycles = 0;
  switch (ins & 63) {
    case 0x00: case 0x01: depth(m, pt(m, 0)); cycles = 14; break;
    // Flags accumulate over the three vertices, and only the last quotient reaches IR0.
    case 0x30: pt(m, 0); pt(m, 1); depth(m, pt(m, 2)); cycles = 22; break;
    case 0x06: {
      const i64 x0 = s16(m.d[12]), y0 = s16hi(m.d[12]), x1 = s16(m.d[13]), y1 = s16hi(m.d[13]),
                x2 = s16(m.d[14]), y2 = s16hi(m.d[14]);
      // Twice the signed area of the screen triangle. (0,0), (10,0), (0,10) gives 10 * (10 - 0) =
      // 100; swapping two corners flips the sign.
      mac0(m, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
      cycles = 7;
      break;
    }
    case 0x0C: {
      const i64 d1 = mat(m, 0, 1, 1), d2 = mat(m, 0, 2, 2), d3 = mat(m, 0, 3, 3);
      const i64 a = ir(m, 1), b = ir(m, 2), c = ir(m, 3);
      // All three cross-product components are worked out before the first lim(), which would
      // otherwise replace an IR that the next component reads.
      const i64 r[4] = {0, shr(c * d2 - b * d3, m.sh), shr(a * d3 - c * d1, m.sh),
                        shr(b * d1 - a * d2, m.sh)};
      for (int i = 1; i <= 3; ++i) { setMac(m, i, r[i]); lim(m, i, r[i]); }
      cycles = 5;
      break;
    }
    case 0x10: dpcs(m, m.d[6]); cycles = 7; break;
    case 0x11: {
      i64 p[4] = {0, ir(m, 1) * 4096, ir(m, 2) * 4096, ir(m, 3) * 4096};
      dc(m, p);
      cycles = 7;
      break;
    }
    case 0x12: mv(m, (ins >> 17) & 3, (ins >> 15) & 3, (ins >> 13) & 3); cycles = 7; break;
    // The light matrix turns V0 into IR, the second matrix turns that IR into a colour with
    // CR13..15 added, and only then is the primary colour applied. lm acts on both matrix steps,
    // so the order and the intermediate clamp both matter.
    case 0x13: mv(m, 1, 0, 3); mv(m, 2, 3, 1); dcColour(m); cycles = 18; break;
    case 0x14: mv(m, 2, 3, 1); dcColour(m); cycles = 12; break;
    case 0x16:
      for (int n = 0; n < 3; ++n) { mv(m, 1, n, 3); mv(m, 2, 3, 1); dcColour(m); }
      cycles = 43;
      break;
    case 0x1A: case 0x29: dcColour(m); cycles = 7; break;
    case 0x1B: mv(m, 1, 0, 3); mv(m, 2, 3, 1); ccColour(m); cycles = 16; break;
    case 0x1C: mv(m, 2, 3, 1); ccColour(m); cycles = 10; break;
    case 0x1E: mv(m, 1, 0, 3); mv(m, 2, 3, 1); pushColour(m); cycles = 13; break;
    case 0x20:
      // One push per vertex, so after the loop the colour FIFO holds the results of V0, V1 and V2
      // in that order.
      for (int n = 0; n < 3; ++n) { mv(m, 1, n, 3); mv(m, 2, 3, 1); pushColour(m); }
      cycles = 29;
      break;
    case 0x28:
      for (int i = 1; i <= 3; ++i) {
        const i64 r = shr(ir(m, i) * ir(m, i), m.sh);
        setMac(m, i, r);
        lim(m, i, r);
      }
      cycles = 4;
      break;
    // d[20] is re-read on each turn because every push shifts the FIFO: the three old entries
    // arrive there one by one, and the three results take their places.
    case 0x2A: for (int n = 0; n < 3; ++n) dpcs(m, m.d[20]); cycles = 16; break;
    case 0x2D: avsz(m, m.c[29], 1); cycles = 4; break;
    case 0x2E: avsz(m, m.c[30], 0); cycles = 4; break;
    case 0x3D:
      for (int i = 1; i <= 3; ++i) {
        const i64 r = shr(ir(m, 0) * ir(m, i), m.sh);
        setMac(m, i, r);
        lim(m, i, r);
      }
      pushColour(m);
      cycles = 4;
      break;
    case 0x3E:
      for (int i = 1; i <= 3; ++i) {
        // With sf set the old MAC is scaled up first so that the common shift cancels it. MAC 100,
        // IR0 0x1000 and IR1 5 give (409600 + 20480) >> 12 = 105. Going through sum() means this
        // addition can raise the 44-bit flags.
        const i64 r = shr(sum(m, i, {macReg(m, i) * (m.sh ? 4096 : 1), ir(m, 0) * ir(m, i)}), m.sh);
        setMac(m, i, r);
        lim(m, i, r);
      }
      pushColour(m);
      cycles = 4;
      break;
    case 0x3F:
      for (int n = 0; n < 3; ++n) { mv(m, 1, n, 3); mv(m, 2, 3, 1); ccColour(m); }
      cycles = 38;
      break;
    default: break;
  }
  // Bit 31 summarises bits 30 to 23 and 18 to 13. The IR3 bit (22), the colour bits (21 to 19) and
  // the IR0 bit (12) do not raise it.
  if (m.flag & 0x7F87E000u) m.flag |= 0x80000000u;
  m.c[31] = m.flag;
  return cycles;
}

} // namespace ref

// Edge-heavy random register contents.
uint32_t edgeWord(std::mt19937& rng) {
  static constexpr uint32_t kEdges[] = {0,          1,          0xFFFFFFFF, 0x7FFF,     0x8000,
                                        0xFFFF8000, 0x00007FFF, 0x7FFFFFFF, 0x80000000, 0x1000,
                                        0xF000,     0x0FFF,     0x00010000, 0xFFFF0000, 0x7FFF8000};
  switch (rng() % 4) {
    case 0: return kEdges[rng() % std::size(kEdges)];
    case 1: return pack(static_cast<int16_t>(rng()), static_cast<int16_t>(rng()));
    // Both halves fall in -0x1000..0x1000, that is between -1.0 and 1.0 for a 12-bit fraction, so
    // many sums stay unclamped.
    case 2: return pack(static_cast<int32_t>(rng() % 0x2001) - 0x1000, static_cast<int32_t>(rng() % 0x2001) - 0x1000);
    default: return rng();
  }
}

// Only DR and CR are refilled. The shadow entries carry over between rounds, which is why the
// comparison takes its own copy of them first.
void randomise(std::mt19937& rng, GTE_State& st) {
  for (auto& r : st.DR) r = edgeWord(rng);
  for (auto& r : st.CR) r = edgeWord(rng);
  // Keep many transforms inside the division's range so that both branches run.
  if (rng() % 2) st.CR[GTE_H] = rng() % 0x400;
  if (rng() % 2) st.DR[GTE_SZ3] = rng() % 0x10000;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

struct CommandCase {
  const char* name;
  uint32_t number;
};
// The last two entries are numbers that run() has no case for, to cover the do-nothing path. MVMVA
// is absent because its selector fields get a test of their own.
constexpr CommandCase kCommands[] = {
    {"RTPS", 0x01},  {"RTPS00", 0x00}, {"RTPT", 0x30}, {"NCLIP", 0x06}, {"OP", 0x0C},
    {"DPCS", 0x10},  {"INTPL", 0x11},  {"NCDS", 0x13}, {"CDP", 0x14},   {"NCDT", 0x16},
    {"DCPL", 0x1A},  {"DCPL29", 0x29}, {"NCCS", 0x1B}, {"CC", 0x1C},    {"NCS", 0x1E},
    {"NCT", 0x20},   {"SQR", 0x28},    {"DPCT", 0x2A}, {"AVSZ3", 0x2D}, {"AVSZ4", 0x2E},
    {"GPF", 0x3D},   {"GPL", 0x3E},    {"NCCT", 0x3F}, {"none02", 0x02}, {"none3C", 0x3C},
};

// Runs one command on both sides from the same block and compares everything.
void expectSameAsModel(GTE_State& st, uint32_t ins, const std::string& what) {
  // The model copies the registers before GTE_Instruction() changes them in place. st must be the
  // block currently bound, since the call takes only the instruction word.
  ref::Machine m;
  std::copy(std::begin(st.DR), std::end(st.DR), m.d.begin());
  std::copy(std::begin(st.CR), std::end(st.CR), m.c.begin());
  const GTE_Shadow before[3] = {st.shadow[0], st.shadow[1], st.shadow[2]};
  const int wantCycles = ref::run(m, ins);
  const int cycles = GTE_Instruction(ins);
  EXPECT_EQ(cycles, wantCycles) << what;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(hex(st.DR[i]), hex(m.d[i])) << what << " DR" << i;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(hex(st.CR[i]), hex(m.c[i])) << what << " CR" << i;
  EXPECT_EQ(hex(st.flags), hex(m.flag)) << what;
  // The shadow shifts like the XY FIFO, once per projected vertex.
  std::vector<GTE_Shadow> want(before, before + 3);
  for (const auto& p : m.pushes) {
    want.erase(want.begin());
    want.push_back({p.x, p.y, p.z, 0.0f, 0});
  }
  for (int i = 0; i < 3; ++i) {
    // X and Y allow a small tolerance, as the order of float operations may differ. Z is compared
    // exactly.
    EXPECT_NEAR(st.shadow[i].x, want[i].x, 1e-3) << what << " shadow " << i;
    EXPECT_NEAR(st.shadow[i].y, want[i].y, 1e-3) << what << " shadow " << i;
    EXPECT_EQ(st.shadow[i].z, want[i].z) << what << " shadow " << i;
  }
}

TEST_F(GteFixture, EveryCommandMatchesTheReferenceOnEdgeValueBlocks) {
  std::mt19937 rng(0x6E7E);
  for (const auto& cmd : kCommands) {
    for (int round = 0; round < 400; ++round) {
      randomise(rng, st);
      const uint32_t ins = 0x4A000000u | cmd.number | (rng() & (kSf | kLm));
      expectSameAsModel(st, ins, std::string(cmd.name) + " round " + std::to_string(round));
      // Stop at the first mismatch; the command and round in its message identify the case, and
      // further rounds would only bury it.
      if (HasFailure()) return;
    }
  }
}

TEST_F(GteFixture, MvmvaMatchesTheReferenceForEveryMatrixVectorAndTranslation) {
  std::mt19937 rng(0x3A3A);
  for (uint32_t mx = 0; mx < 4; ++mx)
    for (uint32_t v = 0; v < 4; ++v)
      for (uint32_t t = 0; t < 4; ++t)
        for (int round = 0; round < 40; ++round) {
          randomise(rng, st);
          const uint32_t ins = 0x4A000012u | (mx << 17) | (v << 15) | (t << 13) | (rng() & (kSf | kLm));
          expectSameAsModel(st, ins, "MVMVA mx " + std::to_string(mx) + " v " + std::to_string(v) +
                                         " tx " + std::to_string(t));
          if (HasFailure()) return;
        }
}

TEST_F(GteFixture, DivisionTableIsTheConsolesReciprocalTable) {
  for (int i = 0; i < 256; ++i) EXPECT_EQ(DivTable[i], ref::table(i)) << i;
  EXPECT_EQ(DivTable[0], 255);
  EXPECT_EQ(DivTable[255], 0);
  // Rounding can produce index 256, so the table has 257 entries and the last must equal entry
  // 255, matching the cap in ref::divide().
  EXPECT_EQ(DivTable[256], DivTable[255]);
  uint8_t first[257];
  std::memcpy(first, DivTable, sizeof first);
  // A second initialisation must rebuild the identical table.
  GTE_Init();
  EXPECT_EQ(std::memcmp(first, DivTable, sizeof first), 0);
}

// A perspective transform worked by hand: identity rotation scaled by 1.0, a point 512 away,
// H = 256 (so q = 0.5), the screen centre at (160, 120) and a depth cue that saturates IR0.
TEST_F(GteFixture, RtpsWorkedExample) {
  st.CR[0] = pack(0x1000, 0); st.CR[1] = pack(0, 0); st.CR[2] = pack(0x1000, 0);
  st.CR[3] = pack(0, 0); st.CR[4] = 0x1000;
  st.CR[GTE_TRZ] = 0x200;
  st.CR[GTE_OFX] = 160u << 16;
  st.CR[GTE_OFY] = 120u << 16;
  st.CR[GTE_H] = 0x100;
  st.CR[GTE_DQA] = 0x100;
  st.CR[GTE_DQB] = 0x1000000;
  st.DR[GTE_VXY0] = pack(100, 50);
  // A marker in the newest slot, to see it move to SXY1 when the new point is pushed.
  st.DR[GTE_SXY2] = pack(7, 8);
  EXPECT_EQ(GTE_Instruction(0x4A080001u), 14);
  EXPECT_EQ(st.DR[GTE_MAC1], 100u);
  EXPECT_EQ(st.DR[GTE_MAC3], 0x200u);
  EXPECT_EQ(st.DR[GTE_IR1], 100u);
  EXPECT_EQ(st.DR[GTE_IR2], 50u);
  EXPECT_EQ(st.DR[GTE_SZ3], 0x200u);
  EXPECT_EQ(st.DR[GTE_SXY1], pack(7, 8));
  // X is 100 * 0.5 + 160 = 210 and Y is 50 * 0.5 + 120 = 145.
  EXPECT_EQ(st.DR[GTE_SXY2], pack(210, 145));
  EXPECT_EQ(st.DR[GTE_SXYP], pack(210, 145));
  EXPECT_EQ(st.DR[GTE_MAC0], 0x1800000u);  // 0x8000 * 0x100 + 0x1000000
  EXPECT_EQ(st.DR[GTE_IR0], 0x1000u);
  EXPECT_EQ(st.CR[GTE_FLAG], 0x1000u);  // IR0 saturated; bit 12 does not raise bit 31
  EXPECT_FLOAT_EQ(st.shadow[2].x, 210.0f);
  EXPECT_FLOAT_EQ(st.shadow[2].y, 145.0f);
  EXPECT_FLOAT_EQ(st.shadow[2].z, 512.0f);
}

// H = 0 with a vertex at depth 0 would divide zero by zero in the shadow; it stays at the offset.
TEST_F(GteFixture, DegenerateProjectionKeepsAFiniteShadow) {
  st.CR[GTE_OFX] = 0x00808000u;  // 128.5
  st.CR[GTE_OFY] = 0xFFF00000u;  // -16
  GTE_Instruction(0x4A080001u);
  EXPECT_EQ(st.shadow[2].x, 128.5f);
  EXPECT_EQ(st.shadow[2].y, -16.0f);
  EXPECT_EQ(st.shadow[2].z, 0.0f);
}

TEST_F(GteFixture, PerspectiveDivisionCases) {
  struct Case {
    uint32_t h, z;
    uint32_t q;
    bool overflow;
  };
  // MAC0 of the depth step is q * DQA + DQB; with DQA = 1 and DQB = 0 it is q itself.
  const Case cases[] = {
      {0x1000, 0x1000, 0x10000, false}, {0x100, 0x200, 0x8000, false},
      {0x1000, 0, 0x1FFFF, true},       {0x1000, 0x800, 0x1FFFF, true},  // H == 2 * SZ3
      {0, 1, 0, false},                 {0xFFFF, 0xFFFF, 0xFFFF, false},  // table entry 256
      {1, 0xFFFF, 1, false},
  };
  for (const auto& c : cases) {
    // The memset also clears the pointers kept inside the block, so it has to be bound again.
    std::memset(&st, 0, sizeof st);
    GTE_BindState(&st);
    st.CR[GTE_H] = c.h;
    // With a zero matrix the depth sum is TRZ * 4096. SZ3 takes it shifted by 12 even with sf
    // clear, so c.z arrives there unchanged.
    st.CR[GTE_TRZ] = c.z;
    st.CR[GTE_DQA] = 1;
    GTE_Instruction(0x4A000001u);
    ref::Machine m;
    const long long want = ref::divide(m, c.h, c.z);
    EXPECT_EQ(st.DR[GTE_MAC0], static_cast<uint32_t>(want)) << c.h << "/" << c.z;
    EXPECT_EQ(st.DR[GTE_MAC0], c.q) << c.h << "/" << c.z;
    // An overflow has to show both its own bit 17 and the summary bit 31.
    EXPECT_EQ((st.CR[GTE_FLAG] & 0x80020000u) == 0x80020000u, c.overflow) << c.h << "/" << c.z;
  }
}

TEST_F(GteFixture, LmSaturatesNegativeResultsToZero) {
  // IR0 = 0x1000 is 1.0, so the first GPF returns IR1..IR3 unchanged and the second one, with lm,
  // starts from the same inputs.
  st.DR[GTE_IR0] = 0x1000;
  st.DR[GTE_IR1] = static_cast<uint32_t>(-300);
  st.DR[GTE_IR2] = static_cast<uint32_t>(-0x7000);
  st.DR[GTE_IR3] = 5;
  GTE_Instruction(0x4A08003Du);  // GPF, sf
  EXPECT_EQ(st.DR[GTE_IR1], static_cast<uint32_t>(-300));
  EXPECT_EQ(st.DR[GTE_IR2], static_cast<uint32_t>(-0x7000));
  EXPECT_EQ(st.CR[GTE_FLAG] & 0x01C00000u, 0u);
  GTE_Instruction(0x4A08043Du);  // GPF, sf, lm
  EXPECT_EQ(st.DR[GTE_IR1], 0u);
  EXPECT_EQ(st.DR[GTE_IR2], 0u);
  EXPECT_EQ(st.DR[GTE_IR3], 5u);
  EXPECT_EQ(st.CR[GTE_FLAG], 0x81B00000u);  // IR1, IR2 and the red and green bytes
}

TEST_F(GteFixture, MvmvaWithFarColourDropsTheFirstTwoTerms) {
  // RT row 1 = (1, 2, 3); V0 = (4, 5, 6); RFC huge: the row's MAC is 2*5 + 3*6 only, and
  // (FC << 12 + 1*4) saturates IR1's flag without touching MAC1.
  st.CR[0] = pack(1, 2);
  st.CR[1] = pack(3, 0);
  st.CR[GTE_RFC] = 0x10000;
  st.DR[GTE_VXY0] = pack(4, 5);
  st.DR[GTE_VZ0] = 6;
  GTE_Instruction(0x4A000012u | (0u << 17) | (0u << 15) | (2u << 13));
  EXPECT_EQ(st.DR[GTE_MAC1], 28u);
  EXPECT_EQ(st.DR[GTE_IR1], 28u);
  EXPECT_EQ(st.CR[GTE_FLAG], 0x81000000u);
  // A far colour that does fit leaves FLAG clear and still drops the terms.
  st.CR[GTE_RFC] = 3;
  GTE_Instruction(0x4A000012u | (2u << 13));
  EXPECT_EQ(st.DR[GTE_MAC1], 28u);
  EXPECT_EQ(st.CR[GTE_FLAG], 0u);
}

TEST_F(GteFixture, MacOverflowFlagsAndFortyFourBitWrap) {
  // TRX << 12 is 2^43 - 4096; adding 0x7FFF * 0x7FFF passes 2^43 - 1 and wraps negative.
  st.CR[0] = pack(0x7FFF, 0);
  st.CR[GTE_TRX] = 0x7FFFFFFF;
  st.DR[GTE_VXY0] = pack(0x7FFF, 0);
  GTE_Instruction(0x4A000012u);  // MVMVA RT, V0, TR, sf = 0
  // Modulo 2^32 this is 0x3FFF0001 - 0x1000 = 0x3FFEF001, a positive MAC1 although the 44-bit sum
  // is negative.
  const long long s = (0x7FFFFFFFLL << 12) + 0x7FFFLL * 0x7FFF - (1LL << 44);
  EXPECT_EQ(st.DR[GTE_MAC1], static_cast<uint32_t>(s));
  // The wrapped sum is negative, but MAC1's 32 bits are positive: IR1 saturates high.
  EXPECT_EQ(st.DR[GTE_IR1], 0x7FFFu);
  EXPECT_EQ(st.CR[GTE_FLAG], 0x80000000u | (1u << 30) | (1u << 24));
}

TEST_F(GteFixture, WithoutShiftSaturationFollowsTheThirtyTwoBitMac) {
  // MVMVA RT, V0, TR with a zero matrix: Sum1 is TRX << 12 alone.
  struct Case { uint32_t trx; uint32_t lm; uint32_t ir1; bool flagged; };
  const Case cases[] = {
      {0x00080000, 0, 0xFFFF8000u, true},   // 2^31: MAC1 reads -2^31
      {0x00080000, kLm, 0, true},           // the same, clamped at zero
      {0x00100000, 0, 0, false},            // 2^32: MAC1 is 0, nothing saturates
      {0x00100007, 0, 0x7000, false},       // 2^32 + 0x7000: MAC1 0x7000 fits
      {0xFFF80000, 0, 0xFFFF8000u, true},   // -2^31 fits MAC1 but not IR1
  };
  for (const Case& c : cases) {
    st.CR[GTE_TRX] = c.trx;
    GTE_Instruction(0x4A000012u | c.lm);
    EXPECT_EQ(hex(st.DR[GTE_IR1]), hex(c.ir1)) << hex(c.trx);
    EXPECT_EQ((st.CR[GTE_FLAG] & (1u << 24)) != 0, c.flagged) << hex(c.trx);
  }
  // The interpolation factor of INTPL (sf = 0, IR0 = 1) likewise: (RFC << 12) - (IR1 << 12) is
  // 2^32 + 0x1000, whose low 32 bits need no clamping, so MAC1 = IR0 x 0x1000.
  st.CR[GTE_RFC] = 0x00100001;
  st.DR[GTE_IR0] = 1;
  st.DR[GTE_IR1] = 0;
  GTE_Instruction(0x4A000011u);
  EXPECT_EQ(st.DR[GTE_MAC1], 0x1000u);
  EXPECT_EQ(st.CR[GTE_FLAG] & (1u << 24), 0u);
}

TEST_F(GteFixture, AverageZSaturatesOrderingTableIndex) {
  struct Case { int16_t zsf; uint16_t z; uint32_t otz; uint32_t flag; };
  // In the last row 0x2000 * 0x18000 is 0x30000000: it fits MAC0, so only bit 18 and the summary
  // bit appear.
  const Case cases[] = {
      {0x155, 0x300, (0x155 * 0x900) >> 12, 0},
      {-1, 0x10, 0, 0x80040000u},                      // negative
      {0x7FFF, 0xFFFF, 0xFFFF, 0x80050000u},           // MAC0 positive overflow
      {-0x8000, 0xFFFF, 0, 0x80048000u},               // MAC0 negative overflow
      {0x2000, 0x8000, 0xFFFF, 0x80040000u},           // >= 0x10000000 without overflow
  };
  for (const auto& c : cases) {
    st.CR[GTE_ZSF3] = static_cast<uint16_t>(c.zsf);
    st.DR[GTE_SZ1] = st.DR[GTE_SZ2] = st.DR[GTE_SZ3] = c.z;
    EXPECT_EQ(GTE_Instruction(0x4A00002Du), 4);
    EXPECT_EQ(st.DR[GTE_OTZ], c.otz) << c.zsf << " " << c.z;
    EXPECT_EQ(hex(st.CR[GTE_FLAG]), hex(c.flag)) << c.zsf << " " << c.z;
  }
}

TEST_F(GteFixture, UnknownCommandOnlyClearsFlag) {
  st.CR[GTE_FLAG] = 0x80001000u;
  st.DR[GTE_MAC1] = 77;
  const GTE_State before = st;
  EXPECT_EQ(GTE_Instruction(0x4A000002u), 0);
  EXPECT_EQ(st.CR[GTE_FLAG], 0u);
  EXPECT_EQ(std::memcmp(st.DR, before.DR, sizeof st.DR), 0);
}

TEST_F(GteFixture, ControlWritesKeepTheirStoreRules) {
  struct Case { unsigned index; uint32_t old, value, stored; };
  // CR31 drops its low 12 bits and gains bit 31 when a summarised bit is written. CR4 and CR26
  // replace just their low half and keep the old upper half. CR5 and CR28 store the whole word.
  const Case cases[] = {
      {31, 0, 0x00001000u, 0x00001000u},
      {31, 0, 0xFFFFFFFFu, 0xFFFFF000u},
      {31, 0, 0x00002000u, 0x80002000u},
      {31, 0, 0x00400000u, 0x00400000u},  // IR3's bit is outside the summary mask
      {4, 0xAAAA0000u, 0x12345678u, 0xAAAA5678u},
      {26, 0xFFFF0000u, 0x0001FFFFu, 0xFFFFFFFFu},
      {5, 0, 0x80000001u, 0x80000001u},
      {28, 0, 0xFEDCBA98u, 0xFEDCBA98u},
  };
  for (const auto& c : cases) {
    // Set directly, so the old content is in place without passing through the write rules under
    // test.
    st.CR[c.index] = c.old;
    GTE_WriteCR(c.index, c.value);
    EXPECT_EQ(hex(st.CR[c.index]), hex(c.stored)) << "CR" << c.index << " <- " << hex(c.value);
  }
}

TEST_F(GteFixture, StateSectionRoundTripsTheBoundBlock) {
  std::mt19937 rng(7);
  randomise(rng, st);
  st.flags = 0x80401000u;
  st.shadow[1] = GTE_Shadow{1.5f, -2.25f, 300.0f, 0.0f, 0};
  const GTE_State saved = st;
  StateBuffer sm{};
  ASSERT_EQ(GTE_StateAction(&sm, 0, 0), 1);
  EXPECT_EQ(std::memcmp(sm.data, "GTE", 4), 0);  // the section name, zero-padded

  // A three-vertex transform disturbs registers, flags and shadow between save and load, so the
  // comparisons below cannot pass on leftovers.
  GTE_Instruction(0x4A080030u);
  st.shadow[1].x = 99.0f;
  // Loading reads from the current position, which has to go back to the start of the section just
  // saved.
  sm.position = 0;
  ASSERT_EQ(GTE_StateAction(&sm, 1, 0), 1);
  // Members are compared one by one because the block also holds pointers, which are tied to its
  // binding and not to its contents.
  EXPECT_EQ(std::memcmp(st.DR, saved.DR, sizeof st.DR), 0);
  EXPECT_EQ(std::memcmp(st.CR, saved.CR, sizeof st.CR), 0);
  EXPECT_EQ(st.flags, saved.flags);
  EXPECT_EQ(std::memcmp(st.shadow, saved.shadow, sizeof st.shadow), 0);
  PSXSS_FreeBuffer(&sm);
}

TEST(GteBinding, BlocksStayApartAndTheDefaultStandsIn) {
  GTE_Init();
  static GTE_State a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  GTE_BindState(&a);
  EXPECT_EQ(a.self, &a);
  EXPECT_EQ(a.control, a.CR);
  a.DR[GTE_IR1] = 0x100;
  a.DR[GTE_IR2] = 0x100;
  a.DR[GTE_IR3] = 0x100;
  GTE_Instruction(0x4A000028u);  // SQR
  GTE_BindState(&b);
  // The same command on b finds zero inputs. a must keep its 0x100 * 0x100 = 0x10000, and
  // GTE_ReadDR() must follow the new binding.
  GTE_Instruction(0x4A000028u);
  EXPECT_EQ(a.DR[GTE_MAC1], 0x10000u);
  EXPECT_EQ(b.DR[GTE_MAC1], 0u);
  EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 0u);
  EXPECT_EQ(GTE_BindState(nullptr), &gte_fallback_regs);
  EXPECT_EQ(GTE_CurState(), &gte_fallback_regs);
}

} // namespace
