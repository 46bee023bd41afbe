#pragma once
// The process's one window and SDL3 GPU device, and everything every drawing part shares: two
// samplers, the present path's five pipelines, a 1x1 white texture, the creation, upload, download
// and release operations, and the GPU-fault latch with the submission operations. The emulated
// GPU knows nothing of it: the renderer sees the guest's pictures only as VRAM and frame records.
//
// Created empty and brought up by the first picture. Every creation failure is fatal (status 2),
// so callers never see a null handle; a refused submission or a fence that never signals latches
// the renderer off for the rest of the process instead.

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/gpu/pixel_size.h"
#include "runtime/psx/render/driver_hold.h"
#include "runtime/psx/render/overlay_hook.h"
#include "runtime/psx/render/render_window.h"
#include "runtime/psx/render/shader_code.h"
#include "runtime/psx/render/start_screen.h"

namespace psx::render {

// Why the renderer latched off. asked: a debug command asked for a GPU fault; nothing failed.
enum class FaultCause : std::uint8_t { gpuFault = 0, drawListCycle = 1, asked = 2 };

// Where a fault asked for by a debug command happened, as its notices name it.
inline constexpr char kAskedFaultWhere[] = "the gpufault debug command";

// "GPU fault", "draw-list cycle", "GPU fault asked for", or "?".
inline std::string_view faultCauseName(FaultCause cause) {
  switch (cause) {
    case FaultCause::gpuFault: return "GPU fault";
    case FaultCause::drawListCycle: return "draw-list cycle";
    case FaultCause::asked: return "GPU fault asked for";
  }
  return "?";
}

// What the player is told for the cause.
inline std::string_view faultCauseText(FaultCause cause) {
  switch (cause) {
    case FaultCause::gpuFault:
      return "The graphics device failed and the game cannot draw any more, so it will close.";
    case FaultCause::drawListCycle:
      return "The game asked to draw a list that never ends, which hangs a PlayStation, so it will close.";
    case FaultCause::asked:
      return "A GPU fault was asked for with the gpufault debug command, so the game will close as it does when the "
             "graphics device fails.";
  }
  return "?";
}

// The latched draw fault: the session ends and the player is told.
struct DrawFaultLatch {
  bool latched = false;
  FaultCause cause = FaultCause::gpuFault;
  std::string detail;  // "{cause} at {where}: {detail}"
};

// A transfer buffer mapped in place to read what a copy wrote into it, unmapped when the owner
// goes; the buffer itself stays the caller's. Only RenderDevice::readBack makes one, once every
// download into the buffer has finished.
class MappedTransfer {
 public:
  MappedTransfer() = default;
  MappedTransfer(MappedTransfer&& other) noexcept;
  MappedTransfer& operator=(MappedTransfer&&) = delete;
  MappedTransfer(const MappedTransfer&) = delete;
  ~MappedTransfer();

  const std::uint8_t* data() const { return pointer; }

 private:
  friend class RenderDevice;
  MappedTransfer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* buffer);

  SDL_GPUDevice* device = nullptr;
  SDL_GPUTransferBuffer* buffer = nullptr;
  std::uint8_t* pointer = nullptr;
};

SDL_GPUShader* makeShader(SDL_GPUDevice* device, const ShaderCode& code, SDL_GPUShaderStage stage);

// The create info of a one-level texture; `layers` is the layer count of an array texture.
SDL_GPUTextureCreateInfo textureInfo(SDL_GPUTextureType type, psx::present::PixelSize size, SDL_GPUTextureFormat format,
                                     SDL_GPUTextureUsageFlags usage, std::uint32_t layers = 1);
// The create info of the device's samplers: the filter given, nearest mipmaps, clamped to the edge.
SDL_GPUSamplerCreateInfo samplerInfo(SDL_GPUFilter filter);

class RenderDevice {
 public:
  struct DepthTarget {
    SDL_GPUTextureFormat format = SDL_GPU_TEXTUREFORMAT_INVALID;
    SDL_GPUDepthStencilState state{};
  };

  RenderDevice();
  ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  // Creates window, device, samplers, pipelines and the white texture once.
  void bringUp();
  // The same a piece at a time (the window and the device at once, then one object a call), for a
  // start that does other work between: true once all of it is made.
  bool bringUpStep();
  // Its first part, in three steps that a start takes one at a time between its own: the window (a
  // window to be shown appears at once, with the start picture: see StartScreen); the GPU device,
  // made on a thread of its own, so that the process does not wait on the driver meanwhile; and the
  // window claimed by the device once it is made. bringUpWindow takes all three and waits for the
  // device (the log saying every few seconds what it waits for).
  void openWindow();
  void beginDevice();
  // Whether the GPU device's making has ended (made, or failed: finishDevice ends the process
  // then).
  bool deviceMade() const;
  // Takes the device made and claims the window for it, once; while the start picture has the
  // window, the claim waits for endStart.
  void finishDevice();
  void bringUpWindow();
  // When the GPU device was made (the log's "SDL_GPU device up").
  std::chrono::steady_clock::time_point deviceUpAt() const { return deviceUp; }

  // A start's picture on a shown window from now until endStart (see StartScreen), saying the title
  // and what is being prepared. A window whose pictures came from the GPU device (the selector's)
  // is released from it first, so that no present of its lands over the start picture, and is
  // claimed again by endStart; a window that has not appeared yet appears with it, the device's
  // own making begun meanwhile. Nothing without a shown window, or where the start picture cannot
  // have the window (its first picture of the GPU's shows it then).
  void beginStart(std::string title, std::string doing);
  // Says what the start is preparing and how much of it is done (see StartScreen::step).
  void stepStart(std::string doing, double done) { start_.step(std::move(doing), done); }
  // The GPU's pictures take over the window: the start picture's device lets it go, and this
  // device claims it for its first picture.
  void endStart();
  // Once that picture is on its way: the start picture's device goes.
  void dropStartScreen();
  // The start is left: the start picture ends and the window is hidden at once, whatever the
  // device is still making.
  void leaveStart();
  bool startShowing() const { return start_.showing(); }
  const StartScreen& startScreen() const { return start_; }
  // A visible window is in use: the device is usable and KESTRUN_SHOW_WINDOW is on.
  bool shown() const { return usable && psx::config::show_window(); }
  // The window's size in pixels once it exists; before, the headless sink (KESTRUN_PRESENT_SINK
  // or 960x720), parsed once.
  psx::present::PixelSize sinkSize();
  SDL_GPUTextureFormat sinkFormat() const { return window.swapchainFormat; }
  // The format of the present image and of the pipelines that draw into it: the sink's own when it
  // is 8-bit RGBA or BGRA, so a present image of the sink's size is copied onto the sink as it is,
  // else R8G8B8A8 (drawn onto the sink through the image-to-sink pipeline).
  SDL_GPUTextureFormat presentFormat() const { return presentImageFormat; }

  // What the overlay's drawing reaches, read-only.
  SDL_GPUDevice* gpu() const { return device; }
  SDL_Window* sdlWindow() const { return window.window; }
  const RenderWindow& renderWindow() const { return window; }
  double refreshPeriodMs() const { return window.refreshPeriodMs.load(std::memory_order_relaxed); }
  // What the UI keeps on this device (its set-up, made by the overlay's bring-up on a shown
  // window); null before and without one.
  DeviceAttachment* attachment() const { return attached.get(); }
  void attach(std::unique_ptr<DeviceAttachment> made) { attached = std::move(made); }
  // Applies the saved fullscreen setting to a shown window when it changed.
  void followFullscreen() { window.followFullscreen(); }
  // A window made to be shown that has appeared.
  bool windowShowing() const { return window.window != nullptr && window.shown && window.revealed; }
  // Shows a window made to be shown that has not appeared, with the picture named (for the log);
  // true when this call did.
  bool revealWindow(const char* with) { return window.reveal(with); }

  SDL_GPUGraphicsPipeline* makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                        SDL_GPUTextureFormat colour, const SDL_GPUColorTargetBlendState* blend,
                                        const SDL_GPUVertexInputState* input, const DepthTarget* depth);
  // The same from any thread, for the pipeline builder's: a failure returns null with the SDL call
  // that failed and SDL's error text, and leaves ending the process to the thread that asked.
  // Pipelines are made one at a time: SDL's Vulkan back end keeps the layouts its pipelines share
  // in tables that two creations at once corrupt (a later pipeline then names a layout that does
  // not exist, and binding it crashes).
  struct CreateFailure {
    std::string call;
    std::string error;
  };
  SDL_GPUGraphicsPipeline* makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                        SDL_GPUTextureFormat colour, const SDL_GPUColorTargetBlendState* blend,
                                        const SDL_GPUVertexInputState* input, const DepthTarget* depth,
                                        CreateFailure& failure);
  SDL_GPUSampler* makeSampler(SDL_GPUFilter filter);
  SDL_GPUTexture* makeTexture(psx::present::PixelSize size, SDL_GPUTextureFormat format,
                              SDL_GPUTextureUsageFlags usage);
  SDL_GPUTexture* makeFilledTexture(psx::present::PixelSize size, std::span<const std::uint8_t> rgba);
  SDL_GPUTransferBuffer* makeTransferBuffer(SDL_GPUTransferBufferUsage usage, std::uint32_t bytes);
  SDL_GPUCommandBuffer* acquire();
  void upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer, SDL_GPUTexture* texture,
              psx::present::PixelSize size);
  // One copy pass that uploads rows of the texture, its full width, from the buffer at the offset.
  void uploadRows(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer, std::uint32_t offset,
                  SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t firstRow,
                  std::uint32_t rows);
  // Maps the buffer with cycling (never waiting for its last use), copies the bytes, uploads.
  void upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* buffer, std::span<const std::uint8_t> bytes,
              SDL_GPUTexture* texture, psx::present::PixelSize size);
  // Downloads the rectangle and reads it back (readBack); empty when the GPU refused or timed out.
  MappedTransfer download(SDL_GPUTexture* texture, SDL_Rect rect, SDL_GPUTransferBuffer* buffer, const char* what);

  // Transfer buffers mapped in place. A buffer mapped without cycling is the very memory the GPU
  // copies from or into, so it is mapped only once every copy that uses it has finished. Uploads
  // map with cycling (SDL then hands out memory no copy uses); a download's buffer is read in
  // place, so every download is recorded here (downloadInto, the one caller of SDL's download), and
  // whichever way its command buffer is submitted the device keeps the submission's fence with the
  // buffer: `submit` then takes a fence too, and a wait that runs out (`submitAndWait`) leaves the
  // buffer unread for good. readBack waits for every fence kept with the buffer before it maps it,
  // and checks that none is left. The thread sanitizer sees a driver's side of a copy only where
  // the driver copies through the C library's memory functions.
  // Records a download of the region into the transfer buffer on the copy pass of `cmd`.
  void downloadInto(SDL_GPUCommandBuffer* cmd, SDL_GPUCopyPass* pass, const SDL_GPUTextureRegion& region,
                    const SDL_GPUTextureTransferInfo& target);
  // The buffer mapped in place once its copies have finished; empty when the GPU refused or timed
  // out, or when a copy of the buffer is still not known to have finished (an error line says so;
  // a buffer whose copy missed its budget is never mapped again).
  MappedTransfer readBack(SDL_GPUTransferBuffer* buffer, const char* what);
  // Copies submitted with the buffer that are not known to have finished.
  std::size_t copiesInFlight(SDL_GPUTransferBuffer* buffer) const;
  void release(SDL_GPUGraphicsPipeline*& pipeline);
  void release(SDL_GPUTexture*& texture);
  void release(SDL_GPUTransferBuffer*& buffer);
  void release(SDL_GPUBuffer*& buffer);
  void release(SDL_GPUFence*& fence);

  // Submission and faults.
  bool submit(SDL_GPUCommandBuffer* cmd, const char* what);
  // Submits and waits for the fence as awaitFence does.
  bool submitAndWait(SDL_GPUCommandBuffer* cmd, const char* what);
  // Submits and hands over the submission's fence, never waiting; null when the GPU refused the
  // work (the fault is latched as by `submit`). The device keeps no fence of it, so a download
  // recorded on `cmd` is never read back (an error line says so).
  SDL_GPUFence* submitFenced(SDL_GPUCommandBuffer* cmd, const char* what);
  // Polls the fence every 1 ms and releases it once signalled. Its budget (fenceBudgetMs) is
  // counted on the process's running clock, so a process stopped or starved meanwhile is not
  // taken for a GPU that failed; every kFenceSayEveryMs of the wait the log says what it waits
  // for. A time-out latches the fault and leaves the fence with the device (abandonedFences).
  // Either way the caller's pointer is cleared.
  bool awaitFence(SDL_GPUFence*& fence, const char* what);
  // Whether the work behind the fence is done (released then); no fence counts as done. Never waits.
  bool signalled(SDL_GPUFence*& fence);
  // Latches the renderer off for the rest of the process; later faults change nothing. Inline: the
  // ordering-table walk in the machine latches a draw-list cycle and links nothing of the renderer.
  void latchFault(FaultCause cause, std::string_view where, std::string_view detail) {
    if (fault.latched) return;
    fault.latched = true;
    fault.cause = cause;
    fault.detail = std::string(faultCauseName(cause)) + " at " + std::string(where) + ": " + std::string(detail);
    usable = false;
    brisel::error("render",
                  "{}; the renderer is latched off for the rest of this process and no later capture is a picture "
                  "of the game",
                  fault.detail);
  }
  void failDevice(const char* where, const char* detail);
  void persistFault(const char* where, const char* detail);
  void reportRecordedFault();
  void reportFaultToPlayer() const;
  // What the player was told of the latched fault, on one line: the window's title, the cause's
  // text and the detail.
  std::string faultNotice() const;

  // Marks the run as ending for its lifetime: its last picture was shown, and a fence that misses
  // its budget now only delays the end. It is logged as a warning and latches nothing: no fault
  // marker accuses a GPU of a failure no player met.
  class EndingScope final {
   public:
    explicit EndingScope(RenderDevice* renderDevice) : device(renderDevice) {
      if (device != nullptr) std::swap(before, device->ending);
    }
    ~EndingScope() {
      if (device != nullptr) device->ending = before;
    }
    EndingScope(const EndingScope&) = delete;
    EndingScope& operator=(const EndingScope&) = delete;

   private:
    RenderDevice* device;
    bool before = true;
  };

  bool usable = true;
  bool ending = false;  // see EndingScope
  DrawFaultLatch fault;
  // Fences that were still pending when their wait ran out; each is released when the device goes,
  // if it has signalled by then.
  std::vector<SDL_GPUFence*> abandonedFences;
  const char* windowTitle = nullptr;  // "kestrun (untitled game)" when none is set
  bool presentation = true;           // false: pictures go nowhere (nothing is brought up)
  // Test seam: every device's submissions fail as if the GPU refused them.
  static inline bool refuseSubmissions = false;
  // Test seam: while a run ends, its last picture is still drawing and its fence misses the
  // budget.
  static inline bool slowFencesWhileEnding = false;
  // The milliseconds the process has run (brisel::platform::ran_ms): the time it was stopped or
  // starved of the processor is not counted.
  static Uint64 ranMs();
  // Test seams: how a waited-for submission asks whether its fence signalled, the clock in
  // milliseconds its budget is measured with, and the budget.
  static inline bool (*queryFence)(SDL_GPUDevice*, SDL_GPUFence*) = SDL_QueryGPUFence;
  static inline Uint64 (*clockMs)() = ranMs;
  // How long a waited-for submission may take before the GPU counts as faulted: far longer than a
  // loaded machine takes over a picture (a software GPU on two busy cores at the highest internal
  // resolution took seconds). The sanitizer builds run the driver's own work many times slower
  // (its allocations and locks go through the instrumentation), so a slow fence there is their
  // cost, not a fault.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr Uint64 kFenceBudgetMs = 60'000;
#else
  static constexpr Uint64 kFenceBudgetMs = 30'000;
#endif
  static inline Uint64 fenceBudgetMs = kFenceBudgetMs;
  // How often a long wait for a fence says so.
  static constexpr Uint64 kFenceSayEveryMs = 5'000;

  SDL_GPUSampler* nearestSampler = nullptr;
  SDL_GPUSampler* linearSampler = nullptr;
  SDL_GPUGraphicsPipeline* presentPipeline = nullptr;
  SDL_GPUGraphicsPipeline* presentScalePipeline = nullptr;
  SDL_GPUGraphicsPipeline* imagePipeline = nullptr;
  // The image program drawing into R8G8B8A8, the present clip's layers.
  SDL_GPUGraphicsPipeline* clipPipeline = nullptr;
  SDL_GPUGraphicsPipeline* imageToSinkPipeline = nullptr;
  SDL_GPUGraphicsPipeline* panePipeline = nullptr;
  SDL_GPUTexture* filledTexture = nullptr;

 private:
  SDL_GPUTextureFormat presentImageFormat = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  psx::present::PixelSize headlessSink;
  bool sinkGiven = false;
  // The title the fault's notices name: the window's, or "kestrun" without one.
  const char* faultTitle() const;

  RenderWindow window;
  DriverHold driverHold_;
  StartScreen start_;
  SDL_GPUDevice* device = nullptr;
  std::chrono::steady_clock::time_point deviceUp{};
  // The window is claimed by the device (its presents go there).
  bool claimed = false;
  // The GPU device being made on a thread of its own (beginDevice), until finishDevice takes it.
  struct DeviceMaking {
    std::thread thread;
    std::atomic<bool> ended{false};
    SDL_GPUDevice* made = nullptr;
    std::string error;
    std::chrono::steady_clock::time_point madeAt{};
  };
  std::unique_ptr<DeviceMaking> making;
  // Joins the thread making the device and keeps what it made (an interrupted start leaves it).
  void joinMaking();
  std::unique_ptr<DeviceAttachment> attached;
  std::mutex pipelineMaking;  // held while a pipeline is made (makePipeline)
  // Downloads recorded on command buffers not yet submitted.
  struct RecordedDownload {
    SDL_GPUCommandBuffer* cmd = nullptr;
    SDL_GPUTransferBuffer* buffer = nullptr;
  };
  std::vector<RecordedDownload> recordedDownloads;
  // The buffers the downloads recorded on `cmd` copy into, forgotten as recorded ones.
  std::vector<SDL_GPUTransferBuffer*> takeDownloads(SDL_GPUCommandBuffer* cmd);
  // Submits and hands over the fence, with no regard to downloads (null: refused, latched).
  SDL_GPUFence* submitUnheld(SDL_GPUCommandBuffer* cmd, const char* what);
  // Submissions holding downloads that are not yet seen finished, in the order submitted; a null
  // fence is one whose wait ran out or that the device does not hold, so its copies never count as
  // done. The buffers a submission copies into (a released one leaves the list).
  struct CopyInFlight {
    std::vector<SDL_GPUTransferBuffer*> buffers;
    SDL_GPUFence* fence = nullptr;
  };
  std::vector<CopyInFlight> copies;
};

// Where the GPU-fault marker lives: "gpu_fault" in the per-user directory "kestrun"; none when
// there is no such directory to name. Makes nothing.
std::optional<std::filesystem::path> faultMarkerPlace();
// The same, its directory made when missing; empty (with a warning) when there is no usable one.
std::string faultMarkerPath();
// Writes the marker at `marker` as every file that must not be half-written is: under a unique
// temporary name, flushed, then renamed over what is there. Only nothing or a regular file is
// replaced: a link (never written through), a folder, a pipe or a device is refused with a line
// and left as it is. A failed write is said, and leaves no marker. True when it was written.
bool writeFaultMarker(const std::filesystem::path& marker, std::string_view where, std::string_view detail);
// Reports the marker an earlier run left at `marker`, at most its first 511 bytes, newlines
// flattened. Nothing there says nothing; what cannot be read as a regular file without waiting (a
// link, a folder, a pipe, a device, an unreadable file) is said to be no marker, and an empty
// file to record no fault: neither is reported as a fault.
void reportFaultMarker(const std::filesystem::path& marker);

// RenderDevice::makePipeline on any device, without its lock: for a device of the caller's own.
SDL_GPUGraphicsPipeline* makePipelineOn(SDL_GPUDevice* device, const ShaderCode& vertex, const ShaderCode& fragment,
                                        SDL_GPUTextureFormat colour, const SDL_GPUColorTargetBlendState* blend,
                                        const SDL_GPUVertexInputState* input, const RenderDevice::DepthTarget* depth,
                                        RenderDevice::CreateFailure& failure);

}  // namespace psx::render
