// The picture side: "gpu" holds the GPU device's state stream and clock, its host-held GP0
// packets, the record tap with the record in progress, the record canvases and the frame presenter
// with its sealed records.

#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

constexpr std::uint8_t kGpuLayout = 11;
constexpr const char* kCanvasRefused = "gpu section: a record canvas's buffer or windows do not decode";

// A canvas's words as saved: its rectangle in VRAM pixels, then the margins and the parts beyond
// the buffer.
template <typename Canvas>
auto savedWords(Canvas& c) {
  auto& w = c.windows;
  return std::array{&c.rect.x0,      &c.rect.y0,       &c.rect.x1,           &c.rect.y1,
                    &w.margins.left, &w.margins.right, &w.beyondBuffer.left, &w.beyondBuffer.right};
}

// A canvas lies inside VRAM and no part beyond the buffer is negative.
bool readCanvas(BlobReader& in, psx::render::CanvasWindows& canvas) {
  for (std::int32_t* word : savedWords(canvas)) *word = static_cast<std::int32_t>(in.u32());
  const psx::gpu::RecordRect& r = canvas.rect;
  const psx::present::HorizontalMargins& beyond = canvas.windows.beyondBuffer;
  return in.ok && r.x0 >= 0 && r.y0 >= 0 && r.x0 < r.x1 && r.y1 <= 512 && r.x1 <= 1024 && r.y0 < r.y1 &&
         beyond.left >= 0 && beyond.right >= 0;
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
  for (const psx::render::CanvasWindows& canvas : canvases)
    for (const std::int32_t* word : savedWords(canvas)) out.u32(static_cast<std::uint32_t>(*word));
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
  for (psx::render::CanvasWindows& canvas : gpu.canvases) {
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
    std::vector<psx::present::FrameRecord> records;
    for (const psx::present::FrameRecord* record : game.framePresenter.heldRecords()) records.push_back(*record);
    game.renderState->restoreRecords(std::move(gpu.canvases), std::move(records));
  }
  return true;
}

}  // namespace psx::state
