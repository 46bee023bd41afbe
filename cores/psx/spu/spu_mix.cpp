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
// Runs of samples go a voice at a time where that cannot be told apart from a sample at a time
// (runAhead below), a voice under way through a lean loop of its own (steadyRun); makeSample
// is the plain loop, for the rest.

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "brisel/log.h"
#include "cores/psx/spu/spu.h"
#include "cores/psx/spu/spu_internal.h"

namespace spu_core {
namespace {

const brisel::Channel kXaMixChannel("xamix");
int32_t lastLoggedCdVol = 2147483647;

inline int32_t v(const SpuState& s, uint32_t offset) { return static_cast<int16_t>(s.Regs[offset >> 1]); }
inline uint16_t a(const SpuState& s, uint32_t offset) { return s.Regs[offset >> 1]; }

// The work-area address of a place (a halfword offset from the cursor), wrapping back into
// the area.
inline uint32_t placeAddress(const SpuState& s, uint32_t offset) {
  uint32_t sum = s.ReverbCur + offset;
  if (sum >= 0x40000) sum = sum + s.ReverbWA;
  return sum & kSpuRamMask;
}

// The work-area address of a register value plus an extra halfword offset.
inline uint32_t reverbAddress(const SpuState& s, uint16_t reg, int32_t extra) {
  return placeAddress(s, (uint32_t{reg} * 4 + static_cast<uint32_t>(extra)) & kSpuRamMask);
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

// The comb and all-pass stages' places in the work area (halfword offsets from the cursor) and
// their weights: register values, fixed within a run of samples.
struct CombNetwork {
  uint32_t reads[2][6];  // per side: combs 1-4, all-pass 1 and 2 sources
  uint32_t writes[2][2];  // per side: all-pass 1 and 2
  int32_t comb[4];
  int32_t ap1, ap2, negatedAp1, negatedAp2;
};

inline uint32_t place(uint16_t reg) { return (uint32_t{reg} * 4) & kSpuRamMask; }

CombNetwork combNetwork(const SpuState& s) {
  CombNetwork n{};
  for (uint32_t side = 0; side < 2; ++side) {
    const uint32_t o = 2 * side;
    n.reads[side][0] = place(a(s, 0x1D8 + o));
    n.reads[side][1] = place(a(s, 0x1DC + o));
    n.reads[side][2] = place(a(s, 0x1E8 + o));
    n.reads[side][3] = place(a(s, 0x1EC + o));
    n.reads[side][4] = place(static_cast<uint16_t>(a(s, 0x1F4 + o) - a(s, 0x1C0)));
    n.reads[side][5] = place(static_cast<uint16_t>(a(s, 0x1F8 + o) - a(s, 0x1C2)));
    n.writes[side][0] = place(a(s, 0x1F4 + o));
    n.writes[side][1] = place(a(s, 0x1F8 + o));
  }
  for (uint32_t i = 0; i < 4; ++i) n.comb[i] = v(s, 0x1C6 + 2 * i);
  n.ap1 = v(s, 0x1D0);
  n.ap2 = v(s, 0x1D2);
  n.negatedAp1 = negated(n.ap1);
  n.negatedAp2 = negated(n.ap2);
  return n;
}

// The combs and the two all-pass stages of one side, whose output goes to the side's output
// history. Observed, the work area is read and written through the interrupt test and the write
// gate; unobserved (the test and writes off) it is read directly and nothing is written.
template <bool kObserved>
void combsAndAllPasses(SpuState& s, int side, const CombNetwork& n) {
  const auto read = [&s, &n, side](int i) {
    const uint32_t at = placeAddress(s, n.reads[side][i]);
    return static_cast<int32_t>(static_cast<int16_t>(kObserved ? ramRead(s, at) : s.SPURAM[at]));
  };
  const auto write = [&s, &n, side](int i, int32_t sample) {
    if (s.SPUControl & kCtrlReverbWrites) ramWrite(s, placeAddress(s, n.writes[side][i]), static_cast<uint16_t>(sample));
  };
  const int32_t comb1 = read(0);
  const int32_t comb2 = read(1);
  const int32_t comb3 = read(2);
  const int32_t comb4 = read(3);
  const int32_t f1 = read(4);
  const int32_t f2 = read(5);
  const int32_t out1 = clamp16((((comb3 * n.comb[2]) >> 14) + ((comb4 * n.comb[3]) >> 14) +
                                ((comb1 * n.comb[0]) >> 14) + ((comb2 * n.comb[1]) >> 14) +
                                ((f1 * n.negatedAp1) >> 14)) >>
                               1);
  if (kObserved) write(0, out1);
  const int32_t out2 = clamp16(f1 + ((((n.ap1 * out1) >> 14) + ((f2 * n.negatedAp2) >> 14)) >> 1));
  if (kObserved) write(1, out2);
  const int32_t out = clamp16(f2 + ((n.ap2 * out2) >> 15));
  const uint32_t q = static_cast<uint32_t>(s.RvbResPos) >> 1;
  s.RUSB[side][q & 0x1F] = static_cast<int16_t>(out);
  s.RUSB[side][(q & 0x1F) | 0x20] = static_cast<int16_t>(out);
}

void reverbSide(SpuState& s, int side, int32_t in, const CombNetwork& net) {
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
  combsAndAllPasses<true>(s, side, net);
}

// Feeds one sample of each side into the network and returns its output pair.
// `rewritten`: a later sample of the same run writes this sample's entry of the output history
// again (the 32 entries turn over every 64 samples).
[[gnu::always_inline]] inline void reverb(SpuState& s, const int32_t feed[2], int32_t out[2], const CombNetwork& net, bool rewritten) {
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
    reverbSide(s, 0, in[0], net);
    reverbSide(s, 1, in[1], net);
  } else {
    // Nothing of the work area is observed: the input only reaches the IIR stages, which would
    // leave nothing behind, so they are left out. The combs only feed the output history: a side
    // not heard (reverb volume 0) needs only the entries that stay.
    for (int side = 0; side < 2; ++side) {
      if (!rewritten || s.ReverbVol[side] != 0) combsAndAllPasses<false>(s, side, net);
    }
  }
  s.ReverbCur = (s.ReverbCur & kSpuRamMask) == kSpuRamMask ? s.ReverbWA : (s.ReverbCur + 1) & kSpuRamMask;
  // The output is only ever heard through the reverb volume.
  for (int side = 0; side < 2; ++side) {
    out[side] = s.ReverbVol[side] != 0 ? clamp16(resample(s.RUSB[side] + k, kOutputTaps) >> 14) : 0;
  }
}

struct StereoPart {
  int32_t left;
  int32_t right;
};

// The voice's sample through its two volumes, which then take their next step.
inline StereoPart voiceVolumes(SpuSweep (&sweeps)[2], int32_t sample) {
  const StereoPart part{(sample * static_cast<int16_t>(sweeps[0].Current)) >> 15,
                        (sample * static_cast<int16_t>(sweeps[1].Current)) >> 15};
  sweepClock(sweeps[0]);
  sweepClock(sweeps[1]);
  return part;
}

// A voice's steps after its sample and volumes: (once started) the envelope and pitch, then the
// sample's key events (key off first: a key on in the same sample wins), and release when the
// SPU is off.
template <typename Voice, typename RateOf>
[[gnu::always_inline]] inline void voiceStep(SpuState& s, Voice& voice, uint32_t bit, bool modulated,
                                             int32_t previousSample, bool keyOff, bool keyedOn, const RateOf& rateOf) {
  const bool stillStarting = voice.DecodePlayDelay > 3;
  if (voice.DecodePlayDelay > 0) {
    voice.DecodePlayDelay -= 1;
  } else {
    envelopeStep(voice.ADSR, rateOf);
    pitchAdvance(voice, modulated, previousSample);
  }
  if (keyOff && voice.ADSR.Phase != kPhaseRelease && !stillStarting) {
    voice.ADSR.Divider = 0;
    voice.ADSR.Phase = kPhaseRelease;
  }
  if (keyedOn) keyOn(s, voice, bit);
  if (!(s.SPUControl & kCtrlEnable)) {
    voice.ADSR.Phase = kPhaseRelease;
    voice.ADSR.EnvLevel = 0;
  }
}

inline bool silent(const SpuState& s, const SpuVoice& voice, uint32_t bit) {
  return spu_skip_silent_voices == 1 && releasedToSilence(voice.ADSR) &&
         voice.DecodePlayDelay == 0 && !(s.SPUControl & kCtrlIrqEnable) && !(s.VoiceOn & bit) &&
         !(s.Noise_Mode & bit);
}

inline void storeStatus(SpuState& s) {
  uint16_t status = static_cast<uint16_t>((s.IRQAsserted ? 0x40 : 0) | (s.SPUControl & 0x3F));
  if (s.Regs[0x1AC >> 1] == 4 && (s.CWA & 0x100)) status |= 0x800;
  s.Regs[0x1AE >> 1] = status;
}

// The main volumes, then three quarters of the mix into the output buffer.
inline void outputSample(uint32_t& pos, int16_t (*buffer)[2], SpuSweep (&sweeps)[2], const int32_t mix[2]) {
  if (pos <= 4095) {
    for (int side = 0; side < 2; ++side) {
      int32_t out = (mix[side] * static_cast<int16_t>(sweeps[side].Current)) >> 15;
      if (out > 32767) out = 32767;
      buffer[pos][side] = static_cast<int16_t>((3 * out + 2) >> 2);
    }
    pos += 1;
  }
  sweepClock(sweeps[0]);
  sweepClock(sweeps[1]);
}

// A store to a capture area; with interrupts off for a whole run (kTested false) it skips the
// address test.
template <bool kTested>
inline void captureWrite(SpuState& s, uint32_t a, int32_t sample) {
  if (kTested) {
    ramWrite(s, a, static_cast<uint16_t>(sample));
  } else {
    s.SPURAM[a] = static_cast<uint16_t>(sample);
  }
}

// The rest of a sample once the voices are summed, up to the main volumes: mute, CD input and
// its capture, reverb. `dry` becomes the mix.
template <bool kTested>
[[gnu::always_inline]] inline void mixSample(SpuState& s, int32_t dry[2], int32_t feed[2], const int32_t cd[2],
                                             const CombNetwork& net, bool rewritten) {
  const uint32_t cwa = s.CWA & 0x1FF;
  if (!(s.SPUControl & kCtrlUnmute)) {
    dry[0] = dry[1] = 0;
    feed[0] = feed[1] = 0;
  }

  captureWrite<kTested>(s, 0x000 + cwa, cd[0]);
  captureWrite<kTested>(s, 0x200 + cwa, cd[1]);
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

  int32_t wet[2];
  reverb(s, feed, wet, net, rewritten);
  s.RvbResPos = (s.RvbResPos + 1) & 0x3F;
  for (int side = 0; side < 2; ++side) dry[side] = clamp16(dry[side] + ((wet[side] * s.ReverbVol[side]) >> 15));
}

// A run of samples a voice at a time. The voices of one sample depend on each other only through
// the previous voice's sample (pitch modulation) and on the rest of the SPU only through sound
// RAM, where the capture areas and the reverb work area change under them, and through the
// interrupt flag, which shows in the status word from the sample after a hit. So a run goes a
// voice at a time until a voice is about to read what the run writes: each voice's samples go to
// a row, interrupt hits are counted with the first one's sample, and then the samples are
// finished one by one. A voice about to read a written halfword cuts the run short there.
constexpr uint32_t kRunChunk = 256;
constexpr uint32_t kShortestRun = 16;  // shorter runs go sample by sample
constexpr uint32_t kNoHit = ~0u;

struct RunRows {
  int32_t voice[24][kRunChunk];
  int32_t dry[2][kRunChunk];   // the voices not sent to reverb
  int32_t feed[2][kRunChunk];  // the voices sent to reverb
  uint16_t noise[kRunChunk];
  int32_t cd[kRunChunk][2];
  SpuVoice voices[24];  // the voices as the run leaves them, stored when it is kept
  bool sounding[24];
};
const int32_t kSilentRow[kRunChunk] = {};

// The lowest address reverb writes can reach from the cursor on (the whole work area when the
// places fit in it), 0 when they can go anywhere, the end of sound RAM when writes are off.
uint32_t reverbWriteFloor(const SpuState& s) {
  if (!(s.SPUControl & kCtrlReverbWrites)) return 0x40000;
  const uint32_t base = s.ReverbWA & kSpuRamMask;
  for (const uint16_t reg : {0x1D4, 0x1D6, 0x1E4, 0x1E6, 0x1F4, 0x1F6, 0x1F8, 0x1FA}) {
    if (place(a(s, reg)) > 0x40000 - base) return 0;
  }
  return std::min(base, s.ReverbCur & kSpuRamMask);
}

// sums[i] += (samples[i] × volume) >> 15 for i < n, the first sample at volume `first`. The
// samples are 16-bit values: one multiply-add each, with 0 against their sign half.
inline void addScaled(int32_t* sums, const int32_t* samples, uint32_t n, int32_t first, int32_t volume) {
  sums[0] += (samples[0] * first) >> 15;
  uint32_t i = 1;
  const __m128i v = _mm_set1_epi32(volume & 0xFFFF);
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    const __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
    const __m128i scaled = _mm_srai_epi32(_mm_madd_epi16(x, v), 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), _mm_add_epi32(sum, scaled));
  }
  for (; i < n; ++i) sums[i] += (samples[i] * volume) >> 15;
}

struct VoiceRun {
  uint32_t made = 0;       // samples made before a read of written sound RAM, or all
  uint32_t hits = 0;       // interrupt address hits
  uint32_t firstHit = kNoHit;
  bool sounding = false;  // false: silent from the start, nothing made
};

// What a run changes of a voice sample by sample, apart from its volumes: a copy the compiler
// can keep in registers (the rows' stores cannot touch it). Its decode ring is held twice over,
// so that the four samples from any read position lie in a row.
struct RunVoice {
  int16_t* DecodeBuffer;  // 64 samples, the second half a copy of the first
  int16_t DecodeM2;
  int16_t DecodeM1;
  uint32_t DecodePlayDelay;
  uint32_t DecodeWritePos;
  uint32_t DecodeReadPos;
  int32_t DecodeAvail;
  bool IgnoreSampLA;
  uint8_t DecodeShift;
  uint8_t DecodeWeight;
  uint8_t DecodeFlags;
  uint16_t Pitch;
  uint32_t CurPhase;
  uint32_t StartAddr;
  uint32_t CurAddr;
  uint32_t LoopAddr;
  SpuAdsr ADSR;
};

template <typename From, typename To>
inline void copyRunFields(const From& from, To& to) {
  to.DecodeM2 = from.DecodeM2;
  to.DecodeM1 = from.DecodeM1;
  to.DecodePlayDelay = from.DecodePlayDelay;
  to.DecodeWritePos = from.DecodeWritePos;
  to.DecodeReadPos = from.DecodeReadPos;
  to.DecodeAvail = from.DecodeAvail;
  to.IgnoreSampLA = from.IgnoreSampLA;
  to.DecodeShift = from.DecodeShift;
  to.DecodeWeight = from.DecodeWeight;
  to.DecodeFlags = from.DecodeFlags;
  to.Pitch = from.Pitch;
  to.CurPhase = from.CurPhase;
  to.StartAddr = from.StartAddr;
  to.CurAddr = from.CurAddr;
  to.LoopAddr = from.LoopAddr;
  to.ADSR = from.ADSR;
}

// Into the ring and its copy. Groups start at multiples of four, but a loaded state may hold any
// write position: each sample wraps on its own.
inline void storeGroup(RunVoice& v, const int16_t (&group)[4]) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = (v.DecodeWritePos + i) & 31;
    v.DecodeBuffer[at] = v.DecodeBuffer[at + 32] = group[i];
  }
}

// The four samples from the read position against the row's weights, a pair per multiply-add.
inline int32_t interpolate(const RunVoice& v) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.DecodeBuffer + v.DecodeReadPos));
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(FIR_Table[(v.CurPhase >> 4) & 0xFF].w));
  const __m128i pairs = _mm_madd_epi16(x, w);
  return (_mm_cvtsi128_si32(pairs) + _mm_cvtsi128_si32(_mm_srli_si128(pairs, 4))) >> 15;
}

// A sample whose decoding would read sound RAM below 0x800 (the capture areas) or from `floor`
// on, where the run writes: from the halfword at `at` on (the loop's start after an ended
// block), at most two halfwords.
inline bool readsWritten(const RunVoice& v, uint32_t floor) {
  uint32_t at = v.CurAddr;
  if ((at & 7) == 0 && (v.DecodeFlags & 1)) at = v.LoopAddr & ~7u;
  at &= kSpuRamMask;
  return at < 0x800 || at + 2 > floor;
}

// A voice's sample through its volumes (which then take their next step) into the sums.
inline void addVoicePart(RunRows& rows, uint32_t t, SpuSweep (&sweeps)[2], int32_t sample, bool toReverb) {
  const StereoPart part = voiceVolumes(sweeps, sample);
  int32_t(&sums)[2][kRunChunk] = toReverb ? rows.feed : rows.dry;
  sums[0][t] += part.left;
  sums[1][t] += part.right;
}

// Where a steady stretch of a voice stopped: at n, before a sample reading written sound RAM
// (cut), or after the sample that left it silent.
struct SteadyEnd {
  uint32_t t;
  bool cut;
};

// Each envelope phase's step, worked out once for a run (rates do not change within it).
struct RunRates {
  EnvelopeRate rates[4];
  explicit RunRates(const SpuAdsr& a) {
    for (uint32_t phase = 0; phase < 4; ++phase) rates[phase] = envelopeRate(a, phase);
  }
  const EnvelopeRate& operator()(uint32_t phase) const { return rates[phase < 3 ? phase : 3]; }
};

// How a voice's steady stretch goes: with pitch modulation, with sweeping volumes, playing noise.
constexpr uint32_t kStretchModulated = 1;
constexpr uint32_t kStretchSwept = 2;
constexpr uint32_t kStretchNoise = 4;

// Samples t.. of a voice well under way: past its start delay and its key events, with the SPU
// on and interrupts off, so each sample is decode, interpolation (or noise), envelope and pitch.
// An envelope standing still (its phase's rate adds nothing, no step due) is not stepped until
// a block end may release the voice.
template <uint32_t kKind>
[[gnu::noinline]] SteadyEnd steadyRun(SpuState& s, RunVoice& voice, SpuSweep (&sweeps)[2], uint32_t bit, uint32_t t,
                                      uint32_t n, uint32_t floor, RunRows& rows, int32_t* row, const int32_t* previous,
                                      const RunRates& rateOf, bool toReverb) {
  constexpr bool kModulated = (kKind & kStretchModulated) != 0;
  constexpr bool kNoise = (kKind & kStretchNoise) != 0;
  RunVoice v = voice;
  const auto standsStill = [&rateOf](const SpuAdsr& a) {
    return !(a.Phase == kPhaseAttack && a.EnvLevel == 0x7FFF) && rateOf(a.Phase).divider == 0 && !(a.Divider & 0x8000);
  };
  const auto noTest = [](uint32_t) {};
  bool still = standsStill(v.ADSR);
  SteadyEnd end{n, false};
  for (; t < n; ++t) {
    if (v.DecodeAvail < 11) {
      if (readsWritten(v, floor)) {
        end = SteadyEnd{t, true};
        break;
      }
      if ((v.CurAddr & 7) == 0 && (v.DecodeFlags & 1)) still = false;
      decodeGroup(s, v, bit, noTest);
    }
    const int32_t source = kNoise ? static_cast<int16_t>(rows.noise[t]) : interpolate(v);
    const int32_t sample = (source * static_cast<int16_t>(v.ADSR.EnvLevel)) >> 15;
    row[t] = sample;
    if (kKind & kStretchSwept) addVoicePart(rows, t, sweeps, sample, toReverb);
    if (!still) envelopeStep(v.ADSR, rateOf);
    pitchAdvance(v, kModulated, kModulated ? previous[t] : 0);
    if (!still) {
      if (!kNoise && releasedToSilence(v.ADSR)) {
        end = SteadyEnd{t + 1, false};
        break;
      }
      still = standsStill(v.ADSR);
    }
  }
  voice = v;
  return end;
}

using SteadyRun = decltype(&steadyRun<0>);

template <size_t... kKinds>
constexpr std::array<SteadyRun, sizeof...(kKinds)> steadyRuns(std::index_sequence<kKinds...>) {
  return {&steadyRun<kKinds>...};
}

// The steady stretch of each kind.
constexpr std::array<SteadyRun, 8> kSteadyRuns = steadyRuns(std::make_index_sequence<8>());

// One voice (a scratch copy) through up to n samples: the steps of makeSample in the same order. Reads
// below 0x800 (the capture areas) or from `floor` on stop it before the sample that makes them.
template <bool kIrq>
VoiceRun voiceRun(SpuState& s, SpuVoice& voice, uint32_t vi, uint32_t n, uint32_t floor, RunRows& rows,
                  const int32_t* previous) {
  alignas(16) int16_t ring[64];
  std::memcpy(ring, voice.DecodeBuffer, sizeof voice.DecodeBuffer);
  std::memcpy(ring + 32, voice.DecodeBuffer, sizeof voice.DecodeBuffer);
  RunVoice rv;
  rv.DecodeBuffer = ring;
  copyRunFields(voice, rv);
  const uint32_t bit = 1u << vi;
  const bool noise = (s.Noise_Mode & bit) != 0;
  const bool modulated = (s.FM_Mode & 0x7FFFFFFE & bit) != 0;
  const bool toReverb = (s.Reverb_Mode & bit) != 0;
  const bool keyOff = (s.VoiceOff & bit) != 0;
  const bool keyedOn = (s.VoiceOn & bit) != 0;
  // Volumes that do not sweep are applied after the loop, four samples at a time.
  const bool fixedVolumes = !((voice.Sweep[0].Control | voice.Sweep[1].Control) & 0x8000);
  int32_t* row = rows.voice[vi];
  const RunRates rateOf(rv.ADSR);
  VoiceRun run;
  bool hit = false;
  const auto irqTest = [&s, &hit](uint32_t at) {
    if (kIrq && voiceIrqHit(s, at)) hit = true;
  };
  // One sample; false when the voice is found silent or about to read written sound RAM. Key
  // events belong to the first sample only.
  const auto step = [&]<bool kFirst>(uint32_t t) {
    if (!kIrq && !noise && releasedToSilence(rv.ADSR) && rv.DecodePlayDelay == 0 &&
        !(kFirst && keyedOn)) {
      return false;
    }
    if (rv.DecodeAvail < 11 && readsWritten(rv, floor)) {
      run.made = t;
      return false;
    }
    if (rv.DecodePlayDelay > 0) rv.IgnoreSampLA = false;
    if (rv.DecodeAvail >= 11) {
      irqTest((rv.CurAddr - 1) & kSpuRamMask);
    } else {
      decodeGroup(s, rv, bit, irqTest);
    }

    int32_t sample = noise ? static_cast<int16_t>(rows.noise[t]) : interpolate(rv);
    sample = (sample * static_cast<int16_t>(rv.ADSR.EnvLevel)) >> 15;
    row[t] = sample;

    if (!fixedVolumes) addVoicePart(rows, t, voice.Sweep, sample, toReverb);
    voiceStep(s, rv, bit, modulated, previous[t], kFirst && keyOff, kFirst && keyedOn, rateOf);
    if (kIrq && hit) {
      run.firstHit = std::min(run.firstHit, t);
      run.hits += 1;
      hit = false;
    }
    return true;
  };
  // After the first sample, once under way, a voice goes on in steady stretches.
  const bool steady = !kIrq && (s.SPUControl & kCtrlEnable);
  const SteadyRun stretch = kSteadyRuns[(modulated ? kStretchModulated : 0) | (fixedVolumes ? 0 : kStretchSwept) |
                                        (noise ? kStretchNoise : 0)];
  uint32_t t = 0;
  run.made = n;
  if (step.template operator()<true>(0)) {
    for (t = 1; t < n;) {
      const bool silentNow = !noise && releasedToSilence(rv.ADSR);
      if (steady && rv.DecodePlayDelay == 0 && !silentNow) {
        const SteadyEnd end = stretch(s, rv, voice.Sweep, bit, t, n, floor, rows, row, previous, rateOf, toReverb);
        t = end.t;
        if (end.cut) {
          run.made = t;
          break;
        }
        if (t == n) break;
      }
      if (!step.template operator()<false>(t)) break;
      ++t;
    }
  }
  if (run.made < n) {
    run.sounding = true;
    return run;
  }
  run.sounding = t > 0;
  if (t == 0) return run;
  if (fixedVolumes) {
    // The first sample at the volumes in effect, the rest at the registers' (times two).
    const int32_t first[2] = {static_cast<int16_t>(voice.Sweep[0].Current), static_cast<int16_t>(voice.Sweep[1].Current)};
    for (int side = 0; side < 2; ++side) {
      voice.Sweep[side].Current = static_cast<uint16_t>(voice.Sweep[side].Control << 1);
      const int32_t volume = static_cast<int16_t>(voice.Sweep[side].Current);
      addScaled(toReverb ? rows.feed[side] : rows.dry[side], row, t, first[side], volume);
    }
  }
  for (uint32_t rest = t; rest < n; ++rest) row[rest] = 0;
  copyRunFields(rv, voice);
  std::memcpy(voice.DecodeBuffer, ring, sizeof voice.DecodeBuffer);
  voice.PreLRSample = row[n - 1];
  return run;
}

// Runs the voices through up to n samples (n at most kRunChunk) and, when at least kShortestRun
// of them could go ahead, finishes those samples; `after` more samples follow in the same run.
// Returns the samples made (0: nothing changed).
template <bool kIrq>
uint32_t runAhead(SpuState& s, uint32_t n, uint32_t after) {
  const uint32_t floor = reverbWriteFloor(s);
  if (floor <= 0x800) return 0;
  thread_local RunRows rows;
  NoiseGenerator noise{s.NoiseDivider, s.NoiseCounter, s.LFSR};
  const uint16_t control = s.SPUControl;
  if (s.Noise_Mode & 0xFFFFFF) {
    uint16_t* noiseRow = rows.noise;
    for (uint32_t t = 0; t < n; ++t) {
      noiseRow[t] = noise.lfsr;
      noiseClock(control, noise);
    }
  }
  const uint32_t blockEnd = s.BlockEnd;
  uint32_t hits = 0;
  uint32_t firstHit = kNoHit;
  bool cut = true;
  while (cut) {
    cut = false;
    s.BlockEnd = blockEnd;
    hits = 0;
    firstHit = kNoHit;
    std::fill_n(rows.dry[0], n, 0);
    std::fill_n(rows.dry[1], n, 0);
    std::fill_n(rows.feed[0], n, 0);
    std::fill_n(rows.feed[1], n, 0);
    const int32_t* previous = kSilentRow;
    for (uint32_t vi = 0; vi < 24 && !cut; ++vi) {
      if (silent(s, s.Voices[vi], 1u << vi)) {
        rows.sounding[vi] = false;
        previous = kSilentRow;
        continue;
      }
      SpuVoice& voice = rows.voices[vi];
      voice = s.Voices[vi];
      const VoiceRun run = voiceRun<kIrq>(s, voice, vi, n, floor, rows, previous);
      if (run.made < n) {
        // Cut short: the voices go again from the start, as far as this one got.
        n = run.made;
        cut = true;
        break;
      }
      rows.sounding[vi] = run.sounding;
      hits += run.hits;
      firstHit = std::min(firstHit, run.firstHit);
      previous = run.sounding ? rows.voice[vi] : kSilentRow;
    }
    if (n < kShortestRun) {
      s.BlockEnd = blockEnd;
      return 0;
    }
  }
  // The run is kept: the voices as it leaves them, the noise generator n samples on.
  for (uint32_t vi = 0; vi < 24; ++vi) {
    if (rows.sounding[vi]) {
      s.Voices[vi] = rows.voices[vi];
    } else {
      s.Voices[vi].PreLRSample = 0;
    }
  }
  noise = NoiseGenerator{s.NoiseDivider, s.NoiseCounter, s.LFSR};
  noiseAdvance(control, noise, n);
  s.NoiseDivider = noise.divider;
  s.NoiseCounter = noise.counter;
  s.LFSR = noise.lfsr;
  s.VoiceOn = 0;
  s.VoiceOff = 0;
  for (uint32_t i = 0; i < hits; ++i) assertIrq(s);
  if (hits > 0) s.IRQAsserted = false;  // set again below, from the sample after the first hit

  // The CD input of the run's samples, one call a sample as ever, taken before any is mixed.
  for (uint32_t t = 0; t < n; ++t) CDC_GetCDAudioSample(rows.cd[t]);
  const CombNetwork net = combNetwork(s);
  const int32_t* captured[2] = {rows.sounding[1] ? rows.voice[1] : kSilentRow,
                                rows.sounding[3] ? rows.voice[3] : kSilentRow};
  for (uint32_t t = 0; t < n; ++t) {
    // Each sample's status word replaces the one before; without interrupts only the last shows.
    if (kIrq) {
      if (t > firstHit) s.IRQAsserted = true;
      storeStatus(s);
    } else if (t + 1 == n) {
      storeStatus(s);
    }
    const uint32_t cwa = s.CWA & 0x1FF;
    captureWrite<kIrq>(s, 0x400 + cwa, captured[0][t]);
    captureWrite<kIrq>(s, 0x600 + cwa, captured[1][t]);
    int32_t mix[2] = {rows.dry[0][t] + rows.feed[0][t], rows.dry[1][t] + rows.feed[1][t]};
    int32_t feed[2] = {rows.feed[0][t], rows.feed[1][t]};
    mixSample<kIrq>(s, mix, feed, rows.cd[t], net, n - t + after > 64);
    rows.dry[0][t] = mix[0];
    rows.dry[1][t] = mix[1];
  }
  if (firstHit != kNoHit) s.IRQAsserted = true;
  // The output with its own copies of the buffer position and the main volumes.
  uint32_t pos = s.OutputBufferPos;
  SpuSweep sweeps[2] = {s.GlobalSweep[0], s.GlobalSweep[1]};
  for (uint32_t t = 0; t < n; ++t) {
    const int32_t mix[2] = {rows.dry[0][t], rows.dry[1][t]};
    outputSample(pos, s.OutputBuffer, sweeps, mix);
  }
  s.OutputBufferPos = pos;
  s.GlobalSweep[0] = sweeps[0];
  s.GlobalSweep[1] = sweeps[1];
  return n;
}

}  // namespace

uint32_t makeSample(SpuState& s, uint32_t candidates) {
  const uint32_t modulated = s.FM_Mode & 0x7FFFFFFE;
  storeStatus(s);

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

    const StereoPart part = voiceVolumes(voice.Sweep, sample);
    voiceStep(s, voice, bit, (modulated & bit) != 0, vi > 0 ? s.Voices[vi - 1].PreLRSample : 0,
              (s.VoiceOff & bit) != 0, (s.VoiceOn & bit) != 0,
              [&voice](uint32_t phase) { return envelopeRate(voice.ADSR, phase); });
    if (s.Reverb_Mode & bit) {
      feed[0] += part.left;
      feed[1] += part.right;
    }
    dry[0] += part.left;
    dry[1] += part.right;
  }
  s.VoiceOn = 0;
  s.VoiceOff = 0;
  noiseClock(s);
  int32_t cd[2];
  CDC_GetCDAudioSample(cd);
  mixSample<true>(s, dry, feed, cd, combNetwork(s), false);
  outputSample(s.OutputBufferPos, s.OutputBuffer, s.GlobalSweep, dry);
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
  for (uint32_t done = 0; done < n;) {
    const uint32_t m = std::min(n - done, kRunChunk);
    uint32_t made = 0;
    if (m >= kShortestRun) {
      const uint32_t after = n - done - m;
      made = (s.SPUControl & kCtrlIrqEnable) ? runAhead<true>(s, m, after) : runAhead<false>(s, m, after);
    }
    if (made == 0) {
      // A voice reads what the run writes: a stretch sample by sample.
      made = std::min(m, kShortestRun * 4);
      for (uint32_t i = 0; i < made; ++i) candidates = makeSample(s, candidates);
    }
    done += made;
  }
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
