// The record half of a display build: the frame presenter's record drawn by the record rasterizer
// at the internal resolution, its picture handed to the present planner; the record check against
// the software core's VRAM; the record screenshot; and the canvases a save state keeps.

#include <algorithm>
#include <cstring>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/render/record_rasterizer.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

namespace {
constexpr const char* kCheckChannel = "recordcheck";
}

bool RenderState::recordPresents() const {
  return game.core.renderPath == psx::present::RenderPath::record && !game.core.gpuDevice->displayArea().is24Bit;
}

std::int32_t RenderState::recordScale(const psx::present::PresentInputs& in) const {
  const std::int32_t ires = game.mods.ires;
  if (ires >= 1) return std::min(ires, Mods::kMaxIres);
  const std::int32_t height = std::max(in.pictureHeight, 1);
  return std::clamp((in.sinkHeight + height - 1) / height, 1, Mods::kMaxIres);
}

bool RenderState::presentRecord(SDL_GPUCommandBuffer* cmd, psx::present::PresentInputs& in) {
  recordPresented = false;
  if (!recordPresents()) return false;
  Core& core = game.core;
  const psx::present::FrameRecord* record = game.framePresenter.current;
  if (record == nullptr) return false;
  const std::int32_t scale = recordScale(in);
  if (!recordRaster) recordRaster = std::make_unique<RecordRasterizer>(device);
  if (restoredPicture) {
    recordRaster->restore(std::move(restoredPicture->windows), std::move(restoredPicture->records));
    restoredPicture.reset();
  }
  const psx::present::GuestProjectionPlan& projection = game.projectionPlan;
  RecordView view;
  view.rect = psx::gpu::clampedVramRect(psx::gpu::VramRect{in.x, in.y, in.nativeWidth, in.pictureHeight});
  view.margin = projection.wideDisplay.width > projection.display.width ? 2 * projection.displayMargin : 0;
  view.cropNumerator = projection.cropBandNumerator;
  view.cropDenominator = projection.cropBandDenominator;
  const psx::present::FrameRecord* inBetween =
      game.framePresenter.inBetweenIsCurrent ? game.framePresenter.inBetweenRecord : nullptr;
  const bool ahead = core.gpuDevice->hasUnsealedWork();
  core.vertexPlaces.track(scale >= 2 || game.mods.depth);
  recordRaster->useOutline(nullptr, {});
  recordPresented = true;
  const bool composed = recordRaster->show(cmd, *record, inBetween, inBetween != nullptr, ahead, core.gpuDevice->vram(),
                                           scale, view, game.mods.depth ? &core.depthTest : nullptr);
  const RecordPicture& p = recordRaster->picture;
  in.x = p.rect.x0;
  in.y = p.rect.y0;
  in.pictureWidth = p.rect.x1 - p.rect.x0;
  in.pictureHeight = p.rect.y1 - p.rect.y0;
  in.cropStart = p.inner.x0 - p.rect.x0;
  in.cropWidth = p.inner.x1 - p.inner.x0;
  in.nativeWidthHint = 0;
  in.sourceScale = p.scale >= 2 ? p.scale : 0;
  if (view.crops() && p.scale != scale) {
    in.aspectWidth = 4 * (view.rect.y1 - view.rect.y0);
    in.aspectHeight = 3 * in.pictureHeight;
    in.scanLines = 0;
    in.scanOffset = 0;
  }
  brisel::debug(kCheckChannel, "composed seq={} over current seq={} final={} drawn={}",
                inBetween != nullptr ? inBetween->sequence : 0, record->sequence, inBetween != nullptr, composed);
  if (brisel::channel_on(kCheckChannel) && (!composed || view.margin <= 0)) checkPending = {composed, ahead, scale};
  return true;
}

void RenderState::checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, std::int32_t scale) {
  if (!recordRaster) return;
  const psx::gpu::DisplayArea area = game.core.gpuDevice->displayArea();
  const psx::gpu::RecordRect r =
      psx::gpu::clampedVramRect(psx::gpu::VramRect{area.x, area.y, area.width, area.height});
  RecordPicture picture{composed ? recordRaster->pictureCopy.texture : recordRaster->plane(0).target, r, r, scale};
  const MappedTransfer mapped = recordRaster->download(picture);
  if (mapped.data() == nullptr) return;
  const std::span<const std::uint16_t> vram = game.core.gpuDevice->vram();
  const std::int32_t rowTexels = (r.x1 - r.x0) * scale;
  std::uint64_t mismatched = 0;
  std::int32_t fx = -1, fy = -1;
  std::uint16_t recordWord = 0, deviceWord = 0;
  for (std::int32_t y = r.y0; y < r.y1; ++y) {
    for (std::int32_t x = r.x0; x < r.x1; ++x) {
      std::uint16_t got;
      const std::size_t at = static_cast<std::size_t>((y - r.y0) * scale) * static_cast<std::size_t>(rowTexels) +
                             static_cast<std::size_t>((x - r.x0) * scale);
      std::memcpy(&got, mapped.data() + at * 2, 2);
      const std::uint16_t want = vram[static_cast<std::size_t>(y) * 1024 + static_cast<std::size_t>(x)];
      if (got == want) continue;
      if (mismatched++ == 0) {
        fx = x;
        fy = y;
        recordWord = got;
        deviceWord = want;
      }
    }
  }
  const std::optional<std::int32_t> undrawn = record.undrawnRowParity();
  brisel::debug(kCheckChannel,
                "seq={} composed={} complete={} entries={} ahead={} replayed={} resynced={} scale={} undrawn={} display "
                "{}x{}@{},{} mismatched={} first=({},{}) record={:#06x} device={:#06x}",
                record.sequence, composed, record.complete, record.entries.size(), ahead, recordRaster->replays,
                recordRaster->resyncs, scale, undrawn ? *undrawn : -1, r.x1 - r.x0, r.y1 - r.y0, r.x0, r.y0,
                mismatched, fx, fy, recordWord, deviceWord);
}

std::vector<CanvasWindows> RenderState::canvasWindows() const {
  if (restoredPicture) return restoredPicture->windows;
  if (recordRaster) return recordRaster->canvasWindows();
  return {};
}

void RenderState::restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records) {
  if (recordRaster) {
    recordRaster->restore(std::move(windows), std::move(records));
    return;
  }
  restoredPicture = RestoredPicture{std::move(windows), std::move(records)};
}

}  // namespace psx::render
