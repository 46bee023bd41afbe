// The picture side: "gpu" holds the GPU device's state stream and clock, its host-held GP0
// packets, the record tap with the record in progress, the record canvases and the frame presenter
// with its sealed records.

#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

constexpr std::uint8_t kGpuLayout = 11;
constexpr const char* kCanvasRefused = "gpu section: a record canvas's buffer or windows do not decode";

// A canvas: its rectangle in VRAM pixels, then two margin pairs (the second never negative).
bool readCanvas(BlobReader& in, std::array<std::int32_t, 8>& v) {
  for (std::int32_t& value : v) value = static_cast<std::int32_t>(in.u32());
  const std::int32_t left = v[0], top = v[1], right = v[2], bottom = v[3];
  return in.ok && left >= 0 && top >= 0 && left < right && bottom <= 512 && right <= 1024 && top < bottom && v[6] >= 0 &&
         v[7] >= 0;
}

std::vector<psx::render::CanvasWindows> savedCanvases(const Game& game) {
  if (game.renderState == nullptr) return {};
  std::vector<psx::render::CanvasWindows> canvases = game.renderState->canvasWindows();
  if (canvases.size() > 255) canvases.resize(255);
  return canvases;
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
  const std::vector<psx::render::CanvasWindows> canvases = savedCanvases(game);
  out.u8(static_cast<std::uint8_t>(canvases.size()));
  for (const psx::render::CanvasWindows& c : canvases) {
    const psx::present::RecordWindows& w = c.windows;
    for (std::int32_t v : {c.rect.x0, c.rect.y0, c.rect.x1, c.rect.y1, w.margins.left, w.margins.right,
                           w.beyondBuffer.left, w.beyondBuffer.right})
      out.u32(static_cast<std::uint32_t>(v));
  }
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
  gpu.canvases.resize(in.u8());
  for (std::array<std::int32_t, 8>& canvas : gpu.canvases) {
    if (!readCanvas(in, canvas)) {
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
  if (game.renderState != nullptr) {
    std::vector<psx::render::CanvasWindows> canvases;
    for (const std::array<std::int32_t, 8>& v : gpu.canvases)
      canvases.push_back({{v[0], v[1], v[2], v[3]}, {{v[4], v[5]}, {v[6], v[7]}}});
    std::vector<psx::present::FrameRecord> records;
    for (const psx::present::FrameRecord* record : game.framePresenter.heldRecords()) records.push_back(*record);
    game.renderState->restoreRecords(std::move(canvases), std::move(records));
  }
  return true;
}

}  // namespace psx::state
