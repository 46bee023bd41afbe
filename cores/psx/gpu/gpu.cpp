// Software GPU core: the two ports, the GP0 command FIFO and its dispatch, GP1 control,
// GPUSTAT and power-on.
//
//   GP0 word -> FIFO (32-word ring; 16 + the head command's headroom words at most)
//            -> ProcessFIFO: one command, continuation or transfer word per call
//            -> Commands[opcode].handler[abr][TexMode + 4 * mask evaluation](GPU, words)
//
// The device grants draw time before every GP0 word, so commands never wait for it in this
// system; the budget is still kept and charged exactly, since status bit 26 and the census
// read it. A command that is held back stays at the FIFO head and is counted at each attempt.
// While a VRAM-to-CPU transfer runs, GP0 words queue but are not processed; the next GP0 write
// or update after the transfer resumes processing.

#include <emmintrin.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_internal.h"

PS_GPU GPU;
GPU_FIFO GPU_BlitterFIFO;
uint64_t kestrun_gpu_census[16];

namespace gpu_core {
namespace {

GPU_FIFO& fifo() { return GPU_BlitterFIFO; }

uint32_t fifoPeek() { return fifo().data[fifo().read_pos & 31]; }

uint32_t fifoPop() {
  GPU_FIFO& f = fifo();
  const uint32_t w = f.data[f.read_pos & 31];
  f.read_pos = (f.read_pos + 1) & 31;
  --f.in_count;
  return w;
}

void fifoPush(uint32_t w) {
  GPU_FIFO& f = fifo();
  f.data[f.write_pos & 31] = w;
  f.write_pos = (f.write_pos + 1) & 31;
  ++f.in_count;
}

void fifoReset() {
  GPU_FIFO& f = fifo();
  f.read_pos = f.write_pos = f.in_count = 0;
}

// The census counter of each opcode dispatched as a new command.
constexpr std::array<uint8_t, 256> kCensusKind = [] {
  std::array<uint8_t, 256> k{};
  for (uint32_t op = 0; op < 256; ++op) {
    if ((op & 0xE0) == 0x20) {
      k[op] = kCensusPolygons;
    } else if ((op & 0xE0) == 0x40) {
      k[op] = kCensusLines;
    } else if ((op & 0xE0) == 0x60) {
      k[op] = kCensusSprites;
    } else if (op >= 0x80 && op <= 0xDF) {
      k[op] = kCensusTransfers;
    } else if (op == 0x02) {
      k[op] = kCensusFills;
    } else if (op >= 0xE1 && op <= 0xE6) {
      k[op] = kCensusDrawState;
    } else if (op <= 0x01) {
      k[op] = kCensusNopOrCache;
    } else {
      k[op] = kCensusOther;
    }
  }
  return k;
}();

void countDispatch(uint32_t op, bool continuation) {
  uint64_t* c = kestrun_gpu_census;
  ++c[kCensusDispatches];
  uint32_t kind = kCensusKind[op];
  // A polygon's or line's continuation has the counter after the command's own.
  static_assert(kCensusQuadContinuations == kCensusPolygons + 1 &&
                kCensusPolyLineContinuations == kCensusLines + 1);
  if (continuation && (kind == kCensusPolygons || kind == kCensusLines)) ++kind;
  ++c[kind];
  if (kind == kCensusOther) c[kCensusLastOther] = op;
}

// Whether a GP0 word written now would be queued rather than dropped: 16 words, and behind a
// drawing command that is held back, its headroom as well.
bool fifoCanTake() {
  const GPU_FIFO& f = fifo();
  return f.in_count < 16 ||
         (GPU.InCmd == kInCmdNone && f.in_count - 16 < Commands[fifoPeek() >> 24].fifo_headroom);
}

void gp0Write(uint32_t value) {
  GPU_FIFO& f = fifo();
  if (GPU.InCmd == kInCmdFBWrite && f.in_count == 0) {
    // An upload's data word with nothing queued ahead of it: the FIFO would take it in and hand
    // it straight back, so only its ring positions move and the word goes to VRAM at once.
    const uint32_t pos = f.write_pos;  // the read position is the same while nothing is queued
    f.data[pos & 31] = value;
    f.write_pos = f.read_pos = (pos + 1) & 31;
    ++kestrun_gpu_census[kCensusWordsAccepted];
    if (!FBWriteWordWithinRow(&GPU, value)) FBWriteWord(&GPU, value);
    return;
  }
  if (!fifoCanTake()) {
    ++kestrun_gpu_census[kCensusWordsDropped];
    return;
  }
  fifoPush(value);
  ++kestrun_gpu_census[kCensusWordsAccepted];
  // A command still short of words, with draw time to run: ProcessFIFO would only look and
  // return, so the words of a command cost no call until the last one.
  if (GPU.InCmd == kInCmdNone && GPU.DrawTimeAvail >= 0 && f.in_count < kCommandWords[fifoPeek() >> 24])
    return;
  if (GPU.InCmd != kInCmdFBRead) ProcessFIFO();
}

void gp1Write(uint32_t value) {
  PS_GPU* g = &GPU;
  const uint32_t command = value >> 24;
  switch (command) {
    case 0x00: SoftReset(g); break;
    case 0x01:
      if (g->DrawTimeAvail < 0) g->DrawTimeAvail = 0;
      fifoReset();
      g->InCmd = kInCmdNone;
      break;
    case 0x02:
      g->IRQPending = false;
      IRQ_Assert(1, false);
      break;
    case 0x03: g->DisplayOff = value & 1; break;
    case 0x04: g->DMAControl = value & 3; break;
    case 0x05:
      g->DisplayFB_XStart = value & 0x3FE;
      g->DisplayFB_YStart = (value >> 10) & 0x1FF;
      ++g->display_change_count;
      break;
    case 0x06:
      g->HorizStart = value & 0xFFF;
      g->HorizEnd = (value >> 12) & 0xFFF;
      break;
    case 0x07:
      g->VertStart = value & 0x3FF;
      g->VertEnd = (value >> 10) & 0x3FF;
      break;
    case 0x08: g->DisplayMode = value & 0xFF; break;
    case 0x09: g->TexDisableAllowChange = value & 1; break;
    case 0x10: {
      uint32_t answer;
      switch (value & 0xF) {
        case 2:
          answer = g->tww | (g->twh << 5) | (g->twx << 10) | (g->twy << 15);
          answer |= g->DataReadBufferEx & 0xFFF00000;
          break;
        case 3:
          answer = static_cast<uint32_t>(g->ClipX0) | (static_cast<uint32_t>(g->ClipY0) << 10);
          answer |= g->DataReadBufferEx & 0xFFF00000;
          break;
        case 4:
          answer = static_cast<uint32_t>(g->ClipX1) | (static_cast<uint32_t>(g->ClipY1) << 10);
          answer |= g->DataReadBufferEx & 0xFFF00000;
          break;
        case 5:
          answer = (static_cast<uint32_t>(g->OffsX) & 0x7FF) |
                   ((static_cast<uint32_t>(g->OffsY) << 11) & 0x3FF800);
          answer |= g->DataReadBufferEx & 0xFFC00000;
          break;
        case 7: answer = 2; break;
        case 8: answer = 0; break;
        default: return;
      }
      g->DataReadBuffer = g->DataReadBufferEx = answer;
      break;
    }
    default: break;  // 0Ah-0Fh do nothing, 11h and above are ignored
  }
}

uint32_t gpuStat() {
  const PS_GPU* g = &GPU;
  const GPU_FIFO& f = fifo();
  uint32_t s = 0;
  s |= (g->TexPageX / 64) & 0xF;
  s |= ((g->TexPageY / 256) & 1) << 4;
  s |= (g->abr & 3) << 5;
  s |= (g->TexMode & 3) << 7;
  s |= uint32_t{g->dtd} << 9;
  s |= uint32_t{g->dfe} << 10;
  s |= uint32_t{g->MaskSetOR != 0} << 11;
  s |= uint32_t{g->MaskEvalAND != 0} << 12;
  s |= uint32_t{!g->field} << 13;
  s |= ((g->DisplayMode >> 7) & 1) << 14;
  s |= uint32_t{g->TexDisable} << 15;
  s |= ((g->DisplayMode >> 6) & 1) << 16;
  s |= (g->DisplayMode & 0x3F) << 17;
  s |= uint32_t{g->DisplayOff} << 23;
  s |= uint32_t{g->IRQPending} << 24;
  const bool readyForCommand = g->InCmd == kInCmdNone && g->DrawTimeAvail >= 0 && f.in_count == 0;
  const bool readyToSend = g->InCmd == kInCmdFBRead;
  const bool readyForBlock = GPU_DMACanWrite();
  // The DMA request follows the direction set by GP1(04h): off, FIFO room, block room, data out.
  bool request = false;
  switch (g->DMAControl & 3) {
    case 1: request = fifoCanTake(); break;
    case 2: request = readyForBlock; break;
    case 3: request = readyToSend; break;
    default: break;
  }
  s |= uint32_t{request} << 25;
  s |= uint32_t{readyForCommand} << 26;
  s |= uint32_t{readyToSend} << 27;
  s |= uint32_t{readyForBlock} << 28;
  s |= (g->DMAControl & 3) << 29;
  s |= (g->DisplayFB_CurLineYReadout & 1) << 31;
  return s;
}

}  // namespace

void ProcessFIFO() {
  PS_GPU* g = &GPU;
  GPU_FIFO& f = fifo();
  if (f.in_count == 0) return;

  uint32_t op;
  uint32_t needed;
  bool continuation = false;
  switch (g->InCmd) {
    case kInCmdPolyLine:
      if (g->DrawTimeAvail < 0) {
        ++kestrun_gpu_census[kCensusHeldBack];
        return;
      }
      if ((fifoPeek() & 0xF000F000) == 0x50005000) {
        fifoPop();
        g->InCmd = kInCmdNone;
        return;
      }
      op = g->InCmd_CC;
      needed = 1 + ((op >> 4) & 1);
      continuation = true;
      break;
    case kInCmdQuad:
      if (g->DrawTimeAvail < 0) {
        ++kestrun_gpu_census[kCensusHeldBack];
        return;
      }
      op = g->InCmd_CC;
      needed = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
      continuation = true;
      break;
    case kInCmdFBWrite: FBWriteWord(g, fifoPop()); return;
    case kInCmdNone:
      op = fifoPeek() >> 24;
      needed = kCommandWords[op];
      if (g->DrawTimeAvail < 0 && !Commands[op].runs_without_draw_time) {
        ++kestrun_gpu_census[kCensusHeldBack];
        return;
      }
      break;
    default: return;
  }
  if (f.in_count < needed) return;

  countDispatch(op, continuation);

  // Zeroed past the command and larger than any, so a handler never reads a stale or missing
  // word.
  uint32_t cb[16] = {};
  const uint32_t start = f.read_pos;
  static_assert(sizeof f.data / sizeof f.data[0] == 32);
  static_assert(kMaxCommandWords == 12);
  if (start <= 32 - kMaxCommandWords) {
    // Three blocks of four words, masked to the command.
    const __m128i count = _mm_set1_epi32(static_cast<int32_t>(needed));
    for (int k = 0; k < 3; ++k) {
      const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data + start + 4 * k));
      const __m128i keep = _mm_cmpgt_epi32(count, _mm_setr_epi32(4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + 4 * k), _mm_and_si128(words, keep));
    }
  } else {
    for (uint32_t i = 0; i < needed; ++i) cb[i] = f.data[(start + i) & 31];
  }
  f.read_pos = (start + needed) & 31;
  f.in_count -= needed;

  const GPU_CommandEntry& entry = Commands[op];
  if (!continuation) {
    if (!entry.runs_without_draw_time) chargeDrawTime(g, 2);
    // A textured polygon carries its own texture page, and the page's blend and texture mode
    // choose the handler's slot, so the page is set before the slot is read. Every other command,
    // the VRAM copies and transfers too, is only its row's handler.
    if ((op & 0xE4) == 0x24) SetTPage(g, cb[(op & 0x10) ? 5 : 4] >> 16);
  }

  const uint32_t row = g->abr & 3;
  const uint32_t mode = g->TexMode & 3;
  if (!entry.handler[row][mode]) {
    if (op >= 0x20 && op <= 0x7F) ++kestrun_gpu_census[kCensusEmptySlot];
    return;
  }
  entry.handler[row][mode + (g->MaskEvalAND ? 4 : 0)](g, cb);
}

void SoftReset(PS_GPU* g) {
  g->IRQPending = false;
  IRQ_Assert(1, false);
  InvalidateCache(g);
  g->DMAControl = 0;
  if (g->DrawTimeAvail < 0) g->DrawTimeAvail = 0;
  fifoReset();
  g->DataReadBufferEx = 0;
  g->InCmd = kInCmdNone;
  g->DisplayOff = true;
  g->DisplayFB_XStart = g->DisplayFB_YStart = 0;
  g->DisplayMode = 0;
  g->HorizStart = 0x200;
  g->HorizEnd = 0xC00;
  g->VertStart = 0x10;
  g->VertEnd = 0x100;
  g->dtd = g->dfe = false;
  g->tww = g->twh = g->twx = g->twy = 0;
  g->TexPageX = g->TexPageY = 0;
  g->SpriteFlip = 0;
  g->abr = g->TexMode = 0;
  g->ClipX0 = g->ClipY0 = g->ClipX1 = g->ClipY1 = 0;
  g->OffsX = g->OffsY = 0;
  g->MaskSetOR = g->MaskEvalAND = 0;
  g->TexDisable = g->TexDisableAllowChange = false;
  RecalcTexWindowStuff(g);
}

}  // namespace gpu_core

using namespace gpu_core;

extern "C" {

bool GPU_Init(bool pal_timing, int32_t first_visible_line, int32_t last_visible_line,
              uint8_t upscale_shift) {
  auto* vram = static_cast<uint16_t*>(std::calloc(kVramWidth * kVramHeight, sizeof(uint16_t)));
  if (!vram) return false;
  std::free(GPU.vram);
  GPU.vram = vram;
  BuildDitherTable(&GPU);
  RecalcTexWindowStuff(&GPU);  // the window terms match the page and window from the start
  GPU.PalTiming = pal_timing;
  GPU_RecalcClockRatio();
  GPU.VisibleLineFirst = first_visible_line;
  GPU.VisibleLineLast = last_visible_line;
  GPU.upscale_shift = upscale_shift;
  GPU.dither_upscale_shift = 0;
  GPU.display_possibly_dirty = false;
  GPU.display_change_count = 0;
  GPU.killQuadPart = 0;
  return true;
}

void GPU_Destroy() {
  std::free(GPU.vram);
  GPU.vram = nullptr;
}

void GPU_Power() {
  PS_GPU* g = &GPU;
  if (g->vram) std::memset(g->vram, 0, kVramWidth * kVramHeight * sizeof(uint16_t));
  std::memset(g->CLUT_Cache, 0, sizeof g->CLUT_Cache);
  g->CLUT_Cache_Key = 0xFFFFFFFF;
  std::memset(g->TexCache, 0xFF, sizeof g->TexCache);

  g->DMAControl = 0;
  g->ClipX0 = g->ClipY0 = g->ClipX1 = g->ClipY1 = 0;
  g->OffsX = g->OffsY = 0;
  g->dtd = g->dfe = false;
  g->MaskSetOR = g->MaskEvalAND = 0;
  g->TexDisable = g->TexDisableAllowChange = false;
  g->tww = g->twh = g->twx = g->twy = 0;
  g->TexPageX = g->TexPageY = 0;
  g->SpriteFlip = 0;
  g->abr = g->TexMode = 0;
  g->DataReadBuffer = g->DataReadBufferEx = 0;
  g->IRQPending = false;
  g->InCmd = kInCmdNone;
  g->InCmd_CC = 0;
  std::memset(g->InQuad_F3Vertices, 0, sizeof g->InQuad_F3Vertices);
  g->InQuad_clut = 0;
  g->InQuad_invalidW = false;
  g->killQuadPart = 0;
  g->UVOffsets[0] = g->UVOffsets[1] = 0;
  g->UVFlags = 0;
  g->InPLine_PrevPoint = LinePoint{};
  g->FBRW_X = g->FBRW_Y = g->FBRW_W = g->FBRW_H = 0;
  g->FBRW_CurX = g->FBRW_CurY = 0;
  g->DisplayMode = 0;
  g->DisplayFB_CurYOffset = g->DisplayFB_CurLineYReadout = 0;
  g->DotClockCounter = 0;
  g->GPUClockCounter = 0;
  g->field = g->field_ram_readout = false;
  g->PhaseChange = false;
  g->scanline = 0;
  g->LinePhase = 0;
  g->DrawTimeAvail = 0;
  g->LastTimestamp = 0;
  g->InVBlank = true;
  g->LinesPerField = 263;
  g->LineClockCounter = 3212;
  IRQ_Assert(1, false);

  SoftReset(g);
  IRQ_Assert(0, g->InVBlank);
}

void GPU_Write(const void* /*ignored*/, uint32_t address, uint32_t value) {
  value <<= (address & 3) * 8;
  if (address & 4) {
    gp1Write(value);
  } else {
    gp0Write(value);
  }
}

uint32_t GPU_Read(const void* /*ignored*/, uint32_t address) {
  uint32_t v;
  if (address & 4) {
    v = gpuStat();
  } else if (GPU.InCmd == kInCmdFBRead) {
    v = FBReadWord(&GPU);
  } else {
    v = GPU.DataReadBuffer;
  }
  return v >> ((address & 3) * 8);
}

bool GPU_DMACanWrite() {
  const PS_GPU* g = &GPU;
  const GPU_FIFO& f = GPU_BlitterFIFO;
  if (g->InCmd == kInCmdPolyLine || g->InCmd == kInCmdQuad) return false;
  if (f.in_count == 0) return true;
  if (g->InCmd == kInCmdFBWrite || g->InCmd == kInCmdFBRead) return false;
  return f.in_count < Commands[f.data[f.read_pos & 31] >> 24].fifo_headroom;
}

void GPU_WriteDMA(uint32_t word, uint32_t /*address*/) { gp0Write(word); }

uint32_t GPU_ReadDMA() { return GPU_Read(nullptr, 0); }

void GPU_ReplayBegin() {
  GPU_BlitterFIFO.read_pos = GPU_BlitterFIFO.write_pos = GPU_BlitterFIFO.in_count = 0;
  GPU.InCmd = kInCmdNone;
  GPU.DrawTimeAvail = 0x40000000;
}

uint32_t kestrun_gpu_fifo_depth() { return GPU_BlitterFIFO.in_count; }

void kestrun_gpu_grant_drawtime() { GPU.DrawTimeAvail = 0x20000000; }

uint16_t* GPU_get_vram() { return GPU.vram; }

bool GPU_Rescale(uint8_t scale) {
  if (scale != 0) return false;  // native scale is the only one this core draws at
  auto* vram = static_cast<uint16_t*>(std::calloc(kVramWidth * kVramHeight, sizeof(uint16_t)));
  if (!vram) return false;
  if (GPU.vram) std::memcpy(vram, GPU.vram, kVramWidth * kVramHeight * sizeof(uint16_t));
  std::free(GPU.vram);
  GPU.vram = vram;
  GPU.upscale_shift = 0;
  return true;
}

uint8_t GPU_get_upscale_shift() { return GPU.upscale_shift; }
void GPU_set_dither_upscale_shift(uint8_t shift) { GPU.dither_upscale_shift = shift; }
bool GPU_get_display_possibly_dirty() { return GPU.display_possibly_dirty; }
void GPU_set_display_possibly_dirty(bool dirty) { GPU.display_possibly_dirty = dirty; }
uint32_t GPU_get_display_change_count() { return GPU.display_change_count; }
void GPU_set_display_change_count(uint32_t count) { GPU.display_change_count = count; }

void GPU_set_visible_scanlines(int32_t first, int32_t last) {
  GPU.VisibleLineFirst = first;
  GPU.VisibleLineLast = last;
}

uint32_t GPU_GetScanlineNum() { return GPU.scanline; }

// Hooks the device replaces; alone, the core runs with them doing nothing.
__attribute__((weak)) void IRQ_Assert(int, bool) {}
__attribute__((weak)) void PSX_RequestMLExit() {}
__attribute__((weak)) void TIMER_AddDotClocks(uint32_t) {}
__attribute__((weak)) int32_t TIMER_Update(int32_t) { return 0x7FFFFFFF; }
__attribute__((weak)) void PSX_SetEventNT(int32_t, int32_t) {}
__attribute__((weak)) void TIMER_SetHRetrace(bool) {}
__attribute__((weak)) void TIMER_ClockHRetrace() {}
__attribute__((weak)) void TIMER_SetVBlank(bool) {}
__attribute__((weak)) void FrontIO_GPULineHook() {}

}  // extern "C"
