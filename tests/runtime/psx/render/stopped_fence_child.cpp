// A child process for the stopped-fence test: it waits for a fence while a process of its own
// stops it (SIGSTOP, as Ctrl+Z does) for twice the fence's budget and then continues it. The GPU's
// work is taken to go on only while this process runs, as a software GPU's does: it still has a
// fifth of a second to do once the stop is over. It says how the wait ended: 0 when it was waited
// for, 1 when it was taken for a GPU fault.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "runtime/psx/render/render_device.h"

namespace {

pid_t g_stopper = 0;
std::chrono::steady_clock::time_point g_continued{};

}  // namespace

int main() {
  using psx::render::RenderDevice;
  RenderDevice::fenceBudgetMs = 2'000;
  RenderDevice device;
  device.bringUp();
  const pid_t waiting = getpid();
  g_stopper = fork();
  if (g_stopper == 0) {
    usleep(300'000);
    kill(waiting, SIGSTOP);
    sleep(4);
    kill(waiting, SIGCONT);
    _exit(0);
  }
  RenderDevice::queryFence = [](SDL_GPUDevice* gpu, SDL_GPUFence* fence) {
    if (g_stopper > 0) {
      if (waitpid(g_stopper, nullptr, WNOHANG) != g_stopper) return false;
      g_stopper = 0;
      g_continued = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - g_continued < std::chrono::milliseconds(200))
      return false;
    SDL_WaitForGPUFences(gpu, true, &fence, 1);
    return SDL_QueryGPUFence(gpu, fence);
  };
  const bool waited = device.submitAndWait(device.acquire(), "present shot");
  std::fprintf(stderr, "%s\n", waited ? "waited for the fence" : device.fault.detail.c_str());
  return waited && !device.fault.latched ? 0 : 1;
}
