// State save of the SPU core: one "SPU" section of the device-core serializer, 896 entries —
// 36 per voice, voice 0 to 23, then 32 for the rest — in the order below. The output buffer
// and its count are not saved: a load keeps whatever frames the state already held.
//
// A load reads into a copy of the current state (entries the stream lacks keep their values), so
// a stream that breaks off changes nothing; the copy then replaces the state and is repaired, so
// that whatever the stream held, every ring position, address and cursor is back in range
// before the sample loop indexes with it. Last, the machine's interrupt line takes the loaded
// level.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cores/psx/spu/spu.h"
#include "cores/psx/state/state_stream.h"

namespace spu_core {
namespace {

constexpr uint32_t kS = 0x80000000;    // scalar
constexpr uint32_t kB = 0x88000000;    // boolean
constexpr uint32_t kA16 = 0x20000000;  // array of halfwords
constexpr uint32_t kA32 = 0x40000000;  // array of words

constexpr int kVoiceEntries = 36;
constexpr int kGlobalEntries = 32;
constexpr int kEntries = 24 * kVoiceEntries + kGlobalEntries;
static_assert(kEntries == 896);

// The voice fields' names after "voice.N.", in table order.
constexpr const char* kVoiceFields[kVoiceEntries] = {
    "decode_buffer",    "decode_m2",        "decode_m1",         "decode_play_delay", "decode_write_pos",
    "decode_read_pos",  "decode_avail",     "decode_shift",      "decode_weight",     "decode_flags",
    "ignore_samp_la",   "sweep.0.control",  "sweep.0.current",   "sweep.0.divider",   "sweep.1.control",
    "sweep.1.current",  "sweep.1.divider",  "pitch",             "cur_phase",         "start_addr",
    "cur_addr",         "adsr_control",     "loop_addr",         "pre_lr_sample",     "adsr.env_level",
    "adsr.divider",     "adsr.phase",       "adsr.attack_exp",   "adsr.sustain_exp",  "adsr.sustain_dec",
    "adsr.release_exp", "adsr.attack_rate", "adsr.decay_rate",   "adsr.sustain_rate", "adsr.release_rate",
    "adsr.sustain_level"};

struct VoiceNames {
  char text[24][kVoiceEntries][40];
  VoiceNames() {
    for (int v = 0; v < 24; ++v) {
      for (int f = 0; f < kVoiceEntries; ++f) std::snprintf(text[v][f], sizeof text[v][f], "voice.%d.%s", v, kVoiceFields[f]);
    }
  }
};

const VoiceNames& voiceNames() {
  static const VoiceNames names;
  return names;
}

struct StateTable {
  StateEntry entries[kEntries + 1];
  int count = 0;
  void add(void* data, uint32_t size, uint32_t flags, const char* name) { entries[count++] = StateEntry{data, size, flags, name}; }
  // Control, current and divider under three consecutive names.
  void addSweep(SpuSweep& sweep, const char (*names)[40]) {
    add(&sweep.Control, 2, kS, names[0]);
    add(&sweep.Current, 2, kS, names[1]);
    add(&sweep.Divider, 4, kS, names[2]);
  }
};

void buildTable(StateTable& t, SpuState& s) {
  const VoiceNames& names = voiceNames();
  for (int i = 0; i < 24; ++i) {
    SpuVoice& v = s.Voices[i];
    const auto n = [&](int f) { return names.text[i][f]; };
    t.add(v.DecodeBuffer, sizeof v.DecodeBuffer, kA16, n(0));
    t.add(&v.DecodeM2, 2, kS, n(1));
    t.add(&v.DecodeM1, 2, kS, n(2));
    t.add(&v.DecodePlayDelay, 4, kS, n(3));
    t.add(&v.DecodeWritePos, 4, kS, n(4));
    t.add(&v.DecodeReadPos, 4, kS, n(5));
    t.add(&v.DecodeAvail, 4, kS, n(6));
    t.add(&v.DecodeShift, 1, kS, n(7));
    t.add(&v.DecodeWeight, 1, kS, n(8));
    t.add(&v.DecodeFlags, 1, kS, n(9));
    t.add(&v.IgnoreSampLA, 1, kB, n(10));
    for (int side = 0; side < 2; ++side) t.addSweep(v.Sweep[side], &names.text[i][11 + 3 * side]);
    t.add(&v.Pitch, 2, kS, n(17));
    t.add(&v.CurPhase, 4, kS, n(18));
    t.add(&v.StartAddr, 4, kS, n(19));
    t.add(&v.CurAddr, 4, kS, n(20));
    t.add(&v.ADSRControl, 4, kS, n(21));
    t.add(&v.LoopAddr, 4, kS, n(22));
    t.add(&v.PreLRSample, 4, kS, n(23));
    t.add(&v.ADSR.EnvLevel, 2, kS, n(24));
    t.add(&v.ADSR.Divider, 4, kS, n(25));
    t.add(&v.ADSR.Phase, 4, kS, n(26));
    t.add(&v.ADSR.AttackExp, 1, kB, n(27));
    t.add(&v.ADSR.SustainExp, 1, kB, n(28));
    t.add(&v.ADSR.SustainDec, 1, kB, n(29));
    t.add(&v.ADSR.ReleaseExp, 1, kB, n(30));
    t.add(&v.ADSR.AttackRate, 4, kS, n(31));
    t.add(&v.ADSR.DecayRate, 4, kS, n(32));
    t.add(&v.ADSR.SustainRate, 4, kS, n(33));
    t.add(&v.ADSR.ReleaseRate, 4, kS, n(34));
    t.add(&v.ADSR.SustainLevel, 4, kS, n(35));
  }
  t.add(&s.NoiseDivider, 4, kS, "NoiseDivider");
  t.add(&s.NoiseCounter, 4, kS, "NoiseCounter");
  t.add(&s.LFSR, 2, kS, "LFSR");
  t.add(&s.FM_Mode, 4, kS, "FM_Mode");
  t.add(&s.Noise_Mode, 4, kS, "Noise_Mode");
  t.add(&s.Reverb_Mode, 4, kS, "Reverb_Mode");
  t.add(&s.ReverbWA, 4, kS, "ReverbWA");
  static constexpr char kGlobalSweep[2][3][40] = {
      {"global_sweep.0.control", "global_sweep.0.current", "global_sweep.0.divider"},
      {"global_sweep.1.control", "global_sweep.1.current", "global_sweep.1.divider"}};
  for (int side = 0; side < 2; ++side) t.addSweep(s.GlobalSweep[side], kGlobalSweep[side]);
  t.add(s.ReverbVol, 8, kA32, "ReverbVol");
  t.add(s.CDVol, 8, kA32, "CDVol");
  t.add(s.ExternVol, 8, kA32, "ExternVol");
  t.add(&s.IRQAddr, 4, kS, "IRQAddr");
  t.add(&s.RWAddr, 4, kS, "RWAddr");
  t.add(&s.SPUControl, 2, kS, "SPUControl");
  t.add(&s.VoiceOn, 4, kS, "VoiceOn");
  t.add(&s.VoiceOff, 4, kS, "VoiceOff");
  t.add(&s.BlockEnd, 4, kS, "BlockEnd");
  t.add(&s.CWA, 4, kS, "CWA");
  t.add(s.Regs, sizeof s.Regs, kA16, "regs");
  t.add(s.AuxRegs, sizeof s.AuxRegs, kA16, "AuxRegs");
  t.add(s.RDSB, sizeof s.RDSB, kA16, "rdsb");
  t.add(&s.RvbResPos, 4, kS, "RvbResPos");
  t.add(s.RUSB, sizeof s.RUSB, kA16, "rusb");
  t.add(&s.ReverbCur, 4, kS, "ReverbCur");
  t.add(&s.IRQAsserted, 1, kB, "IRQAsserted");
  t.add(&s.clock_divider, 4, kS, "clock_divider");
  t.add(s.SPURAM, sizeof s.SPURAM, kA16, "SPURAM");
  t.entries[t.count] = StateEntry{nullptr, 0, 0, nullptr};
}

void repair(SpuState& s) {
  for (SpuVoice& v : s.Voices) {
    v.DecodeWritePos &= 0x1F;
    v.DecodeReadPos &= 0x1F;
    v.StartAddr &= kSpuRamMask;
    v.CurAddr &= kSpuRamMask;
    v.LoopAddr &= kSpuRamMask;
  }
  constexpr int32_t kStep = kSpuClocksPerSample * spu_samples_per_step;
  if (s.clock_divider < 1 || s.clock_divider > kStep) s.clock_divider = kStep;
  s.RWAddr &= kSpuRamMask;
  s.CWA &= 0x1FF;
  s.ReverbWA &= kSpuRamMask;
  s.RvbResPos &= 0x3F;
  s.ReverbCur &= kSpuRamMask;
  s.QuietFeeds = 0;
  IRQ_Assert(9, s.IRQAsserted);
}

}  // namespace
}  // namespace spu_core

extern "C" int SPU_StateAction(StateBuffer* sm, int load, int data_only) {
  static spu_core::StateTable table;
  table.count = 0;
  if (!load) {
    spu_core::buildTable(table, *spu_current);
    return PSXSS_StateAction(sm, 0, data_only, table.entries, "SPU");
  }
  // Into a copy first: a stream that breaks off half-way leaves the running state untouched.
  struct Free {
    void operator()(SpuState* p) const { std::free(p); }
  };
  std::unique_ptr<SpuState, Free> staging(static_cast<SpuState*>(std::malloc(sizeof(SpuState))));
  if (staging == nullptr) return 0;
  std::memcpy(static_cast<void*>(staging.get()), spu_current, sizeof(SpuState));
  spu_core::buildTable(table, *staging);
  if (!PSXSS_StateAction(sm, 1, data_only, table.entries, "SPU")) return 0;
  std::memcpy(static_cast<void*>(spu_current), staging.get(), sizeof(SpuState));
  spu_core::repair(*spu_current);
  return 1;
}
