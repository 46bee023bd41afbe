// SPU core: states, the register file, the sound-RAM transfer port and DMA.
//
//   guest store 0x1F801C00 + off -> SPU_Write: effect by offset, then Regs[off / 2] (below 0x200)
//   data port 0x1A8 / DMA        -> sound RAM at RWAddr, RWAddr + 1, interrupt test at the new one
//   SPU_UpdateFromCDC            -> one sample per 768 CPU clocks (spu_mix.cpp)
//
// Sound RAM is 256 Ki halfwords; every address wraps at 18 bits. Registers that hold addresses
// count in 8-byte units (value × 4 is the halfword address). The interrupt line goes up whenever
// the core touches the interrupt address with interrupts enabled, also when it is already up, and
// only a control write with bit 6 clear (or a state load) lowers it.

#include "cores/psx/spu/spu.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "brisel/log.h"
#include "cores/psx/spu/spu_internal.h"

SpuState spu_fallback_state;
SpuState* spu_current = &spu_fallback_state;

namespace spu_core {
namespace {

const brisel::Channel kCdVolChannel("cdvol");

// Stores the low or high half of a 24-voice mask.
void setMaskHalf(uint32_t& mask, bool high, uint16_t value) {
  if (high) {
    mask = (mask & 0xFFFF) | (uint32_t{value} & 0xFF) << 16;
  } else {
    mask = (mask & 0xFFFF0000u) | value;
  }
}

void writeVoiceRegister(SpuState& s, uint32_t offset, uint16_t value) {
  SpuVoice& v = s.Voices[offset >> 4];
  switch (offset & 0xF) {
    case 0x0: v.Sweep[0].Control = value; break;
    case 0x2: v.Sweep[1].Control = value; break;
    case 0x4: v.Pitch = value; break;
    case 0x6: v.StartAddr = uint32_t{value} << 2; break;
    case 0x8:
      v.ADSRControl = (v.ADSRControl & 0xFFFF0000u) | value;
      deriveEnvelope(v);
      break;
    case 0xA:
      v.ADSRControl = (v.ADSRControl & 0xFFFF) | uint32_t{value} << 16;
      deriveEnvelope(v);
      break;
    case 0xC: v.ADSR.EnvLevel = value; break;
    case 0xE:
      v.LoopAddr = uint32_t{value} << 2;
      v.IgnoreSampLA = true;
      break;
    default: break;
  }
}

void writeGlobalRegister(SpuState& s, uint32_t offset, uint16_t value) {
  const auto sval = static_cast<int16_t>(value);
  switch (offset) {
    case 0x180: s.GlobalSweep[0].Control = value; break;
    case 0x182: s.GlobalSweep[1].Control = value; break;
    case 0x184: s.ReverbVol[0] = sval; break;
    case 0x186: s.ReverbVol[1] = sval; break;
    case 0x188:
    case 0x18A: setMaskHalf(s.VoiceOn, offset & 2, value); break;
    case 0x18C:
    case 0x18E: setMaskHalf(s.VoiceOff, offset & 2, value); break;
    case 0x190:
    case 0x192: setMaskHalf(s.FM_Mode, offset & 2, value); break;
    case 0x194:
    case 0x196: setMaskHalf(s.Noise_Mode, offset & 2, value); break;
    case 0x198:
    case 0x19A: setMaskHalf(s.Reverb_Mode, offset & 2, value); break;
    case 0x19C: s.BlockEnd = (s.BlockEnd & 0xFFFF0000u) | value; break;
    case 0x19E: s.BlockEnd = (s.BlockEnd & 0xFFFF) | uint32_t{value} << 16; break;
    case 0x1A2: s.ReverbWA = s.ReverbCur = uint32_t{value} << 2; break;
    case 0x1A4:
      s.IRQAddr = uint32_t{value} << 2;
      if ((s.SPUControl & kCtrlIrqEnable) && s.IRQAddr == s.RWAddr) assertIrq(s);
      break;
    case 0x1A6:
      s.RWAddr = uint32_t{value} << 2;
      if ((s.SPUControl & kCtrlIrqEnable) && s.RWAddr == s.IRQAddr) assertIrq(s);
      break;
    case 0x1A8:
      ramWrite(s, s.RWAddr, value);
      s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
      irqTest(s, s.RWAddr);
      break;
    case 0x1AA:
      s.SPUControl = value;
      if (!(value & kCtrlIrqEnable)) {
        s.IRQAsserted = false;
        IRQ_Assert(9, false);
      } else if (s.IRQAddr == s.RWAddr) {
        assertIrq(s);
      }
      break;
    case 0x1B0:
      s.CDVol[0] = sval;
      brisel::debug(kCdVolChannel, "L={}", sval);
      break;
    case 0x1B2: s.CDVol[1] = sval; break;
    case 0x1B4: s.ExternVol[0] = sval; break;
    case 0x1B6: s.ExternVol[1] = sval; break;
    case 0x1B8: s.GlobalSweep[0].Current = value; break;
    case 0x1BA: s.GlobalSweep[1].Current = value; break;
    default: break;  // transfer control, status, reverb registers: the register file only
  }
}

}  // namespace
}  // namespace spu_core

using namespace spu_core;

extern "C" {

__attribute__((weak)) void IRQ_Assert(int, bool) {}

__attribute__((weak)) void CDC_GetCDAudioSample(int32_t out[2]) {
  out[0] = 0;
  out[1] = 0;
}

SpuState* SPU_NewState(void) {
  void* block = std::calloc(1, sizeof(SpuState));
  return static_cast<SpuState*>(block);
}

void SPU_FreeState(SpuState* state) {
  if (spu_current == state) spu_current = &spu_fallback_state;
  std::free(state);
}

void SPU_BindState(SpuState* state) { spu_current = state != nullptr ? state : &spu_fallback_state; }

void SPU_Init(void) { std::memset(static_cast<void*>(spu_current), 0, sizeof(SpuState)); }

void SPU_Power(void) {
  SpuState& s = *spu_current;
  // Everything but the output buffer and its count goes back to zero.
  const size_t head = offsetof(SpuState, OutputBufferPos);
  std::memset(static_cast<void*>(&s), 0, head);
  std::memset(static_cast<void*>(s.SPURAM), 0, sizeof s.SPURAM);
  s.clock_divider = kSpuClocksPerSample;
}

void SPU_Kill(void) {}

void SPU_Write(int32_t, uint32_t offset, uint16_t value) {
  SpuState& s = *spu_current;
  offset &= 0x3FF;
  if (offset < 0x180) {
    writeVoiceRegister(s, offset, value);
  } else if (offset < 0x200) {
    writeGlobalRegister(s, offset, value);
  } else if (offset < 0x260) {
    s.Voices[(offset - 0x200) >> 2].Sweep[(offset >> 1) & 1].Current = value;
    return;
  } else if (offset < 0x280) {
    s.AuxRegs[(offset & 0x1E) >> 1] = value;
    return;
  } else {
    return;
  }
  s.Regs[(offset & 0x1FE) >> 1] = value;
}

uint16_t SPU_Read(int32_t, uint32_t offset) {
  SpuState& s = *spu_current;
  offset &= 0x3FF;
  if (offset < 0x180) {
    const SpuVoice& v = s.Voices[offset >> 4];
    if ((offset & 0xF) == 0xC) return v.ADSR.EnvLevel;
    if ((offset & 0xF) == 0xE) return static_cast<uint16_t>(v.LoopAddr >> 2);
  } else if (offset < 0x200) {
    switch (offset) {
      case 0x19C: return static_cast<uint16_t>(s.BlockEnd);
      case 0x19E: return static_cast<uint16_t>(s.BlockEnd >> 16);
      case 0x1A8: {
        const uint16_t value = ramRead(s, s.RWAddr);
        s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
        irqTest(s, s.RWAddr);
        return value;
      }
      case 0x1AA: return s.SPUControl;
      case 0x1B8: return s.GlobalSweep[0].Current;
      case 0x1BA: return s.GlobalSweep[1].Current;
      case 0x1BC: return 0;
      default: break;
    }
  } else if (offset < 0x260) {
    return s.Voices[(offset - 0x200) >> 2].Sweep[(offset >> 1) & 1].Current;
  } else if (offset < 0x280) {
    return s.AuxRegs[(offset & 0x1E) >> 1];
  } else {
    return 0xFFFF;
  }
  return s.Regs[(offset & 0x1FE) >> 1];
}

void SPU_WriteDMA(uint32_t word) {
  SpuState& s = *spu_current;
  ramWrite(s, s.RWAddr, static_cast<uint16_t>(word));
  s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
  ramWrite(s, s.RWAddr, static_cast<uint16_t>(word >> 16));
  s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
  irqTest(s, s.RWAddr);
}

uint32_t SPU_ReadDMA(void) {
  SpuState& s = *spu_current;
  const uint32_t low = ramRead(s, s.RWAddr);
  s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
  const uint32_t high = ramRead(s, s.RWAddr);
  s.RWAddr = (s.RWAddr + 1) & kSpuRamMask;
  irqTest(s, s.RWAddr);
  return high << 16 | low;
}

void SPU_Sweep_Clock(SpuSweep* sweep) { sweepStep(*sweep); }

void SPU_PeekRAM(uint16_t* out) { std::memcpy(out, spu_current->SPURAM, sizeof spu_current->SPURAM); }

void SPU_PokeRAM(const uint16_t* in) { std::memcpy(spu_current->SPURAM, in, sizeof spu_current->SPURAM); }

}  // extern "C"
