// GPU submission and the fault latch. A refused submission or a fence that never signals latches
// the renderer off for the rest of the process and leaves a marker file in the per-user directory,
// which every later start reports until the user deletes it. A draw list that never ends latches
// the same way but leaves no marker: the GPU did nothing wrong. Nor does a fence that misses its
// budget only while the run ends (a loaded machine finishing the last picture late): a warning.

#include <cstdio>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {
namespace {

constexpr char kFaultChannel[] = "render";
constexpr char kFenceTimeout[] = "fence did not signal within the wall-clock budget";
constexpr char kRefusedBySeam[] = "the submission was refused on purpose by a test";

}  // namespace

std::string faultMarkerPath() {
  const std::optional<std::filesystem::path> dir = brisel::platform::user_data_directory("kestrun");
  if (!dir) return {};
  std::string reason;
  if (!brisel::platform::ensure_user_data_directory(*dir, reason)) {
    brisel::warn(kFaultChannel, "cannot create {}: {}", dir->string(), reason);
    return {};
  }
  return (*dir / "gpu_fault").string();
}

bool RenderDevice::submit(SDL_GPUCommandBuffer* cmd, const char* what) {
  if (cmd == nullptr) return false;
  const bool submitted = SDL_SubmitGPUCommandBuffer(cmd);
  if (submitted && !refuseSubmissions) return true;
  const std::string error = submitted ? kRefusedBySeam : SDL_GetError();
  latchFault(FaultCause::gpuFault, what, error);
  persistFault(what, error.c_str());
  return false;
}

SDL_GPUFence* RenderDevice::submitFenced(SDL_GPUCommandBuffer* cmd, const char* what) {
  if (cmd == nullptr) return nullptr;
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  if (fence != nullptr && !refuseSubmissions) return fence;
  const std::string error = fence != nullptr ? kRefusedBySeam : SDL_GetError();
  if (fence != nullptr) {
    SDL_WaitForGPUFences(device, true, &fence, 1);
    SDL_ReleaseGPUFence(device, fence);
  }
  latchFault(FaultCause::gpuFault, what, error);
  persistFault(what, error.c_str());
  return nullptr;
}

bool RenderDevice::awaitFence(SDL_GPUFence*& fence, const char* what) {
  if (fence == nullptr) return false;
  // Only captures wait for the GPU: the time is the host's, as a present's is, and a loaded machine
  // may take seconds over a large picture. The budget below bounds it.
  const psx::platform::Watchdog::PresentScope waiting;
  const bool slow = ending && slowFencesWhileEnding;
  const Uint64 start = clockMs();
  for (;;) {
    if (!slow && queryFence(device, fence)) {
      release(fence);
      return true;
    }
    if (slow || clockMs() - start >= kFenceBudgetMs) {
      // Still pending: it stays with the device, since SDL resets a released fence to hand it out
      // again while the GPU may yet signal it.
      abandonedFences.push_back(fence);
      fence = nullptr;
      if (ending) {
        brisel::warn(kFaultChannel,
                     "teardown: the GPU did not finish {} within {} ms while the run ended, after "
                     "its last picture was shown; no picture was lost, so no GPU fault is recorded",
                     what, kFenceBudgetMs);
        return false;
      }
      latchFault(FaultCause::gpuFault, what, kFenceTimeout);
      persistFault(what, kFenceTimeout);
      return false;
    }
    SDL_Delay(1);
  }
}

bool RenderDevice::signalled(SDL_GPUFence*& fence) {
  if (fence == nullptr) return true;
  if (!SDL_QueryGPUFence(device, fence)) return false;
  release(fence);
  return true;
}

bool RenderDevice::submitAndWait(SDL_GPUCommandBuffer* cmd, const char* what) {
  SDL_GPUFence* fence = submitFenced(cmd, what);
  return awaitFence(fence, what);
}

void RenderDevice::failDevice(const char* where, const char* detail) {
  latchFault(FaultCause::gpuFault, where, detail);
  persistFault(where, detail);
}

void RenderDevice::persistFault(const char* where, const char* detail) {
  const std::string path = faultMarkerPath();
  if (path.empty()) {
    brisel::warn(kFaultChannel, "cannot record the GPU fault: no user data directory");
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    brisel::warn(kFaultChannel, "could not write the GPU-fault marker {}", path);
    return;
  }
  std::fprintf(file, "kestrun GPU fault\nwhere: %s\ndetail: %s\n", where, detail);
  std::fclose(file);
  brisel::error(kFaultChannel, "GPU fault recorded in {}", path);
}

void RenderDevice::reportRecordedFault() {
  const std::string path = faultMarkerPath();
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return;
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  std::string flat(text, got);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  brisel::warn(kFaultChannel, "an earlier run recorded a GPU fault in {}: {}; the kernel log names the process it hit",
               path, flat);
}

void RenderDevice::reportFaultToPlayer() const {
  const char* title = windowTitle != nullptr ? windowTitle : "kestrun";
  window.showError(title, std::string(faultCauseText(fault.cause)) + "\n" + fault.detail);
}

}  // namespace psx::render
