// The sample loop: clock steps, output scaling and the buffer, mute and CD input, capture areas,
// and the reverb's impulse response against a plain model of its formulas.

#include <algorithm>
#include <array>
#include <iterator>
#include <random>

#include "cores/psx/spu/spu_internal.h"
#include "cores/psx/state/state_stream.h"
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

// Runs of samples against a plain reference: one sample at a time over every voice. Random
// sample data with loop flags, random voice and reverb registers, key events between runs of
// varied length; voices also play from the capture areas and the reverb work area, whose
// contents change under them while they play.
class RunTest : public SpuCoreTest {
 protected:
  struct Write {
    uint32_t offset;
    uint16_t value;
  };

  // Every voice released and somewhere in plain sample data, as after earlier notes.
  void quiet() {
    for (SpuVoice& v : s().Voices) {
      v.ADSR.Phase = spu_core::kPhaseRelease;
      v.CurAddr = 0x7000;
    }
  }

  static std::vector<uint8_t> saved() {
    StateBuffer sm{};
    EXPECT_EQ(SPU_StateAction(&sm, 0, 0), 1);
    std::vector<uint8_t> out(sm.data, sm.data + sm.length);
    PSXSS_FreeBuffer(&sm);
    return out;
  }

  struct Scenario {
    uint16_t control;
    bool leftReverbHeard;
    bool underfoot;   // voices from 12 on also play from the capture areas and the reverb work area
    bool widePlaces;  // reverb places reach past the work area, writing into sample data
  };

  // Start and loop addresses (8-byte units) in plain sample data, or anywhere when underfoot.
  static uint16_t sampleAddress(std::mt19937& rng, bool underfoot, uint16_t workArea) {
    const uint32_t where = underfoot ? rng() % 6 : 2;
    if (where == 0) return static_cast<uint16_t>(rng() % (0x800 / 4));
    if (where == 1) return static_cast<uint16_t>(workArea + rng() % 0x200);
    return static_cast<uint16_t>(0x200 + rng() % 0xD000);
  }

  static std::vector<Write> setUpWrites(std::mt19937& rng, const Scenario& sc) {
    auto any = [&rng]() { return static_cast<uint16_t>(rng()); };
    auto below = [&rng](uint32_t n) { return static_cast<uint16_t>(rng() % n); };
    std::vector<Write> ws;
    const uint16_t workArea = static_cast<uint16_t>(0xE000 + below(0x1000));
    uint16_t lastStart = 0;
    for (uint32_t v = 0; v < 24; ++v) {
      const uint32_t b = v * 16;
      // Mostly fixed volumes, some sweeps.
      for (uint32_t side = 0; side < 2; ++side) {
        ws.push_back({b + 2 * side, below(4) == 0 ? any() : below(0x8000)});
      }
      ws.push_back({b + 0x4, below(0x5000)});
      // Start: mostly plain sample data; the last four voices share one sample.
      const bool underfoot = sc.underfoot && v >= 12;
      const uint16_t start = v > 20 ? lastStart : sampleAddress(rng, underfoot && below(2) == 0, workArea);
      ws.push_back({b + 0x6, start});
      lastStart = start;
      ws.push_back({b + 0x8, any()});
      // A third of the voices hold their sustain level, another third their release level.
      const uint16_t upper = any();
      ws.push_back({b + 0xA, static_cast<uint16_t>(v % 3 == 0 ? upper | 0x1FC0 : (v % 3 == 1 ? upper | 0x1F : upper))});
      ws.push_back({b + 0xE, sampleAddress(rng, underfoot, workArea)});
    }
    for (uint32_t r = 0x1C0; r < 0x200; r += 2) {
      const bool place = (r >= 0x1D4 && r <= 0x1FA) || r <= 0x1C2;
      ws.push_back({r, place ? below(0x400) : any()});
    }
    if (sc.widePlaces) ws.push_back({0x1F4, 0xF000});
    ws.push_back({0x1A2, workArea});
    ws.push_back({0x180, below(4) == 0 ? any() : below(0x8000)});
    ws.push_back({0x182, below(4) == 0 ? any() : below(0x8000)});
    ws.push_back({0x184, sc.leftReverbHeard ? any() : uint16_t{0}});
    ws.push_back({0x186, any()});
    ws.push_back({0x190, any()});
    ws.push_back({0x192, below(0x100)});
    ws.push_back({0x194, static_cast<uint16_t>(any() & any() & any())});
    ws.push_back({0x198, any()});
    ws.push_back({0x19A, below(0x100)});
    // The interrupt address a few blocks into the shared sample.
    ws.push_back({0x1A4, static_cast<uint16_t>(lastStart + below(8))});
    ws.push_back({0x1B0, any()});
    ws.push_back({0x1B2, any()});
    ws.push_back({0x1AA, static_cast<uint16_t>(sc.control | (rng() & 0x3F00))});
    return ws;
  }

  // Key events and a few register changes between runs.
  static std::vector<Write> eventWrites(std::mt19937& rng, bool underfoot) {
    // Start and loop changes go to voices from 12 on.
    std::vector<Write> ws;
    const auto mask = [&rng]() { return static_cast<uint16_t>(rng() & rng()); };
    ws.push_back({0x188, mask()});
    ws.push_back({0x18A, static_cast<uint16_t>(mask() & 0xFF)});
    ws.push_back({0x18C, static_cast<uint16_t>(mask() & mask())});
    ws.push_back({0x18E, static_cast<uint16_t>(mask() & 0xFF)});
    for (int i = 0; i < 4; ++i) {
      const auto offset = static_cast<uint32_t>((rng() % 24) * 16 + 2 * (rng() % 8));
      const bool address = (offset & 0xF) == 0x6 || (offset & 0xF) == 0xE;
      const uint16_t value = address ? sampleAddress(rng, underfoot && offset >= 12 * 16, 0xE000) : static_cast<uint16_t>(rng());
      ws.push_back({offset, value});
    }
    return ws;
  }

  static void fillSoundRam(std::mt19937& rng) {
    for (uint32_t a = 0; a < 0x40000; ++a) spu_current->SPURAM[a] = static_cast<uint16_t>(rng());
    for (uint32_t a = 0; a < 0x40000; a += 8) {
      const uint32_t pick = rng() % 20;
      const uint32_t flags = pick < 14 ? 0 : (pick < 16 ? 4 : (pick < 18 ? 3 : (pick < 19 ? 1 : rng() & 7)));
      spu_current->SPURAM[a] = static_cast<uint16_t>(flags << 8 | (rng() % 5) << 4 | rng() % 16);
    }
  }
};

TEST_F(RunTest, LongRunsMatchTheSampleBySampleReference) {
  // Reverb writes on, off (the network still reads, heard on one side), interrupts on, muted, SPU
  // off; noise clock, CD audio and CD reverb vary.
  const Scenario scenarios[] = {{0xC085, true, false, false}, {0xC001, false, false, false},
                                {0xC0C5, true, false, false}, {0x8084, true, false, false},
                                {0x4085, true, false, false}, {0xC084, true, true, false},
                                {0xC041, false, true, false}, {0xC085, true, false, true}};
  SpuState* reference = SPU_NewState();
  for (uint32_t seed = 0; seed < std::size(scenarios); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed + 1);
    SPU_BindState(state);
    SPU_Power();
    fillSoundRam(rng);
    const std::vector<Write> setup = setUpWrites(rng, scenarios[seed]);
    SPU_BindState(reference);
    SPU_Power();
    std::copy(state->SPURAM, state->SPURAM + 0x40000, reference->SPURAM);
    for (SpuState* st : {state, reference}) {
      SPU_BindState(st);
      for (const Write& wr : setup) w(wr.offset, wr.value);
    }
    const int lengths[] = {1, 2, 700, 3, 1200, 9, 64, 5, 900, 1, 400, 2000};
    for (const int n : lengths) {
      const std::vector<Write> events = eventWrites(rng, scenarios[seed].underfoot);
      std::vector<std::pair<int32_t, int32_t>> cd;
      for (int i = 0; i < n; ++i) cd.push_back({static_cast<int16_t>(rng()), static_cast<int16_t>(rng())});
      std::vector<int16_t> pcm[2];
      std::vector<uint8_t> sections[2];
      size_t raises[2];
      for (int which = 0; which < 2; ++which) {
        SPU_BindState(which == 0 ? state : reference);
        for (const Write& wr : events) w(wr.offset, wr.value);
        // Before one run, decode rings written up to any position, as a loaded state may leave them.
        if (n == 400) {
          for (uint32_t v = 1; v < 24; v += 2) s().Voices[v].DecodeWritePos = 29 + v % 3;
        }
        cdFrames.assign(cd.begin(), cd.end());
        irqCalls.clear();
        for (int done = 0; done < n; done += 1000) {
          const int part = std::min(n - done, 1000);
          if (which == 0) {
            SPU_UpdateFromCDC(part * kSpuClocksPerSample);
          } else {
            for (int i = 0; i < part; ++i) spu_core::makeSample(s(), (1u << 24) - 1);
          }
          const std::vector<int16_t> out = render();
          pcm[which].insert(pcm[which].end(), out.begin(), out.end());
        }
        sections[which] = saved();
        raises[which] = irqCalls.size();
      }
      ASSERT_TRUE(pcm[0] == pcm[1]) << "run of " << n;
      ASSERT_TRUE(sections[0] == sections[1]) << "run of " << n;
      ASSERT_EQ(raises[0], raises[1]) << "run of " << n;
    }
  }
  SPU_BindState(state);
  SPU_FreeState(reference);
}

// A voice that jumps, mid-run, to its loop in sound RAM the run has just written (by CD capture,
// voice capture, reverb writes, reverb writes past the work area) hears what the plain loop
// hears; so do voices sharing a sample with the interrupt address, and other voices ending
// their blocks in the same run.
TEST_F(RunTest, VoicesLoopingIntoWrittenSoundRamHearTheWrites) {
  struct Case {
    const char* name;
    uint16_t control;
    uint32_t loop;  // halfword address the jumping voice loops to
    bool wide;      // reverb places past the work area
  };
  const Case cases[] = {{"CD capture", 0xC001, 0x010, false},        {"voice capture", 0xC000, 0x410, false},
                        {"reverb writes", 0xC085, 0x3F000, false}, {"wide reverb writes", 0xC085, 0x2C000, true},
                        {"interrupts", 0xC041, 0x3000, false}};
  SpuState* reference = SPU_NewState();
  // Blocks of filter 1, shift 4; only the last one has flags.
  const auto sample = [this](uint32_t at, uint32_t blocks, uint8_t lastFlags) {
    std::mt19937 rng(at);
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint8_t flags = b + 1 == blocks ? lastFlags : 0;
      s().SPURAM[at + 8 * b] = static_cast<uint16_t>(flags << 8 | 0x14);
      for (uint32_t i = 1; i < 8; ++i) s().SPURAM[at + 8 * b + i] = static_cast<uint16_t>(rng());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> pcm[2];
    std::vector<std::vector<uint8_t>> sections[2];
    size_t raises[2];
    for (int which = 0; which < 2; ++which) {
      SPU_BindState(which == 0 ? state : reference);
      SPU_Power();
      const auto looping = [this](int v, uint32_t at, uint16_t pitch) {
        setUpVoice(v, at, pitch);
        voiceW(v, 0xE, static_cast<uint16_t>(at / 4));
      };
      quiet();
      sample(0x2000, 12, kLoopEnd | kRepeat);  // voice 0: its first block end comes after 256 samples
      looping(0, 0x2000, 0x1000);
      sample(0x3000, 4, kLoopEnd | kRepeat);  // voices 20-22 share a sample
      for (int v = 20; v < 23; ++v) looping(v, 0x3000, static_cast<uint16_t>(0x0C00 + 0x100 * v));
      w(0x1A4, 0x3008 / 4);
      sample(0x5000, 3, kLoopEnd | kRepeat);  // voice 7 jumps after three blocks
      setUpVoice(7, 0x5000);
      voiceW(7, 0xE, static_cast<uint16_t>(c.loop / 4));
      w(0x194, 0x0002);  // voice 1: loud noise, captured at 0x400
      looping(1, 0x6000, 0x1000);
      w(0x1A2, 0xFC00);  // work area from 0x3F000 (from 0x38000 with the wide places)
      if (c.wide) {
        w(0x1A2, 0xE000);
        w(0x1F4, 0xF000);
      }
      w(0x1FC, 0x7FFF);  // CD input through the IIR stage and a comb to the all-pass writes
      w(0x1FE, 0x7FFF);
      w(0x1C4, 0x4000);
      w(0x1C6, 0x4000);
      w(0x1B0, 0x7FFF);
      w(0x1B2, 0x7FFF);
      w(0x1AA, static_cast<uint16_t>(c.control | 0x3F04));  // fastest noise, CD reverb
      keyOn(0x700083);
      cdFrames.clear();
      std::mt19937 rng(1);
      for (int i = 0; i < 1000; ++i) cdFrames.push_back({static_cast<int16_t>(rng()), static_cast<int16_t>(rng())});
      irqCalls.clear();
      for (const int n : {256, 700}) {
        if (which == 0) {
          SPU_UpdateFromCDC(n * kSpuClocksPerSample);
        } else {
          for (int i = 0; i < n; ++i) spu_core::makeSample(s(), (1u << 24) - 1);
        }
        sections[which].push_back(saved());
      }
      pcm[which] = render();
      raises[which] = irqCalls.size();
    }
    EXPECT_TRUE(pcm[0] == pcm[1]);
    EXPECT_TRUE(sections[0][0] == sections[1][0]) << "after the first 256 samples";
    EXPECT_TRUE(sections[0][1] == sections[1][1]);
    EXPECT_EQ(raises[0], raises[1]);
  }
  SPU_BindState(state);
  SPU_FreeState(reference);
}

// A voice reaching the interrupt address at some sample of a run: the status word of the run's
// last sample shows the flag only from the sample after the hit.
TEST_F(RunTest, InterruptFlagShowsFromTheSampleAfterTheHit) {
  SpuState* reference = SPU_NewState();
  for (int n = 16; n < 48; ++n) {
    SCOPED_TRACE(n);
    uint16_t status[2];
    bool asserted[2];
    size_t raises[2];
    for (int which = 0; which < 2; ++which) {
      SPU_BindState(which == 0 ? state : reference);
      SPU_Power();
      std::mt19937 rng(7);
      for (uint32_t a = 0x1000; a < 0x1100; ++a) s().SPURAM[a] = static_cast<uint16_t>(rng() & 0x00FF);
      quiet();
      setUpVoice(5, 0x1000, 0x1000);
      w(0x1A4, 0x1008 / 4);
      w(0x1AA, 0xC040);
      keyOn(1u << 5);
      irqCalls.clear();
      if (which == 0) {
        SPU_UpdateFromCDC(n * kSpuClocksPerSample);
      } else {
        for (int i = 0; i < n; ++i) spu_core::makeSample(s(), (1u << 24) - 1);
      }
      status[which] = s().Regs[0x1AE >> 1];
      asserted[which] = s().IRQAsserted;
      raises[which] = irqCalls.size();
    }
    EXPECT_EQ(status[0], status[1]);
    EXPECT_EQ(asserted[0], asserted[1]);
    EXPECT_EQ(raises[0], raises[1]);
  }
  SPU_BindState(state);
  SPU_FreeState(reference);
}

}  // namespace
}  // namespace spu_test
