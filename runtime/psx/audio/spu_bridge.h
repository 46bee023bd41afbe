#pragma once
// The SPU as the machine sees it: register loads and stores (the 1 KiB from 0x1F801C00), DMA
// channel 4, and the field runs of the per-field audio. Every function acts on the bound
// SpuDevice and its core state; register and DMA accesses first run the core up to the guest
// clock when a field run is open.

#include <cstdint>

class Core;

namespace psx::audio::spu {

// SPU_Init and SPU_Power on the current state (once, at the title session's boot).
void init();
void write(std::uint32_t offset, std::uint32_t value);
std::uint16_t read(std::uint32_t offset);
void dmaWrite(const std::uint32_t* words, int count);
int dmaRead(std::uint32_t* words, int count);

// Opens a field run at guest tick `now` with the field's clock budget.
void beginField(std::uint64_t now, std::int32_t budget);
// Completes the open run to the budget; returns the clocks already run beyond it.
std::int32_t finishField(std::int32_t budget);
// Takes up to max rendered stereo frames.
int render(std::int16_t* out, int max);

// Mirrors the SPU's interrupt line into the Game's interrupt status bit 9.
void raiseIrq(Core& core, bool level);

}  // namespace psx::audio::spu
