// The GPU device's binding of the software GPU core. This is the only runtime file that includes
// the core's header: everything else reaches the core through the device.
//
// Per GP0 word the device tests the binding, grants the core its full draw-time budget (drawing
// never waits for emulated draw time) and writes the port; nothing is allocated. The core's video
// timing runs only when the machine's clock is handed in (GP1 writes, GPUSTAT reads and explicit
// advances), in slices of at most 2,048 CPU ticks, so a field that ends inside a slice gets its
// scanout target re-armed before the next one.

#include "runtime/psx/machine/gpu-device/gpu_device.h"

#include <algorithm>
#include <cstdlib>

#include "brisel/log.h"
#include "brisel/zeroed.h"
#include "cores/psx/gpu/gpu.h"
#include "cores/psx/state/state_stream.h"

namespace psx::gpu {
namespace {

const brisel::Channel kDeviceChannel{"gpu-device"};

constexpr std::uint32_t kGp0 = 0x1F801810;
constexpr std::uint32_t kGp1 = 0x1F801814;
constexpr std::size_t kVramHalfwords = 1024 * 512;

[[noreturn]] void fatal(std::string_view text) {
  brisel::error(kDeviceChannel.name(), "{}", text);
  std::abort();
}

// The whole core state as the core's state action writes it.
std::vector<std::uint8_t> captureCoreState() {
  // With its second argument 0 the action saves into a buffer the core allocates. The bytes are
  // copied into a vector before PSXSS_FreeBuffer releases that buffer, and the refusal path frees
  // it too. An empty result counts as a refusal, so a caller never parks zero bytes.
  StateBuffer buffer{};
  if (GPU_StateAction(&buffer, 0, 0) == 0 || buffer.length == 0) {
    PSXSS_FreeBuffer(&buffer);
    fatal("software GPU core: GPU_StateAction refused to save");
  }
  std::vector<std::uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  PSXSS_FreeBuffer(&buffer);
  return bytes;
}

bool loadCoreState(std::span<const std::uint8_t> bytes) {
  // The serializer only reads a load buffer; it never writes or frees it.
  StateBuffer buffer{const_cast<std::uint8_t*>(bytes.data()), 0, static_cast<std::uint32_t>(bytes.size()),
                     static_cast<std::uint32_t>(bytes.size()), 0};
  return GPU_StateAction(&buffer, 1, 0) != 0;
}

}  // namespace

// The target the core scans each field out into. The runtime takes its pictures from VRAM; the
// surface only satisfies the core's scanout contract.
struct GpuDevice::Scanout {
  // The initialisers run in declaration order and the later members point at the earlier ones:
  // surface holds the address of pixels, and target holds those of surface, rect and lineWidths.
  // The struct must therefore keep its order and stay at one address, which the device's
  // unique_ptr gives it even though the core holds the target between calls.
  brisel::ZeroedTable<std::uint32_t> pixels{1024 * 512};
  GPU_ScanoutSurface surface{pixels.data(), 1024, 1024, 512};
  GPU_ScanoutRect rect{0, 0, 1024, 512};
  std::vector<std::int32_t> lineWidths = std::vector<std::int32_t>(512, 0);
  GPU_ScanoutTarget target{&surface, &rect, lineWidths.data(), 0, 0};
};

GpuDevice::GpuDevice(Core& machine) : core(machine), scanout(std::make_unique<Scanout>()) {
  // Only the first live device initialises the shared core. Later ones just raise the count, which
  // the destructor lowers to know when to free it.
  if (sLive == 0 && !GPU_Init(false, 0, 239, 0)) fatal("software GPU core: GPU_Init failed");
  ++sLive;
}

GpuDevice::~GpuDevice() {
  // Clearing the binding keeps the next bind from parking state into a destroyed device. Other
  // live devices are unaffected, since their state sits in their own parked bytes.
  if (sBound == this) sBound = nullptr;
  if (--sLive == 0) GPU_Destroy();
}

void GpuDevice::armScanout() {
  GPU_StartFrame(&scanout->target);
  fieldEnded = false;
}

void GpuDevice::bind() {
  if (sBound == this) return;
  // The outgoing state must be saved before the load or power-on below overwrites the one global
  // core. With nothing bound there is no owner to save for.
  if (sBound != nullptr) sBound->parked = captureCoreState();
  if (powered) {
    // A failed restore cannot be undone here, because the previous device's state has already left
    // the core, so the run ends.
    if (!loadCoreState(parked)) fatal("software GPU core: GPU_StateAction could not restore a parked device");
  } else {
    GPU_Power();
    powered = true;
  }
  parked.clear();
  parked.shrink_to_fit();
  // The scanout target belongs to the device rather than to the state bytes, so the core would go
  // on writing to the previous device's surface without this.
  armScanout();
  sBound = this;
}

GpuDevice::CensusMark GpuDevice::censusMark() {
  return {kestrun_gpu_census[kCensusDispatches], kestrun_gpu_census[kCensusWordsDropped]};
}

void GpuDevice::noteFieldEnd() {
  // Reached from inside the core through PSX_RequestMLExit, so it only sets a flag. advanceTo
  // re-arms the target once GPU_Update has returned.
  if (sBound != nullptr) sBound->fieldEnded = true;
}

void GpuDevice::advanceTo(std::uint64_t target) {
  bind();
  // Otherwise the clock jumps to the target and the core runs no time for the gap. A target equal
  // to the clock takes the first branch and runs no slice.
  if (clockValid && target >= clock) {
    // From clock 1000 to target 6000 the slices are 2048, 2048 and 904 ticks. The time base is
    // reset before each one, so GPU_Update is given the slice length and not the absolute tick,
    // which would not fit 32 bits in a long run.
    while (clock < target) {
      const std::uint64_t step = std::min(target - clock, kSliceTicks);
      GPU_ResetTS();
      GPU_Update(static_cast<std::uint32_t>(step));
      clock += step;
      if (captureWords) slices.push_back(step);
      if (fieldEnded) armScanout();
    }
  } else {
    clockValid = true;
    clock = target;
  }
  // gp1 makes no grant of its own and relies on this one, so it is made on both branches.
  kestrun_gpu_grant_drawtime();
}

void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
  bind();
  kestrun_gpu_grant_drawtime();
  // Taken after bind and just before the write, so the probe counts what this one word set off.
  const CensusMark mark = censusMark();
  GPU_Write(nullptr, kGp0, word);
  if (captureWords) gp0Words.push_back(word);
  tap.onGp0(word, origin, probe(mark));
}

void GpuDevice::gp1(std::uint32_t word, std::uint64_t nowTicks) {
  // Taken before the clock moves, so the probe also counts commands the core runs while it catches
  // up to nowTicks.
  const CensusMark mark = censusMark();
  advanceTo(nowTicks);
  GPU_Write(nullptr, kGp1, word);
  if (captureWords) gp1Words.push_back(word);
  // The command is the top byte of a GP1 word. A full reset (0x00) also empties the command
  // buffer, so the tap hears both resets in that order, while 0x01 resets the command buffer
  // alone.
  const std::uint32_t command = word >> 24;
  if (command == 0x00) {
    tap.onSoftReset(probe(mark));
    tap.onCommandReset(probe(mark));
  } else if (command == 0x01) {
    tap.onCommandReset(probe(mark));
  } else {
    tap.onDeviceStep(probe(mark));
  }
}

std::uint32_t GpuDevice::read() {
  bind();
  const CensusMark mark = censusMark();
  const std::uint32_t word = GPU_Read(nullptr, kGp0);
  tap.onDeviceStep(probe(mark));
  return word;
}

std::uint32_t GpuDevice::status(std::uint64_t nowTicks) {
  const CensusMark mark = censusMark();
  advanceTo(nowTicks);
  const std::uint32_t word = GPU_Read(nullptr, kGp1);
  tap.onDeviceStep(probe(mark));
  return word;
}

DeviceProbe GpuDevice::probe(const CensusMark& mark) const {
  // Reads the global core without binding, so the caller must have bound this device first.
  const PS_GPU& g = GPU;
  DeviceProbe p;
  switch (g.InCmd) {
    case kInCmdPolyLine: p.commandState = DeviceProbe::kPolyLine; break;
    case kInCmdQuad: p.commandState = DeviceProbe::kQuad; break;
    case kInCmdFBWrite: p.commandState = DeviceProbe::kUpload; break;
    case kInCmdFBRead: p.commandState = DeviceProbe::kRead; break;
    default: p.commandState = DeviceProbe::kIdle; break;
  }
  p.fifoDepth = kestrun_gpu_fifo_depth();
  p.commandsRun = static_cast<std::uint32_t>(kestrun_gpu_census[kCensusDispatches] - mark.commandsRun);
  p.wordsDropped = kestrun_gpu_census[kCensusWordsDropped] != mark.wordsDropped;
  // Bits 2 and 5 of the display mode are the 480-line and interlace flags, and lines are skipped
  // by field only when both are set. displaySkip is then the parity of the displayed field's
  // lines, or -1; unlike skipParity in drawState it ignores dfe.
  const bool interlaced = (g.DisplayMode & 0x24) == 0x24;
  p.registers.draw = drawState();
  p.registers.texDisable = g.TexDisable;
  p.registers.texDisableAllowChange = g.TexDisableAllowChange;
  p.registers.flipX = (g.SpriteFlip & (1u << 12)) != 0;
  p.registers.flipY = (g.SpriteFlip & (1u << 13)) != 0;
  p.registers.dfe = g.dfe;
  p.registers.displaySkip = interlaced ? static_cast<std::int32_t>((g.field_ram_readout + g.DisplayFB_YStart) & 1) : -1;
  p.clutTag = g.CLUT_Cache_Key;
  p.clutCache = {g.CLUT_Cache, 256};
  p.vram = {g.vram, kVramHalfwords};
  return p;
}

void GpuDevice::loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer) {
  if (rect.width <= 0 || rect.height <= 0) return;
  const std::size_t n = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height);
  // Checked before the first word goes out, because a transfer cut short would leave the core
  // taking later commands as pixels.
  if (pixels.size() < n) {
    brisel::error(kDeviceChannel.name(), "loadImage {}x{} given {} pixels", rect.width, rect.height, pixels.size());
    std::abort();
  }
  const Gp0Origin origin{0, 0, writer, std::nullopt};
  gp0(0xA0000000, origin);
  // The position is masked to VRAM's 1024 by 512 range, so x = 1030 starts at column 6. The size
  // word below goes out unmasked.
  gp0((static_cast<std::uint32_t>(rect.y) & 0x1FF) << 16 | (static_cast<std::uint32_t>(rect.x) & 0x3FF), origin);
  gp0(static_cast<std::uint32_t>(rect.height) << 16 | static_cast<std::uint32_t>(rect.width), origin);
  // Two pixels go into each word, the first in the low half, and an odd count is padded with zero.
  // A 3x1 image takes two data words, the second holding pixel 2 and a zero.
  for (std::size_t k = 0; 2 * k < n; ++k) {
    const std::uint32_t high = 2 * k + 1 < n ? pixels[2 * k + 1] : 0;
    gp0(pixels[2 * k] | high << 16, origin);
  }
}

psx::present::RecordDrawState GpuDevice::drawState() const {
  const PS_GPU& g = GPU;
  const bool interlaced = (g.DisplayMode & 0x24) == 0x24;
  const std::int32_t parity = static_cast<std::int32_t>((g.field_ram_readout + g.DisplayFB_YStart) & 1);
  psx::present::RecordDrawState s;
  s.areaLeft = g.ClipX0;
  s.areaTop = g.ClipY0;
  s.areaRight = g.ClipX1;
  s.areaBottom = g.ClipY1;
  s.offsetX = g.OffsX;
  s.offsetY = g.OffsY;
  s.pageX = static_cast<std::int32_t>(g.TexPageX);
  s.pageY = static_cast<std::int32_t>(g.TexPageY);
  // Mode 3 is folded into 2, so the record holds only 0, 1 or 2.
  s.textureMode = static_cast<std::int32_t>(std::min<std::uint32_t>(g.TexMode, 2));
  s.blendMode = static_cast<std::int32_t>(g.abr);
  s.windowMaskX = g.tww;
  s.windowMaskY = g.twh;
  s.windowOffsetX = g.twx;
  s.windowOffsetY = g.twy;
  s.maskSet = g.MaskSetOR != 0;
  s.maskCheck = g.MaskEvalAND != 0;
  // Drawing skips the displayed field's lines only in interlaced 480-line mode with dfe clear.
  // With field_ram_readout 1 and DisplayFB_YStart 2 the parity is 1, so odd lines are skipped; -1
  // means none are.
  s.skipParity = interlaced && !g.dfe ? parity : -1;
  return s;
}

void GpuDevice::beginChain(std::uint32_t head) { tap.record().beginChain(head, drawState()); }

void GpuDevice::endChain() { tap.record().endChain(); }

void GpuDevice::enterSlot(std::optional<psx::present::OtSlot> slot, bool descending) {
  tap.enterSlot(slot, descending, drawState());
}

void GpuDevice::sealRecord(psx::present::FrameRecord& out) { tap.seal(out); }

std::span<const std::uint16_t> GpuDevice::vram() {
  bind();
  // This is a view of the core's own memory and not a copy, so its contents change with later
  // drawing or when another device binds.
  return {GPU_get_vram(), kVramHalfwords};
}

DisplayArea GpuDevice::displayArea() {
  bind();
  const PS_GPU& g = GPU;
  const std::uint32_t m = g.DisplayMode;
  // Used as a shift that doubles the line counts when both fields together make the picture.
  const int s = (m & 0x24) == 0x24 ? 1 : 0;
  const bool pal = (m & 0x08) != 0;
  static constexpr std::int32_t kWidths[] = {256, 320, 512, 640};
  DisplayArea area;
  area.x = static_cast<std::int32_t>(g.DisplayFB_XStart);
  area.y = static_cast<std::int32_t>(g.DisplayFB_YStart);
  // Bit 6 selects the 368-pixel mode and overrides the two low bits that index the table.
  area.width = (m & 0x40) != 0 ? 368 : kWidths[m & 3];
  // VertStart 16 and VertEnd 256 give 240 rows, or 480 interlaced. An end above the start gives 0
  // rather than a negative height.
  area.height = std::max(static_cast<std::int32_t>(g.VertEnd) - static_cast<std::int32_t>(g.VertStart), 0) << s;
  area.nominalHeight = (pal ? 288 : 240) << s;
  area.firstLine = (static_cast<std::int32_t>(g.VertStart) - (pal ? 20 : 16)) * (1 << s);
  area.is24Bit = (m & 0x10) != 0;
  area.isPal = pal;
  area.enabled = !g.DisplayOff;
  return area;
}

std::pair<std::int32_t, std::int32_t> GpuDevice::drawAreaOrigin() {
  bind();
  return {GPU.ClipX0, GPU.ClipY0};
}

RgbPicture GpuDevice::picture(VramRect rect, bool packed24) {
  const std::uint16_t* v = vram().data();
  RgbPicture out{rect.width, rect.height, {}};
  const std::size_t w = static_cast<std::size_t>(std::max(rect.width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(rect.height, 0));
  out.rgb.assign(w * h * 3, 0);
  std::uint8_t* at = out.rgb.data();
  for (std::size_t r = 0; r < h; ++r) {
    // Rows wrap at 512 and columns at 1024, so a rectangle crossing the edge of VRAM continues on
    // the opposite side.
    const std::uint16_t* row = v + ((static_cast<std::size_t>(rect.y) + r) & 511) * 1024;
    if (packed24) {
      // Pixels are three bytes each, packed across halfwords with the low byte first. Pixel 1 is
      // bytes 3 to 5: the high byte of halfword 1, then both bytes of halfword 2.
      for (std::size_t b = 0; b < 3 * w; ++b) {
        const std::uint16_t p = row[(static_cast<std::size_t>(rect.x) + b / 2) & 0x3FF];
        *at++ = static_cast<std::uint8_t>((b & 1) != 0 ? p >> 8 : p);
      }
      continue;
    }
    for (std::size_t c = 0; c < w; ++c) {
      const std::uint16_t p = row[(static_cast<std::size_t>(rect.x) + c) & 0x3FF];
      // Red sits in the low five bits, then green, then blue. Repeating the top bits at the bottom
      // stretches 0 to 31 over the full 0 to 255: 31 becomes 255 and 16 becomes 132.
      for (const int shift : {0, 5, 10}) {
        const unsigned component = (p >> shift) & 31u;
        *at++ = static_cast<std::uint8_t>(component << 3 | component >> 2);
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> GpuDevice::saveState() {
  bind();
  return captureCoreState();
}

bool GpuDevice::loadState(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> clockAt) {
  // Binding first parks the other device's state, which the load would otherwise overwrite.
  bind();
  if (!loadCoreState(bytes)) return false;
  armScanout();
  // Without a tick the clock is invalid, so the next advanceTo adopts its target instead of
  // running the core across the jump.
  clockValid = clockAt.has_value();
  clock = clockAt.value_or(0);
  // The mark is taken at the same moment as the probe, so the tap sees the new registers and VRAM
  // with no commands run.
  tap.onStateReplaced(probe(censusMark()));
  return true;
}

}  // namespace psx::gpu

// The core's call at the end of a field's scanout.
extern "C" void PSX_RequestMLExit() { psx::gpu::GpuDevice::noteFieldEnd(); }
