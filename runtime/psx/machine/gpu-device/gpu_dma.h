#pragma once
// DMA channel 2: block transfers between RAM and the GPU, and the linked-list walk of an ordering
// table (ordering_table.h), each word reaching the GPU device as a GP0 write.

#include <cstdint>

#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace psx::gpu {

// Block transfer: toward the GPU every RAM word becomes a GP0 write; from it, GPUREAD words are
// stored to RAM. The display presenter is polled before every block of blockWords words.
void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool toDevice);

// Linked-list transfer of the ordering table at head into the machine's device.
void dma2LinkedList(Core& core, std::uint32_t head);

}  // namespace psx::gpu
