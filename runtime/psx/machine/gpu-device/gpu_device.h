#pragma once
// The emulated GPU device: the one seam between the machine and the software GPU core. Every GP0
// and GP1 word, from the ports and from DMA channel 2 (gpu_dma.cpp), every GPUREAD and GPUSTAT
// read and every ordering-table walk reaches the core through it, and the core keeps the
// guest-visible VRAM and registers.
//
// The core has a single global state, so a device binds it before each use: the state of the
// device bound before is parked as the core's state bytes and loaded back when that device binds
// again. The device's clock, field flag and record tap live in the device, not in those bytes.
// After each access the device hands the word and a probe of what the core did to its tap.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/gpu/gpu_probe.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/record_tap.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

// The displayed VRAM area with its mode flags.
struct DisplayArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // visible rows
  std::int32_t nominalHeight = 0;
  std::int32_t firstLine = 0;
  bool is24Bit = false;
  bool isPal = false;
  bool enabled = false;
};

// A VRAM rectangle as RGB888 rows, top row first.
struct RgbPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

class GpuDevice {
 public:
  // The core is never run more than this many CPU ticks at a time.
  static constexpr std::uint64_t kSliceTicks = 2048;

  // Two census counters of the core taken before a port access.
  struct CensusMark {
    std::uint64_t commandsRun = 0;
    std::uint64_t wordsDropped = 0;
  };

  struct Scanout;

  // The first live device initialises the software core; a device's core state is created by a
  // power-on reset at its first binding, not here.
  explicit GpuDevice(Core& machine);
  // The last live device frees the core; a bound device's core state goes with it.
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  // Ports. GP0 words do not move the core's clock; GP1 writes and GPUSTAT reads first advance
  // it to the given CPU tick.
  void gp0(std::uint32_t word, const Gp0Origin& origin);
  void gp1(std::uint32_t word, std::uint64_t nowTicks);
  std::uint32_t read();
  std::uint32_t status(std::uint64_t nowTicks);
  // Writes pixels into VRAM as an ordinary CPU-to-VRAM transfer through GP0.
  void loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer);

  // Runs the core up to the tick in slices of at most kSliceTicks; the first advance, or a target
  // behind the clock, only sets the clock.
  void advanceTo(std::uint64_t target);
  std::optional<std::uint64_t> clockTicks() const {
    return clockValid ? std::optional<std::uint64_t>(clock) : std::nullopt;
  }
  // The core finished scanning out a field: the bound device re-arms its target before it runs on.
  static void noteFieldEnd();

  // Recording structure, for the ordering-table walk; these read the core as it is.
  void noteDrawEntry(std::uint32_t field) {
    if (!tap.record().drawEntryField) tap.record().drawEntryField = field;
  }
  void beginChain(std::uint32_t head);
  void endChain();
  void enterSlot(std::optional<psx::present::OtSlot> slot, bool descending);
  psx::present::RecordDrawState drawState() const;

  // Hands the record built since the last seal to the caller and starts the next one.
  void sealRecord(psx::present::FrameRecord& out);
  bool hasUnsealedWork() const { return tap.hasPendingWork(); }

  // Inspection.
  std::span<const std::uint16_t> vram();
  DisplayArea displayArea();
  // The top-left corner of the drawing area.
  std::pair<std::int32_t, std::int32_t> drawAreaOrigin();
  RgbPicture picture(VramRect rect, bool packed24);

  // The core's state bytes; loadState refuses bytes the core cannot load (false, nothing else
  // changed) and otherwise sets the clock to the given tick (invalid when none is given).
  std::vector<std::uint8_t> saveState();
  bool loadState(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> clockAt);

  static CensusMark censusMark();
  // What the core did since the mark, and its registers, CLUT cache and VRAM now.
  DeviceProbe probe(const CensusMark& mark) const;

  Core& core;
  // While on, the device also keeps every GP0 and GP1 word it is given and the length of every
  // slice it runs the core for, for a test to inspect. Off by default: a long run would otherwise
  // keep every word it ever drew.
  bool captureWords = false;
  std::vector<std::uint32_t> gp0Words;
  std::vector<std::uint32_t> gp1Words;
  std::vector<std::uint64_t> slices;
  Gp0RecordTap tap;  // decodes this device's GP0 stream into the current frame record

 private:
  // Makes this device's state the core's, parking the state of the device bound before.
  void bind();
  void armScanout();

  std::unique_ptr<Scanout> scanout;
  std::vector<std::uint8_t> parked;  // this device's core state while another is bound
  bool powered = false;              // the core state of this device exists
  bool clockValid = false;
  std::uint64_t clock = 0;
  bool fieldEnded = false;

  static inline GpuDevice* sBound = nullptr;
  static inline unsigned sLive = 0;
};

// Adds the GPU's rows (GPUSTAT/GP1, GPUREAD/GP0) and DMA channel 2 to the I/O map
// (gpu_ports.cpp).
void registerPorts(psx::io::IoMap& map);

// A GP1 store: the word reaches the machine's device at the emulated CPU clock now.
void gp1Write(Core& core, std::uint32_t word);

}  // namespace psx::gpu
