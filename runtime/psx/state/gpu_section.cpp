// The picture side: "gpu" holds the GPU device's state stream and clock, its host-held GP0
// packets, the record tap with the record in progress, the record canvases and the frame presenter
// with its sealed records.

#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

constexpr std::uint8_t kGpuLayout = 11;
constexpr const char* kCanvasRefused = "gpu section: a record canvas's buffer or windows do not decode";

// A canvas: its rectangle in VRAM pixels, then two margin pairs (the second never negative).
bool readCanvas(BlobReader& in) {
  std::int32_t v[8];
  for (std::int32_t& value : v) value = static_cast<std::int32_t>(in.u32());
  const std::int32_t left = v[0], top = v[1], right = v[2], bottom = v[3];
  return in.ok && left >= 0 && top >= 0 && left < right && bottom <= 512 && right <= 1024 && top < bottom && v[6] >= 0 &&
         v[7] >= 0;
}

}  // namespace

bool writeGpuSection(Game& game, BlobWriter& out, std::string&) {
  psx::gpu::GpuDevice& device = *game.core.gpuDevice;
  out.u8(kGpuLayout);
  out.run(device.saveState());
  const std::optional<std::uint64_t> clock = device.clockTicks();
  out.u8(clock ? 1 : 0);
  out.u64(clock.value_or(0));
  game.core.hostPackets.save(out);
  device.tap.save(out);
  // No record canvases are kept without the record rasterizer.
  out.u8(0);
  game.framePresenter.save(out);
  return true;
}

bool readGpuSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("gpu", kGpuLayout, error)) return false;
  StagedGpu& gpu = staged.gpu;
  const std::uint32_t length = in.u32();
  gpu.stream = in.view(length);
  const bool hasClock = in.u8() != 0;
  const std::uint64_t clock = in.u64();
  if (!in.decoded("gpu", error)) return false;
  gpu.clock = hasClock ? std::optional<std::uint64_t>(clock) : std::nullopt;
  const std::size_t packetsAt = in.position;
  if (!gpu.hostPackets.load(in, error)) return false;
  // The bytes the packets were read from, read again when the section is applied.
  BlobReader packets = in;
  packets.position = packetsAt;
  gpu.hostPacketBytes = packets.view(in.position - packetsAt);
  if (!psx::gpu::Gp0RecordTap::read(in, gpu.tap, error)) return false;
  const std::uint8_t canvases = in.u8();
  for (std::uint8_t i = 0; i < canvases; ++i) {
    if (!readCanvas(in)) {
      error = kCanvasRefused;
      return false;
    }
  }
  if (!gpu.presenter.load(in, error)) return false;
  return in.decoded("gpu", error);
}

bool applyGpuSection(Game& game, StagedMachine& staged, std::string& error) {
  psx::gpu::GpuDevice& device = *game.core.gpuDevice;
  StagedGpu& gpu = staged.gpu;
  if (!device.loadState(gpu.stream, gpu.clock)) {
    error = "the GPU device did not accept its " + std::to_string(gpu.stream.size()) + "-byte state stream";
    return false;
  }
  BlobReader packets(gpu.hostPacketBytes);
  if (!game.core.hostPackets.load(packets, error)) return false;
  device.tap.resume(std::move(gpu.tap));
  game.framePresenter.adoptLoaded(gpu.presenter);
  return true;
}

}  // namespace psx::state
