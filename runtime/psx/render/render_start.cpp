// A shown window's start. The window appears at once with a picture of the program's own, drawn on
// the CPU and put on the window by this thread through a small GPU device of its own
// (StartScreen), before the start's own device is made and whatever that device does meanwhile.
// One short step at a time, between the start picture's redraws: the device is taken once its
// thread has made it, the record programs the first pictures draw with are asked for (the general
// program among them), the rest of the device and the UI are made, the record image is made and
// cleared, a picture is drawn through the present path from it once, and each record program is
// drawn once as it is made: a driver that compiles a program at its first draw (lavapipe, on the
// thread that runs the device's queue) does so now, where no picture of the window's waits behind
// it. The game's first field waits until all of it is done and the GPU has finished it; the start
// picture stays, moving, until the game shows a picture of its own, which takes over the window.

#include <algorithm>
#include <chrono>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/render/present_plan.h"
#include "runtime/psx/render/render_session.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

void RenderState::beginStart(std::string title) {
  if (!device.usable || !device.presentation || starting_) return;
  starting_ = true;
  startBegan_ = std::chrono::steady_clock::now();
  startPathDrawn_ = false;
  startSettled_ = false;
  const bool showingBefore = device.windowShowing();
  device.openWindow();
  device.beginStart(std::move(title), "Starting");
  device.beginDevice();
  // A window that shows already (a title chosen in the selector) has changed its picture now; the
  // present series counts from here.
  if (showingBefore && !seriesStart) {
    seriesStart = startBegan_;
    session.perf().startPresentSeries(*seriesStart);
    session.perf().painted(startBegan_);
  }
  startSeries();
}

void RenderState::startSeries() {
  if (seriesStart || !device.windowShowing()) return;
  seriesStart = device.renderWindow().revealedAt;
  GpuPerf& perf = session.perf();
  perf.startPresentSeries(*seriesStart);
  if (const std::optional<std::chrono::steady_clock::time_point> shown =
          device.startScreen().firstShown()) {
    perf.painted(*shown);
    perf.startPresented(device.startScreen().lastShown());
  }
  perf.windowAppearedS =
      std::chrono::duration<double>(*seriesStart - brisel::platform::program_started()).count();
}

void RenderState::stepStart(std::string doing, double done) {
  if (!starting_) return;
  device.stepStart(std::move(doing), done);
  noteStartPicture();
  // What the player does meanwhile (a close, a key) is taken in, as while the game runs.
  session.hostInput().drainEvents();
  if (!device.usable) return;
  // One step of the start's own work at a time, so that the start picture is drawn again between.
  if (device.gpu() == nullptr) {
    if (device.deviceMade()) device.finishDevice();
    return;
  }
  // The rest of the device and the UI first, a piece a step: their programs are made on this
  // thread, and the builder, once it runs, makes one after another without a pause (each taking
  // the device's lock on making a program).
  if (!device.bringUpStep()) return;
  if (!overlayUp) {
    bringUp();
    return;
  }
  if (recordPresents() && !recordRaster) {
    // The present image's size sets the scale an automatic internal resolution draws at.
    ensurePresentImage(presentImageSize());
    startRecords(true);
    recordRaster->foreseeStart();
    recordRaster->makeUnpaced(true);
    return;
  }
  if (recordRaster && !startPathDrawn_) {
    primeRecordImage();
    // The present path reads record pictures with programs of its own, compiled at their first
    // draw beside the record programs the builder makes.
    SDL_GPUCommandBuffer* cmd = device.acquire();
    drawPresentPathOnce(cmd);
    device.submit(cmd, "start");
    startPathDrawn_ = true;
    return;
  }
  SDL_GPUCommandBuffer* cmd = device.acquire();
  if (recordRaster) recordRaster->warmUp(cmd);
  // The first submission after the last of the start's own work: once it is done, so is
  // everything before it.
  const bool last =
      (recordRaster == nullptr || recordRaster->ready()) && !startSettled_ && startWork_ == nullptr;
  if (last) {
    startWork_ = device.submitFenced(cmd, "start");
  } else {
    device.submit(cmd, "start");
  }
  if (recordRaster) recordRaster->pictureShown();
}

void RenderState::endStartWork() {
  if (!recordRaster) return;
  recordRaster->makeUnpaced(false);
  // A start left makes nothing more.
  if (starting_) recordRaster->foreseeAfterStart();
}

void RenderState::leaveStart() {
  if (!starting_) return;
  starting_ = false;
  device.leaveStart();
}

void RenderState::keepStartMoving() {
  if (!device.startShowing()) return;
  device.stepStart("Starting", 1);
  noteStartPicture();
}

void RenderState::noteStartPicture() {
  if (device.startShowing() && device.startScreen().firstShown())
    session.perf().startPresented(device.startScreen().lastShown());
}

RenderState::StartProgress RenderState::startProgress() {
  StartProgress progress;
  progress.deviceUp = device.gpu() != nullptr;
  progress.broughtUp = overlayUp;
  if (recordRaster) {
    const RecordRasterizer::Foreseeing programs = recordRaster->foreseeing();
    progress.programsDone = programs.done;
    progress.programsWanted = programs.wanted;
  }
  progress.pathDrawn = progress.broughtUp && (!recordPresents() || startPathDrawn_);
  if (!startSettled_ && startWork_ != nullptr && device.signalled(startWork_)) startSettled_ = true;
  progress.settled = startSettled_;
  return progress;
}

bool RenderState::startPrepared() {
  if (!starting_ || !device.usable) return true;
  return startProgress().settled;
}

void RenderState::endStart() {
  if (!starting_) return;
  starting_ = false;
  device.release(startWork_);
  const StartScreen& screen = device.startScreen();
  if (screen.showing() && screen.firstShown())
    brisel::info(
        "render",
        "the start picture gave way to the game's {:.2f} s after it appeared (it stood still "
        "{:.0f} ms at most)",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *screen.firstShown())
            .count(),
        screen.longestStillMs());
  device.endStart();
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
