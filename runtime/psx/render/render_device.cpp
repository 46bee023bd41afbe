// The render device: bring-up in a fixed order (window, earlier fault report, device, swapchain,
// samplers, pipelines, white texture), the creation and transfer helpers every drawing part uses,
// and tear-down in reverse once the GPU is idle.

#include "runtime/psx/render/render_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/display_connection.h"
#include "runtime/psx/render/display_loss.h"
#include "runtime/psx/render/driver_cache.h"

namespace psx::render {
namespace {

constexpr char kChannel[] = "render";
constexpr psx::present::PixelSize kDefaultSink{960, 720};
constexpr std::uint32_t kMaxSinkSide = 16'384;

template <typename T>
T* created(T* handle, const char* call) {
  if (handle == nullptr) fatalSdl(call);
  return handle;
}

}  // namespace

SDL_GPUSamplerCreateInfo samplerInfo(SDL_GPUFilter filter) {
  SDL_GPUSamplerCreateInfo info{};
  info.min_filter = filter;
  info.mag_filter = filter;
  info.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
  info.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  info.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  return info;
}

namespace {

SDL_GPUShaderCreateInfo shaderInfo(const ShaderCode& code, SDL_GPUShaderStage stage) {
  SDL_GPUShaderCreateInfo info{};
  info.code_size = code.size;
  info.code = code.code;
  info.entrypoint = "main";
  info.format = SDL_GPU_SHADERFORMAT_SPIRV;
  info.stage = stage;
  info.num_samplers = code.samplers;
  info.num_storage_buffers = code.storageBuffers;
  info.num_uniform_buffers = code.uniformBuffers;
  return info;
}

}  // namespace

SDL_GPUTextureCreateInfo textureInfo(SDL_GPUTextureType type, psx::present::PixelSize size, SDL_GPUTextureFormat format,
                                     SDL_GPUTextureUsageFlags usage, std::uint32_t layers) {
  SDL_GPUTextureCreateInfo info{};
  info.type = type;
  info.format = format;
  info.usage = usage;
  info.width = size.width;
  info.height = size.height;
  info.layer_count_or_depth = layers;
  info.num_levels = 1;
  return info;
}

MappedTransfer::MappedTransfer(SDL_GPUDevice* gpuDevice, SDL_GPUTransferBuffer* transfer)
    : device(gpuDevice), buffer(transfer) {
  pointer = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device, buffer, false));
}

MappedTransfer::MappedTransfer(MappedTransfer&& other) noexcept
    : device(other.device), buffer(other.buffer), pointer(other.pointer) {
  other.pointer = nullptr;
}

MappedTransfer::~MappedTransfer() {
  if (pointer != nullptr) SDL_UnmapGPUTransferBuffer(device, buffer);
}

SDL_GPUShader* makeShader(SDL_GPUDevice* device, const ShaderCode& code, SDL_GPUShaderStage stage) {
  const SDL_GPUShaderCreateInfo info = shaderInfo(code, stage);
  return created(SDL_CreateGPUShader(device, &info), "SDL_CreateGPUShader");
}

RenderDevice::RenderDevice() = default;

RenderDevice::~RenderDevice() {
  start_.end();
  joinMaking();
  // Nothing of a display server that went away is closed: the process's end frees it.
  const bool displayGone = displayLost().has_value();
  if (device == nullptr) {
    // A start left before its device was made (or one that never made a window).
    if (window.window != nullptr && !displayGone) {
      forgetDisplayLoss();
      driverHold_.letGo();
      window.destroy();
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return;
  }
  // Neither wait below has a budget of its own: the end of the run bounds them (the watchdog's
  // teardown bound, or an interrupt's fallback), and names what it was waiting for.
  {
    const psx::platform::Watchdog::WaitScope gpu("the GPU to finish its last work");
    SDL_WaitForGPUIdle(device);
  }
  for (CopyInFlight& copy : copies) {
    if (copy.fence != nullptr) release(copy.fence);
  }
  copies.clear();
  for (SDL_GPUFence*& fence : abandonedFences) {
    if (SDL_QueryGPUFence(device, fence)) release(fence);
  }
  attached.reset();
  release(presentPipeline);
  release(presentScalePipeline);
  release(imagePipeline);
  release(clipPipeline);
  release(imageToSinkPipeline);
  release(panePipeline);
  release(filledTexture);
  SDL_ReleaseGPUSampler(device, nearestSampler);
  SDL_ReleaseGPUSampler(device, linearSampler);
  nearestSampler = linearSampler = nullptr;
  const psx::platform::Watchdog::WaitScope display(
      "the GPU device and the display server to close the window");
  if (claimed) window.releaseDevice(device);
  SDL_DestroyGPUDevice(device);
  device = nullptr;
  if (displayGone) {
    brisel::info(kChannel, "device released; the window went with its display server");
    return;
  }
  forgetDisplayLoss();
  driverHold_.letGo();
  window.destroy();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  brisel::info(kChannel, "device and window released");
}

psx::present::PixelSize RenderDevice::sinkSize() {
  if (window.window != nullptr) return window.pixelSize();
  if (headlessSink.width != 0) return headlessSink;
  headlessSink = kDefaultSink;
  const std::string text = psx::config::present_sink();
  const auto pair = psx::config::parsePair(text, {'x', 10});
  if (pair && pair->first >= 1 && pair->first <= kMaxSinkSide && pair->second >= 1 && pair->second <= kMaxSinkSide) {
    headlessSink = {pair->first, pair->second};
    sinkGiven = true;
  } else if (pair) {
    brisel::warn(kChannel, "KESTRUN_PRESENT_SINK=\"{}\" is out of range (each side 1 to {}), using {}x{}", text,
                 kMaxSinkSide, kDefaultSink.width, kDefaultSink.height);
  } else if (!text.empty()) {
    brisel::warn(kChannel, "KESTRUN_PRESENT_SINK=\"{}\" is not WxH, using {}x{}", text, kDefaultSink.width,
                 kDefaultSink.height);
  }
  return headlessSink;
}

void RenderDevice::openWindow() {
  if (window.window != nullptr) return;
  switchOffUnusableDriverCache();
  {
    // A start that hangs here (an X server that does not answer) is no GPU start.
    const psx::platform::Watchdog::WaitScope display("the display server (the video start and the window)");
    // What a start waits for while the display server takes long, said before it.
    brisel::info(kChannel, "starting the video and the window");
    preferReachableVideoDriver();
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
      // Every picture is drawn in a window, a hidden one when none is shown, so a run needs a display.
      brisel::last_words(kChannel,
                         fmt::format("SDL_Init(VIDEO) failed: {}. Every run draws its pictures in a window (a hidden "
                                     "one when KESTRUN_SHOW_WINDOW is off), so it needs a display: run it in a "
                                     "desktop session, or start a virtual X server (for example Xvfb :99) and set "
                                     "DISPLAY=:99.",
                                     SDL_GetError()));
      std::exit(2);
    }
    // Before any device: the start picture's, the start's own and SDL's probes before each find the
    // driver loaded.
    driverHold_.take();
    const psx::present::PixelSize size = sinkSize();
    window.create(shown(), windowTitle != nullptr ? windowTitle : "kestrun (untitled game)", size, !sinkGiven);
    watchDisplayLoss(window.window);
  }
  reportRecordedFault();
}

void RenderDevice::beginDevice() {
  if (device != nullptr || making != nullptr) return;
  openWindow();
  psx::platform::Watchdog::gpuStarting();
  brisel::info(kChannel, "making the GPU device");
  making = std::make_unique<DeviceMaking>();
  DeviceMaking* job = making.get();
  const bool validation = psx::config::gpu_validation();
  job->thread = brisel::platform::thread_without_interrupts([job, validation] {
    job->made = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, validation, nullptr);
    job->madeAt = std::chrono::steady_clock::now();
    if (job->made == nullptr) {
      job->error = SDL_GetError();
    } else {
      const char* driver = SDL_GetGPUDeviceDriver(job->made);
      brisel::info(kChannel, "SDL_GPU device up (driver: {})",
                   driver != nullptr ? driver : "(null)");
    }
    // SDL keeps an error text per thread that calls it; a thread SDL did not start frees its own.
    SDL_CleanupTLS();
    job->ended.store(true, std::memory_order_release);
  });
}

bool RenderDevice::deviceMade() const {
  return device != nullptr || (making != nullptr && making->ended.load(std::memory_order_acquire));
}

void RenderDevice::joinMaking() {
  if (making == nullptr) return;
  {
    const psx::platform::Watchdog::WaitScope made("the GPU device's creation");
    if (making->thread.joinable()) making->thread.join();
  }
  if (device == nullptr && making->made != nullptr) {
    device = making->made;
    deviceUp = making->madeAt;
  }
}

void RenderDevice::finishDevice() {
  if (device != nullptr || making == nullptr) return;
  joinMaking();
  if (device == nullptr) fatalSdl("SDL_CreateGPUDevice", making->error.c_str());
  // While the start picture has the window, the device takes it only for the first picture of its
  // own (endStart); the window's pixels are those the start picture's device found.
  if (start_.showing()) {
    window.swapchainFormat = start_.windowFormat();
  } else {
    window.claim(device);
    claimed = true;
  }
  const SDL_GPUTextureFormat sink = window.swapchainFormat;
  presentImageFormat =
      sink == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM || sink == SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM
          ? sink
          : SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
}

void RenderDevice::bringUpWindow() {
  if (device != nullptr) return;
  openWindow();
  // A shown window appears at once, with the program's own picture, as at every start.
  if (!window.revealed) beginStart(windowTitle != nullptr ? windowTitle : "kestrun", "Starting");
  beginDevice();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point nextReport = began + std::chrono::seconds(5);
  while (!deviceMade()) {
    // A wait that lasts is said, as a start says it.
    if (Clock::now() >= nextReport) {
      brisel::info(kChannel, "the GPU device has been in the making for {:.0f} s",
                   std::chrono::duration<double>(Clock::now() - began).count());
      nextReport += std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finishDevice();
}

void RenderDevice::beginStart(std::string title, std::string doing) {
  if (!shown() || window.window == nullptr) return;
  if (start_.showing()) {
    start_.retitle(std::move(title), std::move(doing));
    return;
  }
  if (claimed && window.revealed) {
    // Its last present may still be on its way: released, the window takes none any more.
    const psx::platform::Watchdog::WaitScope released("the GPU device to let go of the window");
    SDL_WaitForGPUIdle(device);
    window.releaseDevice(device);
    claimed = false;
  }
  // The display server's show and the first picture on it: a display server that does not answer
  // is no GPU start.
  const psx::platform::Watchdog::WaitScope display("the display server (the window's show)");
  if (!start_.begin(window.window, std::move(title), std::move(doing))) {
    if (device != nullptr && !claimed) {
      window.claim(device);
      claimed = true;
    }
    return;
  }
  if (!window.revealed) {
    // Mapped in the start picture's ground, which its first picture then draws on.
    paintWindowGround(window.window, StartPicture::kBackground);
    window.reveal("the program's own picture");
  }
  start_.show();
  // The start's own device is made meanwhile, once the first picture is on its way: on a busy
  // machine its making would take the processor that picture needs. Its making and the start
  // picture's device's do not overlap: SDL loads the driver for the first, and counts the second's
  // use of it unguarded.
  beginDevice();
}

void RenderDevice::endStart() {
  if (!start_.showing()) return;
  start_.letGo();
  if (!displayLost()) paintWindowGround(window.window, nullptr);
  if (device == nullptr || claimed) return;
  const SDL_GPUTextureFormat assumed = window.swapchainFormat;
  window.claim(device);
  claimed = true;
  // The same window on the same driver has the same pixels; should it not, the program that draws
  // onto it is made again for the format it has.
  if (window.swapchainFormat != assumed && imageToSinkPipeline != nullptr) {
    brisel::info(kChannel, "the window's pixels changed with its device: its program is made again");
    release(imageToSinkPipeline);
    imageToSinkPipeline =
        makePipeline(kFullscreenVertex, kImageFragment, window.swapchainFormat, nullptr, nullptr, nullptr);
  }
}

void RenderDevice::dropStartScreen() { start_.end(); }

void RenderDevice::leaveStart() {
  start_.end();
  if (window.window != nullptr && window.revealed && !displayLost()) SDL_HideWindow(window.window);
}

void RenderDevice::bringUp() {
  while (!bringUpStep()) {
  }
}

bool RenderDevice::bringUpStep() {
  if (filledTexture != nullptr) return true;
  bringUpWindow();
  // One object a step, each made on this thread (a driver may compile a program as it is made).
  if (nearestSampler == nullptr) {
    const SDL_GPUSamplerCreateInfo nearest = samplerInfo(SDL_GPU_FILTER_NEAREST);
    nearestSampler = created(SDL_CreateGPUSampler(device, &nearest), "SDL_CreateGPUSampler");
    const SDL_GPUSamplerCreateInfo linear = samplerInfo(SDL_GPU_FILTER_LINEAR);
    linearSampler = created(SDL_CreateGPUSampler(device, &linear), "SDL_CreateGPUSampler");
    return false;
  }
  const auto make = [this](SDL_GPUGraphicsPipeline*& pipeline, const ShaderCode& vertex,
                           const ShaderCode& fragment, SDL_GPUTextureFormat colour,
                           const SDL_GPUColorTargetBlendState* blend = nullptr) {
    if (pipeline != nullptr) return false;
    pipeline = makePipeline(vertex, fragment, colour, blend, nullptr, nullptr);
    return true;
  };
  SDL_GPUColorTargetBlendState over{};
  over.enable_blend = true;
  over.src_color_blendfactor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
  over.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  over.color_blend_op = SDL_GPU_BLENDOP_ADD;
  over.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  over.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  over.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
  if (make(presentPipeline, kFullscreenVertex, kPresentFragment, presentImageFormat) ||
      make(presentScalePipeline, kFullscreenVertex, kPresentScaleFragment, presentImageFormat) ||
      make(imagePipeline, kFullscreenVertex, kImageFragment, presentImageFormat) ||
      make(clipPipeline, kFullscreenVertex, kImageFragment, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM) ||
      make(imageToSinkPipeline, kFullscreenVertex, kImageFragment, window.swapchainFormat) ||
      make(panePipeline, kPaneVertex, kPaneFragment, presentImageFormat, &over))
    return false;
  const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  filledTexture = makeFilledTexture({1, 1}, white);
  brisel::info(kChannel, "renderer up");
  return true;
}

SDL_GPUGraphicsPipeline* RenderDevice::makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                                    SDL_GPUTextureFormat colour,
                                                    const SDL_GPUColorTargetBlendState* blend,
                                                    const SDL_GPUVertexInputState* input, const DepthTarget* depth) {
  CreateFailure failure;
  SDL_GPUGraphicsPipeline* pipeline = makePipeline(vertex, fragment, colour, blend, input, depth, failure);
  if (pipeline == nullptr) fatalSdl(failure.call.c_str(), failure.error.c_str());
  return pipeline;
}

SDL_GPUGraphicsPipeline* RenderDevice::makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                                    SDL_GPUTextureFormat colour,
                                                    const SDL_GPUColorTargetBlendState* blend,
                                                    const SDL_GPUVertexInputState* input, const DepthTarget* depth,
                                                    CreateFailure& failure) {
  const std::lock_guard making(pipelineMaking);
  return makePipelineOn(device, vertex, fragment, colour, blend, input, depth, failure);
}

SDL_GPUGraphicsPipeline* makePipelineOn(SDL_GPUDevice* device, const ShaderCode& vertex, const ShaderCode& fragment,
                                        SDL_GPUTextureFormat colour, const SDL_GPUColorTargetBlendState* blend,
                                        const SDL_GPUVertexInputState* input, const RenderDevice::DepthTarget* depth,
                                        RenderDevice::CreateFailure& failure) {
  const SDL_GPUShaderCreateInfo vertexInfo = shaderInfo(vertex, SDL_GPU_SHADERSTAGE_VERTEX);
  SDL_GPUShader* vs = SDL_CreateGPUShader(device, &vertexInfo);
  if (vs == nullptr) {
    failure = {"SDL_CreateGPUShader", SDL_GetError()};
    return nullptr;
  }
  const SDL_GPUShaderCreateInfo fragmentInfo = shaderInfo(fragment, SDL_GPU_SHADERSTAGE_FRAGMENT);
  SDL_GPUShader* fs = SDL_CreateGPUShader(device, &fragmentInfo);
  if (fs == nullptr) {
    failure = {"SDL_CreateGPUShader", SDL_GetError()};
    SDL_ReleaseGPUShader(device, vs);
    return nullptr;
  }
  SDL_GPUColorTargetDescription target{};
  target.format = colour;
  if (blend != nullptr) target.blend_state = *blend;
  SDL_GPUGraphicsPipelineCreateInfo info{};
  info.vertex_shader = vs;
  info.fragment_shader = fs;
  if (input != nullptr) info.vertex_input_state = *input;
  info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
  info.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
  info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
  info.rasterizer_state.front_face = SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE;
  info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
  info.target_info.color_target_descriptions = &target;
  info.target_info.num_color_targets = 1;
  if (depth != nullptr) {
    info.depth_stencil_state = depth->state;
    info.target_info.depth_stencil_format = depth->format;
    info.target_info.has_depth_stencil_target = true;
  }
  SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(device, &info);
  if (pipeline == nullptr) failure = {"SDL_CreateGPUGraphicsPipeline", SDL_GetError()};
  SDL_ReleaseGPUShader(device, vs);
  SDL_ReleaseGPUShader(device, fs);
  return pipeline;
}

SDL_GPUSampler* RenderDevice::makeSampler(SDL_GPUFilter filter) {
  const SDL_GPUSamplerCreateInfo info = samplerInfo(filter);
  return created(SDL_CreateGPUSampler(device, &info), "SDL_CreateGPUSampler");
}

SDL_GPUTexture* RenderDevice::makeTexture(psx::present::PixelSize size, SDL_GPUTextureFormat format,
                                          SDL_GPUTextureUsageFlags usage) {
  const SDL_GPUTextureCreateInfo info = textureInfo(SDL_GPU_TEXTURETYPE_2D, size, format, usage);
  return created(SDL_CreateGPUTexture(device, &info), "SDL_CreateGPUTexture");
}

SDL_GPUTexture* RenderDevice::makeFilledTexture(psx::present::PixelSize size, std::span<const std::uint8_t> rgba) {
  SDL_GPUTexture* texture =
      makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
  SDL_GPUTransferBuffer* transfer =
      makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, static_cast<std::uint32_t>(rgba.size()));
  SDL_GPUCommandBuffer* cmd = acquire();
  upload(cmd, transfer, rgba, texture, size);
  submit(cmd, "texture upload");
  release(transfer);
  return texture;
}

SDL_GPUTransferBuffer* RenderDevice::makeTransferBuffer(SDL_GPUTransferBufferUsage usage, std::uint32_t bytes) {
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = usage;
  info.size = bytes;
  return created(SDL_CreateGPUTransferBuffer(device, &info), "SDL_CreateGPUTransferBuffer");
}

SDL_GPUCommandBuffer* RenderDevice::acquire() {
  return created(SDL_AcquireGPUCommandBuffer(device), "SDL_AcquireGPUCommandBuffer");
}

void RenderDevice::upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer, SDL_GPUTexture* texture,
                          psx::present::PixelSize size) {
  uploadRows(cmd, buffer, 0, texture, size.width, 0, size.height);
}

void RenderDevice::uploadRows(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer,
                              std::uint32_t offset, SDL_GPUTexture* texture, std::uint32_t width,
                              std::uint32_t firstRow, std::uint32_t rows) {
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTextureTransferInfo source{};
  source.transfer_buffer = buffer;
  source.offset = offset;
  source.pixels_per_row = width;
  source.rows_per_layer = rows;
  SDL_GPUTextureRegion region{};
  region.texture = texture;
  region.y = firstRow;
  region.w = width;
  region.h = rows;
  region.d = 1;
  SDL_UploadToGPUTexture(pass, &source, &region, false);
  SDL_EndGPUCopyPass(pass);
}

void RenderDevice::upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer,
                          std::span<const std::uint8_t> bytes, SDL_GPUTexture* texture,
                          psx::present::PixelSize size) {
  void* mapped = SDL_MapGPUTransferBuffer(device, buffer, true);
  if (mapped == nullptr) fatalSdl("SDL_MapGPUTransferBuffer");
  std::memcpy(mapped, bytes.data(), bytes.size());
  SDL_UnmapGPUTransferBuffer(device, buffer);
  upload(cmd, buffer, texture, size);
}

MappedTransfer RenderDevice::download(SDL_GPUTexture* texture, SDL_Rect rect, SDL_GPUTransferBuffer* buffer,
                                      const char* what) {
  SDL_GPUCommandBuffer* cmd = acquire();
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTextureRegion region{};
  region.texture = texture;
  region.x = static_cast<Uint32>(rect.x);
  region.y = static_cast<Uint32>(rect.y);
  region.w = static_cast<Uint32>(rect.w);
  region.h = static_cast<Uint32>(rect.h);
  region.d = 1;
  SDL_GPUTextureTransferInfo target{};
  target.transfer_buffer = buffer;
  target.pixels_per_row = static_cast<Uint32>(rect.w);
  target.rows_per_layer = static_cast<Uint32>(rect.h);
  downloadInto(cmd, pass, region, target);
  SDL_EndGPUCopyPass(pass);
  if (!submit(cmd, what)) return {};
  return readBack(buffer, what);
}

void RenderDevice::downloadInto(SDL_GPUCommandBuffer* cmd, SDL_GPUCopyPass* pass, const SDL_GPUTextureRegion& region,
                                const SDL_GPUTextureTransferInfo& target) {
  recordedDownloads.push_back({cmd, target.transfer_buffer});
  SDL_DownloadFromGPUTexture(pass, &region, &target);
}

std::vector<SDL_GPUTransferBuffer*> RenderDevice::takeDownloads(SDL_GPUCommandBuffer* cmd) {
  std::vector<SDL_GPUTransferBuffer*> buffers;
  for (const RecordedDownload& download : recordedDownloads) {
    if (download.cmd == cmd && std::find(buffers.begin(), buffers.end(), download.buffer) == buffers.end())
      buffers.push_back(download.buffer);
  }
  std::erase_if(recordedDownloads, [cmd](const RecordedDownload& download) { return download.cmd == cmd; });
  return buffers;
}

MappedTransfer RenderDevice::readBack(SDL_GPUTransferBuffer* buffer, const char* what) {
  // The wait before the buffer is mapped: every submission with a download into it, oldest first.
  // One whose wait runs out keeps its place, without a fence.
  const auto into = [buffer](const CopyInFlight& copy) {
    return std::find(copy.buffers.begin(), copy.buffers.end(), buffer) != copy.buffers.end();
  };
  bool finished = true;
  for (CopyInFlight& copy : copies) {
    if (!into(copy) || copy.fence == nullptr) continue;
    if (awaitFence(copy.fence, what)) {
      copy.buffers.clear();
    } else {
      finished = false;
    }
  }
  std::erase_if(copies, [](const CopyInFlight& copy) { return copy.buffers.empty(); });
  if (!finished) return {};
  // The check: mapped in place only with no copy of it left that may still read or write it.
  if (const std::size_t left = copiesInFlight(buffer); left != 0) {
    brisel::error(
        kChannel,
        "{}: nothing is read back: {} copy(s) of its transfer buffer may still be running", what,
        left);
    return {};
  }
  return MappedTransfer(device, buffer);
}

std::size_t RenderDevice::copiesInFlight(SDL_GPUTransferBuffer* buffer) const {
  return static_cast<std::size_t>(std::count_if(copies.begin(), copies.end(), [&](const CopyInFlight& copy) {
    return std::find(copy.buffers.begin(), copy.buffers.end(), buffer) != copy.buffers.end();
  }));
}

void RenderDevice::release(SDL_GPUGraphicsPipeline*& pipeline) {
  if (pipeline != nullptr) SDL_ReleaseGPUGraphicsPipeline(device, pipeline);
  pipeline = nullptr;
}

void RenderDevice::release(SDL_GPUTexture*& texture) {
  if (texture != nullptr) SDL_ReleaseGPUTexture(device, texture);
  texture = nullptr;
}

void RenderDevice::release(SDL_GPUTransferBuffer*& buffer) {
  if (buffer == nullptr) return;
  // SDL keeps a released buffer until its copies are done; the fence of a submission that copies
  // into no other buffer goes with the device's abandoned ones, released when the device goes.
  for (CopyInFlight& copy : copies) {
    std::erase(copy.buffers, buffer);
    if (copy.buffers.empty() && copy.fence != nullptr) abandonedFences.push_back(copy.fence);
  }
  std::erase_if(copies, [](const CopyInFlight& copy) { return copy.buffers.empty(); });
  SDL_ReleaseGPUTransferBuffer(device, buffer);
  buffer = nullptr;
}

void RenderDevice::release(SDL_GPUBuffer*& buffer) {
  if (buffer != nullptr) SDL_ReleaseGPUBuffer(device, buffer);
  buffer = nullptr;
}

void RenderDevice::release(SDL_GPUFence*& fence) {
  if (fence != nullptr) SDL_ReleaseGPUFence(device, fence);
  fence = nullptr;
}

}  // namespace psx::render
