// The device path and the present path. One display build: upload the software core's whole VRAM
// through a transfer buffer mapped with cycling, plan the present pass, draw the present image (or
// decode a small picture and leave scaling it up to whatever reads it), submit (never waiting),
// so the GPU works on the build while the show waits for its swapchain image. One show: acquire a swapchain image if there is one, compose the present
// image and the overlay onto it, submit, then drain host events and follow the fullscreen setting.

#include "runtime/psx/render/render_state.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/display_presenter.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/render/render_session.h"

namespace psx::render {
namespace {

constexpr char kStateChannel[] = "render";
constexpr psx::present::PixelSize kVramSize{1024, 512};
constexpr std::uint32_t kVramBytes = 1024 * 512 * 2;
// The largest side of a picture decoded at source size before it is scaled up.
constexpr std::int64_t kMaxDecodedSide = 4096;

// One render pass on the texture, stored; a clear makes it opaque black.
SDL_GPURenderPass* beginPass(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture, SDL_GPULoadOp load) {
  SDL_GPUColorTargetInfo target{};
  target.texture = texture;
  target.clear_color = {0, 0, 0, 1};
  target.load_op = load;
  target.store_op = SDL_GPU_STOREOP_STORE;
  return SDL_BeginGPURenderPass(cmd, &target, 1, nullptr);
}

// A pass whose one draw fills the viewport: the black shows only around a viewport that leaves
// part of the texture uncovered, so one covering it all leaves the old pixels unread.
SDL_GPURenderPass* beginPicturePass(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture, SDL_Rect viewport,
                                    psx::present::PixelSize size) {
  const bool covered = viewport.x <= 0 && viewport.y <= 0 &&
                       static_cast<std::int64_t>(viewport.x) + viewport.w >= static_cast<std::int64_t>(size.width) &&
                       static_cast<std::int64_t>(viewport.y) + viewport.h >= static_cast<std::int64_t>(size.height);
  return beginPass(cmd, texture, covered ? SDL_GPU_LOADOP_DONT_CARE : SDL_GPU_LOADOP_CLEAR);
}

double steadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void drawFullscreen(SDL_GPURenderPass* pass, SDL_Rect viewport, psx::present::PixelSize target, SDL_GPUTexture* source,
                    SDL_GPUSampler* sampler) {
  const SDL_GPUViewport view{static_cast<float>(viewport.x), static_cast<float>(viewport.y),
                             static_cast<float>(viewport.w), static_cast<float>(viewport.h), 0, 1};
  SDL_SetGPUViewport(pass, &view);
  const SDL_Rect scissor{0, 0, static_cast<int>(target.width), static_cast<int>(target.height)};
  SDL_SetGPUScissor(pass, &scissor);
  const SDL_GPUTextureSamplerBinding binding{source, sampler};
  SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
  SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
}

SDL_Rect fitInto(psx::present::PixelSize picture, psx::present::PixelSize box) {
  const auto pw = static_cast<std::int32_t>(picture.width);
  const auto ph = static_cast<std::int32_t>(picture.height);
  const auto w = static_cast<std::int32_t>(box.width);
  const auto h = static_cast<std::int32_t>(box.height);
  SDL_Rect rect{};
  if (w * ph < h * pw) {
    rect.w = w;
    rect.h = ph * w / pw;
  } else {
    rect.h = h;
    rect.w = pw * h / ph;
  }
  rect.x = (w - rect.w) / 2;
  rect.y = (h - rect.h) / 2;
  return rect;
}

RenderState::RenderState(RenderSession& owner, Core& machine, RenderDevice& renderDevice)
    : session(owner), core(machine), device(renderDevice), clip(renderDevice) {
  clip.enabled = psx::config::bug_report_clip();
}

RenderState::~RenderState() {
  if (device.gpu() == nullptr) return;
  if (RenderDevice::slowFencesWhileEnding && device.ending && pictureWork == nullptr &&
      device.usable)
    pictureWork = device.submitFenced(device.acquire(), "picture");
  // A picture still drawing when its machine goes is no stall of a run: the run's end bounds the
  // wait (the teardown's bound, or an interrupt's fallback), which names it, and past the fence's
  // budget it is only said (the device's EndingScope).
  if (pictureWork != nullptr)
    device.awaitFence(pictureWork, "picture");  // a fence goes back to SDL done
  starting_ = false;
  device.release(startWork_);
  device.release(firstShow);
  device.release(vramTexture);
  device.release(vramTransfer);
  device.release(presentImage);
  device.release(decodedImage);
  device.release(hostImage);
  device.release(hostTransfer);
  device.release(shotTexture);
  device.release(shotTransfer);
}

void RenderState::bringUp() {
  device.bringUp();
  if (overlayUp) return;
  overlayUp = true;
  if (overlay != nullptr) overlay->deviceUp(device);
}

void RenderState::newOverlayFrame() {
  if (overlay != nullptr) overlay->newFrame(device.sinkSize());
}

psx::present::PixelSize RenderState::presentImageSize() {
  return paneRouted && paneSize.width > 0 && paneSize.height > 0 ? paneSize : device.sinkSize();
}

void RenderState::buildPanes(std::span<const Pane> panes) {
  if (!device.usable || !device.presentation) return;
  bringUp();
  const psx::present::PixelSize size = presentImageSize();
  ensurePresentImage(size);
  if (presentImage == nullptr) return;
  unscaled.reset();
  SDL_GPUCommandBuffer* cmd = device.acquire();
  SDL_GPURenderPass* pass = beginPass(cmd, presentImage, SDL_GPU_LOADOP_CLEAR);
  const SDL_GPUViewport view{0, 0, static_cast<float>(size.width), static_cast<float>(size.height), 0, 1};
  SDL_SetGPUViewport(pass, &view);
  const SDL_Rect scissor{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
  SDL_SetGPUScissor(pass, &scissor);
  SDL_BindGPUGraphicsPipeline(pass, device.panePipeline);
  std::size_t drawn = 0;
  for (const Pane& pane : panes) {
    SDL_GPUTexture* texture = pane.filled ? device.filledTexture : pane.texture;
    if (texture == nullptr) continue;
    const float placement[8] = {pane.x,     pane.y, pane.width, 0, 0, pane.height, static_cast<float>(size.width),
                                static_cast<float>(size.height)};
    SDL_PushGPUVertexUniformData(cmd, 0, placement, sizeof placement);
    const float look[8] = {pane.tint[0], pane.tint[1], pane.tint[2], pane.tint[3],
                           pane.seam[0], pane.seam[1], pane.seam[2], pane.seam[3]};
    SDL_PushGPUFragmentUniformData(cmd, 0, look, sizeof look);
    const SDL_GPUTextureSamplerBinding binding{texture, device.nearestSampler};
    SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
    SDL_DrawGPUPrimitives(pass, 6, 1, 0, 0);
    drawn += 1;
  }
  SDL_EndGPURenderPass(pass);
  clipPresent(cmd);
  submitPicture(cmd, "panes build");
  viewport = {0, 0, static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height)};
  pictureToShow = true;
  finishBuild(true);
  brisel::debug("pane", "{} of {} pane(s) drawn into {}x{}", drawn, panes.size(), size.width, size.height);
}

HostPictureLayout hostPictureLayout(psx::present::PixelSize picture, psx::present::PixelSize present, bool pane) {
  const auto pw = static_cast<std::int64_t>(present.width);
  const auto ph = static_cast<std::int64_t>(present.height);
  const auto hw = static_cast<std::int64_t>(picture.width);
  const auto hh = static_cast<std::int64_t>(picture.height);
  HostPictureLayout layout;
  if (pane) {
    layout.viewport = {0, 0, static_cast<int>(pw), static_cast<int>(ph)};
    if (ph * 4 > pw * 3) {
      const std::int64_t width = hw * pw * 3 / (ph * 4);
      layout.source = {static_cast<float>((hw - width) / 2), 0, static_cast<float>(width), static_cast<float>(hh)};
    } else {
      const std::int64_t height = hh * ph * 4 / (pw * 3);
      layout.source = {0, static_cast<float>((hh - height) / 2), static_cast<float>(hw), static_cast<float>(height)};
    }
    return layout;
  }
  const std::int64_t width = pw * 3 < ph * 4 ? pw : ph * 4 / 3;
  const std::int64_t height = pw * 3 < ph * 4 ? pw * 3 / 4 : ph;
  layout.viewport = {static_cast<int>((pw - width) / 2), static_cast<int>((ph - height) / 2), static_cast<int>(width),
                     static_cast<int>(height)};
  layout.source = {0, 0, static_cast<float>(hw), static_cast<float>(hh)};
  return layout;
}

void RenderState::ensureHostImage(psx::present::PixelSize size) {
  if (hostImage != nullptr && size == hostSize) return;
  device.release(hostImage);
  device.release(hostTransfer);
  hostImage = device.makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
  hostTransfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, size.width * size.height * 4);
  hostSize = size;
}

void RenderState::buildImage(const std::uint8_t* rgba, psx::present::PixelSize size, float fade) {
  if (!device.usable || !device.presentation || size.width == 0 || size.height == 0) return;
  bringUp();
  ensureHostImage(size);
  SDL_GPUCommandBuffer* cmd = device.acquire();
  device.upload(cmd, hostTransfer, {rgba, std::size_t{size.width} * size.height * 4}, hostImage, size);
  buildHostImage(cmd, std::clamp(fade, 0.0F, 1.0F));
  submitPicture(cmd, "host image build");
  pictureToShow = true;
  finishBuild(true);
}

void RenderState::buildHostImage(SDL_GPUCommandBuffer* cmd, float fade) {
  ensurePresentImage(presentImageSize());
  if (presentImage == nullptr || hostImage == nullptr) return;
  unscaled.reset();
  const HostPictureLayout layout = hostPictureLayout(hostSize, presentSize, paneRouted);
  SDL_GPURenderPass* pass = beginPicturePass(cmd, presentImage, layout.viewport, presentSize);
  SDL_BindGPUGraphicsPipeline(pass, device.imagePipeline);
  const auto hw = static_cast<float>(hostSize.width);
  const auto hh = static_cast<float>(hostSize.height);
  const float uniforms[8] = {fade,
                             0,
                             0,
                             0,
                             layout.source[0] / hw,
                             layout.source[1] / hh,
                             layout.source[2] / hw,
                             layout.source[3] / hh};
  SDL_PushGPUFragmentUniformData(cmd, 0, uniforms, sizeof uniforms);
  drawFullscreen(pass, layout.viewport, presentSize, hostImage, device.linearSampler);
  SDL_EndGPURenderPass(pass);
  clipPresent(cmd);
  viewport = {layout.viewport.x, layout.viewport.y, layout.viewport.w, layout.viewport.h};
}

VideoStatus videoStatus(Core& core) {
  VideoStatus status;
  const std::int32_t native = core.gpuDevice->displayArea().width;
  const std::int32_t wide = psx::present::widePresentationWidth(core);
  status.pictureWidth = static_cast<std::uint32_t>(std::max(
      0, psx::present::widePresentation(core) && wide > native ? wide : native));
  std::int64_t ires = 0;
  if (RenderSession* session = psx::sessionOf<RenderSession>(core.parts)) {
    const RenderState& state = session->renderer();
    status.presentWidth = state.presentSize.width;
    status.presentHeight = state.presentSize.height;
    ires = session->internalResolution();
  }
  const std::int64_t scale = ires != 0 ? ires : (std::int64_t{status.presentHeight} + 120) / 240;
  status.scale = static_cast<std::uint32_t>(scale < 2 ? 1 : std::min<std::int64_t>(scale, status.scaleLimit));
  status.scaledWidth = status.pictureWidth * status.scale;
  status.scaledHeight = 240 * status.scale;
  return status;
}

void RenderState::latchDisplay(psx::gpu::VramRect displayed) {
  if (!recordPresents()) return;
  const psx::gpu::RecordRect clamped = psx::gpu::clampedVramRect(displayed);
  psx::present::latchRecordDisplay(core, {static_cast<std::uint32_t>(clamped.x1 - clamped.x0),
                                          static_cast<std::uint32_t>(clamped.y1 - clamped.y0)});
}

void RenderState::latchRestoredDisplay() { latchDisplay(psx::present::DisplayPresenter::presentedRect(core)); }

void RenderState::buildDisplay(psx::gpu::VramRect displayed, psx::present::ScanoutWindow scanout) {
  if (!device.usable || !device.presentation) return;
  bringUp();
  if (!rendererStart) {
    rendererStart = std::chrono::steady_clock::now();
    // A hidden window's series counts from here; a shown one's from when it appeared.
    if (!device.renderWindow().shown && !seriesStart) {
      seriesStart = rendererStart;
      session.perf().startPresentSeries(*rendererStart);
    }
  }
  startSeries();
  // The record programs take long to make on a slow driver: they are asked for with the first
  // picture, before the title draws anything (and made between the pictures shown).
  if (!recordRaster && recordPresents()) startRecords();
  latchDisplay(displayed);
  psx::gpu::VramRect rect = displayed;
  const std::int32_t wide = psx::present::widePresentationWidth(core);
  if (psx::present::widePresentation(core) && wide > displayed.width) rect.width = wide;
  displayedRect = rect;

  SDL_GPUCommandBuffer* cmd = device.acquire();
  const psx::present::PixelSize sink = presentImageSize();
  psx::present::PresentInputs in;
  in.sinkWidth = static_cast<std::int32_t>(sink.width);
  in.sinkHeight = static_cast<std::int32_t>(sink.height);
  in.x = rect.x;
  in.y = rect.y;
  in.pictureWidth = rect.width;
  in.pictureHeight = rect.height;
  in.nativeWidth = displayed.width;
  in.nativeWidthHint = session.guestPictureIsNativeWidth() ? displayed.width : 0;
  in.rgb24 = core.gpuDevice->displayArea().is24Bit ? 1 : 0;
  in.pane = paneRouted ? 1 : 0;
  in.scanLines = scanout.lines;
  in.scanOffset = scanout.firstLine;

  // The record path draws the frame presenter's record; otherwise (and for 24-bit displays) the
  // software core's VRAM is uploaded unchanged.
  const bool record = presentRecord(in);
  if (!record) {
    if (vramTexture == nullptr) {
      vramTexture = device.makeTexture(kVramSize, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
      vramTransfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, kVramBytes);
    }
    const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
    device.upload(cmd, vramTransfer,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(vram.data()),
                                                std::min<std::size_t>(vram.size_bytes(), kVramBytes)),
                  vramTexture, kVramSize);
  }

  const psx::present::PresentPlan plan = psx::present::planPresent(in);
  viewport = {plan.viewportX, plan.viewportY, plan.viewportWidth, plan.viewportHeight};
  const auto& d = plan.uniforms.disp;
  brisel::debug("present", "sink {}x{} pane={} src_ires={} rgb24={} disp={},{},{},{} viewport={},{},{},{}", sink.width,
                sink.height, paneRouted ? "yes" : "no", plan.sourceScale, in.rgb24, d[0], d[1], d[2], d[3],
                viewport[0], viewport[1], viewport[2], viewport[3]);
  if (plan.build)
    buildPresentImage(cmd, plan, record ? recordRaster->picture.texture : vramTexture);
  submitPicture(cmd, "present build");
  pictureToShow = core.gpuDevice->displayArea().enabled;
  finishBuild(plan.build);
}

void RenderState::ensurePresentImage(psx::present::PixelSize size) {
  if (size.width == 0 || size.height == 0) return;
  if (presentImage != nullptr && size == presentSize) return;
  unscaled.reset();
  device.release(presentImage);
  presentImage = device.makeTexture(size, device.presentFormat(),
                                    SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
  presentSize = size;
  brisel::info(kStateChannel, "present image {}x{}", size.width, size.height);
}

void RenderState::buildPresentImage(SDL_GPUCommandBuffer* cmd, const psx::present::PresentPlan& plan,
                                    SDL_GPUTexture* source) {
  ensurePresentImage({static_cast<std::uint32_t>(plan.sinkWidth), static_cast<std::uint32_t>(plan.sinkHeight)});
  // This build's picture replaces the one waiting to be scaled (both paths below draw or keep it).
  unscaled.reset();
  const SDL_Rect place{plan.viewportX, plan.viewportY, plan.viewportWidth, plan.viewportHeight};
  if (source == nullptr) source = vramTexture;
  // The present shader's every pixel depends only on the source position it computes, so a
  // picture with far fewer source texels than viewport pixels is decoded once per texel and then
  // scaled up by position alone; a larger one (a scaled record picture) is decoded in place.
  const auto sourceWidth = static_cast<std::int64_t>(plan.uniforms.disp[2]);
  const auto sourceHeight = static_cast<std::int64_t>(plan.uniforms.disp[3]);
  const bool decodeFirst = sourceWidth >= 1 && sourceHeight >= 1 && sourceWidth <= kMaxDecodedSide &&
                           sourceHeight <= kMaxDecodedSide &&
                           sourceWidth * sourceHeight * 2 <= std::int64_t{place.w} * place.h;
  if (decodeFirst) {
    const psx::present::PixelSize size{static_cast<std::uint32_t>(sourceWidth), static_cast<std::uint32_t>(sourceHeight)};
    if (decodedImage == nullptr || !(size == decodedSize)) {
      device.release(decodedImage);
      decodedImage = device.makeTexture(size, device.presentFormat(),
                                        SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
      decodedSize = size;
    }
    const SDL_Rect whole{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
    SDL_GPURenderPass* decode = beginPicturePass(cmd, decodedImage, whole, size);
    SDL_BindGPUGraphicsPipeline(decode, device.presentPipeline);
    SDL_PushGPUFragmentUniformData(cmd, 0, &plan.uniforms, sizeof plan.uniforms);
    drawFullscreen(decode, whole, size, source, device.nearestSampler);
    SDL_EndGPURenderPass(decode);
    const ScaledPicture picture{decodedImage, decodedSize, presentSize, place};
    // A pane reads the present image itself; the window usually sees only the show's copy of it.
    if (!paneRouted && clip.keepScaled(cmd, picture)) {
      unscaled = picture;
      return;
    }
    drawScaledPicture(device, cmd, presentImage, picture);
    clipPresent(cmd);
    return;
  }
  SDL_GPURenderPass* pass = beginPicturePass(cmd, presentImage, place, presentSize);
  SDL_BindGPUGraphicsPipeline(pass, device.presentPipeline);
  SDL_PushGPUFragmentUniformData(cmd, 0, &plan.uniforms, sizeof plan.uniforms);
  drawFullscreen(pass, place, presentSize, source, device.nearestSampler);
  SDL_EndGPURenderPass(pass);
  clipPresent(cmd);
}

void drawScaledPicture(RenderDevice& device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target,
                       const ScaledPicture& picture) {
  SDL_GPURenderPass* pass = beginPicturePass(cmd, target, picture.viewport, picture.present);
  SDL_BindGPUGraphicsPipeline(pass, device.presentScalePipeline);
  drawFullscreen(pass, picture.viewport, picture.present, picture.decoded, device.nearestSampler);
  SDL_EndGPURenderPass(pass);
}

void RenderState::scalePresentImage(SDL_GPUCommandBuffer* cmd) {
  if (!unscaled) return;
  drawScaledPicture(device, cmd, presentImage, *unscaled);
  unscaled.reset();
}

SDL_GPUTexture* RenderState::presentTexture() {
  if (unscaled && device.usable && device.gpu() != nullptr) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    scalePresentImage(cmd);
    device.submit(cmd, "present image");
  }
  return presentImage;
}

void RenderState::clipPresent(SDL_GPUCommandBuffer* cmd) {
  if (!paneRouted) clip.record(cmd, presentImage, presentSize);
}

void RenderState::submitPicture(SDL_GPUCommandBuffer* cmd, const char* what) {
  // A picture is built over one still drawing only when a capture asks for it, which may wait: the
  // last picture's fence goes back to SDL signalled, since SDL resets the fences it hands out again.
  if (pictureInFlight()) pictureWaits += 1;
  if (pictureWork != nullptr) device.awaitFence(pictureWork, what);
  pictureWork = device.submitFenced(cmd, what);
  pictureSubmittedMs = steadyMs();
}

bool RenderState::pictureInFlight() {
  if (device.gpu() == nullptr) return false;
  if (pictureLatencyMs > 0 && steadyMs() - pictureSubmittedMs < pictureLatencyMs) return true;
  return !device.signalled(pictureWork);
}

void RenderState::settlePicture() {
  if (!pictureInFlight()) return;
  pictureWaits += 1;
  if (const double left = pictureSubmittedMs + pictureLatencyMs - steadyMs(); pictureLatencyMs > 0 && left > 0)
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
  if (pictureWork != nullptr) device.awaitFence(pictureWork, "picture");
}

void RenderState::finishBuild(bool built) {
  builds += 1;
  if (!paneRouted) {
    showPending = built;
    return;
  }
  showPending = paneHost.built && paneHost.show;
  if (showPending) paneHost.built();
}

void RenderState::show() {
  if (!showPending) return;
  showPending = false;
  if (paneRouted) {
    if (paneHost.built && paneHost.show) paneHost.show();
  } else if (device.usable && device.gpu() != nullptr) {
    // Until the game shows a picture of its own (its display on), the window keeps the start's,
    // which stands for it: the show counts as the picture's, as one of the game's would.
    if (device.startShowing() && !pictureToShow) {
      keepStartMoving();
      sinkIdle.presented += 1;
    } else {
      showPresentImage(device.acquire());
    }
  }
  // The record programs are made between the pictures shown, so that none waits for more than one.
  if (recordRaster) recordRaster->pictureShown();
}

void RenderState::repaint() {
  if (!device.usable || device.gpu() == nullptr) return;
  if (device.startShowing() && !pictureToShow) {
    keepStartMoving();
    return;
  }
  // The same picture shown again: scaled into the present image once, then copied.
  SDL_GPUCommandBuffer* cmd = device.acquire();
  scalePresentImage(cmd);
  showPresentImage(cmd);
}

SDL_GPUTexture* acquireSink(SinkIdleState& state, SDL_GPUCommandBuffer* cmd, SDL_Window* window, std::uint32_t* width,
                            std::uint32_t* height) {
  SDL_GPUTexture* texture = nullptr;
  if (SDL_AcquireGPUSwapchainTexture(cmd, window, &texture, width, height) && texture != nullptr) {
    state.presented += 1;
    if (state.idle) {
      state.idle = false;
      brisel::info("sinkidle", "sink resumed (skipped {} field(s), presented {})", state.skipped, state.presented);
    }
    return texture;
  }
  state.skipped += 1;
  if (!state.idle) {
    state.idle = true;
    brisel::info("sinkidle",
                 "sink idle, no swapchain image (skipped {}, presented {}); the guest keeps running; SDL: {}",
                 state.skipped, state.presented, SDL_GetError());
  }
  return nullptr;
}

void RenderState::showPresentImage(SDL_GPUCommandBuffer* cmd) { presentOnWindow(cmd, sinkIdle); }

void RenderState::presentOnWindow(SDL_GPUCommandBuffer* cmd, SinkIdleState& sink) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SDL_GPUTexture* image = nullptr;
  GpuPerf& perf = session.perf();
  if (firstShow != nullptr && device.signalled(firstShow)) perf.painted(std::chrono::steady_clock::now());
  // The picture takes over the window from the start picture; a window that had none (no X
  // window) appears with it.
  noteStartPicture();
  endStart();
  device.endStart();
  const bool appeared = device.revealWindow("its first picture");
  startSeries();
  {
    const psx::platform::Watchdog::PresentScope driverTime;
    image = acquireSink(sink, cmd, device.sdlWindow(), &width, &height);
    if (image != nullptr) recordScreen(cmd, image, {width, height});
    if (appeared && image != nullptr) {
      firstShow = device.submitFenced(cmd, "show");
    } else {
      device.submit(cmd, "show");
    }
  }
  if (image != nullptr) {
    // Without a refresh rate from the display, a present is expected once per display field.
    double expected = device.refreshPeriodMs();
    const std::uint32_t milliHz = core.parts->timing.displayFieldRate().milliHz();
    if (!(expected > 0) && milliHz != 0) expected = 1e6 / milliHz;
    perf.presented(std::chrono::steady_clock::now(), expected, pictureToShow);
  }
  device.dropStartScreen();
  session.hostInput().drainEvents();
  device.followFullscreen();
}

void RenderState::recordScreen(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, psx::present::PixelSize size) {
  if (overlay != nullptr) overlay->prepareGpu(cmd, size);
  const bool picture = presentImage != nullptr && size.width > 0 && size.height > 0;
  SDL_GPURenderPass* pass = nullptr;
  if (picture && size == presentSize && device.presentFormat() == device.sinkFormat()) {
    // The present image fills the target pixel for pixel: a copy (or the picture not yet scaled
    // into it, drawn exactly as it would be there), with the overlay (if any) drawn over it in a
    // pass of its own.
    if (unscaled) {
      drawScaledPicture(device, cmd, target, *unscaled);
    } else {
      SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
      const SDL_GPUTextureLocation from{presentImage, 0, 0, 0, 0, 0};
      const SDL_GPUTextureLocation to{target, 0, 0, 0, 0, 0};
      SDL_CopyGPUTextureToTexture(copy, &from, &to, size.width, size.height, 1, false);
      SDL_EndGPUCopyPass(copy);
    }
    if (overlay == nullptr) return;
    pass = beginPass(cmd, target, SDL_GPU_LOADOP_LOAD);
  } else if (picture) {
    scalePresentImage(cmd);
    const SDL_Rect place = fitInto(presentSize, size);
    pass = beginPicturePass(cmd, target, place, size);
    SDL_BindGPUGraphicsPipeline(pass, device.imageToSinkPipeline);
    const float uniforms[8] = {1, 0, 0, 0, 0, 0, 1, 1};  // fade 1, the whole source
    SDL_PushGPUFragmentUniformData(cmd, 0, uniforms, sizeof uniforms);
    drawFullscreen(pass, place, size, presentImage, device.nearestSampler);
  } else {
    pass = beginPass(cmd, target, SDL_GPU_LOADOP_CLEAR);
  }
  if (overlay != nullptr) overlay->recordGpu(cmd, pass, static_cast<int>(size.width), static_cast<int>(size.height));
  SDL_EndGPURenderPass(pass);
}

}  // namespace psx::render
