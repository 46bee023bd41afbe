// The sample loop: clock steps, output scaling and the buffer, mute and CD input, capture areas,
// and the reverb's impulse response against a plain model of its formulas.

#include <algorithm>
#include <array>
#include <iterator>

#include "tests/cores/psx/spu/spu_fixture.h"

namespace spu_test {
namespace {

using MixTest = SpuCoreTest;

TEST_F(MixTest, ClocksMakeOneSampleEvery768) {
  EXPECT_EQ(SPU_UpdateFromCDC(700), 68);
  EXPECT_EQ(s().OutputBufferPos, 0u);
  EXPECT_EQ(SPU_UpdateFromCDC(68), 768);
  EXPECT_EQ(s().OutputBufferPos, 1u);
  EXPECT_EQ(SPU_UpdateFromCDC(768 * 3 + 5), 763);
  EXPECT_EQ(s().OutputBufferPos, 4u);
}

TEST_F(MixTest, FullScaleMixIsStoredAtThreeQuarters) {
  w(0x1AA, 0xC001);        // on, unmuted, CD audio
  w(0x180, 0x3FFF);        // main volumes → 0x7FFE after the first sample
  w(0x182, 0x3FFF);
  w(0x1B0, 0x7FFF);
  w(0x1B2, 0x7FFF);
  samples(1);
  render();
  // CD 32,767 × 32,767 >> 15 = 32,766 on the left, plus a noise voice at full: clamped to 32,767.
  w(0x194, 0x0001);
  w(0x00, 0x3FFF);
  w(0x02, 0x3FFF);
  samples(1);
  s().LFSR = 0x7FFF;
  s().Voices[0].ADSR.EnvLevel = 0x7FFF;
  cdFrames.push_back({32767, 0});
  samples(1);
  const std::vector<int16_t> out = render();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], 24574) << "32,767 × 32,766 >> 15 = 32,765, three quarters rounded down";
}

TEST_F(MixTest, MutingSilencesVoicesButNotCdAudio) {
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x1B0, 0x4000);
  w(0x1B2, 0x4000);
  w(0x194, 0x0001);  // a noise voice at full volume
  w(0x00, 0x3FFF);
  w(0x02, 0x3FFF);
  w(0x1AA, 0x8001);  // muted, CD audio on
  samples(2);
  s().LFSR = 0x4000;
  s().Voices[0].ADSR.EnvLevel = 0x7FFF;
  render();
  cdFrames.push_back({8000, -8000});
  samples(1);
  std::vector<int16_t> out = render();
  ASSERT_EQ(out.size(), 2u);
  // 8,000 × 0x4000 >> 15 = 4,000, × 0x7FFE >> 15 = 3,999, three quarters: 2,999.
  EXPECT_EQ(out[0], 2999);
  EXPECT_EQ(out[1], -3000);
}

TEST_F(MixTest, CaptureAreasTakeCdInputAndVoicesOneAndThree) {
  w(0x1AA, 0xC000);
  w(0x1A4, 0x0000 + 5 / 4);
  s().IRQAddr = 0x005;  // inside the CD-left area, reached at the sixth sample
  w(0x1AA, 0xC040);
  for (int i = 0; i < 8; ++i) cdFrames.push_back({100 + i, -100 - i});
  irqCalls.clear();
  samples(5);
  EXPECT_EQ(irqRaises(), 0);
  samples(1);
  EXPECT_EQ(irqRaises(), 1);
  samples(2);
  EXPECT_EQ(s().SPURAM[0x005], 105);
  EXPECT_EQ(static_cast<int16_t>(s().SPURAM[0x207]), -107);
  EXPECT_EQ(s().CWA, 8u);

  // Voice 1 at volume 0 is still captured, every sample.
  s().IRQAddr = 0x3FFFF;
  w(0x194, 0x0002);
  samples(1);
  s().LFSR = 0x1234;
  s().Voices[1].ADSR.EnvLevel = 0x7FFF;
  samples(1);
  EXPECT_EQ(s().SPURAM[0x400 + 9], (0x1234 * 0x7FFF) >> 15);
}

TEST_F(MixTest, RenderTakesFramesAndAFullBufferDropsNewOnes) {
  samples(25);
  std::array<int16_t, 2 * 32> out{};
  EXPECT_EQ(SPU_Render(out.data(), 10), 10);
  EXPECT_EQ(s().OutputBufferPos, 15u);
  EXPECT_EQ(SPU_Render(out.data(), -1), 15);
  EXPECT_EQ(SPU_Render(out.data(), -1), 0);

  samples(4096);
  EXPECT_EQ(s().OutputBufferPos, 4096u);
  const uint32_t cwa = s().CWA;
  samples(3);
  EXPECT_EQ(s().OutputBufferPos, 4096u);
  EXPECT_EQ(s().CWA, (cwa + 3) & 0x1FF) << "the loop still runs";
}

// The reverb network written out plainly over its own copy of sound RAM.
struct ReverbModel {
  std::vector<uint16_t> ram = std::vector<uint16_t>(0x40000, 0);
  std::array<uint16_t, 256> regs{};
  int16_t rdsb[2][128] = {};
  int16_t rusb[2][64] = {};
  uint32_t pos = 0, cur = 0, base = 0;
  bool writes = true;

  static int clamp(long x) { return x < -32768 ? -32768 : (x > 32767 ? 32767 : static_cast<int>(x)); }
  int vr(int off) const { return static_cast<int16_t>(regs[off / 2]); }
  uint32_t ar(int off) const { return regs[off / 2]; }
  uint32_t addr(uint32_t reg, int extra) const {
    uint32_t sum = cur + ((reg * 4 + static_cast<uint32_t>(extra)) & 0x3FFFF);
    if (sum >= 0x40000) sum += base;
    return sum & 0x3FFFF;
  }
  int rd(uint32_t reg, int extra = 0) const { return static_cast<int16_t>(ram[addr(reg, extra)]); }
  void wr(uint32_t reg, int v) {
    if (writes) ram[addr(reg, 0)] = static_cast<uint16_t>(v);
  }
  static long h(long alpha, long x) {
    if (alpha == -32768) return x == -32768 ? 0 : -x * 65536;
    return (32768 - alpha) * x;
  }
  static long neg(long alpha) { return alpha == -32768 ? 32767 : -alpha; }

  void run(const int feed[2], int out[2]) {
    static constexpr int c[20] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246,
                                  10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};
    const uint32_t p = pos;
    for (int s = 0; s < 2; ++s) rdsb[s][p] = rdsb[s][p + 64] = static_cast<int16_t>(clamp(feed[s]));
    const uint32_t k = ((p / 2) + 13) % 32;
    if (p % 2 == 0) {
      for (int s = 0; s < 2; ++s) out[s] = rusb[s][k + 9];
    } else {
      int in[2];
      const uint32_t b = (p + 26) % 64;
      for (int s = 0; s < 2; ++s) {
        long sum = 16384L * rdsb[s][b + 19];
        for (int i = 0; i < 20; ++i) sum += long{c[i]} * rdsb[s][b + 2 * i];
        in[s] = clamp(std::min(sum >> 15, 32767L));
      }
      for (int s = 0; s < 2; ++s) {
        const int o = 2 * s;
        const long m0 = clamp((((rd(ar(0x1E0 + o)) * long{vr(0x1CE)}) >> 14) + ((in[s] * long{vr(0x1FC + o)}) >> 14)) >> 1);
        const long n0 = clamp((((rd(ar(0x1F2 - o)) * long{vr(0x1CE)}) >> 14) + ((in[s] * long{vr(0x1FC + o)}) >> 14)) >> 1);
        const int m = clamp((((m0 * vr(0x1C4)) >> 14) + (h(vr(0x1C4), rd(ar(0x1D4 + o), -1)) >> 14)) >> 1);
        const int n = clamp((((n0 * vr(0x1C4)) >> 14) + (h(vr(0x1C4), rd(ar(0x1E4 + o), -1)) >> 14)) >> 1);
        wr(ar(0x1D4 + o), m);
        wr(ar(0x1E4 + o), n);
        const long f1 = rd((ar(0x1F4 + o) - ar(0x1C0)) & 0xFFFF);
        const long f2 = rd((ar(0x1F8 + o) - ar(0x1C2)) & 0xFFFF);
        const int o1 = clamp(((rd(ar(0x1E8 + o)) * long{vr(0x1CA)} >> 14) + (rd(ar(0x1EC + o)) * long{vr(0x1CC)} >> 14) +
                              (rd(ar(0x1D8 + o)) * long{vr(0x1C6)} >> 14) + (rd(ar(0x1DC + o)) * long{vr(0x1C8)} >> 14) +
                              (f1 * neg(vr(0x1D0)) >> 14)) >>
                             1);
        wr(ar(0x1F4 + o), o1);
        const int o2 = clamp(f1 + ((((vr(0x1D0) * long{o1}) >> 14) + ((f2 * neg(vr(0x1D2))) >> 14)) >> 1));
        wr(ar(0x1F8 + o), o2);
        const int y = clamp(f2 + ((vr(0x1D2) * long{o2}) >> 15));
        rusb[s][p / 2] = rusb[s][p / 2 + 32] = static_cast<int16_t>(y);
      }
      cur = (cur & 0x3FFFF) == 0x3FFFF ? base : (cur + 1) & 0x3FFFF;
      for (int s = 0; s < 2; ++s) {
        long sum = 0;
        for (int i = 0; i < 20; ++i) sum += long{c[i]} * rusb[s][k + i];
        out[s] = clamp(sum >> 14);
      }
    }
    pos = (pos + 1) % 64;
  }
};

// With reverb writes on, and off (the network still reads the work area, filled here, and its
// output is heard through the reverb volume).
TEST_F(MixTest, ReverbImpulseResponseMatchesTheModel) {
  // A hall-like set: all-pass displacements, IIR, comb and all-pass coefficients, the places in
  // the work area (8-byte units) and full input volume.
  const std::pair<uint32_t, uint16_t> preset[] = {
      {0x1C0, 0x00E3}, {0x1C2, 0x00A9}, {0x1C4, 0x6F60}, {0x1C6, 0x4FA8}, {0x1C8, 0xBCE0}, {0x1CA, 0x4510},
      {0x1CC, 0xBEF0}, {0x1CE, 0xB4C0}, {0x1D0, 0x5280}, {0x1D2, 0x4EC0}, {0x1D4, 0x0904}, {0x1D6, 0x076B},
      {0x1D8, 0x0824}, {0x1DA, 0x065F}, {0x1DC, 0x07A2}, {0x1DE, 0x0616}, {0x1E0, 0x076C}, {0x1E2, 0x05ED},
      {0x1E4, 0x05EC}, {0x1E6, 0x042E}, {0x1E8, 0x050F}, {0x1EA, 0x0305}, {0x1EC, 0x0462}, {0x1EE, 0x02B7},
      {0x1F0, 0x042F}, {0x1F2, 0x0265}, {0x1F4, 0x0264}, {0x1F6, 0x01B2}, {0x1F8, 0x0100}, {0x1FA, 0x0080},
      {0x1FC, 0x8000}, {0x1FE, 0x8000}};
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes);
    SPU_Power();
    ReverbModel model;
    model.writes = writes;
    for (const auto& [off, value] : preset) {
      w(off, value);
      model.regs[off / 2] = value;
    }
    w(0x1A2, 0xC000);  // work area from halfword 0x30000
    model.base = model.cur = 0x30000;
    if (!writes) {
      for (uint32_t i = 0x30000; i < 0x40000; ++i) s().SPURAM[i] = static_cast<uint16_t>((i * 0x9E3779B1u) >> 20);
    }
    w(0x184, 0x7FFF);
    w(0x186, 0x6000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1B0, 0x7FFF);
    w(0x1B2, 0x7FFF);
    w(0x1AA, writes ? 0xC085 : 0xC005);  // on, unmuted, (reverb writes,) CD reverb, CD audio
    samples(1);                           // the main volumes settle
    render();
    model.pos = 1;
    model.cur = s().ReverbCur;
    model.ram.assign(s().SPURAM, s().SPURAM + 0x40000);
    for (int side = 0; side < 2; ++side) {
      std::copy(std::begin(s().RUSB[side]), std::end(s().RUSB[side]), model.rusb[side]);
    }

    // Two impulses, the second after a long silence.
    cdFrames.clear();
    cdFrames.push_back({30000, -20000});
    for (int i = 1; i < 3000; ++i) cdFrames.push_back({0, 0});
    cdFrames.push_back({-25000, 12000});
    constexpr int kSamples = 6000;
    std::vector<int16_t> out;
    for (int done = 0; done < kSamples; done += 1000) {
      samples(1000);
      const std::vector<int16_t> part = render();
      out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_EQ(out.size(), 2u * kSamples);
    int heard = 0;
    for (int i = 0; i < kSamples; ++i) {
      const int cd[2] = {i == 0 ? 30000 : (i == 3000 ? -25000 : 0), i == 0 ? -20000 : (i == 3000 ? 12000 : 0)};
      int feed[2], wet[2];
      for (int side = 0; side < 2; ++side) feed[side] = (cd[side] * 0x7FFF) >> 15;
      model.run(feed, wet);
      const int vol[2] = {0x7FFF, 0x6000};
      for (int side = 0; side < 2; ++side) {
        const int mix = ReverbModel::clamp(feed[side] + ((wet[side] * vol[side]) >> 15));
        const int expect = (3 * std::min((mix * 0x7FFE) >> 15, 32767) + 2) >> 2;
        ASSERT_EQ(out[2 * i + side], expect) << "sample " << i << " side " << side;
      }
      heard += (i > 100 && out[2 * i] != 0) ? 1 : 0;
    }
    EXPECT_GT(heard, 1000) << "the tail rings long after the impulse";
    EXPECT_EQ(std::vector<uint16_t>(s().SPURAM + 0x30000, s().SPURAM + 0x40000),
              std::vector<uint16_t>(model.ram.begin() + 0x30000, model.ram.end()));
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(std::equal(std::begin(s().RUSB[side]), std::end(s().RUSB[side]), model.rusb[side]));
    }
  }
}

TEST_F(MixTest, ReverbWritesAreGatedAndTheirAddressesTested) {
  // At the first odd position the left IIR stage reads 0x3C03F and writes 0x3C040; every other
  // register is 0 and points at the cursor, 0x3C000.
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes);
    SPU_Power();
    w(0x1D4, 0x0010);
    w(0x1A2, 0xF000);
    s().IRQAddr = 0x3C040;
    s().SPURAM[0x3C040] = 0x1111;
    w(0x1AA, writes ? 0xC0C0 : 0xC040);
    irqCalls.clear();
    samples(2);
    EXPECT_EQ(s().SPURAM[0x3C040] == 0x1111, !writes);
    EXPECT_EQ(irqRaises(), writes ? 1 : 0);
  }
}

}  // namespace
}  // namespace spu_test
