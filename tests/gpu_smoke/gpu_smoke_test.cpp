// The machine can drive a real Vulkan device through the SDL3 GPU API: a window is claimed, its
// swapchain cleared, and a cleared texture read back through a transfer buffer.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// The fixture owns the device and the window, so a test that stops at a failed assertion still has
// both released.
class GpuSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    // SPIR-V is the only shader format offered, which steers SDL to its Vulkan backend; true turns
    // on debug mode.
    device_ = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, true, nullptr);
    ASSERT_NE(device_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so either pointer may be null. The window is
    // released from the device before either is destroyed.
    if (window_) {
      if (device_) SDL_ReleaseWindowFromGPUDevice(device_, window_);
      SDL_DestroyWindow(window_);
    }
    if (device_) SDL_DestroyGPUDevice(device_);
    SDL_Quit();
  }

  SDL_GPUDevice* device_ = nullptr;
  SDL_Window* window_ = nullptr;
};

TEST_F(GpuSmoke, ClearsSwapchainAndReadsBackTexture) {
  window_ = SDL_CreateWindow("kestrun gpu smoke", 320, 240, 0);
  ASSERT_NE(window_, nullptr) << SDL_GetError();
  ASSERT_TRUE(SDL_ClaimWindowForGPUDevice(device_, window_)) << SDL_GetError();

  SDL_GPUTextureCreateInfo tinfo{};
  tinfo.type = SDL_GPU_TEXTURETYPE_2D;
  tinfo.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  tinfo.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET | SDL_GPU_TEXTUREUSAGE_SAMPLER;
  tinfo.width = 16;
  tinfo.height = 16;
  tinfo.layer_count_or_depth = 1;
  tinfo.num_levels = 1;
  SDL_GPUTexture* texture = SDL_CreateGPUTexture(device_, &tinfo);
  ASSERT_NE(texture, nullptr) << SDL_GetError();
  SDL_GPUTransferBufferCreateInfo binfo{};
  binfo.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  binfo.size = 16 * 16 * 4;
  SDL_GPUTransferBuffer* download = SDL_CreateGPUTransferBuffer(device_, &binfo);
  ASSERT_NE(download, nullptr) << SDL_GetError();

  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
  ASSERT_NE(cmd, nullptr) << SDL_GetError();
  // Acquiring can succeed and still leave this null, for instance for a minimised window, hence
  // the test before the clear.
  SDL_GPUTexture* swapchain = nullptr;
  ASSERT_TRUE(SDL_WaitAndAcquireGPUSwapchainTexture(cmd, window_, &swapchain, nullptr, nullptr))
      << SDL_GetError();

  // The pass draws nothing: the load operation does the clearing, and the store operation keeps
  // the result for the later copy.
  auto clear = [&](SDL_GPUTexture* target, SDL_FColor colour) {
    SDL_GPUColorTargetInfo ct{};
    ct.texture = target;
    ct.clear_color = colour;
    ct.load_op = SDL_GPU_LOADOP_CLEAR;
    ct.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &ct, 1, nullptr);
    ASSERT_NE(pass, nullptr) << SDL_GetError();
    SDL_EndGPURenderPass(pass);
  };
  if (swapchain) clear(swapchain, {0.1f, 0.2f, 0.3f, 1.0f});
  clear(texture, {1.0f, 0.5f, 0.0f, 1.0f});

  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTextureRegion src{};
  src.texture = texture;
  src.w = 16;
  src.h = 16;
  src.d = 1;
  // Row length and height stay zero, which means tightly packed rows; the pixel offset below
  // relies on that.
  SDL_GPUTextureTransferInfo dst{};
  dst.transfer_buffer = download;
  SDL_DownloadFromGPUTexture(copy, &src, &dst);
  SDL_EndGPUCopyPass(copy);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  ASSERT_NE(fence, nullptr) << SDL_GetError();
  // The download has only reached the transfer buffer once the fence is signalled, so mapping must
  // wait for it.
  ASSERT_TRUE(SDL_WaitForGPUFences(device_, true, &fence, 1)) << SDL_GetError();
  SDL_ReleaseGPUFence(device_, fence);

  auto* pixels = static_cast<const uint8_t*>(SDL_MapGPUTransferBuffer(device_, download, false));
  ASSERT_NE(pixels, nullptr) << SDL_GetError();
  // Column 7 of row 5 at four bytes a pixel: (80 + 7) * 4 = byte 348 of 1024.
  const uint8_t* p = pixels + (5 * 16 + 7) * 4;
  EXPECT_EQ(p[0], 255);
  // 0.5 * 255 is 127.5, which may round either way.
  EXPECT_NEAR(p[1], 128, 1);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 255);
  SDL_UnmapGPUTransferBuffer(device_, download);
  SDL_ReleaseGPUTransferBuffer(device_, download);
  SDL_ReleaseGPUTexture(device_, texture);
}

}  // namespace
