#pragma once
// The emulated GPU device as the machine's I/O dispatch and DMA channel 2 see it. The software
// GPU core and the record tap arrive with the GPU front end; until then the device keeps the GP0
// and GP1 words it was given and answers a ready status.

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/io_map.h"
#include "runtime/psx/cpu/vertex_places.h"
#include "runtime/psx/present/frame_record.h"

namespace psx::gpu {

// Where a GP0 word came from: its guest word and ordering-table node (0 for a port write), the
// writer's ledger id, and the GTE place of a vertex word when one is known.
struct Gp0Origin {
  std::uint32_t wordAddress = 0;
  std::uint32_t nodeAddress = 0;
  std::uint32_t writerId = 0;
  std::optional<psx::cpu::NotedPlace> place;
};

struct DisplayArea {
  std::uint32_t displayMode = 0;  // bit 3: PAL
  bool enabled = false;           // GP1 03h with bit 0 clear turns the display on
  bool pal() const { return (displayMode & 0x8) != 0; }
};

class GpuDevice {
 public:
  explicit GpuDevice(Core& machine) : core(machine) {}
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  std::uint32_t status(std::uint64_t) { return 0x1C000000; }  // ready for commands, VRAM reads and DMA
  std::uint32_t read() { return 0; }
  void gp0(std::uint32_t word, const Gp0Origin&) { gp0Words.push_back(word); }
  void noteDrawEntry(std::uint32_t field) {
    if (!drawEntryField) drawEntryField = field;
  }
  DisplayArea displayArea() const { return area; }
  // Hands the record built since the last seal to the caller and starts the next one.
  void sealRecord(psx::present::FrameRecord& out) {
    record.drawEntryField = drawEntryField;
    drawEntryField.reset();
    std::swap(out, record);
    record = psx::present::FrameRecord{};
    record.sequence = out.sequence + 1;
  }

  Core& core;
  std::vector<std::uint32_t> gp0Words;
  std::vector<std::uint32_t> gp1Words;
  std::optional<std::uint32_t> drawEntryField;
  DisplayArea area;
  psx::present::FrameRecord record{1};
};

// Adds the GPU's rows (GPUSTAT/GP1, GPUREAD/GP0) and DMA channel 2 to the I/O map
// (gpu_ports.cpp).
void registerPorts(psx::io::IoMap& map);

inline void gp1Write(Core& core, std::uint32_t word) {
  core.gpuDevice->gp1Words.push_back(word);
  if ((word >> 24) == 0x03) core.gpuDevice->area.enabled = (word & 1) == 0;
}

// Block transfer: toward the GPU every RAM word becomes a GP0 write; from it, GPUREAD words are
// stored to RAM.
inline void dma2Block(Core& core, GuestSpan span, std::uint32_t, bool towardGpu) {
  for (std::uint32_t offset = 0; offset + 4 <= span.length; offset += 4) {
    const std::uint32_t address = span.address + offset;
    if (towardGpu) {
      core.gpuDevice->gp0(core.mem_r32(address), Gp0Origin{address, 0, 0, std::nullopt});
    } else {
      core.mem_w32(address, core.gpuDevice->read(), psx::cpu::ExecutableWriteSource::dma);
    }
  }
}

// Linked-list transfer of an ordering table from `head`.
inline void dma2LinkedList(Core& core, std::uint32_t head) {
  core.lastDma2ListHead = head;
  std::uint32_t node = head & 0x1FFFFC;
  for (std::uint32_t nodes = 0; nodes < 0x80000; ++nodes) {
    const std::uint32_t header = core.mem_r32(node);
    for (std::uint32_t i = 1; i <= (header >> 24); ++i) {
      const std::uint32_t address = (node + 4 * i) & 0x1FFFFC;
      const std::uint32_t word = core.mem_r32(address);
      core.gpuDevice->gp0(word, Gp0Origin{address, node, 0, core.vertexPlaces.at(address, word)});
    }
    if ((header & 0x800000) != 0) break;  // the end marker 0xFFFFFF
    node = header & 0x1FFFFC;
  }
}

}  // namespace psx::gpu
