#pragma once
// A GPU device of its own, on which a program is drawn once before the window's device first draws
// with it. A driver that compiles a program for its targets at its first draw, on the thread that
// runs the device's queue (lavapipe), holds every picture queued behind that compile: the record
// programs' vertex stage takes a few hundred milliseconds there on a busy machine, the general
// program seconds. Drawn here, the compile holds nothing of the window's, and the driver keeps
// what it compiled in its shader cache, where the window's device finds it at its own first draw
// (with the driver's cache switched off or a cache folder that cannot be written, the warmer stays
// off: it would gain nothing and cost this device's time). The
// draw covers no texel; its target and textures are small ones of the formats the window's device
// binds, the sampled ones of the same power-of-two shape, which is what a driver keys a compile on.
//
// Its device is made by `start` on the thread that first warms a program (the pipeline builder's),
// and used from one thread at a time: the builder's, then its owner's, which releases it once the
// builder warms nothing more, or with the owner.

#include <SDL3/SDL.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

class ProgramWarmer {
 public:
  // What a program's draws bind besides its pipeline: the filter of each fragment sampler, the
  // format and size of the drawn textures they sample (none given: R8G8 ones of the VRAM image at
  // the scale), the bytes of each stage's uniforms, and whether it draws indexed quads (as the
  // record programs do) or one triangle.
  static constexpr std::size_t kMaxSamplers = 8;
  struct Bindings {
    std::array<SDL_GPUFilter, kMaxSamplers> filters{};
    SDL_GPUTextureFormat sampledFormat = SDL_GPU_TEXTUREFORMAT_R8G8_UNORM;
    psx::present::PixelSize sampledSize;
    std::uint32_t vertexUniformBytes = 0;
    std::uint32_t fragmentUniformBytes = 0;
    bool quads = true;
  };
  // A program as RenderDevice::makePipeline makes it.
  struct Program {
    const ShaderCode* vertex = nullptr;
    const ShaderCode* fragment = nullptr;
    SDL_GPUTextureFormat colour = SDL_GPU_TEXTUREFORMAT_INVALID;
    const SDL_GPUColorTargetBlendState* blend = nullptr;
    const RenderDevice::DepthTarget* depth = nullptr;
  };

  ProgramWarmer() = default;
  ~ProgramWarmer();
  // Makes the device; false (logged once, and the warmer off from then on) when it cannot, or
  // when the driver keeps no shader cache. Once only.
  bool start();
  ProgramWarmer(const ProgramWarmer&) = delete;
  ProgramWarmer& operator=(const ProgramWarmer&) = delete;

  // Draws the program once (after `start` made the device), sampling textures of the bindings' size (or the VRAM image's at this
  // scale, 1024·s x 512·s) or rather of a small size of the same power-of-two shape. False when
  // it could not (the first failure is logged, and the warmer stays off from then on).
  bool warm(const Program& program, const Bindings& bindings, std::int32_t scale);
  // Releases the device (waiting for what it still draws); the warmer is off from then on. Only
  // where nothing else uses it any more, on the thread that made it.
  void release();
  // Programs drawn so far.
  std::uint64_t warmed() const { return warmed_; }
  // Whether its device is up and it has not given up.
  // Any thread may ask (a test polls it while the builder uses the warmer).
  bool on() const { return up_.load(std::memory_order_acquire); }
  // Why the driver keeps no shader cache the window's device could read from (one of Mesa's
  // switches turns it off, or its folder cannot be written); empty when it keeps one. The warmer
  // stays off then.
  static std::string driverCacheUnusable();
  // How long a draw may take before the warmer gives up (and stays off).
  static constexpr int kWaitBudgetMs = 20'000;

 private:
  bool fail(const char* call);
  // Off from now on.
  void turnOff() {
    off_ = true;
    up_.store(false, std::memory_order_release);
  }
  // Submits and waits: the compiles a draw sets off are done when it is.
  bool finish(SDL_GPUCommandBuffer* cmd);
  SDL_GPUTexture* texture(SDL_GPUTextureFormat format, SDL_GPUTextureUsageFlags usage, std::uint32_t width,
                          std::uint32_t height);

  bool off_ = false;
  std::atomic<bool> up_{false};
  bool started_ = false;
  std::uint64_t warmed_ = 0;
  SDL_GPUDevice* device_ = nullptr;
  SDL_GPUFence* pending_ = nullptr;  // a draw that outlasted the wait
  SDL_GPUSampler* nearest_ = nullptr;
  SDL_GPUSampler* linear_ = nullptr;
  SDL_GPUBuffer* storage_ = nullptr;
  SDL_GPUBuffer* indices_ = nullptr;
  SDL_GPUTexture* target_ = nullptr;
  SDL_GPUTextureFormat targetFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
  SDL_GPUTexture* depth_ = nullptr;
  SDL_GPUTextureFormat depthFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
  SDL_GPUTexture* sampled_ = nullptr;
  SDL_GPUTextureFormat sampledFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
  psx::present::PixelSize sampledShape_;
};

}  // namespace psx::render
