// DMA channel 2's transfers. A linked list is walked from its head node by node: each header holds
// the node's word count in its top byte and the next node's address in its low 24 bits, and the
// end marker 0xFFFFFF ends the walk; every payload word goes to GP0 with its node and guest word.

#include "runtime/psx/gpu/gpu_dma.h"

#include "runtime/psx/core/core.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/guest_address.h"
#include "runtime/psx/debug/gpu_debug.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::gpu {

void dma2Block(Core& core, GuestSpan span, std::uint32_t, bool towardGpu) {
  for (std::uint32_t offset = 0; offset + 4 <= span.length; offset += 4) {
    const std::uint32_t address = span.address + offset;
    if (towardGpu) {
      core.gpuDevice->gp0(core.mem_r32(address), Gp0Origin{address, 0, 0, std::nullopt});
    } else {
      core.mem_w32(address, core.gpuDevice->read(), psx::cpu::ExecutableWriteSource::dma);
    }
  }
}

void dma2LinkedList(Core& core, std::uint32_t head) {
  core.lastDma2ListHead = head;
  if (psx::debug::pictureCount(core) == psx::config::gpu_scene_dump_frame()) psx::debug::logScene(core, head);
  std::uint32_t node = psx::ramWord(head);
  for (std::uint32_t nodes = 0; nodes < 0x80000; ++nodes) {
    const std::uint32_t header = core.mem_r32(node);
    for (std::uint32_t i = 1; i <= (header >> 24); ++i) {
      const std::uint32_t address = psx::ramWord(node + 4 * i);
      const std::uint32_t word = core.mem_r32(address);
      core.gpuDevice->gp0(word, Gp0Origin{address, node, 0, core.vertexPlaces.at(address, word)});
    }
    if ((header & 0x800000) != 0) break;  // the end marker 0xFFFFFF
    node = psx::ramWord(header);
  }
}

}  // namespace psx::gpu
