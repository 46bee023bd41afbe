// The GPU device's binding of the software GPU core. This is the only runtime file that includes
// the core's header: everything else reaches the core through the device.

#include "runtime/psx/gpu/gpu_device.h"

#include <cstdlib>

#include "brisel/log.h"
#include "cores/psx/gpu/gpu.h"
#include "cores/psx/state/state_stream.h"

namespace psx::gpu {
namespace {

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
  if (sBound == this) sBound = nullptr;
  if (--sLive == 0) GPU_Destroy();
}

void GpuDevice::bind() {
  if (sBound == this) return;
  if (sBound != nullptr) sBound->parked = captureCoreState();
  if (powered) {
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

std::span<const std::uint16_t> GpuDevice::vram() {
  bind();
  return {GPU_get_vram(), kVramHalfwords};
}

}  // namespace psx::gpu
