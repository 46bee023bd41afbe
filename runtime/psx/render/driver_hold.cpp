/*
 * Loads the Vulkan loader through SDL, then makes one bare instance with functions looked up at
 * run time. take() may stop after the loader alone, and letGo() undoes just what was reached, in
 * reverse.
 */
#include "runtime/psx/render/driver_hold.h"

#include <vulkan/vulkan.h>
// After Vulkan's own header, whose handle types it then uses.
#include <SDL3/SDL_vulkan.h>

#include "brisel/log.h"

namespace psx::render {

void DriverHold::take() {
  if (loaderLoaded) return;
  if (!SDL_Vulkan_LoadLibrary(nullptr)) {
    brisel::info("render", "the Vulkan loader is not held ({}): each GPU device loads it itself",
                 SDL_GetError());
    return;
  }
  // Set before the instance is tried: should that fail, letGo() still gives back this one load,
  // and a later take() returns at once.
  loaderLoaded = true;
  const auto getProc =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  // Looked up with a null instance, since none exists yet.
  const auto create =
      getProc != nullptr
          ? reinterpret_cast<PFN_vkCreateInstance>(getProc(nullptr, "vkCreateInstance"))
          : nullptr;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance made = VK_NULL_HANDLE;
  const VkResult result =
      create != nullptr ? create(&info, nullptr, &made) : VK_ERROR_INITIALIZATION_FAILED;
  const auto destroyMade =
      made != VK_NULL_HANDLE
          ? reinterpret_cast<PFN_vkDestroyInstance>(getProc(made, "vkDestroyInstance"))
          : nullptr;
  if (result != VK_SUCCESS || destroyMade == nullptr) {
    // The loader stays held; SDL's own instances say what is wrong with the driver, if anything is.
    brisel::info(
        "render",
        "the GPU driver is not held (Vulkan's instance: {}): each GPU device loads it itself",
        static_cast<int>(result));
    return;
  }
  instance = made;
  destroy = reinterpret_cast<void*>(destroyMade);
}

void DriverHold::letGo() {
  // The instance goes first: its destroy function needs the loader, which the unload below may
  // drop. The cleared fields make a second call, such as the destructor's, do nothing.
  if (instance != nullptr) {
    reinterpret_cast<PFN_vkDestroyInstance>(destroy)(static_cast<VkInstance>(instance), nullptr);
    instance = nullptr;
    destroy = nullptr;
  }
  if (loaderLoaded) {
    SDL_Vulkan_UnloadLibrary();
    loaderLoaded = false;
  }
}

}  // namespace psx::render
