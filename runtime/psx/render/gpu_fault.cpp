// GPU submission and the fault latch. A refused submission or a fence that never signals (in far
// longer than a loaded machine takes, counted on the process's running clock, so that a process
// stopped or starved meanwhile is no failed GPU) latches the renderer off for the rest of the
// process and leaves a marker file in the per-user directory, which every later start reports
// until the user deletes it. A draw list that never ends latches the same way but leaves no
// marker: the GPU did nothing wrong. Nor does a fence that misses its budget only while the run
// ends (a loaded machine finishing the last picture late): a warning.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {
namespace {

constexpr char kFaultChannel[] = "render";
constexpr char kFenceTimeout[] = "fence did not signal within the wall-clock budget";
constexpr char kRefusedBySeam[] = "the submission was refused on purpose by a test";
// No marker comes near this; a larger file at its place is none.
constexpr std::uintmax_t kMarkerReadLimit = 64 * 1024;
// What a report of an earlier fault quotes of the marker.
constexpr std::size_t kMarkerQuoted = 511;

// Why the marker's place holds no file the marker may be read from or written over: a link (never
// followed, whoever made it) or what the platform refuses; empty for a regular file or nothing.
std::string markerPlaceRefusal(const std::filesystem::path& marker) {
  struct stat status {};
  if (::lstat(marker.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    return brisel::platform::unreplaceable_reason(marker);
  }
  std::error_code unread;
  const std::filesystem::path target = std::filesystem::read_symlink(marker, unread);
  return "it is a link (to " + (unread ? std::string("somewhere it cannot read") : target.string()) + ")";
}

}  // namespace

std::optional<std::filesystem::path> faultMarkerPlace() {
  const std::optional<std::filesystem::path> dir = brisel::platform::user_data_directory("kestrun");
  if (!dir) return std::nullopt;
  return *dir / "gpu_fault";
}

std::string faultMarkerPath() {
  const std::optional<std::filesystem::path> marker = faultMarkerPlace();
  if (!marker) return {};
  std::string reason;
  if (!brisel::platform::ensure_user_data_directory(marker->parent_path(), reason)) {
    brisel::warn(kFaultChannel, "cannot create {}: {}", marker->parent_path().string(), reason);
    return {};
  }
  return marker->string();
}

bool writeFaultMarker(const std::filesystem::path& marker, std::string_view where, std::string_view detail) {
  if (const std::string refused = markerPlaceRefusal(marker); !refused.empty()) {
    brisel::warn(kFaultChannel, "could not write the GPU-fault marker {}: {}; it is left as it is", marker.string(),
                 refused);
    return false;
  }
  std::string error;
  if (!brisel::platform::write_file_atomically(
          marker, fmt::format("kestrun GPU fault\nwhere: {}\ndetail: {}\n", where, detail), error)) {
    brisel::warn(kFaultChannel, "could not write the GPU-fault marker {}: {}", marker.string(), error);
    return false;
  }
  brisel::error(kFaultChannel, "GPU fault recorded in {}", marker.string());
  return true;
}

void reportFaultMarker(const std::filesystem::path& marker) {
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, missing))) return;
  std::string refused = markerPlaceRefusal(marker);
  std::optional<std::string> text;
  if (refused.empty()) {
    brisel::platform::ReadFailure failure;
    text = brisel::platform::read_regular_file(marker, kMarkerReadLimit, failure);
    if (!text) refused = failure.reason;
  }
  if (!text) {
    brisel::warn(kFaultChannel, "{} is no GPU-fault marker that can be read ({}), so no earlier fault is reported; "
                 "it is left as it is", marker.string(), refused);
    return;
  }
  if (text->empty()) {
    brisel::info(kFaultChannel, "the GPU-fault marker {} is empty: it records no fault", marker.string());
    return;
  }
  std::string flat = text->substr(0, kMarkerQuoted);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  brisel::warn(kFaultChannel, "an earlier run recorded a GPU fault in {}: {}; the kernel log names the process it hit",
               marker.string(), flat);
}

bool RenderDevice::submit(SDL_GPUCommandBuffer* cmd, const char* what) {
  if (cmd == nullptr) return false;
  // Downloads on board: the device keeps the submission's fence with their buffers.
  if (std::vector<SDL_GPUTransferBuffer*> into = takeDownloads(cmd); !into.empty()) {
    SDL_GPUFence* fence = submitUnheld(cmd, what);
    if (fence == nullptr) return false;
    copies.push_back({std::move(into), fence});
    return true;
  }
  const bool submitted = SDL_SubmitGPUCommandBuffer(cmd);
  if (submitted && !refuseSubmissions) return true;
  const std::string error = submitted ? kRefusedBySeam : SDL_GetError();
  latchFault(FaultCause::gpuFault, what, error);
  persistFault(what, error.c_str());
  return false;
}

SDL_GPUFence* RenderDevice::submitFenced(SDL_GPUCommandBuffer* cmd, const char* what) {
  if (cmd == nullptr) return nullptr;
  if (std::vector<SDL_GPUTransferBuffer*> into = takeDownloads(cmd); !into.empty()) {
    brisel::error(kFaultChannel, "{}: its downloads are never read back: the caller keeps the submission's fence",
                  what);
    copies.push_back({std::move(into), nullptr});
  }
  return submitUnheld(cmd, what);
}

SDL_GPUFence* RenderDevice::submitUnheld(SDL_GPUCommandBuffer* cmd, const char* what) {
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

Uint64 RenderDevice::ranMs() { return static_cast<Uint64>(brisel::platform::ran_ms()); }

bool RenderDevice::awaitFence(SDL_GPUFence*& fence, const char* what) {
  if (fence == nullptr) return false;
  // Only captures wait for the GPU: the time is the host's, as a present's is, and a loaded machine
  // may take seconds over a large picture. The budget below bounds it.
  const psx::platform::Watchdog::PresentScope waiting;
  const psx::platform::Watchdog::WaitScope named("the GPU to finish its work");
  const bool slow = ending && slowFencesWhileEnding;
  const Uint64 start = clockMs();
  Uint64 sayAt = kFenceSayEveryMs;
  for (;;) {
    if (!slow && queryFence(device, fence)) {
      release(fence);
      return true;
    }
    const Uint64 waited = clockMs() - start;
    if (!slow && waited >= sayAt && waited < fenceBudgetMs) {
      brisel::info(
          kFaultChannel,
          "still waiting for the GPU to finish {} after {} ms of this process's running time; "
          "it counts as a GPU fault after {} ms",
          what, waited, fenceBudgetMs);
      sayAt = (waited / kFenceSayEveryMs + 1) * kFenceSayEveryMs;
    }
    if (slow || waited >= fenceBudgetMs) {
      // Still pending: it stays with the device, since SDL resets a released fence to hand it out
      // again while the GPU may yet signal it.
      abandonedFences.push_back(fence);
      fence = nullptr;
      if (ending) {
        brisel::warn(kFaultChannel,
                     "teardown: the GPU did not finish {} within {} ms while the run ended, after "
                     "its last picture was shown; no picture was lost, so no GPU fault is recorded",
                     what, fenceBudgetMs);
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
  if (cmd == nullptr) return false;
  std::vector<SDL_GPUTransferBuffer*> into = takeDownloads(cmd);
  SDL_GPUFence* fence = submitUnheld(cmd, what);
  if (fence == nullptr) return false;
  if (awaitFence(fence, what)) return true;
  // Still copying, for all the device knows: its buffers are never mapped.
  if (!into.empty()) copies.push_back({std::move(into), nullptr});
  return false;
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
  writeFaultMarker(path, where, detail);
}

void RenderDevice::reportRecordedFault() {
  const std::string path = faultMarkerPath();
  if (!path.empty()) reportFaultMarker(path);
}

void RenderDevice::reportFaultToPlayer() const {
  window.showError(faultTitle(), std::string(faultCauseText(fault.cause)) + "\n" + fault.detail);
}

std::string RenderDevice::faultNotice() const {
  return fmt::format("{}: {} {}", faultTitle(), faultCauseText(fault.cause), fault.detail);
}

const char* RenderDevice::faultTitle() const { return windowTitle != nullptr ? windowTitle : "kestrun"; }

}  // namespace psx::render
