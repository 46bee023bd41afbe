// A shown window's start. The window appears as soon as its device can put a picture in it, with a
// picture of the program's own, drawn on the CPU and copied onto the swapchain image (no program of
// the GPU's has to be compiled for it). Meanwhile the record programs the game's first pictures
// draw with are made (each compiled on the warming device first where the driver keeps a shader
// cache) and drawn once on the window's device, the record image is made and cleared, and a
// picture is drawn through the present path from it once; the start picture says which of these
// it is at and moves all the while. The game's first field waits until all of it is done and the
// GPU has finished it, so that no picture of the game is held by a compile or queued behind the
// start's work. A driver that compiles at its first draw and keeps no cache compiles the programs
// in the start pictures' queue: they then come between the compiles.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/present_plan.h"
#include "runtime/psx/render/render_session.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

void RenderState::beginStart(std::string title) {
  if (!device.usable || !device.presentation || startPicture_) return;
  startBegan_ = std::chrono::steady_clock::now();
  startPicture_ = std::make_unique<StartPicture>();
  startStage_ = {std::move(title), "Starting", 0};
  startPathDrawn_ = false;
  startSettled_ = false;
  device.bringUpWindow();
  // The start picture is copied onto the swapchain image; one of another format takes a program,
  // made with the rest of the device.
  if (device.sinkFormat() != device.presentFormat()) bringUp();
  // A window that shows already (a title chosen in the selector) changes its picture at once; the
  // present series counts from here.
  if (device.windowShowing()) {
    seriesStart = startBegan_;
    session.perf().startPresentSeries(*seriesStart);
    session.perf().painted(startBegan_);  // it shows a picture of the program's already
  }
  // The picture is drawn and on the GPU before the window appears: it appears with it at once.
  SDL_GPUCommandBuffer* cmd = device.acquire();
  updateStartTexture(cmd, device.sinkSize());
  device.submit(cmd, "start");
  presentOnWindow(device.acquire(), true, startSinkIdle_);
  // The present image's size sets the scale an automatic internal resolution draws at.
  ensurePresentImage(presentImageSize());
  // The record programs take longest: the builder starts on them before the rest of the device
  // is made (nothing the builder could hold up is shown until the game's first field).
  if (recordPresents()) {
    if (!recordRaster) startRecords(true);
    recordRaster->foreseeGeneral();
    recordRaster->makeUnpaced(true);
  }
  bringUp();
  if (!recordRaster) return;
  primeRecordImage();
  // The present path reads record pictures with programs of its own, which this device compiles
  // now, beside the record programs the builder makes.
  cmd = device.acquire();
  drawPresentPathOnce(cmd);
  device.submit(cmd, "start");
  startPathDrawn_ = true;
}

void RenderState::endStartWork() {
  if (recordRaster) recordRaster->makeUnpaced(false);
}

void RenderState::stepStart(std::string doing, double done) {
  if (!startPicture_ || !device.usable || device.gpu() == nullptr) return;
  const bool changed = doing != startStage_.doing;
  startStage_.doing = std::move(doing);
  startStage_.done = done;
  SDL_GPUCommandBuffer* cmd = device.acquire();
  if (recordRaster) recordRaster->warmUp(cmd);
  // The first submission after the last of the start's own work: once it is done, so is
  // everything before it.
  const bool last =
      (recordRaster == nullptr || recordRaster->ready()) && !startSettled_ && startWork_ == nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (!changed && !last && now - startShown_ < std::chrono::milliseconds(kStartPictureMs)) {
    device.submit(cmd, "start");
    return;
  }
  startShown_ = now;
  presentOnWindow(cmd, true, startSinkIdle_, last ? &startWork_ : nullptr);
  if (recordRaster) recordRaster->pictureShown();
}

RenderState::StartProgress RenderState::startProgress() {
  StartProgress progress;
  if (recordRaster) {
    const RecordRasterizer::Foreseeing programs = recordRaster->foreseeing();
    progress.programsDone = programs.done;
    progress.programsWanted = programs.wanted;
  }
  progress.pathDrawn = recordRaster == nullptr || startPathDrawn_;
  if (!startSettled_ && startWork_ != nullptr && device.signalled(startWork_)) startSettled_ = true;
  progress.settled = startSettled_;
  return progress;
}

bool RenderState::startPrepared() {
  if (!startPicture_ || !device.usable || device.gpu() == nullptr) return true;
  return startProgress().settled;
}

void RenderState::endStart() {
  if (!startPicture_) return;
  startPicture_.reset();
  device.release(startTexture_);
  device.release(startTransfer_);
  device.release(startWork_);
  startPixels_ = {};
  startSize_ = {};
}

void RenderState::updateStartTexture(SDL_GPUCommandBuffer* cmd, psx::present::PixelSize size) {
  if (size.width == 0 || size.height == 0) return;
  if (startTexture_ == nullptr || !(startSize_ == size)) {
    device.release(startTexture_);
    device.release(startTransfer_);
    startTexture_ = device.makeTexture(size, device.presentFormat(), SDL_GPU_TEXTUREUSAGE_SAMPLER);
    startTransfer_ =
        device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, size.width * size.height * 4);
    startPixels_.assign(std::size_t{size.width} * size.height * 4, 0);
    startSize_ = size;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startBegan_).count();
  const StartPicture::Rows rows = startPicture_->draw(
      startPixels_, size, device.presentFormat() == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
      startStage_, seconds);
  if (rows.count == 0) return;
  // Only the rows drawn go up: a buffer mapped with cycling holds nothing of earlier uploads.
  const std::size_t rowBytes = std::size_t{size.width} * 4;
  const std::size_t offset = rows.first * rowBytes;
  auto* mapped =
      static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device.gpu(), startTransfer_, true));
  if (mapped == nullptr) {
    brisel::warn("render", "SDL_MapGPUTransferBuffer failed for the start picture: {}",
                 SDL_GetError());
    return;
  }
  std::memcpy(mapped + offset, startPixels_.data() + offset, rows.count * rowBytes);
  SDL_UnmapGPUTransferBuffer(device.gpu(), startTransfer_);
  device.uploadRows(cmd, startTransfer_, static_cast<std::uint32_t>(offset), startTexture_,
                    size.width, rows.first, rows.count);
}

void RenderState::recordStartPicture(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target,
                                     psx::present::PixelSize size) {
  if (size.width == 0 || size.height == 0) return;
  updateStartTexture(cmd, size);
  if (device.sinkFormat() == device.presentFormat()) {
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    const SDL_GPUTextureLocation from{startTexture_, 0, 0, 0, 0, 0};
    const SDL_GPUTextureLocation to{target, 0, 0, 0, 0, 0};
    SDL_CopyGPUTextureToTexture(copy, &from, &to, size.width, size.height, 1, false);
    SDL_EndGPUCopyPass(copy);
    return;
  }
  SDL_GPUColorTargetInfo colour{};
  colour.texture = target;
  colour.load_op = SDL_GPU_LOADOP_DONT_CARE;
  colour.store_op = SDL_GPU_STOREOP_STORE;
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, nullptr);
  SDL_BindGPUGraphicsPipeline(pass, device.imageToSinkPipeline);
  const float uniforms[8] = {1, 0, 0, 0, 0, 0, 1, 1};  // fade 1, the whole source
  SDL_PushGPUFragmentUniformData(cmd, 0, uniforms, sizeof uniforms);
  drawFullscreen(pass, {0, 0, static_cast<int>(size.width), static_cast<int>(size.height)}, size,
                 startTexture_, device.nearestSampler);
  SDL_EndGPURenderPass(pass);
}

void RenderState::primeRecordImage() {
  if (!recordRaster || !device.usable || recordRaster->scale() != 0) return;
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  if (!std::all_of(vram.begin(), vram.end(), [](std::uint16_t word) { return word == 0; })) return;
  SDL_GPUCommandBuffer* cmd = device.acquire();
  recordRaster->prime(cmd, static_cast<std::int32_t>(videoStatus(core).scale),
                      core.gpuDevice->tap.record().sequence, false);
  device.submit(cmd, "record image");
}

void RenderState::drawPresentPathOnce(SDL_GPUCommandBuffer* cmd) {
  const RecordRasterizer::Plane& image = recordRaster->plane(0);
  if (image.target == nullptr) return;
  // A picture of the console's usual display at the image's scale, as a record picture is planned.
  const psx::present::PixelSize sink = presentImageSize();
  psx::present::PresentInputs in;
  in.sinkWidth = static_cast<std::int32_t>(sink.width);
  in.sinkHeight = static_cast<std::int32_t>(sink.height);
  in.pictureWidth = 320;
  in.pictureHeight = 240;
  in.nativeWidth = 320;
  in.cropWidth = 320;
  in.sourceScale = image.scale >= 2 ? image.scale : 0;
  const psx::present::PresentPlan plan = psx::present::planPresent(in);
  if (!plan.build) return;
  // Into the present image alone: the clip keeps nothing of it.
  const bool clipping = clip.enabled;
  clip.enabled = false;
  buildPresentImage(cmd, plan, image.target);
  clip.enabled = clipping;
  scalePresentImage(cmd);
  clip.drawOnce(cmd, presentImage, presentSize);
}

}  // namespace psx::render
