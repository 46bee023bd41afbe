#pragma once
// The GPU driver kept loaded while the video is up. SDL's GPU layer loads the Vulkan loader for
// each device it makes and for the probe it runs before each, and unloads it after; the loader in
// turn loads the driver for each instance and unloads it with the last one. So a start that makes
// the start picture's device and then its own loads the driver (lavapipe with its LLVM, on a
// machine without a GPU) four times over. One small instance of our own, made once the video is up,
// holds the loader and the driver, which every device after it then finds loaded.

namespace psx::render {

class DriverHold {
 public:
  DriverHold() = default;
  ~DriverHold() { letGo(); }
  DriverHold(const DriverHold&) = delete;
  DriverHold& operator=(const DriverHold&) = delete;

  // Once SDL's video is up (it loads the loader). A driver that cannot be held is only not held:
  // each device then loads it as SDL does anyway.
  void take();
  // Before SDL's video ends, once no device of SDL's is being made (SDL counts the loader's users
  // unguarded).
  void letGo();

 private:
  void* instance = nullptr;  // the VkInstance that holds the driver
  void* destroy = nullptr;   // its vkDestroyInstance
  bool loaderLoaded = false;
};

}  // namespace psx::render
