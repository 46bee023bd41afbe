// DMA channel 2's transfers. A block transfer moves words between RAM and the GPU ports; the
// display presenter is polled between blocks, so a picture that falls due during a long transfer is
// shown on time. A linked-list transfer walks the ordering table (ordering_table.cpp).

#include "runtime/psx/machine/gpu-device/gpu_dma.h"

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/machine/debug/gpu_debug.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"

namespace psx::gpu {

void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool toDevice) {
  GpuDevice& device = *core.gpuDevice;
  std::uint32_t writer = 0;
  if (toDevice) {
    writer = core.ownerLedger.port(psx::present::WriterKind::block_dma);
    device.noteDrawEntry(core.parts != nullptr ? static_cast<std::uint32_t>(core.parts->timing.displayField().field) : 0);
  }
  const std::uint32_t count = span.length / 4;
  std::uint32_t offset = span.address & 0x1FFFFC;
  std::uint32_t k = 0;
  for (std::uint32_t i = 0; i < count; ++i, offset += 4) {
    if (blockWords != 0 && k == 0 && core.parts != nullptr) core.parts->host.showDisplayIfDue();
    if (blockWords != 0 && ++k == blockWords) k = 0;
    if (toDevice) {
      device.gp0(core.mem_r32(offset), Gp0Origin{offset | 0x80000000, 0, writer, std::nullopt});
    } else {
      core.mem_w32(offset, device.read(), psx::cpu::ExecutableWriteSource::mapped_store);
    }
  }
}

void dma2LinkedList(Core& core, std::uint32_t head) {
  core.lastDma2ListHead = head & 0x1FFFFC;
  if (psx::debug::pictureCount(core) == psx::config::gpu_scene_dump_frame()) psx::debug::logScene(core, head);
  submitOrderingTable(core, *core.gpuDevice, head);
}

}  // namespace psx::gpu
