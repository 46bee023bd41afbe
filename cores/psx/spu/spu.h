#pragma once
// The SPU core: 24 ADPCM voices over 512 KiB of sound RAM, each with pitch, two volume sweeps,
// an ADSR envelope, optional noise and pitch modulation; the register file, the sound-RAM
// transfer port and DMA, the interrupt address test, CD-audio input, capture areas and reverb.
//
// A C-linkage module over one current state (`spu_current`): SPU_BindState switches it, so
// several machines share the module by binding their own state before each call. The device
// bridge is its only driver. Everything runs on the emulation thread, in 32-bit integer
// arithmetic, and allocates nothing after SPU_NewState.

#include <cstdint>

struct StateBuffer;

extern "C" {

struct SpuSweep {
  uint16_t Control;  // the volume register: bit 15 sweep, 14 exponential, 13 decrease, 12 inverted
  uint16_t Current;  // read as signed: the volume in effect
  uint32_t Divider;
};

struct SpuAdsr {
  uint16_t EnvLevel;  // 0..0x7FFF
  uint32_t Divider;
  uint32_t Phase;  // 0 attack, 1 decay, 2 sustain, 3 release
  bool AttackExp;
  bool SustainExp;
  bool SustainDec;
  bool ReleaseExp;
  uint32_t AttackRate;
  uint32_t DecayRate;
  uint32_t SustainRate;
  uint32_t ReleaseRate;
  uint32_t SustainLevel;
};

struct SpuVoice {
  int16_t DecodeBuffer[32];  // ring of decoded samples
  int16_t DecodeM2;          // filter history, M1 the newest
  int16_t DecodeM1;
  uint32_t DecodePlayDelay;  // samples before a keyed-on voice advances
  uint32_t DecodeWritePos;   // next group of four, 0..28
  uint32_t DecodeReadPos;    // oldest sample in use, 0..31
  int32_t DecodeAvail;
  bool IgnoreSampLA;  // the guest set the loop address; loop-start flags leave it alone
  uint8_t DecodeShift;
  uint8_t DecodeWeight;
  uint8_t DecodeFlags;  // bit 0 loop end, 1 repeat, 2 loop start
  SpuSweep Sweep[2];
  uint16_t Pitch;  // 4.12 samples per output sample
  uint32_t CurPhase;
  uint32_t StartAddr;  // halfword addresses from here on
  uint32_t CurAddr;
  uint32_t ADSRControl;
  uint32_t LoopAddr;
  int32_t PreLRSample;
  SpuAdsr ADSR;
};

struct SpuState {
  SpuVoice Voices[24];
  uint32_t NoiseDivider;
  uint32_t NoiseCounter;
  uint16_t LFSR;
  uint32_t FM_Mode;
  uint32_t Noise_Mode;
  uint32_t Reverb_Mode;
  uint32_t ReverbWA;
  SpuSweep GlobalSweep[2];
  int32_t ReverbVol[2];
  int32_t CDVol[2];
  int32_t ExternVol[2];  // kept, never mixed
  uint32_t IRQAddr;
  uint32_t RWAddr;
  // Control: 15 enable, 14 unmute, 8-13 noise clock, 7 reverb writes, 6 interrupt enable,
  // 4-5 transfer mode, 2 CD reverb, 0 CD audio. Bits 0-5 show in the status word too.
  uint16_t SPUControl;
  uint32_t VoiceOn;
  uint32_t VoiceOff;
  uint32_t BlockEnd;
  uint32_t CWA;  // capture write position, 0..511
  uint16_t Regs[256];
  uint16_t AuxRegs[16];
  int16_t RDSB[2][128];  // reverb input history, each entry twice
  int16_t RUSB[2][64];   // reverb output history, each entry twice
  int32_t RvbResPos;
  uint32_t ReverbCur;
  bool IRQAsserted;
  int32_t clock_divider;  // CPU clocks until the next sample
  uint32_t QuietFeeds;    // samples since the last non-zero reverb input (not saved; 0 after a load)
  uint32_t OutputBufferPos;
  int16_t OutputBuffer[4096][2];
  uint16_t SPURAM[0x40000];
};

extern SpuState* spu_current;
extern SpuState spu_fallback_state;

SpuState* SPU_NewState(void);
void SPU_FreeState(SpuState* state);
void SPU_BindState(SpuState* state);

void SPU_Init(void);
void SPU_Power(void);
void SPU_Kill(void);

void SPU_Write(int32_t timestamp, uint32_t offset, uint16_t value);
uint16_t SPU_Read(int32_t timestamp, uint32_t offset);
void SPU_WriteDMA(uint32_t word);
uint32_t SPU_ReadDMA(void);

// Runs the sample loop for the CPU clocks; returns the clocks left until the next sample.
int32_t SPU_UpdateFromCDC(int32_t clocks);
// Takes up to max frames (all when max < 0) of interleaved stereo output; returns the count.
int32_t SPU_Render(int16_t* out, int32_t max);

int32_t SPU_RD_RVB(uint16_t reg, int32_t extra);
void SPU_WR_RVB(uint16_t reg, int32_t sample);
void SPU_Sweep_Clock(SpuSweep* sweep);

void SPU_PeekRAM(uint16_t* out);
void SPU_PokeRAM(const uint16_t* in);

// One "SPU" section of the device-core serializer; a load is repaired afterwards. 1 on success.
int SPU_StateAction(StateBuffer* sm, int load, int data_only);

// Hooks the machine supplies (weak defaults in the core: no interrupt line, silent CD audio).
void IRQ_Assert(int line, bool asserted);
void CDC_GetCDAudioSample(int32_t out[2]);

}  // extern "C"

// Fixed settings of the sample loop.
inline constexpr uint8_t spu_samples_per_step = 1;
inline constexpr uint8_t spu_skip_silent_voices = 1;

inline constexpr int32_t kSpuClocksPerSample = 768;
inline constexpr uint32_t kSpuRamMask = 0x3FFFF;
