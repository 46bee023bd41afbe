/*
 * Draws programs once on a separate GPU device so that the driver has compiled them before they
 * are needed elsewhere. A single start makes the device and the samplers and buffers that each
 * draw shares; warm then builds a pipeline, records one tiny draw with it and passes the command
 * buffer to finish, which polls a fence until the draw is done. The first failure or an overlong
 * draw turns the warmer off, after which warm returns false at once. What was made by then stays
 * in the members until release frees it.
 */
#include "runtime/psx/render/program_warmer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/driver_cache.h"

namespace psx::render {

namespace {
constexpr const char* kChannel = "render";
// Storage buffers and indices enough for one quad's vertices, an op and the pools a stage reads.
constexpr std::uint32_t kStorageBytes = 4096;
// Two triangles over four vertices, sharing the edge between 1 and 2.
constexpr std::uint16_t kQuadIndices[6] = {0, 1, 2, 2, 1, 3};
}  // namespace

// The call must stay qualified: without the namespace the name would find this member again and
// recurse.
std::string ProgramWarmer::driverCacheUnusable() { return psx::render::driverCacheUnusable(); }

ProgramWarmer::~ProgramWarmer() { release(); }

// May run twice, as an explicit call and again from the destructor: the device pointer is cleared
// at the end, so the second run stops at the null check. Members that were never made are null and
// skipped, which lets it clean up after a start that failed halfway.
void ProgramWarmer::release() {
  turnOff();
  if (device_ == nullptr) return;
  const psx::platform::Watchdog::WaitScope drawing("the warming device to finish its draw");
  // A draw given up on in finish may still be running here; its fence is released only after this
  // wait.
  SDL_WaitForGPUIdle(device_);
  if (pending_ != nullptr) SDL_ReleaseGPUFence(device_, pending_);
  for (SDL_GPUTexture* t : {target_, depth_, sampled_})
    if (t != nullptr) SDL_ReleaseGPUTexture(device_, t);
  for (SDL_GPUBuffer* b : {storage_, indices_})
    if (b != nullptr) SDL_ReleaseGPUBuffer(device_, b);
  for (SDL_GPUSampler* s : {nearest_, linear_})
    if (s != nullptr) SDL_ReleaseGPUSampler(device_, s);
  // Goes last, since the objects released above belong to this device.
  SDL_DestroyGPUDevice(device_);
  device_ = nullptr;
  pending_ = nullptr;
  target_ = depth_ = sampled_ = nullptr;
  storage_ = indices_ = nullptr;
  nearest_ = linear_ = nullptr;
}

// Returns false so that a caller can log, switch off and leave in one statement. It frees nothing:
// members wait for release, and a caller's local objects must be released by the caller.
bool ProgramWarmer::fail(const char* call) {
  brisel::info(kChannel, "the record programs are compiled on the window's device only ({} failed: {})", call,
               SDL_GetError());
  turnOff();
  return false;
}

bool ProgramWarmer::start() {
  // One attempt only; later calls just report whether it worked and the warmer is still on.
  if (started_) return device_ != nullptr && !off_;
  started_ = true;
  // A driver without its shader cache finds nothing of what was compiled here: the warmer would
  // only take the processors from the window's device compiling the same programs.
  if (const std::string why = driverCacheUnusable(); !why.empty()) {
    brisel::info(kChannel, "the record programs are compiled on the window's device only (the driver's shader cache: "
                           "{})",
                 why);
    turnOff();
    return false;
  }
  // No debug mode and no driver name, so SDL picks the driver itself. No window is claimed, as the
  // draws go to textures.
  device_ = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  if (device_ == nullptr) return fail("SDL_CreateGPUDevice");
  const SDL_GPUSamplerCreateInfo nearest = samplerInfo(SDL_GPU_FILTER_NEAREST);
  const SDL_GPUSamplerCreateInfo linear = samplerInfo(SDL_GPU_FILTER_LINEAR);
  nearest_ = SDL_CreateGPUSampler(device_, &nearest);
  linear_ = SDL_CreateGPUSampler(device_, &linear);
  if (nearest_ == nullptr || linear_ == nullptr) return fail("SDL_CreateGPUSampler");
  SDL_GPUBufferCreateInfo storage{};
  storage.usage = SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ;
  storage.size = kStorageBytes;
  storage_ = SDL_CreateGPUBuffer(device_, &storage);
  SDL_GPUBufferCreateInfo indices{};
  indices.usage = SDL_GPU_BUFFERUSAGE_INDEX;
  indices.size = sizeof kQuadIndices;
  indices_ = SDL_CreateGPUBuffer(device_, &indices);
  if (storage_ == nullptr || indices_ == nullptr) return fail("SDL_CreateGPUBuffer");
  // The storage stays zero: every vertex of the quad lands on one point, so nothing is drawn.
  SDL_GPUTransferBufferCreateInfo transferInfo{};
  transferInfo.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  // One upload buffer serves both copies: 4096 zero bytes, then the six 16-bit indices at offset
  // 4096, 4108 bytes in all.
  transferInfo.size = kStorageBytes + sizeof kQuadIndices;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device_, &transferInfo);
  if (transfer == nullptr) return fail("SDL_CreateGPUTransferBuffer");
  // Cycled, as every upload buffer is mapped (a new buffer has no copy to wait for either way).
  auto* mapped = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device_, transfer, true));
  if (mapped == nullptr) {
    SDL_ReleaseGPUTransferBuffer(device_, transfer);
    return fail("SDL_MapGPUTransferBuffer");
  }
  // Mapped memory has no defined contents, so the zeros have to be written.
  std::fill(mapped, mapped + kStorageBytes, std::uint8_t{0});
  std::memcpy(mapped + kStorageBytes, kQuadIndices, sizeof kQuadIndices);
  SDL_UnmapGPUTransferBuffer(device_, transfer);
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
  if (cmd == nullptr) {
    SDL_ReleaseGPUTransferBuffer(device_, transfer);
    return fail("SDL_AcquireGPUCommandBuffer");
  }
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  const SDL_GPUTransferBufferLocation zeros{transfer, 0};
  const SDL_GPUBufferRegion storageRegion{storage_, 0, kStorageBytes};
  SDL_UploadToGPUBuffer(copy, &zeros, &storageRegion, false);
  const SDL_GPUTransferBufferLocation quad{transfer, kStorageBytes};
  const SDL_GPUBufferRegion indexRegion{indices_, 0, sizeof kQuadIndices};
  SDL_UploadToGPUBuffer(copy, &quad, &indexRegion, false);
  SDL_EndGPUCopyPass(copy);
  const bool submitted = SDL_SubmitGPUCommandBuffer(cmd);
  // Released whether or not the submit worked; SDL puts off the actual freeing until the copy no
  // longer uses it.
  SDL_ReleaseGPUTransferBuffer(device_, transfer);
  if (!submitted) return fail("SDL_SubmitGPUCommandBuffer");
  // Set last, so a thread that sees on() return true knows the setup was completed and submitted.
  up_.store(true, std::memory_order_release);
  return true;
}

// Null means the failure is already logged and the warmer off, so a caller only has to leave.
SDL_GPUTexture* ProgramWarmer::texture(SDL_GPUTextureFormat format, SDL_GPUTextureUsageFlags usage,
                                       std::uint32_t width, std::uint32_t height) {
  const SDL_GPUTextureCreateInfo info = textureInfo(SDL_GPU_TEXTURETYPE_2D, {width, height}, format, usage);
  SDL_GPUTexture* made = SDL_CreateGPUTexture(device_, &info);
  if (made == nullptr) fail("SDL_CreateGPUTexture");
  return made;
}

// The textures are kept from one program to the next and remade only when a format or the sampled
// shape changes. The pipeline belongs to this call alone and has to be released on each way out
// once it exists.
bool ProgramWarmer::warm(const Program& program, const Bindings& bindings, std::int32_t scale) {
  if (off_ || device_ == nullptr) return false;
  // The new texture is made before the old one is released. A failed one still replaces it, so the
  // member becomes null and never points to a released texture.
  const auto replace = [&](SDL_GPUTexture*& held, SDL_GPUTexture* made) {
    if (held != nullptr) SDL_ReleaseGPUTexture(device_, held);
    held = made;
    return made != nullptr;
  };
  if (target_ == nullptr || targetFormat_ != program.colour) {
    if (!replace(target_, texture(program.colour, SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, 1, 1))) return false;
    targetFormat_ = program.colour;
  }
  const auto s = static_cast<std::uint32_t>(std::max(scale, 1));
  const psx::present::PixelSize size =
      bindings.sampledSize.width > 0 ? bindings.sampledSize : psx::present::PixelSize{1024 * s, 512 * s};
  // 2 for a side of a power of two, 3 for one of another length.
  const auto side = [](std::uint32_t length) { return (length & (length - 1)) == 0 ? 2u : 3u; };
  // At scale 2 the default 2048x1024 becomes 2x2, at scale 3 the 3072x1536 becomes 3x3. Scales 2
  // and 4 therefore share one texture, while a 1920x1080 source needs the 3x3 one.
  const psx::present::PixelSize shape{side(size.width), side(size.height)};
  if (sampled_ == nullptr || sampledFormat_ != bindings.sampledFormat || !(sampledShape_ == shape)) {
    if (!replace(sampled_, texture(bindings.sampledFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET,
                                   shape.width, shape.height)))
      return false;
    sampledFormat_ = bindings.sampledFormat;
    sampledShape_ = shape;
  }
  if (program.depth != nullptr && (depth_ == nullptr || depthFormat_ != program.depth->format)) {
    if (!replace(depth_, texture(program.depth->format, SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, 1, 1)))
      return false;
    depthFormat_ = program.depth->format;
  }
  RenderDevice::CreateFailure failure;
  SDL_GPUGraphicsPipeline* pipeline = makePipelineOn(device_, *program.vertex, *program.fragment, program.colour,
                                                     program.blend, nullptr, program.depth, failure);
  // Logged here instead of through fail, because the call and its error text come back in the
  // failure struct.
  if (pipeline == nullptr) {
    brisel::info(kChannel, "the record programs are compiled on the window's device only ({} failed: {})",
                 failure.call, failure.error);
    turnOff();
    return false;
  }
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
  if (cmd == nullptr) {
    SDL_ReleaseGPUGraphicsPipeline(device_, pipeline);
    return fail("SDL_AcquireGPUCommandBuffer");
  }
  // One zeroed block, as long as the larger of the two sizes, feeds both stages; each push reads
  // its own length from the start.
  const std::vector<std::uint8_t> uniforms(std::max(bindings.vertexUniformBytes, bindings.fragmentUniformBytes), 0);
  if (program.vertex->uniformBuffers > 0)
    SDL_PushGPUVertexUniformData(cmd, 0, uniforms.data(), bindings.vertexUniformBytes);
  if (program.fragment->uniformBuffers > 0)
    SDL_PushGPUFragmentUniformData(cmd, 0, uniforms.data(), bindings.fragmentUniformBytes);
  SDL_GPUColorTargetInfo colour{};
  colour.texture = target_;
  colour.load_op = SDL_GPU_LOADOP_CLEAR;
  colour.store_op = SDL_GPU_STOREOP_STORE;
  SDL_GPUDepthStencilTargetInfo depth{};
  depth.texture = depth_;
  depth.clear_depth = 1.0f;
  depth.load_op = SDL_GPU_LOADOP_CLEAR;
  depth.stencil_load_op = SDL_GPU_LOADOP_CLEAR;
  depth.store_op = SDL_GPU_STOREOP_STORE;
  depth.stencil_store_op = SDL_GPU_STOREOP_STORE;
  // Depth is attached only if this program uses it: depth_ may still hold the texture of an
  // earlier program.
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, program.depth != nullptr ? &depth : nullptr);
  SDL_BindGPUGraphicsPipeline(pass, pipeline);
  std::array<SDL_GPUBuffer*, 8> storage;
  // Each storage slot gets the same zeroed buffer, whatever the shader reads from it. The array
  // has eight entries, hence the cap of 8 on both bind counts.
  storage.fill(storage_);
  if (program.vertex->storageBuffers > 0)
    SDL_BindGPUVertexStorageBuffers(pass, 0, storage.data(), std::min<std::uint32_t>(program.vertex->storageBuffers, 8));
  if (program.fragment->storageBuffers > 0)
    SDL_BindGPUFragmentStorageBuffers(pass, 0, storage.data(),
                                      std::min<std::uint32_t>(program.fragment->storageBuffers, 8));
  std::array<SDL_GPUTextureSamplerBinding, kMaxSamplers> samplers{};
  // Capped at the length of the filter and binding arrays, which the loop below indexes.
  const std::uint32_t count = std::min<std::uint32_t>(program.fragment->samplers, kMaxSamplers);
  for (std::uint32_t i = 0; i < count; ++i)
    samplers[i] = {sampled_, bindings.filters[i] == SDL_GPU_FILTER_LINEAR ? linear_ : nearest_};
  if (count > 0) SDL_BindGPUFragmentSamplers(pass, 0, samplers.data(), count);
  // Quads take six indices over four vertices; otherwise three vertices are drawn with no index
  // buffer bound.
  if (bindings.quads) {
    const SDL_GPUBufferBinding indices{indices_, 0};
    SDL_BindGPUIndexBuffer(pass, &indices, SDL_GPU_INDEXELEMENTSIZE_16BIT);
    SDL_DrawGPUIndexedPrimitives(pass, 6, 1, 0, 0, 0);
  } else {
    SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
  }
  SDL_EndGPURenderPass(pass);
  // Can go before the submit: SDL keeps the pipeline alive until the command buffer that uses it
  // has finished. Only what the driver cached is wanted from it.
  SDL_ReleaseGPUGraphicsPipeline(device_, pipeline);
  return finish(cmd);
}

// Takes over the command buffer, which must not be used after this call. Blocks the calling thread
// until the draw is done or the budget is spent.
bool ProgramWarmer::finish(SDL_GPUCommandBuffer* cmd) {
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  if (fence == nullptr) return fail("SDL_SubmitGPUCommandBufferAndAcquireFence");
  // The compile is done when the draw is: only then does the window's device find it. A driver
  // that takes longer than the budget (the time the process ran: a stop is not the driver's) is
  // left to compile on the window's device.
  const std::int64_t start = brisel::platform::ran_ms();
  // Polled because SDL's own fence wait takes no timeout and could not be left when the budget
  // runs out.
  while (!SDL_QueryGPUFence(device_, fence)) {
    if (brisel::platform::ran_ms() - start >= kWaitBudgetMs) {
      // One member is enough: the warmer goes off right here, so no later draw can leave a second
      // fence.
      pending_ = fence;  // released once the device is idle
      brisel::info(kChannel, "the record programs are compiled on the window's device only (a draw on the warming "
                             "device took over {} ms)",
                   kWaitBudgetMs);
      turnOff();
      return false;
    }
    // Sleeps between polls so that the wait does not take processor time from the compile it is
    // waiting for.
    SDL_Delay(1);
  }
  SDL_ReleaseGPUFence(device_, fence);
  // Counted only once the fence has signalled; a draw that was given up on is not included.
  warmed_ += 1;
  return true;
}

}  // namespace psx::render
