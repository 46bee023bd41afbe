// The record half of a display build: the frame presenter's record (or the in-between record being
// built) drawn by the record rasterizer at the internal resolution, its picture handed to the
// present planner; the record check against the software core's VRAM; the record screenshot; and
// the canvases a save state keeps.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/render/present_plan.h"
#include "runtime/psx/render/program_warmer.h"
#include "runtime/psx/render/record_rasterizer.h"
#include "runtime/psx/render/render_session.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

namespace {
constexpr const char* kCheckChannel = "recordcheck";
constexpr const char* kShotChannel = "shot";

// 8 bits from a 5-bit channel.
std::uint8_t expand5(std::uint16_t word, int shift) {
  const auto c = static_cast<std::uint8_t>((word >> shift) & 31);
  return static_cast<std::uint8_t>((c << 3) | (c >> 2));
}
}  // namespace

bool RenderState::recordPresents() const {
  return core.renderPath == psx::present::RenderPath::record && !core.gpuDevice->displayArea().is24Bit;
}

bool RenderState::capturesEveryPicture() const {
  return captureRemaining > 0 || (recordPresents() && brisel::channel_on(kCheckChannel));
}

double RenderState::sinceRendererStartMs() const {
  if (!rendererStart) return 0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *rendererStart).count();
}

double RenderState::sinceSeriesStartMs() const {
  if (!seriesStart) return 0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *seriesStart).count();
}

void RenderState::startRecords(bool preparing) {
  // A picture at the scale reaches the present image through the present program, and the clip
  // through the image program, drawn from a record picture and from the present image: for a
  // driver that compiles a program for what it reads at its first draw, both are compiles of their
  // own, warmed with the record programs (a start draws them once on this device itself, beside
  // the record programs the builder makes).
  const SDL_GPUTextureFormat format = device.presentFormat();
  const psx::present::PixelSize present = presentImageSize();
  RecordRasterizer::AlsoWarm alsoWarm;
  if (!preparing)
    alsoWarm = [format, present](ProgramWarmer& warmer, std::int32_t scale) {
      ProgramWarmer::Bindings picture;
      picture.filters[0] = SDL_GPU_FILTER_NEAREST;
      picture.fragmentUniformBytes = sizeof(psx::present::PresentPlan::uniforms);
      picture.quads = false;
      warmer.warm({&kFullscreenVertex, &kPresentFragment, format, nullptr, nullptr}, picture,
                  scale);
      ProgramWarmer::Bindings clip;
      clip.filters[0] = SDL_GPU_FILTER_LINEAR;
      clip.sampledFormat = format;
      clip.sampledSize = present;
      clip.fragmentUniformBytes = 8 * sizeof(float);
      clip.quads = false;
      warmer.warm({&kFullscreenVertex, &kImageFragment, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                   nullptr, nullptr},
                  clip, scale);
    };
  recordRaster = std::make_unique<RecordRasterizer>(device, std::move(alsoWarm), preparing);
  recordRaster->expectScale(static_cast<std::int32_t>(videoStatus(core).scale));
}

bool RenderState::presentRecord(psx::present::PresentInputs& in) {
  recordPresented = false;
  if (!recordPresents()) return false;
  const PresentedRecords records = session.presentedRecords();
  const psx::present::FrameRecord* record = records.current;
  if (record == nullptr) {
    recordPictures.warming += 1;  // before the first record: the software core's VRAM as it is
    return false;
  }
  const auto scale = static_cast<std::int32_t>(videoStatus(core).scale);
  if (!recordRaster) startRecords();
  // While the record programs are made behind the guest, pictures come from the software core's
  // VRAM; a capture waits for them instead, so that it reads what the record path draws.
  const bool awaits = captureBuild || capturesEveryPicture() ||
                      RecordRasterizer::programUse == RecordRasterizer::ProgramUse::awaited;
  warmingBuild = !awaits && !recordRaster->ready();
  if (warmingBuild) {
    recordPictures.warming += 1;
    recordRaster->foresee(records.inBetween != nullptr ? *records.inBetween : *record, scale,
                          session.depthOrdered() ? &core.depthTest : nullptr);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    recordRaster->warmUp(cmd);
    device.submit(cmd, "record programs");
    return false;
  }
  if (recordPictures.readyMs < 0) {
    recordPictures.readyMs = sinceSeriesStartMs();
    brisel::info("render",
                 "the record programs were made {:.0f} ms after the {}; {} picture(s) before came from the "
                 "software GPU's VRAM",
                 recordPictures.readyMs, device.renderWindow().shown ? "window appeared" : "renderer started",
                 recordPictures.warming);
  }
  if (restoredPicture && showingRestored) {
    recordRaster->restore(restoredPicture->windows, restoredPicture->records);
  } else if (restoredPicture) {
    recordRaster->restore(std::move(restoredPicture->windows), std::move(restoredPicture->records));
    restoredPicture.reset();
  }
  const psx::present::GuestProjectionPlan& projection =
      psx::sessionOf<psx::present::ProjectionSession>(core.parts)->plan();
  RecordView view;
  view.rect = psx::gpu::clampedVramRect(psx::gpu::VramRect{in.x, in.y, in.nativeWidth, in.pictureHeight});
  view.margin = projection.wideDisplay.width > projection.display.width ? 2 * projection.displayMargin : 0;
  view.cropNumerator = projection.cropBandNumerator;
  view.cropDenominator = projection.cropBandDenominator;
  // An in-between build names its record; the final one of a frame also moves the real state on.
  const psx::present::FrameRecord* inBetween = records.inBetween;
  const bool final = records.inBetweenIsCurrent;
  const bool ahead = core.gpuDevice->hasUnsealedWork();
  // Until the depth programs are made too, pictures are drawn in the console's own order.
  if (session.depthOrdered() && !core.depthTest.empty()) recordRaster->askForDepth();
  const bool depth = session.depthOrdered() && (awaits || recordRaster->depthReady());
  core.vertexPlaces.track(scale >= 2 || session.depthOrdered());
  const psx::present::OutlineAtlas* atlas = session.outlines().atlas();
  recordRaster->useOutline(atlas, atlas != nullptr ? psx::present::buttonFaceColours(*atlas, session.hostInput().glyphs)
                                                   : std::array<std::uint32_t, 4>{});
  SDL_GPUCommandBuffer* cmd = device.acquire();
  recordPresented = true;
  recordFade = {in.fadeKind, in.fadeRed, in.fadeGreen, in.fadeBlue};
  GpuPerf& perf = session.perf();
  recordRaster->measure = perf.on > 0;
  const bool composed = recordRaster->show(cmd, *record, inBetween, final, ahead, core.gpuDevice->vram(), scale, view,
                                           depth ? &core.depthTest : nullptr, vramAtStart(record->sequence));
  const bool enlarged = recordRaster->refused || (!composed && recordRaster->tookVram);
  (enlarged ? recordPictures.enlarged : recordPictures.atScale) += 1;
  if (!enlarged && recordPictures.firstAtScaleMs < 0)
    recordPictures.firstAtScaleMs = sinceSeriesStartMs();
  perf.presentWork(recordRaster->work);
  brisel::debug(kCheckChannel, "composed seq={} over current seq={} final={} drawn={}",
                inBetween != nullptr ? inBetween->sequence : 0, record->sequence, final, composed);
  device.submit(cmd, composed ? "record composed" : "record");
  if (recordRaster->refused) {
    // A plan too large for the device's storage buffers: this frame comes from the software
    // core's VRAM, and the rasterizer has already rebuilt its image from it for the next record.
    if (!warnedPlanTooLarge) {
      warnedPlanTooLarge = true;
      brisel::warn("render",
                   "frame record {} needs more than {} MiB of GPU storage to draw; it is shown from the software "
                   "GPU's VRAM instead (once per run)",
                   (inBetween != nullptr ? inBetween : record)->sequence, RecordRasterizer::kMaxStorageBytes >> 20);
    }
    recordPresented = false;
    return false;
  }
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
  if (brisel::channel_on(kCheckChannel) && (!composed || (final && view.margin <= 0)))
    checkRecord(*record, composed, ahead, scale);
  return true;
}

void RenderState::checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, std::int32_t scale) {
  if (!recordRaster) return;
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  const psx::gpu::RecordRect r =
      psx::gpu::clampedVramRect(psx::gpu::VramRect{area.x, area.y, area.width, area.height});
  RecordPicture picture{composed ? recordRaster->pictureCopy.texture : recordRaster->plane(0).target, r, r, scale};
  const MappedTransfer mapped = recordRaster->download(picture);
  if (mapped.data() == nullptr) return;
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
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

bool RenderState::recordShot(const char* path, std::string* why) {
  if (!recordRaster || recordRaster->picture.texture == nullptr) {
    return captureFailed(kShotChannel, why, fmt::format("no record picture has been presented, nothing written to {}", path));
  }
  const RecordPicture& p = recordRaster->picture;
  const MappedTransfer mapped = recordRaster->download(p);
  if (mapped.data() == nullptr) {
    return captureFailed(kShotChannel, why, fmt::format("the GPU refused the readback, nothing written to {}", path));
  }
  const std::int32_t s = std::max(p.scale, 1);
  const std::int32_t width = (p.rect.x1 - p.rect.x0) * s;
  const std::int32_t height = (p.rect.y1 - p.rect.y0) * s;
  const std::int32_t first = s * (p.inner.x0 - p.rect.x0);
  const std::int32_t end = s * (p.inner.x1 - p.rect.x0);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
  const auto faded = [&](std::uint8_t c, std::int32_t amount) {
    if (recordFade[0] == 1) return static_cast<std::uint8_t>(std::min(c + amount, 255));
    if (recordFade[0] == 2) return static_cast<std::uint8_t>(std::max(c - amount, 0));
    return c;
  };
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = std::max(first, 0); x < std::min(end, width); ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      std::uint16_t word;
      std::memcpy(&word, mapped.data() + at * 2, 2);
      rgb[at * 3 + 0] = faded(expand5(word, 0), recordFade[1]);
      rgb[at * 3 + 1] = faded(expand5(word, 5), recordFade[2]);
      rgb[at * 3 + 2] = faded(expand5(word, 10), recordFade[3]);
    }
  }
  if (std::string reason; !psx::debug::writeImageRgb24(path, rgb.data(), width, height, &reason)) {
    return captureFailed(kShotChannel, why, reason);
  }
  brisel::info(kShotChannel, "record picture -> {} ({}x{} at {}x, from {},{})", path, width, height, s, p.rect.x0,
               p.rect.y0);
  return true;
}

void RenderState::recordBegins(std::uint64_t sequence) {
  if (!recordPresents()) {
    for (RecordStart& start : recordStarts) start.sequence = 0;
    return;
  }
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  if (recordRaster && device.usable) {
    const psx::present::FrameRecord* sealed = session.presentedRecords().current;
    if (sealed != nullptr && sealed->sequence + 1 == sequence) {
      recordRaster->noteSealed(*sealed);
    } else if (sealed == nullptr && sequence > 0 && recordRaster->scale() == 0 &&
               std::all_of(vram.begin(), vram.end(),
                           [](std::uint16_t word) { return word == 0; })) {
      // The first record begins on an empty VRAM: so does the image, made now, before the title
      // draws, so that the first picture at the scale takes from the software core's VRAM only
      // what the records before it wrote.
      SDL_GPUCommandBuffer* cmd = device.acquire();
      recordRaster->prime(cmd, static_cast<std::int32_t>(videoStatus(core).scale), sequence);
      device.submit(cmd, "record image");
    }
  }
  // Drawn up to the record before: the new record's picture is drawn on top of the image.
  if (recordRaster && recordRaster->drewUpTo(sequence - 1)) return;
  RecordStart& older =
      recordStarts[0].sequence <= recordStarts[1].sequence ? recordStarts[0] : recordStarts[1];
  older.vram.assign(vram.begin(), vram.end());
  older.sequence = sequence;
}

std::span<const std::uint16_t> RenderState::vramAtStart(std::uint64_t sequence) const {
  for (const RecordStart& start : recordStarts)
    if (start.sequence == sequence && sequence != 0) return start.vram;
  return {};
}

std::vector<CanvasWindows> RenderState::canvasWindows() const {
  if (restoredPicture) return restoredPicture->windows;
  if (recordRaster) return recordRaster->canvasWindows();
  return {};
}

// Held until the next record build hands them to the rasterizer, also when it exists already: a
// save taken between a load and the next picture then keeps the loaded canvases. The picture the
// load itself shows draws from a copy and leaves them held.
void RenderState::restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records) {
  restoredPicture = RestoredPicture{std::move(windows), std::move(records)};
}

}  // namespace psx::render
