#pragma once
// Declarations shared by the core's own units; not part of the device contract.

#include <array>
#include <cstdint>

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
