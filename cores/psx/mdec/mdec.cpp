// The MDEC core. Words arrive in a 32-word input FIFO; a resumable state machine takes a command
// word, then its parameters: run-length codes for a decode, table bytes for the quantisation and
// IDCT uploads. Each decoded 8x8 block goes through the inverse DCT; luma blocks are converted
// with the chroma of their quadrant and packed into a pixel buffer that drains into a 32-word
// output FIFO. The machine stops at any wait point (input empty, output full, clocks spent) and
// resumes there on the next run.
//
//   guest/DMA0 -> in FIFO -> [command | RLE decode -> IDCT -> colour/pack] -> pixel buffer
//              -> out FIFO -> guest/DMA1 (24-/15-bit words placed by row for macroblock order)
//
// Colour macroblocks come as Cr, Cb and four luma blocks; a decoded block costs 512 clocks. A
// decode stays in command until its output has been read, so a reader that stops once the decoder
// is idle still gets the last block.
//
// Quirks kept: the DC term ignores the quantisation scale; a run past coefficient 63 completes
// the block without storing the code's value; output of the IDCT wraps at 9 bits before clamping.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cores/psx/mdec/mdec_internal.h"

extern "C" {
MDEC_State mdec_fallback_state;
MDEC_State* mdec_current = &mdec_fallback_state;
}

namespace mdec_core {
namespace {

using IdctKernel = void (*)(const int16_t*, const int16_t*, int8_t*);
using PackKernel = uint32_t (*)(const int8_t*, const int8_t*, const int8_t*, uint32_t, uint32_t, uint32_t*);

IdctKernel idctKernel = &idctSse2;
PackKernel packKernel = &packSse2;

constexpr uint32_t kControlDmaIn = 1u << 30;
constexpr uint32_t kControlDmaOut = 1u << 29;
constexpr uint32_t kCommandColour = 1u << 28;

void push(MDEC_FIFO& f, uint32_t value) {
  f.data[f.write_pos] = value;
  f.write_pos = (f.write_pos + 1) & 31;
  f.in_count += 1;
}

uint32_t pop(MDEC_FIFO& f) {
  const uint32_t value = f.data[f.read_pos];
  f.read_pos = (f.read_pos + 1) & 31;
  f.in_count -= 1;
  return value;
}

void clear(MDEC_FIFO& f) {
  f.read_pos = 0;
  f.write_pos = 0;
  f.in_count = 0;
}

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int16_t clampCoefficient(int32_t v) { return static_cast<int16_t>(std::clamp(v, -16384, 16383)); }

void completeBlock(MDEC_State& s, int32_t& cost) {
  s.CoeffIndex = 0;
  int8_t* target = s.DecodeWB == 0 ? s.block_cr : s.DecodeWB == 1 ? s.block_cb : s.block_y;
  idctKernel(s.coefficients, s.idct_matrix, target);
  cost += 512;
  const bool colour = (s.Command & kCommandColour) != 0;
  if (s.DecodeWB >= 2) {
    const uint32_t quadrant = colour ? (s.DecodeWB + 4) % 6 : 0;
    s.PixelBufferCount32 =
        packKernel(s.block_y, s.block_cb, s.block_cr, s.Command, quadrant, s.pixel_buffer);
  }
  s.DecodeWB += 1;
  if (colour && s.DecodeWB >= 6) s.DecodeWB = 0;
  if (!colour && s.DecodeWB >= 3) s.DecodeWB = 2;
}

// One 16-bit run-length code.
void decodeCode(MDEC_State& s, uint16_t v, int32_t& cost) {
  const uint8_t* table = s.quant_matrices + (s.DecodeWB < 2 ? 64 : 0);
  const int32_t c = static_cast<int32_t>(static_cast<uint32_t>(v & 0x3FF) << 22) >> 22;
  const int32_t r = c == 0 ? 0 : c < 0 ? 8 : -8;

  if (s.CoeffIndex == 0) {
    if (v == 0xFE00) return;
    s.QScale = static_cast<uint8_t>(v >> 10);
    const int32_t q = table[0];
    s.coefficients[0] = clampCoefficient(q != 0 ? (q * c) * 16 + r : c * 32);
    s.CoeffIndex = 1;
    return;
  }
  if (v == 0xFE00) {
    while (s.CoeffIndex < 64) s.coefficients[kZigZag[s.CoeffIndex++]] = 0;
    completeBlock(s, cost);
    return;
  }
  for (uint32_t run = v >> 10; run > 0 && s.CoeffIndex < 64; --run) s.coefficients[kZigZag[s.CoeffIndex++]] = 0;
  if (s.CoeffIndex >= 64) {
    completeBlock(s, cost);
    return;
  }
  const int32_t q = table[s.CoeffIndex] * s.QScale;
  s.coefficients[kZigZag[s.CoeffIndex]] = clampCoefficient(q != 0 ? ((q * c) & ~7) * 2 + r : c * 32);
  s.CoeffIndex += 1;
  if (s.CoeffIndex == 64) completeBlock(s, cost);
}

void endCommand(MDEC_State& s) {
  s.InCommand = false;
  s.MDRPhase = 0;
}

void startCommand(MDEC_State& s) {
  switch (s.Command >> 29) {
    case 1: {
      clear(s.out_fifo);
      s.PixelBufferCount32 = 0;
      s.CoeffIndex = 0;
      s.DecodeWB = (s.Command & kCommandColour) != 0 ? 0 : 2;
      static constexpr uint8_t kWordsPerRow[4] = {0, 0, 6, 4};
      s.RAMOffsetWWS = kWordsPerRow[(s.Command >> 27) & 3];
      s.RAMOffsetY = 0;
      s.RAMOffsetCounter = s.RAMOffsetWWS;
      s.InCounter = static_cast<uint16_t>(s.Command - 1);
      s.MDRPhase = 4;
      break;
    }
    case 2:
      s.QMIndex = 0;
      s.InCounter = (s.Command & 1) != 0 ? 31 : 15;
      s.MDRPhase = 10;
      break;
    case 3:
      s.IDCTMIndex = 0;
      s.InCounter = 31;
      s.MDRPhase = 12;
      break;
    default:
      s.InCounter = static_cast<uint16_t>(s.Command);
      endCommand(s);
      break;
  }
}

// A decode that has taken its last word and packed its last block is over once the output FIFO
// has been read empty.
bool lastBlockRead(const MDEC_State& s) {
  return s.InCommand && s.MDRPhase == 8 && s.InCounter == 0xFFFF &&
         s.PixelBufferReadOffset >= s.PixelBufferCount32 && s.out_fifo.in_count == 0;
}

bool dmaInRequest(const MDEC_State& s) {
  return s.in_fifo.in_count == 0 && (s.Control & kControlDmaIn) != 0 && s.InCommand && s.InCounter != 0xFFFF;
}

bool dmaOutRequest(const MDEC_State& s, uint32_t words = 32) {
  return s.out_fifo.in_count >= std::min<uint32_t>(words, 32) && (s.Control & kControlDmaOut) != 0;
}

uint32_t status(const MDEC_State& s) {
  uint32_t v = s.InCounter;
  if (s.out_fifo.in_count == 0) v |= 1u << 31;
  if (s.in_fifo.in_count == 32) v |= 1u << 30;
  if (s.InCommand) v |= 1u << 29;
  if (dmaInRequest(s)) v |= 1u << 28;
  if (dmaOutRequest(s)) v |= 1u << 27;
  v |= ((s.Command >> 25) & 0xF) << 23;
  return v;
}

void run(MDEC_State& s, int32_t clocks) {
  s.ClockCounter = saturate(int64_t{s.ClockCounter} + clocks);
  for (;;) {
    switch (s.MDRPhase) {
      case 0:
        if (s.in_fifo.in_count == 0) return;
        s.Command = pop(s.in_fifo);
        s.InCommand = true;
        s.ClockCounter = saturate(int64_t{s.ClockCounter} - 1);
        s.MDRPhase = 2;
        [[fallthrough]];
      case 2:
        if (s.ClockCounter <= 0) return;
        startCommand(s);
        break;
      case 4: {
        if (s.in_fifo.in_count == 0) return;
        const uint32_t word = pop(s.in_fifo);
        s.InCounter -= 1;
        s.PixelBufferCount32 = 0;
        int32_t cost = 0;
        decodeCode(s, static_cast<uint16_t>(word), cost);
        decodeCode(s, static_cast<uint16_t>(word >> 16), cost);
        s.ClockCounter = saturate(int64_t{s.ClockCounter} - cost);
        s.MDRPhase = 6;
        [[fallthrough]];
      }
      case 6:
        if (s.ClockCounter <= 0) return;
        s.PixelBufferReadOffset = 0;
        s.MDRPhase = 8;
        [[fallthrough]];
      case 8:
        while (s.PixelBufferReadOffset < s.PixelBufferCount32) {
          if (s.out_fifo.in_count == 32) return;
          push(s.out_fifo, s.pixel_buffer[s.PixelBufferReadOffset++]);
        }
        if (s.InCounter != 0xFFFF) {
          s.MDRPhase = 4;
          break;
        }
        if (s.out_fifo.in_count != 0) return;  // the last block is still being read
        endCommand(s);
        break;
      case 10:
        for (;;) {
          if (s.in_fifo.in_count == 0) return;
          const uint32_t word = pop(s.in_fifo);
          s.InCounter -= 1;
          for (uint32_t b = 0; b < 4; ++b) s.quant_matrices[(s.QMIndex + b) & 127] = static_cast<uint8_t>(word >> (8 * b));
          s.QMIndex = (s.QMIndex + 4) & 0x7F;
          if (s.InCounter == 0xFFFF) break;
        }
        endCommand(s);
        break;
      case 12:
        for (;;) {
          if (s.in_fifo.in_count == 0) return;
          const uint32_t word = pop(s.in_fifo);
          s.InCounter -= 1;
          for (uint32_t h = 0; h < 2; ++h) {
            const uint32_t i = s.IDCTMIndex + h;
            const int16_t value = static_cast<int16_t>(static_cast<int16_t>(word >> (16 * h)) >> 3);
            s.idct_matrix[((i & 7) * 8) + ((i >> 3) & 7)] = value;
          }
          s.IDCTMIndex = (s.IDCTMIndex + 2) & 0x3F;
          if (s.InCounter == 0xFFFF) break;
        }
        endCommand(s);
        break;
      default:
        // Only a state record corrupted in memory gets here; loads refuse other phases.
        s.MDRPhase = 0;
        break;
    }
  }
}

void resetDecode(MDEC_State& s) {
  s.InCounter = 0;
  s.Command = 0;
  s.InCommand = false;
  s.PixelBufferCount32 = 0;
  s.ClockCounter = 0;
  s.MDRPhase = 0;
  s.QMIndex = 0;
  s.IDCTMIndex = 0;
  s.QScale = 0;
  clear(s.in_fifo);
  clear(s.out_fifo);
  std::memset(s.coefficients, 0, sizeof s.coefficients);
  s.CoeffIndex = 0;
  s.DecodeWB = 0;
}

}  // namespace

void setScalarKernels(bool scalar) {
  idctKernel = scalar ? &idctScalar : &idctSse2;
  packKernel = scalar ? &packScalar : &packSse2;
}

}  // namespace mdec_core

using namespace mdec_core;

extern "C" {

MDEC_State* MDEC_NewState(void) { return static_cast<MDEC_State*>(std::calloc(1, sizeof(MDEC_State))); }

void MDEC_FreeState(MDEC_State* state) {
  if (state == mdec_current) mdec_current = &mdec_fallback_state;
  std::free(state);
}

MDEC_State* MDEC_BindState(MDEC_State* state) {
  mdec_current = state != nullptr ? state : &mdec_fallback_state;
  return mdec_current;
}

void MDEC_Power(void) {
  MDEC_State& s = *mdec_current;
  uint32_t in[32], out[32];
  std::memcpy(in, s.in_fifo.data, sizeof in);
  std::memcpy(out, s.out_fifo.data, sizeof out);
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.in_fifo.data, in, sizeof in);
  std::memcpy(s.out_fifo.data, out, sizeof out);
}

void MDEC_Write(uint32_t, uint32_t address, uint32_t value) {
  MDEC_State& s = *mdec_current;
  if ((address & 4) != 0) {
    if ((value & 0x80000000u) != 0) resetDecode(s);
    s.Control = value & 0x7FFFFFFF;
    return;
  }
  if (s.in_fifo.in_count == 32) return;
  push(s.in_fifo, value);
  if (!s.InCommand && s.ClockCounter < 1) s.ClockCounter = 1;
  run(s, 0);
}

uint32_t MDEC_Read(uint32_t, uint32_t address) {
  MDEC_State& s = *mdec_current;
  if ((address & 4) != 0) return status(s);
  if (s.out_fifo.in_count == 0) return 0;
  const uint32_t value = pop(s.out_fifo);
  // Reading the last word of a decode ends it; the decoder itself does not run.
  if (lastBlockRead(s)) endCommand(s);
  return value;
}

bool MDEC_DMACanWrite(void) { return dmaInRequest(*mdec_current); }

void MDEC_DMAWrite(uint32_t value) {
  MDEC_State& s = *mdec_current;
  if (s.in_fifo.in_count == 32) return;
  push(s.in_fifo, value);
  run(s, 0);
}

bool MDEC_DMACanRead(void) { return dmaOutRequest(*mdec_current); }

bool MDEC_DMACanReadWords(uint32_t words) { return dmaOutRequest(*mdec_current, words); }

uint32_t MDEC_DMARead(uint32_t* offset) {
  MDEC_State& s = *mdec_current;
  *offset = 0;
  if (s.out_fifo.in_count == 0) return 0;
  const uint32_t value = pop(s.out_fifo);
  const uint32_t w = s.RAMOffsetWWS;
  *offset = (s.RAMOffsetY & 7) * w - ((s.RAMOffsetY & 8) != 0 ? 7 * w : 0);
  // With no words per row (4- and 8-bit output) the counter stays 0 and the offset stays 0.
  if (s.RAMOffsetCounter == 0 || --s.RAMOffsetCounter == 0) {
    s.RAMOffsetCounter = s.RAMOffsetWWS;
    s.RAMOffsetY += 1;
  }
  run(s, 0);
  return value;
}

void MDEC_Run(int32_t clocks) { run(*mdec_current, clocks); }

}  // extern "C"
