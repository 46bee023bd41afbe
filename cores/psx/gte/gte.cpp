// The GTE's arithmetic as the console computes it.
//
// Data flow of one command: the guest has moved its inputs into the data and control
// registers; the command accumulates 44-bit sums (MAC1..3, with overflow flags at +-2^43 and
// a wrap to 44 bits after every term) or 32-bit ones (MAC0), shifts them right by 12 when sf is
// set, saturates them into the 16-bit IR registers (to 0..0x7FFF when lm is set) and pushes
// results onto three small FIFOs: screen XY, screen Z and colour. Every saturation sets a FLAG
// bit; FLAG starts at 0 for each command and is stored into CR31 at its end, with bit 31
// summarising the error bits.
//
// Quirks that surprise:
// - a MAC register keeps only the low 32 bits of the shifted sum, and the IR saturation (with its
//   flag) is decided on that 32-bit value, not on the full sum: with sf = 0 a sum of 2^31 makes
//   IR -0x8000 and one of 2^32 makes IR 0. The same holds for the interpolation factor of the
//   depth-cue commands. With sf = 1 the shifted 44-bit sum fits in 32 bits, so both agree;
// - in a perspective transform IR3 is clamped from MAC3 but flagged from the unshifted
//   Z (Sum3 >> 12), whatever sf and lm are;
// - MVMVA with the far colour as translation only tests the first two terms and drops them
//   from the result;
// - the perspective division is an unsigned reciprocal (table seed, one Newton step) rather
//   than a true division; it overflows to 0x1FFFF whenever H >= 2 * SZ3.

#include "cores/psx/gte/gte.h"

#include <algorithm>
#include <bit>

GTE_State* gte_current = nullptr;
GTE_State gte_fallback_regs{};
uint8_t DivTable[257];

namespace {

constexpr int64_t kMacMax = (int64_t{1} << 43) - 1;
constexpr int64_t kMacMin = -(int64_t{1} << 43);
constexpr int64_t kMac0Max = 0x7FFFFFFF;
constexpr int64_t kMac0Min = -0x80000000LL;

// FLAG bits; i is the MAC/IR/colour row 1..3.
constexpr uint32_t flagMacPos(int i) { return 1u << (31 - i); }
constexpr uint32_t flagMacNeg(int i) { return 1u << (28 - i); }
constexpr uint32_t flagIr(int i) { return 1u << (25 - i); }
constexpr uint32_t flagColour(int i) { return 1u << (22 - i); }
constexpr uint32_t kFlagSzOtz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagMac0Pos = 1u << 16;
constexpr uint32_t kFlagMac0Neg = 1u << 15;
constexpr uint32_t kFlagSx2 = 1u << 14;
constexpr uint32_t kFlagSy2 = 1u << 13;
constexpr uint32_t kFlagIr0 = 1u << 12;
constexpr uint32_t kFlagErrorMask = 0x7F87E000u;

constexpr int32_t lo16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFF); }
constexpr int32_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }
constexpr int64_t wrap44(int64_t v) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << 20) >> 20;
}

// Matrix bases in CR and translation bases, by the MVMVA field values.
constexpr unsigned kMatrixBase[3] = {GTE_RT0, GTE_L0, GTE_LCM0};
constexpr unsigned kTranslationBase[3] = {GTE_TRX, GTE_RBK, GTE_RFC};

enum class Translation { tr = 0, bk = 1, fc = 2, none = 3 };

class Command {
 public:
  Command(GTE_State& state, uint32_t instruction)
      : s_(state), shift_((instruction >> 19) & 1 ? 12 : 0), lm_((instruction >> 10) & 1) {}

  uint32_t flags = 0;

  // --- register views -------------------------------------------------------------------
  int32_t ir(int i) const { return lo16(s_.DR[GTE_IR0 + i]); }
  uint32_t sz(int i) const { return s_.DR[GTE_SZ0 + i] & 0xFFFF; }
  int32_t vx(int n) const { return lo16(s_.DR[GTE_VXY0 + 2 * n]); }
  int32_t vy(int n) const { return hi16(s_.DR[GTE_VXY0 + 2 * n]); }
  int32_t vz(int n) const { return lo16(s_.DR[GTE_VZ0 + 2 * n]); }
  // Element (row, col), both 0..2, of the matrix at CR base.
  int32_t element(unsigned base, int row, int col) const {
    const int k = row * 3 + col;
    const uint32_t word = s_.CR[base + k / 2];
    return (k & 1) ? hi16(word) : lo16(word);
  }
  int64_t translation(unsigned base, int i) const {
    return static_cast<int32_t>(s_.CR[base + i - 1]);
  }
  uint32_t colour(int i) const { return (s_.DR[GTE_RGBC] >> (8 * (i - 1))) & 0xFF; }
  uint32_t h() const { return s_.CR[GTE_H] & 0xFFFF; }

  // --- common steps ---------------------------------------------------------------------
  // One term of a 44-bit MAC sum: flag an overflow of row i, then wrap.
  int64_t add(int64_t sum, int64_t term, int i) {
    sum += term;
    if (sum > kMacMax) flags |= flagMacPos(i);
    else if (sum < kMacMin) flags |= flagMacNeg(i);
    return wrap44(sum);
  }
  int64_t setMac(int i, int64_t value) {
    s_.DR[GTE_MAC0 + i] = static_cast<uint32_t>(value);
    return value;
  }
  int64_t setMac0(int64_t value) {
    if (value < kMac0Min) flags |= kFlagMac0Neg;
    else if (value > kMac0Max) flags |= kFlagMac0Pos;
    s_.DR[GTE_MAC0] = static_cast<uint32_t>(value);
    return value;
  }
  void setIr(int i, int32_t value) { s_.DR[GTE_IR0 + i] = static_cast<uint32_t>(value); }
  // Lim(IRi) of a shifted sum: decided on the 32-bit MAC register it leaves.
  void lim(int i, int64_t mac) {
    const int64_t low = lm_ ? 0 : -0x8000;
    int64_t v = static_cast<int32_t>(mac);
    if (v < low) v = low, flags |= flagIr(i);
    else if (v > 0x7FFF) v = 0x7FFF, flags |= flagIr(i);
    setIr(i, static_cast<int32_t>(v));
  }
  // Clamp the low 32 bits of a shifted sum to a signed 16-bit range regardless of lm
  // (interpolation factors).
  int64_t clamp16(int i, int64_t shifted) {
    const int64_t v = static_cast<int32_t>(shifted);
    if (v < -0x8000) return flags |= flagIr(i), -0x8000;
    if (v > 0x7FFF) return flags |= flagIr(i), 0x7FFF;
    return v;
  }
  void macToIr(int i, int64_t mac) { lim(i, setMac(i, mac)); }
  void colourPush() {
    uint32_t rgb = s_.DR[GTE_RGBC] & 0xFF000000u;
    for (int i = 1; i <= 3; ++i) {
      int32_t c = static_cast<int32_t>(s_.DR[GTE_MAC0 + i]) >> 4;
      if (c < 0) c = 0, flags |= flagColour(i);
      else if (c > 0xFF) c = 0xFF, flags |= flagColour(i);
      rgb |= static_cast<uint32_t>(c) << (8 * (i - 1));
    }
    s_.DR[GTE_RGB0] = s_.DR[GTE_RGB1];
    s_.DR[GTE_RGB1] = s_.DR[GTE_RGB2];
    s_.DR[GTE_RGB2] = rgb;
  }

  // MV(matrix, vector, translation): matrix 3 and vector 3 as MVMVA encodes them.
  void mv(int matrix, int vector, Translation tr) {
    int32_t v[3];
    if (vector < 3) v[0] = vx(vector), v[1] = vy(vector), v[2] = vz(vector);
    else v[0] = ir(1), v[1] = ir(2), v[2] = ir(3);
    for (int i = 1; i <= 3; ++i) {
      int32_t m[3];
      if (matrix < 3) {
        for (int c = 0; c < 3; ++c) m[c] = element(kMatrixBase[matrix], i - 1, c);
      } else if (i == 1) {
        const int32_t r = static_cast<int32_t>(colour(1));
        m[0] = -(r << 4), m[1] = r << 4, m[2] = ir(0);
      } else {
        const int32_t e = i == 2 ? element(GTE_RT0, 0, 2) : element(GTE_RT0, 1, 1); // R13, R22
        m[0] = m[1] = m[2] = e;
      }
      const int64_t t =
          tr == Translation::none ? 0 : translation(kTranslationBase[static_cast<int>(tr)], i);
      int64_t sum;
      if (tr == Translation::fc) {
        const int64_t first = add(add(0, t * 4096, i), int64_t{m[0]} * v[0], i);
        if ((first >> shift_) < -0x8000 || (first >> shift_) > 0x7FFF) flags |= flagIr(i);
        sum = add(add(0, int64_t{m[1]} * v[1], i), int64_t{m[2]} * v[2], i);
      } else {
        sum = add(0, t * 4096, i);
        for (int c = 0; c < 3; ++c) sum = add(sum, int64_t{m[c]} * v[c], i);
      }
      macToIr(i, sum >> shift_);
    }
  }

  // Light falling on vector n: MV(L, Vn, none), then MV(LCM, IR, BK).
  void light(int n) {
    mv(1, n, Translation::none);
    mv(2, 3, Translation::bk);
  }

  // The perspective division H / SZ3 in 1.16 fixed point.
  uint32_t divide() {
    const uint32_t hv = h();
    const uint32_t z = sz(3);
    if (hv >= 2 * z) {
      flags |= kFlagDivide;
      return 0x1FFFF;
    }
    const int s = std::countl_zero(static_cast<uint16_t>(z));
    const int64_t n = int64_t{hv} << s;
    const uint32_t d = (z << s) & 0xFFFF;
    const int64_t u = DivTable[((d & 0x7FC0) + 0x40) >> 7] + 0x101;
    const int64_t d2 = d | 0x8000;
    const int64_t t = (0x80 - u * d2) >> 8;
    const int64_t x = ((0x20000 + t) * u + 0x80) >> 8;
    return static_cast<uint32_t>(std::min<int64_t>(0x1FFFF, (n * x + 0x8000) >> 16));
  }

  // PT of vector n; returns the division result for the depth step.
  uint32_t perspective(int n) {
    int64_t sum[4];
    for (int i = 1; i <= 3; ++i) {
      int64_t acc = add(0, translation(GTE_TRX, i) * 4096, i);
      acc = add(acc, int64_t{element(GTE_RT0, i - 1, 0)} * vx(n), i);
      acc = add(acc, int64_t{element(GTE_RT0, i - 1, 1)} * vy(n), i);
      sum[i] = add(acc, int64_t{element(GTE_RT0, i - 1, 2)} * vz(n), i);
      setMac(i, sum[i] >> shift_);
    }
    lim(1, sum[1] >> shift_);
    lim(2, sum[2] >> shift_);
    const int64_t z12 = sum[3] >> 12;
    if (z12 < -0x8000 || z12 > 0x7FFF) flags |= flagIr(3);
    setIr(3, static_cast<int32_t>(std::clamp<int64_t>(static_cast<int32_t>(sum[3] >> shift_),
                                                      lm_ ? 0 : -0x8000, 0x7FFF)));

    s_.DR[GTE_SZ0] = s_.DR[GTE_SZ1];
    s_.DR[GTE_SZ1] = s_.DR[GTE_SZ2];
    s_.DR[GTE_SZ2] = s_.DR[GTE_SZ3];
    int64_t z = z12;
    if (z < 0) z = 0, flags |= kFlagSzOtz;
    else if (z > 0xFFFF) z = 0xFFFF, flags |= kFlagSzOtz;
    s_.DR[GTE_SZ3] = static_cast<uint32_t>(z);

    const uint32_t q = divide();
    const int64_t ofx = static_cast<int32_t>(s_.CR[GTE_OFX]);
    const int64_t ofy = static_cast<int32_t>(s_.CR[GTE_OFY]);
    int64_t sx = setMac0(int64_t{q} * ir(1) + ofx) >> 16;
    if (sx < -1024) sx = -1024, flags |= kFlagSx2;
    else if (sx > 1023) sx = 1023, flags |= kFlagSx2;
    int64_t sy = setMac0(int64_t{q} * ir(2) + ofy) >> 16;
    if (sy < -1024) sy = -1024, flags |= kFlagSy2;
    else if (sy > 1023) sy = 1023, flags |= kFlagSy2;
    s_.DR[GTE_SXY0] = s_.DR[GTE_SXY1];
    s_.DR[GTE_SXY1] = s_.DR[GTE_SXY2];
    s_.DR[GTE_SXY2] = (static_cast<uint32_t>(sx) & 0xFFFF) | (static_cast<uint32_t>(sy) << 16);
    s_.DR[GTE_SXYP] = s_.DR[GTE_SXY2];

    // The sub-pixel position the integer one was rounded from.
    const float hf = static_cast<float>(h());
    const float zf = std::max(hf / 2.0f, static_cast<float>(sz(3)));
    const float qf = zf > 0.0f ? hf / zf : 0.0f;
    const float fx = static_cast<float>(ir(1)) * qf + static_cast<float>(ofx) / 65536.0f;
    const float fy = static_cast<float>(ir(2)) * qf + static_cast<float>(ofy) / 65536.0f;
    SUBPX_pushSXYZ2f(std::clamp(fx, -1024.0f, 1023.0f), std::clamp(fy, -1024.0f, 1023.0f), zf);
    return q;
  }

  void depth(uint32_t q) {
    const int64_t mac0 = setMac0(int64_t{q} * lo16(s_.CR[GTE_DQA]) +
                                 static_cast<int32_t>(s_.CR[GTE_DQB]));
    int64_t v = mac0 >> 12;
    if (v < 0) v = 0, flags |= kFlagIr0;
    else if (v > 0x1000) v = 0x1000, flags |= kFlagIr0;
    setIr(0, static_cast<int32_t>(v));
  }

  // Interpolation of each row's value toward the far colour by IR0, then Lim and a colour
  // push. base[i] is the value in MAC scale (already shifted left by 12 against the result).
  void towardFar(const int64_t base[4]) {
    for (int i = 1; i <= 3; ++i) {
      const int64_t diff = add(add(0, translation(GTE_RFC, i) * 4096, i), -base[i], i);
      const int64_t t = clamp16(i, diff >> shift_);
      macToIr(i, (base[i] + int64_t{ir(0)} * t) >> shift_);
    }
    colourPush();
  }
  // DC with the products of the colour bytes and IR (NCDS, CDP, DCPL).
  void colourDepthCue() {
    int64_t p[4] = {};
    for (int i = 1; i <= 3; ++i) p[i] = (int64_t{colour(i)} * ir(i)) << 4;
    towardFar(p);
  }
  // MACi = colour x IR, Lim, push (NCCS, CC).
  void colourTimesIr() {
    int64_t p[4] = {};
    for (int i = 1; i <= 3; ++i) p[i] = (int64_t{colour(i)} * ir(i)) << 4;
    for (int i = 1; i <= 3; ++i) macToIr(i, p[i] >> shift_);
    colourPush();
  }
  // DPCS on the colour bytes of word c.
  void depthCueColour(uint32_t c) {
    int64_t p[4] = {};
    for (int i = 1; i <= 3; ++i) p[i] = int64_t{(c >> (8 * (i - 1))) & 0xFF} << 16;
    towardFar(p);
  }

  void otz(int64_t mac0) {
    int64_t v;
    if (flags & kFlagMac0Neg) v = 0, flags |= kFlagSzOtz;
    else if (flags & kFlagMac0Pos) v = 0xFFFF, flags |= kFlagSzOtz;
    else if (mac0 < 0) v = 0, flags |= kFlagSzOtz;
    else if (mac0 < 0x10000000) v = mac0 >> 12;
    else v = 0xFFFF, flags |= kFlagSzOtz;
    s_.DR[GTE_OTZ] = static_cast<uint32_t>(v);
  }

  int shift() const { return shift_; }
  GTE_State& state() { return s_; }

 private:
  GTE_State& s_;
  int shift_;
  bool lm_;
};

int run(Command& c, uint32_t instruction) {
  GTE_State& s = c.state();
  const int sh = c.shift();
  switch (instruction & 0x3F) {
    case 0x00:
    case 0x01:  // RTPS
      c.depth(c.perspective(0));
      return 14;
    case 0x30: {  // RTPT
      c.perspective(0);
      c.perspective(1);
      c.depth(c.perspective(2));
      return 22;
    }
    case 0x06: {  // NCLIP
      const int64_t x0 = lo16(s.DR[GTE_SXY0]), y0 = hi16(s.DR[GTE_SXY0]);
      const int64_t x1 = lo16(s.DR[GTE_SXY1]), y1 = hi16(s.DR[GTE_SXY1]);
      const int64_t x2 = lo16(s.DR[GTE_SXY2]), y2 = hi16(s.DR[GTE_SXY2]);
      if (SUBPX_NCLIP_valid()) c.setMac0(SUBPX_NCLIP());
      else c.setMac0(x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
      return 7;
    }
    case 0x0C: {  // OP
      const int64_t d1 = c.element(GTE_RT0, 0, 0), d2 = c.element(GTE_RT0, 1, 1),
                    d3 = c.element(GTE_RT0, 2, 2);
      const int64_t i1 = c.ir(1), i2 = c.ir(2), i3 = c.ir(3);
      c.macToIr(1, (i3 * d2 - i2 * d3) >> sh);
      c.macToIr(2, (i1 * d3 - i3 * d1) >> sh);
      c.macToIr(3, (i2 * d1 - i1 * d2) >> sh);
      return 5;
    }
    case 0x10:  // DPCS
      c.depthCueColour(s.DR[GTE_RGBC]);
      return 7;
    case 0x11: {  // INTPL
      int64_t p[4] = {};
      for (int i = 1; i <= 3; ++i) p[i] = int64_t{c.ir(i)} << 12;
      c.towardFar(p);
      return 7;
    }
    case 0x12: {  // MVMVA
      const int matrix = (instruction >> 17) & 3;
      const int vector = (instruction >> 15) & 3;
      c.mv(matrix, vector, static_cast<Translation>((instruction >> 13) & 3));
      return 7;
    }
    case 0x13:  // NCDS
      c.light(0);
      c.colourDepthCue();
      return 18;
    case 0x14:  // CDP
      c.mv(2, 3, Translation::bk);
      c.colourDepthCue();
      return 12;
    case 0x16:  // NCDT
      for (int n = 0; n < 3; ++n) {
        c.light(n);
        c.colourDepthCue();
      }
      return 43;
    case 0x1A:
    case 0x29:  // DCPL
      c.colourDepthCue();
      return 7;
    case 0x1B:  // NCCS
      c.light(0);
      c.colourTimesIr();
      return 16;
    case 0x1C:  // CC
      c.mv(2, 3, Translation::bk);
      c.colourTimesIr();
      return 10;
    case 0x1E:  // NCS
      c.light(0);
      c.colourPush();
      return 13;
    case 0x20:  // NCT
      for (int n = 0; n < 3; ++n) {
        c.light(n);
        c.colourPush();
      }
      return 29;
    case 0x28:  // SQR
      for (int i = 1; i <= 3; ++i) c.macToIr(i, (int64_t{c.ir(i)} * c.ir(i)) >> sh);
      return 4;
    case 0x2A:  // DPCT
      for (int n = 0; n < 3; ++n) c.depthCueColour(s.DR[GTE_RGB0]);
      return 16;
    case 0x2D:  // AVSZ3
      c.otz(c.setMac0(int64_t{lo16(s.CR[GTE_ZSF3])} * (c.sz(1) + c.sz(2) + c.sz(3))));
      return 4;
    case 0x2E:  // AVSZ4
      c.otz(c.setMac0(int64_t{lo16(s.CR[GTE_ZSF4])} *
                      (c.sz(0) + c.sz(1) + c.sz(2) + c.sz(3))));
      return 4;
    case 0x3D:  // GPF
      for (int i = 1; i <= 3; ++i) c.macToIr(i, (int64_t{c.ir(0)} * c.ir(i)) >> sh);
      c.colourPush();
      return 4;
    case 0x3E:  // GPL
      for (int i = 1; i <= 3; ++i) {
        const int64_t mac = int64_t{static_cast<int32_t>(s.DR[GTE_MAC0 + i])} * (int64_t{1} << sh);
        c.macToIr(i, c.add(c.add(0, mac, i), int64_t{c.ir(0)} * c.ir(i), i) >> sh);
      }
      c.colourPush();
      return 4;
    case 0x3F:  // NCCT
      for (int n = 0; n < 3; ++n) {
        c.light(n);
        c.colourTimesIr();
      }
      return 38;
    default:
      return 0;
  }
}

} // namespace

extern "C" {

void GTE_Init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t d = 0x8000 + 0x80 * i;
    uint32_t x = 512;
    for (int k = 0; k < 4; ++k) x = (x * (0x80000u - (d >> 7) * x)) >> 18;
    DivTable[i] = static_cast<uint8_t>(((x + 1) >> 1) - 0x101);
  }
  DivTable[256] = DivTable[255];
}

GTE_State* GTE_BindState(GTE_State* state) {
  GTE_State* s = state ? state : &gte_fallback_regs;
  s->control = s->CR;
  s->self = s;
  gte_current = s;
  return s;
}

GTE_State* GTE_CurState(void) { return gte_current ? gte_current : GTE_BindState(nullptr); }

int GTE_Instruction(uint32_t instruction) {
  GTE_State& s = *GTE_CurState();
  Command c(s, instruction);
  s.flags = 0;
  const int cycles = run(c, instruction);
  uint32_t flags = c.flags;
  if (flags & kFlagErrorMask) flags |= 0x80000000u;
  s.flags = flags;
  s.CR[GTE_FLAG] = flags;
  return cycles;
}

uint32_t GTE_ReadDR(unsigned index) { return GTE_CurState()->DR[index & 31]; }

void GTE_WriteCR(unsigned index, uint32_t value) {
  GTE_State& s = *GTE_CurState();
  index &= 31;
  if (index == GTE_FLAG) {
    uint32_t v = value & 0x7FFFF000u;
    if (value & kFlagErrorMask) v |= 0x80000000u;
    s.CR[index] = v;
    return;
  }
  const bool half = index == 4 || index == 12 || index == 20 || index == 26 || index == 27 ||
                    index == 29 || index == 30;
  const uint32_t mask = half ? 0x0000FFFFu : 0xFFFFFFFFu;
  s.CR[index] = (value & mask) | (s.CR[index] & ~mask);
}

} // extern "C"
