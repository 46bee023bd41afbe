#pragma once
// The emulated GPU device: the one seam between the machine and the software GPU core. Every GP0
// and GP1 word, from the ports and from DMA channel 2 (gpu_dma.cpp), reaches the core through it,
// and the core keeps the guest-visible VRAM. The core has a single global state, so a device binds
// it before each use: the state of the device bound before is parked as the core's state bytes and
// loaded back when that device binds again. GPUSTAT and GPUREAD still answer a ready status and 0;
// the record tap arrives with the GPU front end.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/io_map.h"
#include "runtime/psx/gpu/gpu_probe.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/present/frame_record.h"

namespace psx::gpu {

struct DisplayArea {
  std::uint32_t displayMode = 0;  // bit 3: PAL
  bool enabled = false;           // GP1 03h with bit 0 clear turns the display on
  bool pal() const { return (displayMode & 0x8) != 0; }
  // Where the core's display registers place the picture: VRAM position, width, visible rows, the
  // scanout window's nominal line count and the picture's first line in it, packed 24-bit.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t nominalHeight = 0;
  std::int32_t firstLine = 0;
  bool is24Bit = false;
};

// A VRAM rectangle as RGB888 rows, top row first.
struct RgbPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

class GpuDevice {
 public:
  // The first live device initialises the software core; a device's core state is created by a
  // power-on reset at its first binding, not here.
  explicit GpuDevice(Core& machine);
  // The last live device frees the core; a bound device's core state goes with it.
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  std::uint32_t status(std::uint64_t) {
    return 0x1C000000;
  }  // ready for commands, VRAM reads and DMA
  std::uint32_t read() { return 0; }
  // Writes a word to the core's GP0 port with the full draw-time budget granted.
  void gp0(std::uint32_t word, const Gp0Origin& origin);
  // Writes a word to the core's GP1 port.
  void gp1(std::uint32_t word);
  // The core's VRAM as this device left it: 1024 x 512 halfwords.
  std::span<const std::uint16_t> vram();

  void noteDrawEntry(std::uint32_t field) {
    if (!drawEntryField) drawEntryField = field;
  }
  // The stored mode flags with the placement read from the core's display registers.
  DisplayArea displayArea();
  // The VRAM rectangle as RGB888 (15-bit pixels, or the bytes of packed 24-bit ones); rows and
  // columns wrap at the VRAM edges.
  RgbPicture picture(VramRect rect, bool packed24);
  // Hands the record built since the last seal to the caller and starts the next one.
  void sealRecord(psx::present::FrameRecord& out) {
    record.drawEntryField = drawEntryField;
    drawEntryField.reset();
    std::swap(out, record);
    record = psx::present::FrameRecord{};
    record.sequence = out.sequence + 1;
  }

  Core& core;
  // While on, the device also keeps every GP0 and GP1 word it is given, for a test to inspect. Off
  // by default: a long run would otherwise keep every word it ever drew.
  bool captureWords = false;
  std::vector<std::uint32_t> gp0Words;
  std::vector<std::uint32_t> gp1Words;
  std::optional<std::uint32_t> drawEntryField;
  DisplayArea area;
  psx::present::FrameRecord record{1};

 private:
  // Makes this device's state the core's, parking the state of the device bound before.
  void bind();

  std::vector<std::uint8_t> parked;  // this device's core state while another is bound
  bool powered = false;              // the core state of this device exists

  static inline GpuDevice* sBound = nullptr;
  static inline unsigned sLive = 0;
};

// Adds the GPU's rows (GPUSTAT/GP1, GPUREAD/GP0) and DMA channel 2 to the I/O map
// (gpu_ports.cpp).
void registerPorts(psx::io::IoMap& map);

inline void gp1Write(Core& core, std::uint32_t word) {
  core.gpuDevice->gp1(word);
  if ((word >> 24) == 0x03) core.gpuDevice->area.enabled = (word & 1) == 0;
}

}  // namespace psx::gpu
