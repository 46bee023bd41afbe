// SPU sample loop: one stereo sample per 768 CPU clocks (44,100 Hz at 33,868,800 Hz).
//
//   24 voices (decode, interpolate, envelope, sweeps, pitch) -> dry and reverb-feed sums
//   CD audio (captured raw at 0x000 / 0x200 + CWA) -> dry (and the feed with CD reverb on)
//   reverb at 22,050 Hz: input resampled down, IIR, combs and two all-passes in the work area,
//   output resampled up -> mixed through the reverb volume, then the main volume, then stored at
//   three quarters into the output buffer that SPU_Render drains.
//
// Voices 1 and 3 are captured at 0x400 / 0x600 + CWA. A silent voice (released, level 0, no key
// on pending, no noise, interrupts off) is skipped whole: nothing it would compute is heard, and
// with interrupts off nothing it would touch is observable. No register changes within one run
// of samples, so a voice found silent stays silent for the rest of the run and is not even
// looked at again; the reverb's output filter runs only for a side whose reverb volume is not 0.

#include <emmintrin.h>

#include <cstring>

#include "brisel/log.h"
#include "cores/psx/spu/spu.h"
#include "cores/psx/spu/spu_internal.h"

namespace spu_core {
namespace {

const brisel::Channel kXaMixChannel("xamix");
int32_t lastLoggedCdVol = 2147483647;

inline int32_t v(const SpuState& s, uint32_t offset) { return static_cast<int16_t>(s.Regs[offset >> 1]); }
inline uint16_t a(const SpuState& s, uint32_t offset) { return s.Regs[offset >> 1]; }

// The work-area address of a register value plus an extra halfword offset.
inline uint32_t reverbAddress(const SpuState& s, uint16_t reg, int32_t extra) {
  uint32_t sum = s.ReverbCur + ((uint32_t{reg} * 4 + static_cast<uint32_t>(extra)) & kSpuRamMask);
  if (sum >= 0x40000) sum = sum + s.ReverbWA;
  return sum & kSpuRamMask;
}

// H(α, x) of the IIR stage: (32768 − α) × x, with the register's most negative value special.
inline int32_t iirHistory(int32_t alpha, int32_t x) {
  if (alpha == -32768) return x == -32768 ? 0 : -x * 65536;
  return (32768 - alpha) * x;
}

inline int32_t negated(int32_t alpha) { return alpha == -32768 ? 32767 : -alpha; }

inline int32_t rvbRead(SpuState& s, uint16_t reg, int32_t extra) {
  return static_cast<int16_t>(ramRead(s, reverbAddress(s, reg, extra)));
}

inline void rvbWrite(SpuState& s, uint16_t reg, int32_t sample) {
  if (s.SPUControl & kCtrlReverbWrites) ramWrite(s, reverbAddress(s, reg, 0), static_cast<uint16_t>(sample));
}

// The resampler's taps against 20 samples at a stride (1 or 2) with one extra tap: madd pairs.
template <int kStride>
struct ResampleTaps {
  alignas(16) int16_t w[kStride * 24];
  constexpr ResampleTaps(int extraAt, int16_t extra) : w{} {
    for (int i = 0; i < 20; ++i) w[kStride * i] = static_cast<int16_t>(kResampleTaps[i]);
    if (extraAt >= 0) w[extraAt] = extra;
  }
};
// The input side also weighs its centre sample (at 19, between two taps) by 16384.
constexpr ResampleTaps<2> kInputTaps(19, 16384);
constexpr ResampleTaps<1> kOutputTaps(-1, 0);

template <int kStride>
inline int32_t resample(const int16_t* d, const ResampleTaps<kStride>& taps) {
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < kStride * 24; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(taps.w + i))));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

// The combs and the two all-pass stages of one side, whose output goes to the side's output
// history. Observed, the work area is read and written through the interrupt test and the write
// gate; unobserved (the test and writes off) it is read directly and nothing is written.
template <bool kObserved>
void combsAndAllPasses(SpuState& s, int side) {
  const uint32_t o = 2 * static_cast<uint32_t>(side);
  const auto read = [&s](uint16_t reg) {
    return kObserved ? rvbRead(s, reg, 0) : static_cast<int32_t>(static_cast<int16_t>(s.SPURAM[reverbAddress(s, reg, 0)]));
  };
  const int32_t comb1 = read(a(s, 0x1D8 + o));
  const int32_t comb2 = read(a(s, 0x1DC + o));
  const int32_t comb3 = read(a(s, 0x1E8 + o));
  const int32_t comb4 = read(a(s, 0x1EC + o));
  const int32_t f1 = read(static_cast<uint16_t>(a(s, 0x1F4 + o) - a(s, 0x1C0)));
  const int32_t f2 = read(static_cast<uint16_t>(a(s, 0x1F8 + o) - a(s, 0x1C2)));
  const int32_t ap1 = v(s, 0x1D0);
  const int32_t ap2 = v(s, 0x1D2);
  const int32_t out1 = clamp16((((comb3 * v(s, 0x1CA)) >> 14) + ((comb4 * v(s, 0x1CC)) >> 14) +
                                ((comb1 * v(s, 0x1C6)) >> 14) + ((comb2 * v(s, 0x1C8)) >> 14) +
                                ((f1 * negated(ap1)) >> 14)) >>
                               1);
  if (kObserved) rvbWrite(s, a(s, 0x1F4 + o), out1);
  const int32_t out2 = clamp16(f1 + ((((ap1 * out1) >> 14) + ((f2 * negated(ap2)) >> 14)) >> 1));
  if (kObserved) rvbWrite(s, a(s, 0x1F8 + o), out2);
  const int32_t out = clamp16(f2 + ((ap2 * out2) >> 15));
  const uint32_t q = static_cast<uint32_t>(s.RvbResPos) >> 1;
  s.RUSB[side][q & 0x1F] = static_cast<int16_t>(out);
  s.RUSB[side][(q & 0x1F) | 0x20] = static_cast<int16_t>(out);
}

void reverbSide(SpuState& s, int side, int32_t in) {
  const uint32_t o = 2 * static_cast<uint32_t>(side);
  const int32_t wall = v(s, 0x1CE);
  const int32_t iir = v(s, 0x1C4);
  const int32_t inVol = v(s, 0x1FC + o);

  const int32_t sameSrc = rvbRead(s, a(s, 0x1E0 + o), 0);
  const int32_t crossSrc = rvbRead(s, a(s, 0x1F2 - o), 0);
  int32_t m = clamp16((((sameSrc * wall) >> 14) + ((in * inVol) >> 14)) >> 1);
  int32_t n = clamp16((((crossSrc * wall) >> 14) + ((in * inVol) >> 14)) >> 1);
  const int32_t sameOld = rvbRead(s, a(s, 0x1D4 + o), -1);
  const int32_t crossOld = rvbRead(s, a(s, 0x1E4 + o), -1);
  m = clamp16((((m * iir) >> 14) + (iirHistory(iir, sameOld) >> 14)) >> 1);
  n = clamp16((((n * iir) >> 14) + (iirHistory(iir, crossOld) >> 14)) >> 1);
  rvbWrite(s, a(s, 0x1D4 + o), m);
  rvbWrite(s, a(s, 0x1E4 + o), n);
  combsAndAllPasses<true>(s, side);
}

// Feeds one sample of each side into the network and returns its output pair.
void reverb(SpuState& s, const int32_t feed[2], int32_t out[2]) {
  const uint32_t p = static_cast<uint32_t>(s.RvbResPos) & 0x3F;
  for (int side = 0; side < 2; ++side) {
    const auto x = static_cast<int16_t>(clamp16(feed[side]));
    s.RDSB[side][p] = x;
    s.RDSB[side][p | 0x40] = x;
  }
  // After 64 silent inputs the whole input history is 0, and so is what the resampler makes of it.
  s.QuietFeeds = (feed[0] | feed[1]) != 0 ? 0 : (s.QuietFeeds < 64 ? s.QuietFeeds + 1 : 64);
  const uint32_t k = ((p >> 1) + 13) & 0x1F;
  if ((p & 1) == 0) {
    out[0] = s.RUSB[0][k + 9];
    out[1] = s.RUSB[1][k + 9];
    return;
  }
  if (s.SPUControl & (kCtrlReverbWrites | kCtrlIrqEnable)) {
    int32_t in[2] = {0, 0};
    const uint32_t b = (p + 26) & 0x3F;
    for (int side = 0; side < 2 && s.QuietFeeds < 64; ++side) {
      const int32_t sum = resample(s.RDSB[side] + b, kInputTaps) >> 15;
      in[side] = sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum);
    }
    reverbSide(s, 0, in[0]);
    reverbSide(s, 1, in[1]);
  } else {
    // Nothing of the work area is observed: the input only reaches the IIR stages, which would
    // leave nothing behind, so they are left out.
    combsAndAllPasses<false>(s, 0);
    combsAndAllPasses<false>(s, 1);
  }
  s.ReverbCur = (s.ReverbCur & kSpuRamMask) == kSpuRamMask ? s.ReverbWA : (s.ReverbCur + 1) & kSpuRamMask;
  // The output is only ever heard through the reverb volume.
  for (int side = 0; side < 2; ++side) {
    out[side] = s.ReverbVol[side] != 0 ? clamp16(resample(s.RUSB[side] + k, kOutputTaps) >> 14) : 0;
  }
}

inline bool silent(const SpuState& s, const SpuVoice& voice, uint32_t bit) {
  return spu_skip_silent_voices == 1 && voice.ADSR.EnvLevel == 0 && voice.ADSR.Phase == kPhaseRelease &&
         voice.DecodePlayDelay == 0 && !(s.SPUControl & kCtrlIrqEnable) && !(s.VoiceOn & bit) &&
         !(s.Noise_Mode & bit);
}

}  // namespace

uint32_t makeSample(SpuState& s, uint32_t candidates) {
  const uint32_t modulated = s.FM_Mode & 0x7FFFFFFE;
  uint16_t status = static_cast<uint16_t>((s.IRQAsserted ? 0x40 : 0) | (s.SPUControl & 0x3F));
  if (s.Regs[0x1AC >> 1] == 4 && (s.CWA & 0x100)) status |= 0x800;
  s.Regs[0x1AE >> 1] = status;

  int32_t dry[2] = {0, 0};
  int32_t feed[2] = {0, 0};
  const uint32_t cwa = s.CWA & 0x1FF;

  // Voices known to be silent keep PreLRSample 0 and change nothing; voices 1 and 3 still store
  // their silence in the capture areas.
  if (!(candidates & 0x2)) s.SPURAM[0x400 + cwa] = 0;
  if (!(candidates & 0x8)) s.SPURAM[0x600 + cwa] = 0;
  uint32_t live = 0;
  for (uint32_t vi = 0; (candidates >> vi) != 0; ++vi) {
    const uint32_t bit = 1u << vi;
    if (!(candidates & bit)) continue;
    SpuVoice& voice = s.Voices[vi];
    if (silent(s, voice, bit)) {
      voice.PreLRSample = 0;
      if (vi == 1) s.SPURAM[0x400 + cwa] = 0;
      if (vi == 3) s.SPURAM[0x600 + cwa] = 0;
      continue;
    }
    live |= bit;
    voice.PreLRSample = 0;
    if (voice.DecodePlayDelay > 0) voice.IgnoreSampLA = false;
    decodeBlock(s, voice, bit);

    int32_t sample = (s.Noise_Mode & bit) ? static_cast<int16_t>(s.LFSR) : interpolate(voice);
    sample = (sample * static_cast<int16_t>(voice.ADSR.EnvLevel)) >> 15;
    voice.PreLRSample = sample;
    if (vi == 1) ramWrite(s, 0x400 + cwa, static_cast<uint16_t>(sample));
    if (vi == 3) ramWrite(s, 0x600 + cwa, static_cast<uint16_t>(sample));

    const int32_t left = (sample * static_cast<int16_t>(voice.Sweep[0].Current)) >> 15;
    const int32_t right = (sample * static_cast<int16_t>(voice.Sweep[1].Current)) >> 15;
    sweepClock(voice.Sweep[0]);
    sweepClock(voice.Sweep[1]);

    const bool stillStarting = voice.DecodePlayDelay > 3;
    if (voice.DecodePlayDelay > 0) {
      voice.DecodePlayDelay -= 1;
    } else {
      envelopeStep(voice.ADSR);
      pitchAdvance(voice, (modulated & bit) != 0, vi > 0 ? s.Voices[vi - 1].PreLRSample : 0);
    }
    // Key off first: a key on in the same sample wins.
    if ((s.VoiceOff & bit) && voice.ADSR.Phase != kPhaseRelease && !stillStarting) {
      voice.ADSR.Divider = 0;
      voice.ADSR.Phase = kPhaseRelease;
    }
    if (s.VoiceOn & bit) keyOn(s, voice, bit);

    if (s.Reverb_Mode & bit) {
      feed[0] += left;
      feed[1] += right;
    }
    dry[0] += left;
    dry[1] += right;
    if (!(s.SPUControl & kCtrlEnable)) {
      voice.ADSR.Phase = kPhaseRelease;
      voice.ADSR.EnvLevel = 0;
    }
  }
  s.VoiceOn = 0;
  s.VoiceOff = 0;

  if (!(s.SPUControl & kCtrlUnmute)) {
    dry[0] = dry[1] = 0;
    feed[0] = feed[1] = 0;
  }

  int32_t cd[2];
  CDC_GetCDAudioSample(cd);
  ramWrite(s, 0x000 + cwa, static_cast<uint16_t>(cd[0]));
  ramWrite(s, 0x200 + cwa, static_cast<uint16_t>(cd[1]));
  if ((cd[0] != 0 || cd[1] != 0) && s.CDVol[0] != lastLoggedCdVol && kXaMixChannel.enabled()) {
    const int32_t cdVolLeft = static_cast<int16_t>(s.CDVol[0]);
    brisel::debug(kXaMixChannel, "CDVolL={} (on={}) raw0={}", cdVolLeft, s.SPUControl & kCtrlCdAudio, cd[0]);
    lastLoggedCdVol = s.CDVol[0];
  }
  if (s.SPUControl & kCtrlCdAudio) {
    for (int side = 0; side < 2; ++side) {
      const int32_t x = (cd[side] * s.CDVol[side]) >> 15;
      dry[side] += x;
      if (s.SPUControl & kCtrlCdReverb) feed[side] += x;
    }
  }
  s.CWA = (s.CWA + 1) & 0x1FF;

  noiseClock(s);

  int32_t wet[2];
  reverb(s, feed, wet);
  s.RvbResPos = (s.RvbResPos + 1) & 0x3F;

  if (s.OutputBufferPos <= 4095) {
    for (int side = 0; side < 2; ++side) {
      const int32_t mix = clamp16(dry[side] + ((wet[side] * s.ReverbVol[side]) >> 15));
      int32_t out = (mix * static_cast<int16_t>(s.GlobalSweep[side].Current)) >> 15;
      if (out > 32767) out = 32767;
      s.OutputBuffer[s.OutputBufferPos][side] = static_cast<int16_t>((3 * out + 2) >> 2);
    }
    s.OutputBufferPos += 1;
  }
  sweepClock(s.GlobalSweep[0]);
  sweepClock(s.GlobalSweep[1]);
  return live;
}

}  // namespace spu_core

using namespace spu_core;

extern "C" {

int32_t SPU_UpdateFromCDC(int32_t clocks) {
  SpuState& s = *spu_current;
  s.clock_divider -= clocks;
  if (s.clock_divider > 0) return s.clock_divider;
  uint32_t n = 0;
  while (s.clock_divider <= 0) {
    s.clock_divider += kSpuClocksPerSample * spu_samples_per_step;
    n += spu_samples_per_step;
  }
  // Within one run no register changes, so a voice found silent stays silent: later samples of
  // the run check only the voices that were not.
  uint32_t candidates = (1u << 24) - 1;
  for (uint32_t i = 0; i < n; ++i) candidates = makeSample(s, candidates);
  return s.clock_divider;
}

int32_t SPU_Render(int16_t* out, int32_t max) {
  SpuState& s = *spu_current;
  const uint32_t held = s.OutputBufferPos > 4096 ? 4096 : s.OutputBufferPos;
  const uint32_t n = max < 0 ? held : (static_cast<uint32_t>(max) < held ? static_cast<uint32_t>(max) : held);
  std::memcpy(out, s.OutputBuffer, n * 4);
  std::memmove(s.OutputBuffer, s.OutputBuffer[n], (held - n) * 4);
  s.OutputBufferPos = held - n;
  return static_cast<int32_t>(n);
}

int32_t SPU_RD_RVB(uint16_t reg, int32_t extra) { return rvbRead(*spu_current, reg, extra); }

void SPU_WR_RVB(uint16_t reg, int32_t sample) { rvbWrite(*spu_current, reg, sample); }

}  // extern "C"
