// The GPU device's binding of the software GPU core. This is the only runtime file that includes
// the core's header: everything else reaches the core through the device.

#include "runtime/psx/gpu/gpu_device.h"

#include <algorithm>
#include <cstdlib>

#include "brisel/log.h"
#include "cores/psx/gpu/gpu.h"
#include "cores/psx/state/state_stream.h"

namespace psx::gpu {
namespace {

// Lets several GpuDevice objects share one software core with global state. Port writes, VRAM
// access and display queries go through bind first, which saves the outgoing device's state into
// its parked bytes and then loads or powers on the incoming one. sLive counts devices to decide
// when the core is created and destroyed, and sBound names the one whose state the core holds now.
// A failed initialisation, save or restore aborts the process.
const brisel::Channel kDeviceChannel{"gpu-device"};

constexpr std::uint32_t kGp0 = 0x1F801810;
constexpr std::uint32_t kGp1 = 0x1F801814;
constexpr std::size_t kVramHalfwords = 1024 * 512;

// The whole core state as the core's state action writes it.
std::vector<std::uint8_t> captureCoreState() {
  StateBuffer buffer{};
  if (GPU_StateAction(&buffer, 0, 0) == 0 || buffer.length == 0) {
    PSXSS_FreeBuffer(&buffer);
    brisel::error(kDeviceChannel.name(), "Rudave GPU_StateAction refused to save");
    std::abort();
  }
  // The bytes are copied out before the buffer goes back through PSXSS_FreeBuffer, as the data
  // pointer is not usable after that.
  std::vector<std::uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  PSXSS_FreeBuffer(&buffer);
  return bytes;
}

}  // namespace

GpuDevice::GpuDevice(Core& machine) : core(machine) {
  if (sLive == 0 && !GPU_Init(false, 0, 239, 0)) {
    brisel::error(kDeviceChannel.name(), "Rudave GPU_Init failed");
    std::abort();
  }
  ++sLive;
}

GpuDevice::~GpuDevice() {
  // Clearing the binding keeps a later bind from parking state into a destroyed device.
  if (sBound == this) sBound = nullptr;
  if (--sLive == 0) GPU_Destroy();
}

void GpuDevice::bind() {
  if (sBound == this) return;
  // Must come before the restore or power-on below, which replaces the core's single state.
  if (sBound != nullptr) sBound->parked = captureCoreState();
  if (powered) {
    // Wraps the parked bytes without copying them, so parked may be cleared only after the load.
    StateBuffer buffer{parked.data(), 0, static_cast<std::uint32_t>(parked.size()),
                       static_cast<std::uint32_t>(parked.size()), 0};
    if (GPU_StateAction(&buffer, 1, 0) == 0) {
      brisel::error(kDeviceChannel.name(),
                    "Rudave GPU_StateAction could not restore a parked device");
      std::abort();
    }
  } else {
    GPU_Power();
    powered = true;
  }
  parked.clear();
  parked.shrink_to_fit();
  sBound = this;
}

void GpuDevice::gp0(std::uint32_t word, const Gp0Origin&) {
  bind();
  kestrun_gpu_grant_drawtime();
  GPU_Write(nullptr, kGp0, word);
  if (captureWords) gp0Words.push_back(word);
}

void GpuDevice::gp1(std::uint32_t word) {
  bind();
  GPU_Write(nullptr, kGp1, word);
  if (captureWords) gp1Words.push_back(word);
}

DisplayArea GpuDevice::displayArea() {
  DisplayArea out = area;
  bind();
  const PS_GPU& g = GPU;
  const std::uint32_t m = g.DisplayMode;
  // Bits 2 and 5 must both be set to double the line counts: a 240-line range then gives height
  // 480.
  const int s = (m & 0x24) == 0x24 ? 1 : 0;
  const bool pal = (m & 0x08) != 0;
  static constexpr std::int32_t kWidths[] = {256, 320, 512, 640};
  out.x = static_cast<std::int32_t>(g.DisplayFB_XStart);
  out.y = static_cast<std::int32_t>(g.DisplayFB_YStart);
  out.width = (m & 0x40) != 0 ? 368 : kWidths[m & 3];
  out.height = std::max(static_cast<std::int32_t>(g.VertEnd) - static_cast<std::int32_t>(g.VertStart), 0) << s;
  out.nominalHeight = (pal ? 288 : 240) << s;
  out.firstLine = (static_cast<std::int32_t>(g.VertStart) - (pal ? 20 : 16)) * (1 << s);
  out.is24Bit = (m & 0x10) != 0;
  return out;
}

RgbPicture GpuDevice::picture(VramRect rect, bool packed24) {
  const std::uint16_t* v = vram().data();
  RgbPicture out{rect.width, rect.height, {}};
  const std::size_t w = static_cast<std::size_t>(std::max(rect.width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(rect.height, 0));
  out.rgb.assign(w * h * 3, 0);
  std::uint8_t* at = out.rgb.data();
  for (std::size_t r = 0; r < h; ++r) {
    // Row 512 wraps to row 0, and a y of -1 still masks to 511 after the unsigned conversion.
    const std::uint16_t* row = v + ((static_cast<std::size_t>(rect.y) + r) & 511) * 1024;
    if (packed24) {
      for (std::size_t b = 0; b < 3 * w; ++b) {
        // Packed pixels take three bytes each, low byte of a halfword first, so 320 pixels span
        // 480 halfwords.
        const std::uint16_t p = row[(static_cast<std::size_t>(rect.x) + b / 2) & 0x3FF];
        *at++ = static_cast<std::uint8_t>((b & 1) != 0 ? p >> 8 : p);
      }
      continue;
    }
    for (std::size_t c = 0; c < w; ++c) {
      const std::uint16_t p = row[(static_cast<std::size_t>(rect.x) + c) & 0x3FF];
      for (const int shift : {0, 5, 10}) {
        // Repeating the top three bits at the bottom stretches 0-31 to the full 0-255: 31 gives
        // 255 and 16 gives 132.
        const unsigned component = (p >> shift) & 31u;
        *at++ = static_cast<std::uint8_t>(component << 3 | component >> 2);
      }
    }
  }
  return out;
}

// The span views the core's own memory, so finish with it before this device draws again or
// another one binds.
std::span<const std::uint16_t> GpuDevice::vram() {
  bind();
  return {GPU_get_vram(), kVramHalfwords};
}

}  // namespace psx::gpu
