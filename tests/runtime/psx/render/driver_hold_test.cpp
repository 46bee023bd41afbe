// The GPU driver held while the video is up: what the hold loads stays loaded while devices come
// and go, and letting it go leaves SDL's own count of the loader's users as it found it.

#include "runtime/psx/render/driver_hold.h"

#include <SDL3/SDL_vulkan.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <set>
#include <string>

#include "support/sdl_video.h"

namespace {

std::set<std::string> loadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

void makeAndEndADevice() {
  SDL_GPUDevice* device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
  ASSERT_NE(device, nullptr) << SDL_GetError();
  SDL_DestroyGPUDevice(device);
}

TEST(DriverHold, WhatItLoadsStaysWhileDevicesComeAndGoAndLettingGoKeepsSdlsCount) {
  kestrun::test::startSdlVideo();
  const std::set<std::string> before = loadedObjects();
  psx::render::DriverHold hold;
  hold.take();
  hold.take();  // a second take holds nothing more
  const std::set<std::string> held = loadedObjects();

  // The loader and, beside it, the driver it loaded for the hold's instance.
  Dl_info loader{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(SDL_Vulkan_GetVkGetInstanceProcAddr()), &loader),
            0);
  std::set<std::string> driver;
  for (const std::string& name : held) {
    if (before.count(name) == 0 && name != loader.dli_fname) driver.insert(name);
  }
  ASSERT_FALSE(driver.empty()) << "the hold loaded no driver beside the loader "
                               << loader.dli_fname;

  makeAndEndADevice();
  makeAndEndADevice();
  const std::set<std::string> after = loadedObjects();
  for (const std::string& name : held)
    EXPECT_EQ(after.count(name), 1u) << name << " went with a device";

  // Let go twice: SDL's count of the loader's users is back where it was, so its own devices load
  // and unload it as before, and the video ends without a user left over.
  hold.letGo();
  hold.letGo();
  makeAndEndADevice();
  hold.take();
  makeAndEndADevice();
  hold.letGo();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
