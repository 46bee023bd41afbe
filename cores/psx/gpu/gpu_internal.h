#pragma once
// Declarations shared by the core's own units; not part of the device contract.

#include <array>
#include <cstdint>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_common.h"

extern "C" {
void Command_ClearCache(PS_GPU* g, const uint32_t* cb);
void Command_FBFill(PS_GPU* g, const uint32_t* cb);
void Command_IRQ(PS_GPU* g, const uint32_t* cb);
void Command_FBCopy(PS_GPU* g, const uint32_t* cb);
void Command_FBWrite(PS_GPU* g, const uint32_t* cb);
void Command_FBRead(PS_GPU* g, const uint32_t* cb);
void Command_DrawMode(PS_GPU* g, const uint32_t* cb);
void Command_TexWindow(PS_GPU* g, const uint32_t* cb);
void Command_Clip0(PS_GPU* g, const uint32_t* cb);
void Command_Clip1(PS_GPU* g, const uint32_t* cb);
void Command_DrawingOffset(PS_GPU* g, const uint32_t* cb);
void Command_MaskSetting(PS_GPU* g, const uint32_t* cb);
}

namespace gpu_core {

void InvalidateTexCache(PS_GPU* g);
void InvalidateCache(PS_GPU* g);
void RecalcTexWindowStuff(PS_GPU* g);
void BuildDitherTable(PS_GPU* g);

// One data word of a running CPU-to-VRAM transfer; one GPUREAD word of a VRAM-to-CPU one.
void FBWriteWord(PS_GPU* g, uint32_t word);
uint32_t FBReadWord(PS_GPU* g);

// The common case of FBWriteWord, inline for the port: both pixels on the cursor's row and the
// row not ending after them. Returns false, having done nothing, in every other case.
inline bool FBWriteWordWithinRow(PS_GPU* g, uint32_t word) {
  const uint32_t x = g->FBRW_CurX;
  if (x + 2 >= g->FBRW_X + g->FBRW_W) return false;
  uint16_t* const row = g->vram + ((g->FBRW_CurY & 511) << 10);
  const uint32_t mask_and = g->MaskEvalAND, mask_or = g->MaskSetOR;
  if (mask_and == 0 && (x & 1023) != 1023) {
    // Nothing to test and no wrap between the two: one store.
    const uint32_t pair = word | mask_or | (mask_or << 16);
    std::memcpy(row + (x & 1023), &pair, sizeof pair);
    g->FBRW_CurX = x + 2;
    return true;
  }
  uint16_t& p0 = row[x & 1023];
  if (!(p0 & mask_and)) p0 = static_cast<uint16_t>((word & 0xFFFF) | mask_or);
  uint16_t& p1 = row[(x + 1) & 1023];
  if (!(p1 & mask_and)) p1 = static_cast<uint16_t>((word >> 16) | mask_or);
  g->FBRW_CurX = x + 2;
  return true;
}

// The word count of each opcode's command, as in `Commands`, packed for the per-word test.
extern const std::array<uint8_t, 256> kCommandWords;
// No command (nor continuation) is longer.
inline constexpr uint32_t kMaxCommandWords = 12;

// Runs at most one command, continuation or transfer word from the FIFO.
void ProcessFIFO();

// GP1(00h) without the power-on part.
void SoftReset(PS_GPU* g);

// Scanout cache, cleared whenever the picture standard changes.
void ClearScanoutCache();

using gpu_kernel::chargeDrawTime;
using gpu_kernel::signExtend11;

}  // namespace gpu_core
