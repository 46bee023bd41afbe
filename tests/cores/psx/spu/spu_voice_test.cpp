// Voices: block decoding and loops, the envelope and the volume sweeps against step-by-step
// models, pitch, noise and the spacing of key on and key off.

#include <cmath>
#include <cstdlib>

#include "cores/psx/spu/spu_internal.h"
#include "tests/cores/psx/spu/spu_fixture.h"

namespace spu_test {
namespace {

// Drives the SPU core through its registers one sample at a time, then reads the voice state back
// to check decoding, envelope, pitch, noise and key timing. Sample data is encoded, poked into SPU
// memory and started with setUpVoice and keyOn, and the key on needs one sample to take effect.
// EnvModel and SweepModel do the same arithmetic independently and are stepped in lockstep with
// the core. Loops over several cases call SPU_Power first so that no state carries over, then
// write control register 0x1AA again.
constexpr uint32_t kSampleAt = 0x1000;  // halfword address of the test sample

// The period is in samples. Values are rounded to the nearest integer, and the amplitude has to
// stay within 32767 for the cast to keep its value.
std::vector<int16_t> sine(size_t n, double period, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * i / period)));
  return out;
}

class VoiceTest : public SpuCoreTest {
 protected:
  // 0xC000 sets the enable and unmute bits of the SPU control register. A test that calls
  // SPU_Power has to repeat this write.
  VoiceTest() { w(0x1AA, 0xC000); }

  // Runs samples and returns every group of four the voice decoded, in order.
  std::vector<int16_t> decodedBy(int voice, int n) {
    // A group is noticed by the write position moving during a sample, so this collects at most
    // one group per sample. That is enough at pitch 1.0, where a group of four lasts four samples.
    std::vector<int16_t> out;
    for (int i = 0; i < n; ++i) {
      // This is a reference to the live voice, so after samples(1) the same variable shows the new
      // write position, while the copy in at keeps the old one.
      const SpuVoice& v = s().Voices[voice];
      const uint32_t at = v.DecodeWritePos;
      samples(1);
      if (v.DecodeWritePos != at) {
        // The decode buffer is a ring of 32 entries. The mask wraps a group that would run past
        // the end, so position 32 reads entry 0.
        for (uint32_t k = 0; k < 4; ++k) out.push_back(v.DecodeBuffer[(at + k) & 31]);
      }
    }
    return out;
  }
};

TEST_F(VoiceTest, DecodedBlocksMatchTheEncoderAndLoopBack) {
  const std::vector<int16_t> pcm = sine(28 * 8, 37.0, 12000.0);
  const EncodedSample e = encodeAdpcm(pcm, [](size_t b, size_t n) -> uint8_t {
    return (b == 0 ? kLoopStart : 0) | (b + 1 == n ? kLoopEnd | kRepeat : 0);
  });
  poke(kSampleAt, e.halfwords);
  setUpVoice(0, kSampleAt);
  keyOn(1);
  samples(1);  // the key on lands at the end of this sample
  // Eight blocks of 28 give 224 samples a pass. Two passes plus 8 samples leave room for the
  // start, and the assertion below guards the indexing of the second pass.
  const std::vector<int16_t> got = decodedBy(0, 2 * 224 + 8);
  ASSERT_GE(got.size(), 2 * pcm.size());
  int worst = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    ASSERT_EQ(got[i], e.decoded[i]) << "sample " << i;
    worst = std::max(worst, std::abs(got[i] - pcm[i]));
  }
  EXPECT_LT(worst, 1200) << "the codec's error on a 12,000 sine: four bits a sample";
  // The loop block needs no history, so the second pass decodes exactly as the first.
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(got[pcm.size() + i], e.decoded[i]) << "loop sample " << i;
  EXPECT_EQ(s().BlockEnd & 1, 1u);
  EXPECT_NE(s().Voices[0].ADSR.Phase, 3u) << "a repeating end keeps the voice playing";
  EXPECT_GT(s().Voices[0].ADSR.EnvLevel, 0x7000);
}

TEST_F(VoiceTest, LoopTargetsAndEndsWithoutRepeat) {
  // Each case sets the flags of the last of four blocks and names the block that playback must be
  // in after the jump.
  struct Case {
    const char* name;
    uint8_t lastFlags;
    int loopStartBlock;
    int guestLoopBlock;  // -1: the data's loop start decides
    bool released;
    int expectBlock;
  };
  for (const Case c : {Case{"repeat to the data's loop start", kLoopEnd | kRepeat, 2, -1, false, 2},
                       Case{"the guest's loop address wins", kLoopEnd | kRepeat, 2, 1, false, 1},
                       Case{"end without repeat releases", kLoopEnd, 0, -1, true, 0}}) {
    SCOPED_TRACE(c.name);
    SPU_Power();
    w(0x1AA, 0xC000);
    const EncodedSample e = encodeAdpcm(sine(28 * 4, 20.0, 8000.0), [&](size_t b, size_t n) -> uint8_t {
      return (static_cast<int>(b) == c.loopStartBlock ? kLoopStart : 0) | (b + 1 == n ? c.lastFlags : 0);
    });
    poke(kSampleAt, e.halfwords);
    setUpVoice(0, kSampleAt);
    keyOn(1);
    samples(10);
    // The loop register counts in units of four halfwords and a block is eight, so block 1 is
    // (0x1000 + 8) / 4 = 0x402. The write comes ten samples in, well before block 2 and its
    // loop-start flag at sample 56, so the test shows that the later flag does not replace the
    // guest's address.
    if (c.guestLoopBlock >= 0) voiceW(0, 0xE, static_cast<uint16_t>((kSampleAt + 8 * c.guestLoopBlock) / 4));
    // Four blocks of 28 samples at pitch 1.0, then the jump.
    uint32_t jumped = 0;
    // Four blocks last 112 samples, so 140 leaves a margin. Zero can mean "not seen yet" because
    // the sample data starts at 0x1000.
    for (int i = 0; i < 140 && jumped == 0; ++i) {
      samples(1);
      if (s().BlockEnd & 1) jumped = s().Voices[0].CurAddr;
    }
    ASSERT_NE(jumped, 0u);
    // A block is eight halfwords: 0x1010 - 0x1000 = 16, and 16 / 8 = block 2.
    EXPECT_EQ((jumped - kSampleAt) / 8, static_cast<uint32_t>(c.expectBlock));
    EXPECT_EQ(s().Voices[0].ADSR.Phase == 3, c.released);
    if (c.released) {
      // An end without repeat silences the voice at once. The level is already zero in the sample
      // that reports the block end, with no gradual release.
      EXPECT_EQ(s().Voices[0].ADSR.EnvLevel, 0);
    }
  }
}

// The first halfword is the block header with filter 0, no flags and the shift in its low nibble.
// The nibbles of 0x7FFF are read lowest first. A nibble of 8 is -8 * 4096 = -32768, and shifted
// right by 8 that gives -128.
TEST_F(VoiceTest, ShiftsAbove12DecodeAsShift8WithTheTopBitOnly) {
  for (uint16_t shift : {13, 14, 15}) {
    SCOPED_TRACE(shift);
    SPU_Power();
    w(0x1AA, 0xC000);
    poke(kSampleAt, {shift, 0x7FFF, 0, 0, 0, 0, 0, 0});
    setUpVoice(0, kSampleAt);
    keyOn(1);
    samples(1);
    const std::vector<int16_t> got = decodedBy(0, 1);
    // Nibbles F, F, F, 7 keep only their top bit: 8, 8, 8, 0.
    EXPECT_EQ(got, (std::vector<int16_t>{-128, -128, -128, 0}));
  }
}

// The envelope as the text describes it, one step at a time.
struct EnvModel {
  // Phases run 0 attack, 1 decay, 2 sustain, 3 release. The level is kept as an unsigned 16-bit
  // value in an int, so a fall below zero shows up as 0x8000 or more.
  int level, phase;
  long divider = 0;
  int attackRate, decayRate, sustainRate, releaseRate, sustainLevel;
  bool attackExp, sustainExp, sustainDec, releaseExp;

  void step() {
    // Full level ends the attack at the start of the following step, so the level is seen at
    // 0x7FFF with phase 0 for one sample.
    if (phase == 0 && level == 0x7FFF) phase = 1;
    int r = 0, limit = 0, saturation = 0;
    bool down = false, exponential = false;
    if (phase == 0) r = attackRate, down = false, exponential = attackExp, saturation = 0x7FFF, limit = 127;
    if (phase == 1) r = decayRate, down = true, exponential = true, saturation = 0, limit = 124;
    if (phase == 2) r = sustainRate, down = sustainDec, exponential = sustainExp, saturation = down ? 0 : 0x7FFF, limit = 127;
    if (phase == 3) r = releaseRate, down = true, exponential = releaseExp, saturation = 0, limit = 124;
    // The low two bits of the rate pick a step of 7 to 4 upwards or -8 to -5 downwards. Below rate
    // 44 the step grows: rate 0 gives 7 << 11 = 14336 every sample. From 48 the divider slows down
    // instead: rate 60 adds 0x8000 / 16 = 2048, one step in 16 samples.
    long step = down ? (r % 4) - 8 : 7 - (r % 4);
    long d = 0x8000;
    if (r < 44) step *= 1L << ((47 - r) / 4);
    if (r >= 48) d /= 1L << ((r - 44) / 4);
    // An exponential fall scales with the level. The floor matters: at level 1 a step of -8
    // becomes -1, where integer division would give 0 and the level would never reach zero.
    if (exponential && down) step = static_cast<long>(std::floor(step * static_cast<double>(static_cast<int16_t>(level)) / 32768.0));
    // From 0x6000 an exponential rise runs at a quarter of its speed. Low rates quarter the step,
    // high rates quarter the divider increment, and 40 to 43 halve both: at rate 40 the step goes
    // from 14 to 7 and the increment to 0x4000.
    if (exponential && !down && (level & 0x7FFF) >= 0x6000) {
      if (r < 40) step = static_cast<long>(std::floor(step / 4.0));
      else if (r < 44) step = static_cast<long>(std::floor(step / 2.0)), d /= 2;
      else d /= 4;
    }
    // Very slow rates divide the increment down to zero. Raising it to 1 keeps them moving, one
    // step in 32768 samples, while a rate at the limit keeps zero and holds its level.
    if (d == 0 && r < limit) d = 1;
    divider += d;
    if (divider < 0x8000) return;
    divider = 0;
    const int next = (level + static_cast<int>(step)) & 0xFFFF;
    if (phase == 0) {
      // The attack saturates only when it crosses 0x8000 from below. A level that already starts
      // above is left to wrap.
      level = (next >= 0x8000 && level < 0x8000) ? 0x7FFF : next;
    } else {
      level = next >= 0x8000 ? saturation : next;
    }
    // The change to sustain happens in the same step that takes the level below the sustain level.
    // Being equal is not enough.
    if (phase == 1 && level < sustainLevel) phase = 2;
  }
};

TEST_F(VoiceTest, EnvelopeFollowsTheStepModelAtEveryModeAndRateBoundary) {
  // Low and high ADSR register halves: every rate lands in the phase under test.
  struct Mode {
    int phase;
    bool exponential;
    bool sustainDecreases;
  };
  const Mode modes[] = {{0, false, false}, {0, true, false}, {1, true, false}, {2, false, false}, {2, true, false},
                        {2, false, true},  {2, true, true},  {3, false, false}, {3, true, false}};
  for (const Mode m : modes) {
    for (int rate : {0, 1, 39, 40, 43, 44, 47, 48, 60, 100, 123, 124, 126, 127}) {
      // Decay and release registers hold the rate divided by four, in four and five bits, so only
      // multiples of four up to 60 and 124 can be written.
      if ((m.phase == 1 && (rate % 4 != 0 || rate > 60)) || (m.phase == 3 && (rate % 4 != 0 || rate > 124))) continue;
      // 0x7FFF in the attack case tests two phase changes. The first step enters decay at rate 0,
      // falls by 16384 to 0x3FFF, which is below 0x4000, and so goes straight on to sustain.
      for (int start : {0, 0x3000, 0x6000, 0x7FFF}) {
        SCOPED_TRACE(testing::Message() << "phase " << m.phase << " exp " << m.exponential << " dec "
                                        << m.sustainDecreases << " rate " << rate << " level 0x" << std::hex << start);
        SPU_Power();
        w(0x1AA, 0xC000);
        uint32_t control = 0x7;  // sustain level 0x4000
        if (m.phase == 0) control |= uint32_t(rate) << 8 | (m.exponential ? 0x8000 : 0);
        if (m.phase == 1) control |= uint32_t(rate / 4) << 4;
        if (m.phase == 2) control |= uint32_t(rate) << 22 | (m.sustainDecreases ? 1u << 30 : 0) | (m.exponential ? 1u << 31 : 0);
        if (m.phase == 3) control |= uint32_t(rate / 4) << 16 | (m.exponential ? 1u << 21 : 0);
        voiceW(0, 0x8, static_cast<uint16_t>(control));
        voiceW(0, 0xA, static_cast<uint16_t>(control >> 16));
        voiceW(0, 0xC, static_cast<uint16_t>(start));
        // No key on is used here. Setting the phase directly starts the envelope in the phase
        // under test at the chosen level.
        s().Voices[0].ADSR.Phase = static_cast<uint32_t>(m.phase);
        const SpuAdsr& a = s().Voices[0].ADSR;
        // The model takes its rates from the fields the core decoded, so what is compared is the
        // stepping.
        EnvModel model{start, m.phase, 0, static_cast<int>(a.AttackRate), static_cast<int>(a.DecayRate),
                       static_cast<int>(a.SustainRate), static_cast<int>(a.ReleaseRate), static_cast<int>(a.SustainLevel),
                       a.AttackExp, a.SustainExp, a.SustainDec, a.ReleaseExp};
        for (int i = 0; i < 400; ++i) {
          samples(1);
          model.step();
          ASSERT_EQ(r(0xC), model.level) << "sample " << i;
          ASSERT_EQ(static_cast<int>(s().Voices[0].ADSR.Phase), model.phase) << "sample " << i;
        }
      }
    }
  }
}

// The volume sweep as the text describes it.
struct SweepModel {
  uint16_t control, current;
  uint32_t divider = 0;

  void step() {
    const bool l = control & 0x4000, d = control & 0x2000, inv = control & 0x1000;
    const int r = control & 0x7F;
    // The step is negative when exactly one of decrease (0x2000) and inverted phase (0x1000) is
    // set, and also for an exponential decrease in either phase.
    long step = ((d != inv) || (d && l)) ? (r % 4) - 8 : 7 - (r % 4);
    long inc = 0x8000;
    if (r <= 43) step *= 1L << ((47 - r) / 4);
    if (r >= 48) inc /= 1L << ((r - 44) / 4);
    if (l) {
      // With inverted phase the level runs towards 0x8000, so its complement serves as the
      // magnitude: 0x9000 is treated as 0x6FFF.
      const uint16_t v = (inv && !(d && l)) ? static_cast<uint16_t>(~current) : current;
      if (d) {
        step = static_cast<long>(std::floor(step * static_cast<double>(static_cast<int16_t>(v)) / 32768.0));
      } else if ((v & 0x6000) == 0x6000) {
        if (r < 40) step = static_cast<long>(std::floor(step / 4.0));
        else if (r < 44) step = static_cast<long>(std::floor(step / 2.0)), inc /= 2;
        else inc /= 4;
      }
    }
    if (inc == 0 && r != 127) inc = 1;
    // A decreasing sweep that is at zero, or has passed it to the other sign, is pinned to zero
    // and leaves the divider alone. This tidies up after the unclamped subtraction below: 5 - 8
    // gives 0xFFFD, and the next step makes it 0.
    if (d && !(inv && l) && (current == 0 || (current >> 15) != inv)) {
      current = 0;
      return;
    }
    divider += static_cast<uint32_t>(inc);
    if (!(divider & 0x8000)) return;
    divider = 0;
    const uint16_t next = static_cast<uint16_t>(current + step);
    if (d) {
      current = next;
    } else if ((current ^ (inv ? 0xFFFF : 0)) != 0x7FFF) {
      // A rise saturates when its sign flips away from the phase's own: 0x7FFE + 7 = 0x8005
      // becomes 0x7FFF. A start on the wrong side may cross zero freely, so 0xFFFF + 7 becomes 6.
      current = ((next >> 15) != (current >> 15) && (next >> 15) != inv) ? (inv ? 0x8000 : 0x7FFF) : next;
    }
  }
};

TEST(SpuSweep, ClockFollowsTheStepModelForEveryModeAndRateBoundary) {
  for (uint16_t mode = 0; mode < 8; ++mode) {
    for (uint16_t rate : {0, 1, 39, 40, 43, 44, 47, 48, 60, 100, 126, 127}) {
      for (uint16_t start : {0x0000, 0x1000, 0x6000, 0x7FFF, 0x8000, 0x9000, 0xF000, 0xFFFF}) {
        SCOPED_TRACE(testing::Message() << std::hex << "mode " << mode << " rate " << rate << " start " << start);
        // Bit 15 selects a sweep rather than a fixed volume, bits 12 to 14 take the eight modes
        // and the low seven bits the rate.
        const auto control = static_cast<uint16_t>(0x8000 | mode << 12 | rate);
        SpuSweep sweep{control, start, 0};
        SweepModel model{control, start};
        for (int i = 0; i < 3000; ++i) {
          SPU_Sweep_Clock(&sweep);
          model.step();
          ASSERT_EQ(sweep.Current, model.current) << "step " << i;
        }
      }
    }
  }
}

TEST_F(VoiceTest, FixedVolumesShowTwiceTheRegisterAfterEverySample) {
  voiceW(0, 0x0, 0x1234);
  voiceW(0, 0x2, 0x7FFF);
  w(0x180, 0x2000);
  samples(1);
  // A fixed volume is 15 bits and is shown shifted left by one: 0x1234 * 2 = 0x2468. The main
  // volume reads back the same way, 0x2000 as 0x4000.
  EXPECT_EQ(r(0x200), 0x2468);
  EXPECT_EQ(r(0x202), 0xFFFE);
  EXPECT_EQ(r(0x1B8), 0x4000);
}

TEST_F(VoiceTest, PitchIsLimitedToFourSamplesAStep) {
  const EncodedSample e = encodeAdpcm(sine(28 * 40, 50.0, 9000.0), [](size_t b, size_t n) -> uint8_t {
    return (b == 0 ? kLoopStart : 0) | (b + 1 == n ? kLoopEnd | kRepeat : 0);
  });
  std::vector<uint32_t> positions;
  for (uint16_t pitch : {0x3FFF, 0x4000, 0xFFFF}) {
    SPU_Power();
    w(0x1AA, 0xC000);
    poke(kSampleAt, e.halfwords);
    setUpVoice(0, kSampleAt, pitch);
    keyOn(1);
    // 200 samples at almost four a step use about 800 of the 1120 encoded ones, so no voice has
    // looped when the positions are compared.
    samples(200);
    positions.push_back(s().Voices[0].CurAddr << 12 | s().Voices[0].CurPhase);
  }
  EXPECT_EQ(positions[0], positions[1]);
  EXPECT_EQ(positions[0], positions[2]);
}

TEST_F(VoiceTest, ModulationScalesPitchByThePreviousVoice) {
  const EncodedSample loud = encodeAdpcm(std::vector<int16_t>(28 * 40, 30000), [](size_t b, size_t n) -> uint8_t {
    return (b == 0 ? kLoopStart : 0) | (b + 1 == n ? kLoopEnd | kRepeat : 0);
  });
  poke(kSampleAt, loud.halfwords);
  setUpVoice(0, kSampleAt);
  setUpVoice(1, kSampleAt, 0x0800);
  // Voice 2 has the same data and pitch as voice 1 but no modulation, so it is the yardstick for
  // the ratio.
  setUpVoice(2, kSampleAt, 0x0800);
  w(0x190, 0x0002);  // voice 1 follows voice 0
  keyOn(0x7);
  samples(300);
  // Voice 0 plays a near-full positive level: voice 1's steps almost double.
  const auto progress = [&](int v) { return (s().Voices[v].CurAddr - kSampleAt) * 4096 + s().Voices[v].CurPhase; };
  // A level of 30000 scales the pitch by about 1 + 30000 / 32768 = 1.9. The bound of 1.7 leaves
  // room for the attack, and 2 is the ceiling.
  EXPECT_GT(progress(1), progress(2) * 17 / 10);
  EXPECT_LE(progress(1), progress(2) * 2);
}

TEST_F(VoiceTest, NoiseStepsAtTheControlRate) {
  struct Case {
    uint16_t clock;
    int steps;  // shift-register steps in 1,024 samples
  };
  // From 60 every sample; 59: the divider fires every sample and the counter passes 8 seven times
  // in eight; 56: every other sample; 52: the divider fires every other sample, so every fourth.
  for (const Case c : {Case{60, 1024}, Case{63, 1024}, Case{59, 896}, Case{56, 512}, Case{52, 256}}) {
    SCOPED_TRACE(c.clock);
    SPU_Power();
    w(0x1AA, static_cast<uint16_t>(0xC000 | c.clock << 8));
    int steps = 0;
    for (int i = 0; i < 1024; ++i) {
      const uint16_t before = s().LFSR;
      samples(1);
      steps += s().LFSR != before ? 1 : 0;
    }
    EXPECT_EQ(steps, c.steps);
  }
  // Shifting in bit 15 ^ 12 ^ 11 ^ 10 ^ 1: ones until bit 10 is reached, then the taps bite.
  SPU_Power();
  w(0x1AA, 0xFC00);
  std::vector<uint16_t> seq;
  for (int i = 0; i < 13; ++i) {
    samples(1);
    seq.push_back(s().LFSR);
  }
  // The final 1 in the feedback above is a constant, not bit 1, so an empty register shifts in a
  // one. At 0x07FF bit 10 cancels it and a zero enters, giving 0x0FFE. There bits 11 and 10 cancel
  // each other and a one enters again, giving 0x1FFD.
  EXPECT_EQ(seq[0], 0x0001);
  EXPECT_EQ(seq[10], 0x07FF);
  EXPECT_EQ(seq[11], 0x0FFE);
  EXPECT_EQ(seq[12], 0x1FFD);
}

// A run takes the generator to its end by counting divider overflows: it must land where clocking
// it sample by sample does, at every rate and from any divider a loaded state can hold.
TEST_F(VoiceTest, NoiseAdvancedOverARunMatchesClockingEverySample) {
  for (uint32_t clock = 0; clock < 64; ++clock) {
    const auto control = static_cast<uint16_t>(clock << 8);
    for (const uint32_t divider : {0u, 1u, 0x7FFFu, 0x8000u, 0x12345u, 0xFFFFFFF0u}) {
      for (const uint32_t n : {1u, 17u, 256u, 5000u}) {
        // The counter starts at 5, part-way through its cycle, and all three fields are compared,
        // because a wrong divider or counter might change the register only in a later run.
        spu_core::NoiseGenerator stepped{divider, 5, 0x1234};
        spu_core::NoiseGenerator counted = stepped;
        for (uint32_t i = 0; i < n; ++i) spu_core::noiseClock(control, stepped);
        spu_core::noiseAdvance(control, counted, n);
        ASSERT_TRUE(counted.divider == stepped.divider && counted.counter == stepped.counter &&
                    counted.lfsr == stepped.lfsr)
            << "clock " << clock << ", divider " << divider << ", " << n << " samples";
      }
    }
  }
}

TEST_F(VoiceTest, KeyOffRightAfterKeyOnIsForgottenOneSampleLaterItReleases) {
  const EncodedSample e = encodeAdpcm(sine(28 * 4, 30.0, 9000.0), [](size_t b, size_t n) -> uint8_t {
    return (b == 0 ? kLoopStart : 0) | (b + 1 == n ? kLoopEnd | kRepeat : 0);
  });
  // The delay is the number of samples between the two writes. With 0 or 1 the key off is lost and
  // the voice keeps playing; with 2 it reaches the release phase.
  for (int delay : {0, 1, 2}) {
    SCOPED_TRACE(delay);
    SPU_Power();
    w(0x1AA, 0xC000);
    poke(kSampleAt, e.halfwords);
    setUpVoice(0, kSampleAt);
    keyOn(1);
    if (delay == 0) keyOff(1);  // the same sample: key off first, key on wins
    samples(1);
    if (delay == 1) keyOff(1);
    samples(1);
    if (delay == 2) keyOff(1);
    samples(1);
    EXPECT_EQ(s().Voices[0].ADSR.Phase == 3, delay == 2);
  }
}

}  // namespace
}  // namespace spu_test
