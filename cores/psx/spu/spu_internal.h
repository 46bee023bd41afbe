#pragma once
// The SPU core's per-voice steps, shared by the register file and the sample loop: the
// interrupt address test, guarded sound-RAM access, block decoding, interpolation, the envelope
// and volume sweeps, the noise generator, pitch advance, key on and key off. Inline: the sample
// loop runs them for every voice 44,100 times a second.

#include <cstdint>

#include "cores/psx/spu/spu.h"
#include "cores/psx/spu/spu_tables.h"

namespace spu_core {

inline constexpr uint16_t kCtrlEnable = 0x8000;
inline constexpr uint16_t kCtrlUnmute = 0x4000;
inline constexpr uint16_t kCtrlReverbWrites = 0x0080;
inline constexpr uint16_t kCtrlIrqEnable = 0x0040;
inline constexpr uint16_t kCtrlCdReverb = 0x0004;
inline constexpr uint16_t kCtrlCdAudio = 0x0001;

inline constexpr uint32_t kPhaseAttack = 0;
inline constexpr uint32_t kPhaseDecay = 1;
inline constexpr uint32_t kPhaseSustain = 2;
inline constexpr uint32_t kPhaseRelease = 3;

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// clamp16 for values seldom out of range: a branch that is hardly ever taken instead of two
// selects on the dependency chain.
inline int32_t clamp16Seldom(int32_t v) {
  if (__builtin_expect(static_cast<uint32_t>(v + 0x8000) > 0xFFFF, 0)) return v < 0 ? -32768 : 32767;
  return v;
}

inline void assertIrq(SpuState& s) {
  s.IRQAsserted = true;
  IRQ_Assert(9, true);
}

// The interrupt address test for a touch of sound RAM at halfword address a.
inline void irqTest(SpuState& s, uint32_t a) {
  if ((s.SPUControl & kCtrlIrqEnable) && s.IRQAddr == (a & kSpuRamMask)) assertIrq(s);
}

inline uint16_t ramRead(SpuState& s, uint32_t a) {
  irqTest(s, a);
  return s.SPURAM[a & kSpuRamMask];
}

inline void ramWrite(SpuState& s, uint32_t a, uint16_t v) {
  irqTest(s, a);
  s.SPURAM[a & kSpuRamMask] = v;
}

// The voices' test matches an interrupt address at the halfword or at the start of its block.
inline bool voiceIrqHit(const SpuState& s, uint32_t t) { return s.IRQAddr == t || s.IRQAddr == (t & 0x3FFF8); }

inline void voiceIrqTest(SpuState& s, uint32_t t) {
  if ((s.SPUControl & kCtrlIrqEnable) && voiceIrqHit(s, t)) assertIrq(s);
}

inline void deriveEnvelope(SpuVoice& v) {
  const uint32_t c = v.ADSRControl;
  SpuAdsr& a = v.ADSR;
  a.SustainLevel = ((c & 0xF) + 1) << 11;
  a.DecayRate = ((c >> 4) & 0xF) << 2;
  a.AttackRate = (c >> 8) & 0x7F;
  a.AttackExp = (c >> 15) & 1;
  a.ReleaseRate = ((c >> 16) & 0x1F) << 2;
  a.ReleaseExp = (c >> 21) & 1;
  a.SustainRate = (c >> 22) & 0x7F;
  a.SustainDec = (c >> 30) & 1;
  a.SustainExp = (c >> 31) & 1;
}

// A voice's decode ring as the state keeps it: 32 samples.
inline void storeGroup(SpuVoice& v, const int16_t (&group)[4]) {
  for (uint32_t i = 0; i < 4; ++i) v.DecodeBuffer[(v.DecodeWritePos + i) & 31] = group[i];
}

// The voice's sample before the envelope: four decoded samples through the interpolation row.
inline int32_t interpolate(const SpuVoice& v) {
  const FirRow& row = FIR_Table[(v.CurPhase >> 4) & 0xFF];
  const uint32_t p = v.DecodeReadPos;
  return (v.DecodeBuffer[p & 31] * row.w[0] + v.DecodeBuffer[(p + 1) & 31] * row.w[1] +
          v.DecodeBuffer[(p + 2) & 31] * row.w[2] + v.DecodeBuffer[(p + 3) & 31] * row.w[3]) >>
         15;
}

// Decodes the next group of four samples (when fewer than 11 wait); irqTest(address) is the
// interrupt address test of the halfword it starts at. `Voice` is a voice or a run's working
// copy of one (with its own decode ring and storeGroup).
template <typename Voice, typename IrqTest>
[[gnu::always_inline]] inline void decodeGroup(SpuState& s, Voice& v, uint32_t bit, const IrqTest& irqTest) {
  if ((v.CurAddr & 7) == 0 && (v.DecodeFlags & 1)) {
    // The block before ended the sample: jump to the loop, and release unless it repeats.
    v.CurAddr = v.LoopAddr & ~7u & kSpuRamMask;
    s.BlockEnd |= bit;
    if (!(v.DecodeFlags & 2) && !(s.Noise_Mode & bit)) {
      v.ADSR.Phase = kPhaseRelease;
      v.ADSR.EnvLevel = 0;
    }
  }
  irqTest(v.CurAddr & kSpuRamMask);
  if ((v.CurAddr & 7) == 0) {
    const uint16_t h = s.SPURAM[v.CurAddr & kSpuRamMask];
    v.DecodeShift = h & 0xF;
    v.DecodeWeight = (h >> 4) & 0xF;
    v.DecodeFlags = static_cast<uint8_t>(h >> 8);
    if ((v.DecodeFlags & 4) && !v.IgnoreSampLA) v.LoopAddr = v.CurAddr;
    v.CurAddr += 1;
  }
  uint32_t w = s.SPURAM[v.CurAddr & kSpuRamMask];
  uint32_t shift = v.DecodeShift;
  if (shift > 12) {
    shift = 8;
    w &= 0x8888;
  }
  const FilterWeights f = Weights[v.DecodeWeight & 0xF];
  int32_t m2 = v.DecodeM2;
  int32_t m1 = v.DecodeM1;
  int16_t group[4];
#pragma GCC unroll 4
  for (uint32_t i = 0; i < 4; ++i) {
    int32_t sample = static_cast<int16_t>((w << (12 - 4 * i)) & 0xF000) >> shift;
    sample += (m2 * f.older) >> 6;
    sample += (m1 * f.newest) >> 6;
    sample = clamp16Seldom(sample);
    group[i] = static_cast<int16_t>(sample);
    m2 = m1;
    m1 = sample;
  }
  storeGroup(v, group);
  v.DecodeM2 = static_cast<int16_t>(m2);
  v.DecodeM1 = static_cast<int16_t>(m1);
  v.DecodeWritePos = (v.DecodeWritePos + 4) & 31;
  v.DecodeAvail += 4;
  v.CurAddr = (v.CurAddr + 1) & kSpuRamMask;
}

inline void decodeBlock(SpuState& s, SpuVoice& v, uint32_t bit) {
  if (v.DecodeAvail >= 11) {
    voiceIrqTest(s, (v.CurAddr - 1) & kSpuRamMask);
    return;
  }
  decodeGroup(s, v, bit, [&s](uint32_t a) { voiceIrqTest(s, a); });
}

// An exponential rise slows down in the top quarter: smaller steps at fast rates, a smaller
// divider increment at slow ones.
inline void slowNearTop(uint32_t r, int32_t& step, uint32_t& d) {
  if (r < 40) {
    step >>= 2;
  } else if (r < 44) {
    step >>= 1;
    d >>= 1;
  } else {
    d >>= 2;
  }
}

// What a step of one envelope phase takes: its rate, direction and shape, the table's step and
// divider increment (at least 1 below the rate that stands still).
struct EnvelopeRate {
  uint32_t rate;
  int32_t step;
  uint32_t divider;
  uint32_t stillAt;  // rates from here on stand still when the divider increment runs out
  uint16_t saturation;
  bool up;
  bool exponential;
};

inline EnvelopeRate envelopeRate(const SpuAdsr& a, uint32_t phase) {
  uint32_t r;
  bool up;
  bool exponential;
  uint16_t saturation;
  uint32_t stillAt;
  switch (phase) {
    case kPhaseAttack:
      r = a.AttackRate, up = true, exponential = a.AttackExp, saturation = 0x7FFF, stillAt = 127;
      break;
    case kPhaseDecay:
      r = a.DecayRate, up = false, exponential = true, saturation = 0, stillAt = 124;
      break;
    case kPhaseSustain:
      r = a.SustainRate, up = !a.SustainDec, exponential = a.SustainExp;
      saturation = up ? 0x7FFF : 0, stillAt = 127;
      break;
    default:
      r = a.ReleaseRate, up = false, exponential = a.ReleaseExp, saturation = 0, stillAt = 124;
      break;
  }
  r &= 0xFF;
  const RateStep& rs = kRateSteps[r];
  const uint32_t d = rs.divider == 0 && r < stillAt ? 1 : rs.divider;
  return EnvelopeRate{r, up ? rs.up : rs.down, d, stillAt, saturation, up, exponential};
}

// A released voice whose envelope reached zero makes no more sound (until a key on).
inline bool releasedToSilence(const SpuAdsr& a) { return a.EnvLevel == 0 && a.Phase == kPhaseRelease; }

// Attack ends at full level; `rateOf(phase)` gives the phase's EnvelopeRate.
template <typename RateOf>
[[gnu::always_inline]] inline void envelopeStep(SpuAdsr& a, const RateOf& rateOf) {
  if (a.Phase == kPhaseAttack && a.EnvLevel == 0x7FFF) a.Phase = kPhaseDecay;
  const EnvelopeRate& e = rateOf(a.Phase);
  // A rate that stands still adds nothing to the divider, whatever the level.
  if (e.divider == 0 && !(a.Divider & 0x8000)) return;
  int32_t step = e.step;
  uint32_t d = e.divider;
  if (e.exponential) {
    if (!e.up) {
      step = (step * static_cast<int16_t>(a.EnvLevel)) >> 15;
    } else if ((a.EnvLevel & 0x7FFF) >= 0x6000) {
      slowNearTop(e.rate, step, d);
      if (d == 0 && e.rate < e.stillAt) d = 1;
    }
  }
  a.Divider += d;
  if (!(a.Divider & 0x8000)) return;
  a.Divider = 0;
  const uint16_t old = a.EnvLevel;
  uint16_t level = static_cast<uint16_t>(old + step);
  if (a.Phase == kPhaseAttack) {
    if ((level & 0x8000) && !(old & 0x8000)) level = 0x7FFF;
  } else if (level & 0x8000) {
    level = e.saturation;
  }
  a.EnvLevel = level;
  if (a.Phase == kPhaseDecay && level < a.SustainLevel) a.Phase = kPhaseSustain;
}

inline void sweepStep(SpuSweep& sw) {
  const uint16_t c = sw.Control;
  const bool exponential = c & 0x4000;
  const bool decrease = c & 0x2000;
  const bool inverted = c & 0x1000;
  const uint32_t r = c & 0x7F;
  const RateStep& rs = kRateSteps[r];
  int32_t step = ((decrease != inverted) || (decrease && exponential)) ? rs.down : rs.up;
  uint32_t d = rs.divider;
  if (exponential) {
    const uint16_t v = (inverted && !decrease) ? static_cast<uint16_t>(~sw.Current) : sw.Current;
    if (decrease) {
      step = (step * static_cast<int16_t>(v)) >> 15;
    } else if ((v & 0x6000) == 0x6000) {
      slowNearTop(r, step, d);
    }
  }
  if (d == 0 && r != 127) d = 1;
  if (decrease && !(inverted && exponential)) {
    if (sw.Current == 0 || ((sw.Current >> 15) & 1) != static_cast<uint32_t>(inverted)) {
      sw.Current = 0;
      return;
    }
  }
  sw.Divider += d;
  if (!(sw.Divider & 0x8000)) return;
  sw.Divider = 0;
  if (decrease) {
    sw.Current = static_cast<uint16_t>(sw.Current + step);
    return;
  }
  if ((sw.Current ^ (inverted ? 0xFFFF : 0)) == 0x7FFF) return;
  const uint16_t next = static_cast<uint16_t>(sw.Current + step);
  if (((next ^ sw.Current) & 0x8000) && ((next >> 15) & 1) != static_cast<uint32_t>(inverted)) {
    sw.Current = inverted ? 0x8000 : 0x7FFF;
  } else {
    sw.Current = next;
  }
}

// A sweep in sweep mode steps; otherwise its register value is the volume (times two).
inline void sweepClock(SpuSweep& sw) {
  if (sw.Control & 0x8000) {
    sweepStep(sw);
  } else {
    sw.Current = static_cast<uint16_t>(sw.Control << 1);
  }
}

// The noise generator: its divider, counter and shift register, clocked at the control's rate.
struct NoiseGenerator {
  uint32_t divider;
  uint32_t counter;
  uint16_t lfsr;
};

inline void noiseClock(uint16_t control, NoiseGenerator& g) {
  const uint32_t f = (control >> 8) & 0x3F;
  uint32_t dividerInc = 2u << (f >> 2);
  uint32_t counterInc = 4 + (f & 3);
  if (f >= 60) {
    dividerInc = 0x8000;
    counterInc = 8;
  }
  g.divider += dividerInc;
  if (!(g.divider & 0x8000)) return;
  g.divider = 0;
  g.counter += counterInc;
  if (!(g.counter & 8)) return;
  g.counter &= 7;
  const uint32_t l = g.lfsr;
  g.lfsr = static_cast<uint16_t>((l << 1) | (((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1));
}

// n clocks of the generator, taken a divider overflow at a time.
inline void noiseAdvance(uint16_t control, NoiseGenerator& g, uint32_t n) {
  const uint32_t f = (control >> 8) & 0x3F;
  const uint32_t log2Inc = f >= 60 ? 15 : (f >> 2) + 1;  // the divider increment is a power of two
  const uint32_t dividerInc = 1u << log2Inc;
  while (n > 0) {
    if (g.divider >= 0x8000) {
      noiseClock(control, g);
      n -= 1;
      continue;
    }
    // The clock that brings the divider to bit 15.
    const uint32_t k = (0x8000 - g.divider + dividerInc - 1) >> log2Inc;
    if (k > n) {
      g.divider += n * dividerInc;
      return;
    }
    g.divider += (k - 1) * dividerInc;
    noiseClock(control, g);
    n -= k;
  }
}

inline void noiseClock(SpuState& s) {
  NoiseGenerator g{s.NoiseDivider, s.NoiseCounter, s.LFSR};
  noiseClock(s.SPUControl, g);
  s.NoiseDivider = g.divider;
  s.NoiseCounter = g.counter;
  s.LFSR = g.lfsr;
}

template <typename Voice>
[[gnu::always_inline]] inline void pitchAdvance(Voice& v, bool modulated, int32_t previousSample) {
  int32_t inc = v.Pitch;
  if (modulated) inc = v.Pitch + ((static_cast<int16_t>(v.Pitch) * previousSample) >> 15);
  if (inc > 0x3FFF) inc = 0x3FFF;
  const uint32_t t = v.CurPhase + static_cast<uint32_t>(inc);
  v.CurPhase = t & 0xFFF;
  v.DecodeAvail -= static_cast<int32_t>(t >> 12);
  v.DecodeReadPos = (v.DecodeReadPos + (t >> 12)) & 31;
}

template <typename Voice>
[[gnu::always_inline]] inline void keyOn(SpuState& s, Voice& v, uint32_t bit) {
  v.ADSR.EnvLevel = 0;
  v.ADSR.Divider = 0;
  v.ADSR.Phase = kPhaseAttack;
  v.DecodeFlags = 0;
  v.DecodePlayDelay = 4;
  v.DecodeWritePos = v.DecodeReadPos = 0;
  v.DecodeAvail = 0;
  s.BlockEnd &= ~bit;
  v.DecodeM2 = v.DecodeM1 = 0;
  v.CurPhase = 0;
  v.CurAddr = v.StartAddr & ~7u & kSpuRamMask;
  v.IgnoreSampLA = false;
}

// One sample of the whole SPU, a voice after another (the plain sample loop). Voices outside `candidates` are known to be
// silent; returns the voices that were not (the candidates of the next sample in the same run).
uint32_t makeSample(SpuState& s, uint32_t candidates);

}  // namespace spu_core
