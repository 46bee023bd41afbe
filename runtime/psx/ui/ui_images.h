#pragma once
// Picture files shown in a document (<img src>), loaded through SDL3_image into GPU textures the
// UI painter draws. Each file is read once, on first use; one that cannot be read or uploaded is
// logged once and shows nothing. The textures live until the set goes.

#include <SDL3/SDL_gpu.h>

#include <filesystem>
#include <string>
#include <vector>

namespace psx::ui {

class UiImages {
 public:
  // Without a device nothing is loaded.
  explicit UiImages(SDL_GPUDevice* device) : device_(device) {}
  ~UiImages();
  UiImages(const UiImages&) = delete;
  UiImages& operator=(const UiImages&) = delete;

  // The texture (as the painter's 64-bit texture id, 0 for none) and the size of the picture file.
  unsigned long long find(const std::filesystem::path& path, float& width, float& height);

 private:
  struct Picture {
    std::filesystem::path path;
    SDL_GPUTexture* texture = nullptr;
    int width = 0;
    int height = 0;
  };
  Picture load(const std::filesystem::path& path) const;

  SDL_GPUDevice* device_;
  std::vector<Picture> pictures_;
};

}  // namespace psx::ui
